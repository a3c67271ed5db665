// Random bytes from the kernel's CSPRNG.
#include "nyrelcsock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

extern "C" void get_random_bytes(void *buf, size_t len) {
    auto *out = static_cast<unsigned char *>(buf);
    while (len > 0) {
        ssize_t n = getrandom(out, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A salt or IV from an unfilled buffer would be predictable.
            std::fputs("get_random_bytes: no random source, aborting\n", stderr);
            std::abort();
        }
        out += n;
        len -= static_cast<size_t>(n);
    }
}

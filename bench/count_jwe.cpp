// The JWE calls one at a time, for counting the guest instructions of one
// call under qemu (scripts/bench --count, bench/insn_plugin.c): the library
// or the same-work plain code, after one warm-up call.
// usage: count_jwe encrypt|decrypt library|plain A128CBC-HS256|A256GCM BYTES CALLS MAPS
// The program makes its input, runs the warm-up call and then CALLS calls,
// and writes its own /proc/self/maps to MAPS, so that the counts of two
// runs (CALLS 0 and 1) differ by exactly one call and their addresses can
// be named.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_jwe.h"
#include "nyrelcrypto.h"
#include "nyrelcsock.h"

namespace {

using namespace nybench::jwe;

constexpr char kFileTag[] = "count_jwe";

bool encrypt_once(bool library, const Enc &enc, const std::string &text) {
    if (library) {
        char *doc = nullptr;
        int rc = ny_jwe_encrypt(enc.selector, kPassword, kAad, text.c_str(), &doc);
        slab_cbcontext_free(doc, kFileTag, __LINE__);
        return rc == 0;
    }
    char *doc = samework_encrypt(enc, kPassword, kAad, text.c_str());
    std::free(doc);
    return doc != nullptr;
}

bool copy_maps(const char *path) {
    FILE *in = std::fopen("/proc/self/maps", "r");
    FILE *out = std::fopen(path, "w");
    bool ok = in != nullptr && out != nullptr;
    char line[4096];
    while (ok && std::fgets(line, sizeof line, in) != nullptr) std::fputs(line, out);
    if (in != nullptr) std::fclose(in);
    if (out != nullptr) ok = std::fclose(out) == 0 && ok;
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s encrypt|decrypt library|plain ENC BYTES CALLS MAPS\n",
                     argv[0]);
        return 2;
    }
    bool encrypt = std::strcmp(argv[1], "encrypt") == 0;
    bool library = std::strcmp(argv[2], "library") == 0;
    const Enc &enc = std::strcmp(argv[3], kGcm.name) == 0 ? kGcm : kCbc;
    size_t len = std::strtoul(argv[4], nullptr, 10);
    long calls = std::strtol(argv[5], nullptr, 10);
    std::string text = plaintext(len);
    std::string doc;
    if (!encrypt) {
        char *made = nullptr;
        if (ny_jwe_encrypt(enc.selector, kPassword, kAad, text.c_str(), &made) != 0) return 1;
        doc = made;
        slab_cbcontext_free(made, kFileTag, __LINE__);
    }
    for (long i = 0; i <= calls; ++i) {  // the first is the warm-up
        bool ok = encrypt ? encrypt_once(library, enc, text)
                          : decrypt_with(library, enc, doc.c_str(), len, true);
        if (!ok) {
            std::fprintf(stderr, "%s: the call failed\n", argv[0]);
            return 1;
        }
    }
    return copy_maps(argv[6]) ? 0 : 1;
}

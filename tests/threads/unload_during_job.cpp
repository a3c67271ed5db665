// Unloading the library while a background generation runs: the program
// loads libnyrelcrypto.so (the path given), starts a job, unloads the
// library and then runs the support library's timers until the job's
// callback comes. The job's poll timer and worker are the library's code,
// so the library must stay mapped until the job is done (it is marked
// not to be unloaded): dlopen with RTLD_NOLOAD still finds it after the
// dlclose, and the callback reports a key written. Without that, the next
// timer tick jumps into unmapped code.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "nyrelcsock.h"

namespace {

using Callback = void (*)(int result, void *user_data);
using StartJob = int (*)(const char *path, const char *passphrase, int bits, Callback callback,
                         void *user_data);

int g_result = 1;
bool g_called = false;

void job_done(int result, void * /*user_data*/) {
    g_result = result;
    g_called = true;
}

int fail(const char *what) {
    std::fprintf(stderr, "unload_during_job: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) return fail("usage: unload_during_job LIBRARY");
    char folder[] = "/tmp/ny_unload.XXXXXX";
    if (::mkdtemp(folder) == nullptr) return fail("no temporary folder");
    const std::string key = std::string(folder) + "/key.pem";

    void *library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return fail(::dlerror());
    auto start = reinterpret_cast<StartJob>(::dlsym(library, "ny_gen_rsa_private_key_async"));
    if (start == nullptr) return fail("no ny_gen_rsa_private_key_async");
    if (start(key.c_str(), nullptr, 1024, job_done, nullptr) != 0) return fail("no job started");
    if (::dlclose(library) != 0) return fail(::dlerror());
    bool still_loaded = ::dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != nullptr;

    // The poll timer ticks once a second; a 1024-bit key takes well under
    // a minute even under emulation or valgrind.
    for (int i = 0; i < 600 && !g_called; ++i) ctimer_loop_run_once(1000);
    bool written = ::access(key.c_str(), R_OK) == 0;
    ::unlink(key.c_str());
    ::rmdir(folder);
    if (!still_loaded) return fail("the library was unloaded while its job ran");
    if (!g_called) return fail("no callback");
    if (g_result != 0 || !written) return fail("the job failed");
    std::puts("the job ended after the library was closed");
    return 0;
}

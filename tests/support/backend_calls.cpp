/*
 * Counts signing calls in progress. A call from the library lands in one of the wrappers at the
 * end, which resolves the backend's definition once, raises a counter for the span of the call and
 * forwards the arguments unchanged. The query functions look a name up in a small table and test
 * the counter its entry refers to.
 */
#include "backend_calls.h"

#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

#include <openssl/x509.h>

namespace {

thread_local int g_x509_sign = 0;
thread_local int g_x509_req_sign = 0;

struct Watched {
    const char *name;
    int &depth;
};

const Watched *find_watched(const std::string &function) {
    static const Watched kWatched[] = {
        {"X509_sign", g_x509_sign},
        {"X509_REQ_sign", g_x509_req_sign},
    };
    for (const Watched &w : kWatched)
        if (function == w.name) return &w;
    return nullptr;
}

// The backend's own definition of |name|: the next one after this program's.
template <typename Function>
Function backend_definition(const char *name) {
    // RTLD_NEXT starts the search after the object that holds this code. A default lookup could
    // find the wrapper itself, which would then call itself without end.
    void *found = dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        std::fprintf(stderr, "backend_calls: the backend has no %s\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

// Keeps the counter raised for one scope, so that every way out of a wrapper lowers it again.
class Running {
  public:
    explicit Running(int &depth) : depth_(depth) { ++depth_; }
    ~Running() { --depth_; }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;

  private:
    int &depth_;
};

}  // namespace

namespace nytest {

bool backend_call_watched(const std::string &function) { return find_watched(function) != nullptr; }

bool backend_call_running(const std::string &function) {
    const Watched *w = find_watched(function);
    return w != nullptr && w->depth > 0;
}

}  // namespace nytest

// The definitions that the library's calls reach instead of the backend's.
extern "C" int X509_sign(X509 *x, EVP_PKEY *pkey, const EVP_MD *md) {
    using Sign = int (*)(X509 *, EVP_PKEY *, const EVP_MD *);
    static const Sign backend = backend_definition<Sign>("X509_sign");
    Running running(g_x509_sign);
    return backend(x, pkey, md);
}

extern "C" int X509_REQ_sign(X509_REQ *x, EVP_PKEY *pkey, const EVP_MD *md) {
    using Sign = int (*)(X509_REQ *, EVP_PKEY *, const EVP_MD *);
    static const Sign backend = backend_definition<Sign>("X509_REQ_sign");
    Running running(g_x509_req_sign);
    return backend(x, pkey, md);
}

// The sweep of a certificate or request maker, for the programs that fail
// its allocations (tests/certs/sweep_certs.cpp, tests/certs/test_cert_backend_failures.cpp).
#ifndef NY_MAKER_SWEEP_H
#define NY_MAKER_SWEEP_H

#include <functional>
#include <string>
#include <vector>

#include "alloc_checks.h"

namespace nytest {

// The backend's signing calls mishandle some of their own allocation
// failures (they release a pointer into a block), so a maker's sweep moves
// a failure chosen inside them to the next allocation after them:
// BackendSpare spare(kSigningCalls).
inline const std::vector<std::string> kSigningCalls = {"X509_sign", "X509_REQ_sign"};

// A case for |make|, one maker's call on a ready context that writes
// |out|. Each run finds an earlier file at |out|; a success must leave a
// file that passes |made_right|, a failure (-1, -3 or -4) the earlier file
// as it was.
inline SweepCase maker_sweep_case(const char *name, const std::string &out,
                                  std::function<int()> make, std::function<bool()> made_right) {
    static const char kEarlier[] = "an earlier file\n";
    return {name,
            [=] {
                {
                    SweepPause pause;
                    write_file(out, kEarlier);
                }
                int rc = make();
                SweepPause pause;
                if (rc == 0) return made_right() ? 0 : kWrongOutput;
                return file_exists(out) && read_file(out) == kEarlier ? rc : kWrongOutput;
            },
            {-1, -3, -4}};
}

}  // namespace nytest

#endif  // NY_MAKER_SWEEP_H

// The main of the sweep programs: OpenSSL's allocator must be replaced
// before its first allocation, so this runs before anything else can call
// into the backend.
#include <cstdio>

#include <gtest/gtest.h>

#include "alloc_checks.h"

int main(int argc, char **argv) {
    if (!nytest::install_backend_allocator()) {
        std::fputs("the backend allocated before main; cannot count its blocks\n", stderr);
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

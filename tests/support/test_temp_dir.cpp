// The tests' temporary folder: made fresh and removed with its content; when
// mkdtemp fails the test fails and no folder is named, so none that the test
// did not make is ever removed.
#include <dlfcn.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "test_support.h"

namespace {
bool fail_mkdtemp = false;
}

// Takes the place of libc's mkdtemp in this program, failing on request.
extern "C" char *mkdtemp(char *pattern) {
    if (fail_mkdtemp) {
        errno = ENOSPC;
        return nullptr;
    }
    using Mkdtemp = char *(*)(char *);
    static const auto real = reinterpret_cast<Mkdtemp>(dlsym(RTLD_NEXT, "mkdtemp"));
    return real(pattern);
}

TEST(TempDir, IsFreshAndRemovedWithItsContent) {
    std::string path;
    {
        nytest::TempDir dir;
        path = dir.path();
        EXPECT_EQ(path.rfind("/tmp/nytest.", 0), 0u) << path;
        nytest::write_file(dir.file("a"), "x");
        ASSERT_TRUE(nytest::file_exists(dir.file("a")));
    }
    EXPECT_FALSE(nytest::file_exists(path));
}

TEST(TempDir, FailedMkdtempFailsTheTest) {
    fail_mkdtemp = true;
    EXPECT_THROW({ nytest::TempDir dir; }, std::runtime_error);
    fail_mkdtemp = false;
}

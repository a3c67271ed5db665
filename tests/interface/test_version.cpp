// The version at compile time and at run time: the macros of
// nyrelcrypto_version.h and ny_version() of the shared library name the same
// release, "MAJOR.MINOR.PATCH".
#include <gtest/gtest.h>

#include <string>

#include "nyrelcrypto.h"

#define NY_TEXT(x) #x
#define NY_NUMBER_TEXT(x) NY_TEXT(x)

TEST(Version, MacrosAndFunctionNameTheSameRelease) {
    const std::string parts = NY_NUMBER_TEXT(NYRELCRYPTO_VERSION_MAJOR) "." NY_NUMBER_TEXT(
        NYRELCRYPTO_VERSION_MINOR) "." NY_NUMBER_TEXT(NYRELCRYPTO_VERSION_PATCH);
    EXPECT_EQ(parts, NYRELCRYPTO_VERSION_TEXT);
    ASSERT_NE(ny_version(), nullptr);
    EXPECT_EQ(std::string(ny_version()), NYRELCRYPTO_VERSION_TEXT);
    // The same static text on every call.
    EXPECT_EQ(ny_version(), ny_version());
}

static_assert(NYRELCRYPTO_VERSION_MAJOR * 10000 + NYRELCRYPTO_VERSION_MINOR * 100 >= 200,
              "the first release with a version is 0.2.0");

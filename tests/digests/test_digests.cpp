// Digests and key derivation against the FIPS 180, RFC 7914 and Wycheproof
// vectors, and the file change detector's rules.
#include <algorithm>
#include <cstring>
#include <string>

#include <openssl/sha.h>

#include "nyrelcrypto.h"
#include "test_support.h"

using namespace nytest;

namespace {

// Picks the SHA-256 entries out of a vector file that names an algorithm for each entry, and
// compares the digests as hex text.
TEST(HashSha256, MatchesFips180Vectors) {
    Json file = Json::load(vector_path("rfc/sha.json"));
    int checked = 0;
    for (yajl_val v : get_array(file.root(), "vectors")) {
        if (get_string(v, "alg") != "SHA-256") continue;
        Bytes msg = from_hex(get_string(v, "msg"));
        unsigned char digest[32];
        // An empty message would stop the test here, since a length of 0 is refused rather than
        // hashed.
        ASSERT_EQ(ny_hash_sha256(msg.data(), msg.size(), digest), 0);
        EXPECT_EQ(to_hex(digest, 32), get_string(v, "digest")) << get_string(v, "id");
        ++checked;
    }
    // Pins the number of vectors used, so a filter that matches nothing cannot pass as a success.
    EXPECT_EQ(checked, 2);
}

// Each call spoils one argument and keeps the other two good, so the refusal can only come from
// that one. All three share one code.
TEST(HashSha256, RefusesMissingOrEmptyInput) {
    unsigned char digest[32] = {0};
    const unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(ny_hash_sha256(nullptr, 3, digest), NY_HASH_SHA256_NO_DATA);
    EXPECT_EQ(ny_hash_sha256(abc, 0, digest), NY_HASH_SHA256_NO_DATA);
    EXPECT_EQ(ny_hash_sha256(abc, 3, nullptr), NY_HASH_SHA256_NO_DATA);
}

// PBKDF2's output is a prefix-stable stream of blocks, so the first 32 bytes
// of a longer key are our key, and a shorter key is a prefix of ours.
void expect_pbkdf2(const Bytes &password, const Bytes &salt, int iterations,
                   const std::string &dk_hex, const std::string &id) {
    unsigned char key[32];
    // A fatal failure here returns from this helper only. The calling test goes on to its next
    // vector, and the id tells which one failed.
    ASSERT_EQ(ny_hash_pbkdf2_sha256(password.data(), static_cast<int>(password.size()), salt.data(),
                                    static_cast<int>(salt.size()), iterations, key),
              0)
        << id;
    // Two hex digits stand for one byte, so 64 digits cover the 32-byte key. A 20-byte vector
    // keeps its 40 digits and 20 bytes are compared; a 64-byte vector is cut from 128 digits to
    // 64.
    std::string expected = dk_hex.substr(0, std::min<size_t>(dk_hex.size(), 64));
    EXPECT_EQ(to_hex(key, expected.size() / 2), expected) << id;
}

TEST(HashPbkdf2Sha256, MatchesRfc7914Vectors) {
    Json file = Json::load(vector_path("rfc/pbkdf2_sha256.json"));
    for (yajl_val v : get_array(file.root(), "vectors"))
        expect_pbkdf2(from_hex(get_string(v, "password")), from_hex(get_string(v, "salt")),
                      static_cast<int>(get_int(v, "iterations")), get_string(v, "dk"),
                      get_string(v, "id"));
}

TEST(HashPbkdf2Sha256, MatchesWycheproofVectors) {
    Json file = Json::load(vector_path("wycheproof/pbkdf2_hmacsha256_test.json"));
    int checked = 0;
    for (yajl_val group : get_array(file.root(), "testGroups"))
        for (yajl_val t : get_array(group, "tests")) {
            // The helper expects every derivation to succeed, so a vector marked otherwise must
            // stop the test before it gets there.
            ASSERT_EQ(get_string(t, "result"), "valid");
            expect_pbkdf2(from_hex(get_string(t, "password")), from_hex(get_string(t, "salt")),
                          static_cast<int>(get_int(t, "iterationCount")), get_string(t, "dk"),
                          "tcId " + std::to_string(get_int(t, "tcId")));
            // Counts vectors tried, not vectors matched: it is reached even when the helper gave
            // up early.
            ++checked;
        }
    EXPECT_EQ(checked, 60);
}

TEST(HashPbkdf2Sha256, ReportsBackendRefusal) {
    unsigned char key[32];
    // The backend refuses an iteration count of 0.
    EXPECT_EQ(ny_hash_pbkdf2_sha256("pw", 2, "salt", 4, 0, key), NY_HASH_PBKDF2_FAILED);
    // The iteration count is 1 here, so the null output is what gets refused.
    EXPECT_EQ(ny_hash_pbkdf2_sha256("pw", 2, "salt", 4, 1, nullptr), NY_HASH_PBKDF2_FAILED);
}

// GoogleTest builds a new fixture object for each test, so files made in one test's dir_ are not
// shared through it with another.
class FileHashSha1 : public ::testing::Test {
  protected:
    std::string make(const std::string &name, const std::string &content) {
        std::string path = dir_.file(name);
        write_file(path, content);
        return path;
    }
    // The reference digest, taken over the content in memory by the backend's one-shot call,
    // without going through a file.
    static Bytes sha1(const std::string &content) {
        Bytes out(SHA_DIGEST_LENGTH);
        SHA1(reinterpret_cast<const unsigned char *>(content.data()), content.size(), out.data());
        return out;
    }
    TempDir dir_;
};

// The digest buffer is both input and output: it holds the last known digest, and a call that
// finds a difference returns 1 and stores the new one. The second call returns 0 only because the
// first updated the buffer.
TEST_F(FileHashSha1, FirstCallFillsDigestSecondCallSeesNoChange) {
    std::string path = make("abc", "abc");
    unsigned char digest[20] = {0};
    EXPECT_EQ(ny_check_file_hash_sha1(path.c_str(), digest, sizeof digest), 1);
    EXPECT_EQ(to_hex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(ny_check_file_hash_sha1(path.c_str(), digest, sizeof digest), 0);
    // The new content has the same length as the old, so the size alone cannot reveal the change.
    write_file(path, "abd");
    EXPECT_EQ(ny_check_file_hash_sha1(path.c_str(), digest, sizeof digest), 1);
    EXPECT_EQ(Bytes(digest, digest + 20), sha1("abd"));
}

TEST_F(FileHashSha1, HashesWholeFilesOfAnySize) {
    // The sizes sit on and either side of 1024, then at 2048 and at 4103, which is four times 1024
    // with 7 bytes over. An empty file also counts as a change from a zero digest.
    for (size_t size : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025},
                        size_t{2048}, size_t{4096 + 7}}) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + 3);
        std::string path = make("f" + std::to_string(size), content);
        unsigned char digest[20] = {0};
        ASSERT_EQ(ny_check_file_hash_sha1(path.c_str(), digest, 20), 1) << size;
        EXPECT_EQ(Bytes(digest, digest + 20), sha1(content)) << size;
    }
}

TEST_F(FileHashSha1, ComparesAndCopiesOnlyTheComparisonLength) {
    std::string path = make("abc", "abc");
    Bytes full = sha1("abc");

    unsigned char none[4] = {9, 9, 9, 9};
    // With length 0 there is nothing to compare, so the result is no change although the nines are
    // not the file's digest.
    EXPECT_EQ(ny_check_file_hash_sha1(path.c_str(), none, 0), 0);
    EXPECT_EQ(Bytes(none, none + 4), (Bytes{9, 9, 9, 9}));

    // Short buffer: only its bytes count; a difference beyond them is no change.
    unsigned char shorter[8] = {0};
    EXPECT_EQ(ny_check_file_hash_sha1(path.c_str(), shorter, 5), 1);
    EXPECT_EQ(Bytes(shorter, shorter + 5), Bytes(full.begin(), full.begin() + 5));
    EXPECT_EQ(Bytes(shorter + 5, shorter + 8), (Bytes{0, 0, 0}));
    // Bytes 5 to 7 are still zero and were never compared, so the five stored bytes are enough for
    // no change.
    EXPECT_EQ(ny_check_file_hash_sha1(path.c_str(), shorter, 5), 0);

    // Long buffer: exactly 20 bytes are compared and copied.
    unsigned char longer[32];
    // A nonzero filler makes a write past the digest visible in the last 12 bytes.
    std::memset(longer, 0x5A, sizeof longer);
    EXPECT_EQ(ny_check_file_hash_sha1(path.c_str(), longer, sizeof longer), 1);
    EXPECT_EQ(Bytes(longer, longer + 20), full);
    EXPECT_EQ(Bytes(longer + 20, longer + 32), Bytes(12, 0x5A));
    EXPECT_EQ(ny_check_file_hash_sha1(path.c_str(), longer, sizeof longer), 0);
}

TEST_F(FileHashSha1, FailuresLeaveTheBufferUntouched) {
    struct Case {
        const char *what;
        std::string path;
        // A std::string cannot hold a null pointer, so these flags replace the argument with null
        // at the call.
        bool null_path, null_digest;
        int expected;
    } cases[] = {
        {"NULL path", "", true, false, NY_CHECK_FILE_HASH_NO_PATH},
        {"empty path", "", false, false, NY_CHECK_FILE_HASH_NO_PATH},
        {"NULL digest", make("x", "x"), false, true, NY_CHECK_FILE_HASH_NO_PATH},
        {"missing file", dir_.file("missing"), false, false, NY_CHECK_FILE_HASH_OPEN},
        {"directory", dir_.path(), false, false, NY_CHECK_FILE_HASH_READ},
    };
    for (const Case &c : cases) {
        unsigned char digest[20];
        // The filler stands for a digest stored earlier, which a failed call must not disturb.
        std::memset(digest, 0x33, sizeof digest);
        int rc = ny_check_file_hash_sha1(c.null_path ? nullptr : c.path.c_str(),
                                         c.null_digest ? nullptr : digest, sizeof digest);
        EXPECT_EQ(rc, c.expected) << c.what;
        // When the null digest is passed this holds trivially, as the call never receives the
        // buffer.
        EXPECT_EQ(Bytes(digest, digest + 20), Bytes(20, 0x33)) << c.what;
    }
}

}  // namespace

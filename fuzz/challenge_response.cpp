// The client's response computation over the fields of any challenge
// string "<version>$<long-term count>$<long-term salt>$<count>$<salt>",
// with the password after a line break. Counts are cut to small values so
// that each input is quick. Each field is refused with its own code, and a
// computed hash is the two PBKDF2 derivations done here independently.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "fuzz_support.h"
#include "pbkdf2_challenge.h"

namespace {

// Splits the input into fields and a password, works out from them alone which code the library
// must return, and compares. Only when the library hands back a text does expected_hash derive its
// own with OpenSSL, so its salts have already passed is_salt_hex. The library is then called again
// without an out pointer to pin down the order of its checks.
constexpr char kFileTag[] = "fuzz_challenge_response";
constexpr uint32_t kMaxCount = 8;

std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Runs one step past the end so that the last part is pushed too: "a$$b" gives "a", "" and
    // "b", and an empty text gives one empty part.
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == sep) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

uint32_t small_count(const std::string &field) {
    // Text without a leading number reads as 0. The remainder keeps counts within 0 to 8, so 10
    // becomes 1 and 9 becomes 0, which reaches the zero-count refusals.
    unsigned long value = std::strtoul(field.c_str(), nullptr, 10);
    return static_cast<uint32_t>(value % (kMaxCount + 1));
}

std::string expected_hash(const std::string &lt_salt, uint32_t lt_count, const std::string &salt,
                          uint32_t count, const std::string &password) {
    unsigned char lt_bytes[16], salt_bytes[16], long_term[32], hash[32];
    NY_FUZZ_CHECK(hex_decode(lt_salt.c_str(), lt_bytes, 16) == 16);
    NY_FUZZ_CHECK(hex_decode(salt.c_str(), salt_bytes, 16) == 16);
    NY_FUZZ_CHECK(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), lt_bytes,
                                    16, static_cast<int>(lt_count), EVP_sha256(), 32,
                                    long_term) == 1);
    // The response derives from the long-term hash's bytes.
    NY_FUZZ_CHECK(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(long_term), 32, salt_bytes, 16,
                                    static_cast<int>(count), EVP_sha256(), 32, hash) == 1);
    char text[65];
    NY_FUZZ_CHECK(hex_encode(hash, 32, text, sizeof text) == 0);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nyfuzz::SlabBalance balance;
    std::string input(reinterpret_cast<const char *>(data), size);
    // The library reads C strings, so both sides must stop at the first NUL.
    input.resize(std::strlen(input.c_str()));
    size_t line = input.find('\n');
    std::string password = line == std::string::npos ? "" : input.substr(line + 1);
    std::vector<std::string> f = split(input.substr(0, line), '$');
    // Missing fields become empty and extra ones are dropped. This must precede the references
    // below, which a resize could invalidate.
    f.resize(5);
    const std::string &lt_salt = f[2], &salt = f[4];
    uint32_t lt_count = small_count(f[1]), count = small_count(f[3]);

    int want = 0;
    // The first bad field decides: a malformed second salt with a zero count gives -3, not -4.
    if (!is_salt_hex(lt_salt.c_str()))
        want = -1;
    else if (lt_count == 0)
        want = -2;
    else if (!is_salt_hex(salt.c_str()))
        want = -3;
    else if (count == 0)
        want = -4;
    else if (password.empty())
        want = -5;

    char *out = nullptr;
    int rc = ny_challenge_calculate_response_ex(lt_salt.c_str(), lt_count, salt.c_str(), count,
                                                password.c_str(), &out);
    NY_FUZZ_CHECK(rc == want);
    NY_FUZZ_CHECK((rc == 0) == (out != nullptr));
    // A null out pointer is reported only once every field has passed; otherwise the field's own
    // code wins.
    NY_FUZZ_CHECK(ny_challenge_calculate_response_ex(lt_salt.c_str(), lt_count, salt.c_str(), count,
                                                     password.c_str(),
                                                     nullptr) == (want == 0 ? -11 : want));
    if (out != nullptr) {
        // Compares the whole text exactly, including the case of the hex digits.
        NY_FUZZ_CHECK(expected_hash(lt_salt, lt_count, salt, count, password) == out);
        slab_cbcontext_free(out, kFileTag, __LINE__);
    }
    return 0;
}

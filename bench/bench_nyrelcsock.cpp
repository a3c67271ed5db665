// The support library's primitives that the JWE path leans on: base64url
// coding of every member and the random bytes of every IV and salt, beside
// what plain OpenSSL code would use for them.
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "bench.h"

namespace {

using nybench::Impl;

// Times base64url encoding, decoding and the drawing of 16 random bytes, each with the support
// library and with OpenSSL. OpenSSL's block functions use the standard alphabet with padding, so
// two helpers translate to and from base64url around them. Input is prepared before measure is
// called, and the measured lambda returns whether its call worked. The reuse variants write into
// buffers made beforehand, while the per-call variants also allocate and free in each round.
constexpr char kFileTag[] = "bench_nyrelcsock";
constexpr size_t kRandomLen = 16;  // one IV or salt

// The padded length without the NUL: 100 bytes give 34 groups, 136 characters. The unpadded text
// is up to 2 shorter, so buffers of this size hold either form.
size_t encoded_len(size_t len) { return (len + 2) / 3 * 4; }

// EVP_EncodeBlock (standard alphabet, padded) turned into base64url without
// padding: the usual hand-written OpenSSL route. |text| holds
// encoded_len(len) + 1 bytes.
bool encode_with_openssl(const std::vector<unsigned char> &data, char *text) {
    // Returns the length without the NUL that it also writes, which is why |text| needs the extra
    // byte.
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text), data.data(),
                            static_cast<int>(data.size()));
    if (n < 0) return false;
    auto end = static_cast<size_t>(n);
    while (end > 0 && text[end - 1] == '=') --end;
    // The two alphabets differ in these two characters alone, so the text can be changed in place.
    for (size_t i = 0; i < end; ++i) {
        if (text[i] == '+')
            text[i] = '-';
        else if (text[i] == '/')
            text[i] = '_';
    }
    // Cuts the padding off: 100 bytes encode to 136 characters ending in two '=', and the text
    // ends after 134.
    text[end] = '\0';
    return true;
}

// The reverse: the text is copied into |scratch| (encoded_len + 1 bytes) with
// the standard alphabet and padding, then EVP_DecodeBlock, whose result
// counts the padding bytes, which are taken off again.
bool decode_with_openssl(const std::string &text, char *scratch, unsigned char *out,
                         size_t expected) {
    size_t len = text.size();
    // |text| is shared by all rounds and must stay as it is, so the changes go into |scratch|.
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        scratch[i] = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    // Rounds up to whole groups of four, as EVP_DecodeBlock needs: 134 becomes 136, with two '='
    // added.
    size_t padded = (len + 3) / 4 * 4;
    for (size_t i = len; i < padded; ++i) scratch[i] = '=';
    int n =
        EVP_DecodeBlock(out, reinterpret_cast<unsigned char *>(scratch), static_cast<int>(padded));
    // For 136 characters the result is 102, and taking off the 2 added ones leaves 100. |out| must
    // have room for all 102, because the padding is decoded to zero bytes. A negative result is
    // tested first, as the cast would make it a huge number.
    return n >= 0 && static_cast<size_t>(n) - (padded - len) == expected;
}

// The buffer is made for the padded form and then cut at the NUL; base64 text has none inside.
std::string encode_text(const std::vector<unsigned char> &data) {
    std::string text(encoded_len(data.size()) + 1, '\0');
    encode_with_openssl(data, text.data());
    text.resize(std::strlen(text.c_str()));
    return text;
}

void add_encode(const char *size, size_t len) {
    auto bytes = static_cast<int64_t>(len);
    nybench::add(
        "cbase64_encode_alloc", size, Impl::kLibrary, [len, bytes](benchmark::State &state) {
            // Made outside the measured lambda, so its cost is not counted.
            auto data = nybench::test_bytes(len);
            // The library's text is compared once with OpenSSL's before measuring, so the measured
            // rounds need to test only for null.
            std::string expected = encode_text(data);
            char *text =
                cbase64_encode_alloc(CBASE64_URL_NOPAD, nullptr, data.data(), data.size(), 0, 0);
            bool same = text != nullptr && expected == text;
            slab_cbcontext_free(text, kFileTag, __LINE__);
            // The block has already been freed at this point, so leaving early keeps main's count
            // of live blocks right.
            if (!same) return nybench::fail(state, "text differs from the backend's");
            nybench::measure(state, bytes, [&] {
                char *t = cbase64_encode_alloc(CBASE64_URL_NOPAD, nullptr, data.data(), data.size(),
                                               0, 0);
                slab_cbcontext_free(t, kFileTag, __LINE__);
                return t != nullptr;
            });
        });
    nybench::add(
        "cbase64_encode_alloc", size, Impl::kOpensslReuse, [len, bytes](benchmark::State &state) {
            auto data = nybench::test_bytes(len);
            // One buffer serves all rounds, which leaves the encoding alone to be measured.
            std::vector<char> text(encoded_len(len) + 1);
            nybench::measure(state, bytes, [&] { return encode_with_openssl(data, text.data()); });
        });
    nybench::add("cbase64_encode_alloc", size, Impl::kOpensslPerCall,
                 [len, bytes](benchmark::State &state) {
                     auto data = nybench::test_bytes(len);
                     nybench::measure(state, bytes, [&] {
                         // OPENSSL_malloc goes through the counting hooks of the benchmark
                         // program, so these blocks appear in backend_allocations.
                         auto *text = static_cast<char *>(OPENSSL_malloc(encoded_len(len) + 1));
                         bool ok = text != nullptr && encode_with_openssl(data, text);
                         OPENSSL_free(text);
                         return ok;
                     });
                 });
}

void add_decode(const char *size, size_t len) {
    // The decoded size is the one handed to measure, so encoding and decoding figures refer to the
    // same bytes.
    auto bytes = static_cast<int64_t>(len);
    // As a parser uses it: the exact size, a new block, the decoding.
    nybench::add("cbase64_decode", size, Impl::kLibrary, [len, bytes](benchmark::State &state) {
        std::string text = encode_text(nybench::test_bytes(len));
        nybench::measure(state, bytes, [&] {
            // A negative size means that the text was refused; it has to be caught before the cast
            // to size_t.
            ssize_t n = cbase64_decode_size(CBASE64_URL_NOPAD, text.data(), text.size());
            if (n < 0) return false;
            auto size_n = static_cast<size_t>(n);
            void *out = slab_dmalloc(size_n, kFileTag, __LINE__);
            // The decoder must report the size announced before, and the return below compares
            // that with the original length.
            bool ok = out != nullptr &&
                      cbase64_decode(CBASE64_URL_NOPAD, out, size_n, text.data(), text.size()) == n;
            slab_cbcontext_free(out, kFileTag, __LINE__);
            return ok && size_n == len;
        });
    });
    nybench::add("cbase64_decode", size, Impl::kOpensslReuse,
                 [len, bytes](benchmark::State &state) {
                     std::string text = encode_text(nybench::test_bytes(len));
                     std::vector<char> scratch(encoded_len(len) + 1);
                     // Larger than the decoded bytes, which also covers the zero bytes that the
                     // padding turns into.
                     std::vector<unsigned char> out(encoded_len(len));
                     nybench::measure(state, bytes, [&] {
                         return decode_with_openssl(text, scratch.data(), out.data(), len);
                     });
                 });
    nybench::add("cbase64_decode", size, Impl::kOpensslPerCall,
                 [len, bytes](benchmark::State &state) {
                     std::string text = encode_text(nybench::test_bytes(len));
                     nybench::measure(state, bytes, [&] {
                         auto *scratch = static_cast<char *>(OPENSSL_malloc(encoded_len(len) + 1));
                         auto *out = static_cast<unsigned char *>(OPENSSL_malloc(encoded_len(len)));
                         // Both blocks are tested together and freed whatever the result;
                         // OPENSSL_free accepts null.
                         bool ok = scratch != nullptr && out != nullptr &&
                                   decode_with_openssl(text, scratch, out, len);
                         OPENSSL_free(scratch);
                         OPENSSL_free(out);
                         return ok;
                     });
                 });
}

void add_random() {
    // There is no input to relate the time to, hence 0 bytes. The result is shown in nanoseconds,
    // as one draw is very short.
    nybench::add("get_random_bytes", "16B", Impl::kLibrary,
                 [](benchmark::State &state) {
                     unsigned char iv[kRandomLen];
                     nybench::measure(state, 0, [&] {
                         get_random_bytes(iv, sizeof iv);
                         return true;
                     });
                 },
                 {0, benchmark::kNanosecond});
    // The backend's public DRBG: its algorithms are set up once per thread.
    nybench::add("get_random_bytes", "16B", Impl::kOpensslReuse,
                 [](benchmark::State &state) {
                     unsigned char iv[kRandomLen];
                     nybench::measure(state, 0, [&] { return RAND_bytes(iv, sizeof iv) == 1; });
                 },
                 {0, benchmark::kNanosecond});
}

}  // namespace

// One short and one large size show the cost of a call beside the cost per byte. 100 and 1048576
// both leave one byte after the groups of three, so the tail and two padding characters come up in
// both.
NYBENCH_AREA(nyrelcsock) {
    add_encode("100B", 100);
    add_encode("1MiB", 1 << 20);
    add_decode("100B", 100);
    add_decode("1MiB", 1 << 20);
    add_random();
}

// Writes pkcs1_implicit_rejection.json: RSA keys, PKCS#1 v1.5 ciphertexts
// and what a backend with implicit rejection decrypts them to. It uses the
// backend alone, never the library, and refuses to run on a backend without
// implicit rejection. Run once on OpenSSL 3.5 (scripts/make-rejection-vectors);
// the tests then check the library against the file on every backend.
//
// Per key (by default sizes 1024, 2048, 2049, 3072 and 4096 bits; the
// sizes given after the output otherwise): valid ciphertexts of
// an empty, a one-byte and a longest message; blocks with a bad padding made
// with the raw public-key operation (first byte 01, second byte 01, a zero
// in the eight padding bytes, no separator, a separator right after the
// padding and as the last byte); 24 random numbers below the modulus; a
// valid ciphertext and a random one without their leading zero byte; and
// the values the decryption must refuse (the modulus, a ciphertext a byte
// longer than the modulus).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace {

using Bytes = std::vector<unsigned char>;

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "make_vectors: %s\n", what);
    std::exit(1);
}

std::string hex(const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

std::string json_text(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out + "\"";
}

Bytes random_bytes(size_t n) {
    Bytes b(n);
    if (n != 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) die("RAND_bytes");
    return b;
}

// Non-zero random bytes, for the padding.
Bytes nonzero_bytes(size_t n) {
    Bytes b = random_bytes(n);
    for (unsigned char &c : b)
        while (c == 0) c = random_bytes(1)[0];
    return b;
}

struct Key {
    EVP_PKEY *pkey;
    size_t k;
    BIGNUM *n;
};

Bytes raw(const Key &key, const Bytes &in, bool encrypt, int padding, bool *ok) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
    Bytes out(key.k + 1);
    size_t len = out.size();
    int init = encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx);
    if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, padding) <= 0) die("context");
    if (!encrypt && padding == RSA_PKCS1_PADDING) {
        const OSSL_PARAM *settable = EVP_PKEY_CTX_settable_params(ctx);
        if (settable == nullptr ||
            OSSL_PARAM_locate_const(settable, "implicit-rejection") == nullptr)
            die("the backend has no implicit rejection");
        unsigned int on = 1;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &on),
                               OSSL_PARAM_construct_end()};
        if (EVP_PKEY_CTX_set_params(ctx, params) != 1) die("implicit rejection refused");
    }
    int rc = encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size())
                     : EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size());
    EVP_PKEY_CTX_free(ctx);
    *ok = rc > 0;
    out.resize(*ok ? len : 0);
    return out;
}

// The ciphertext of a padded block |em| of k bytes (raw public-key operation).
Bytes seal_block(const Key &key, const Bytes &em) {
    bool ok = false;
    Bytes ct = raw(key, em, true, RSA_NO_PADDING, &ok);
    if (!ok) die("raw encryption");
    return ct;
}

// 00 02, |pad| non-zero bytes, 00, the message: k bytes.
Bytes padded(size_t k, size_t message_len) {
    Bytes em = {0, 2};
    Bytes pad = nonzero_bytes(k - 3 - message_len);
    em.insert(em.end(), pad.begin(), pad.end());
    em.push_back(0);
    Bytes message = random_bytes(message_len);
    em.insert(em.end(), message.begin(), message.end());
    return em;
}

Bytes below_modulus(const Key &key) {
    BIGNUM *r = BN_new();
    if (BN_rand_range(r, key.n) != 1) die("BN_rand_range");
    Bytes b(key.k);
    BN_bn2binpad(r, b.data(), static_cast<int>(b.size()));
    BN_free(r);
    return b;
}

void write_case(FILE *out, bool *first, const char *comment, const Key &key, const Bytes &ct) {
    bool ok = false;
    Bytes msg = raw(key, ct, false, RSA_PKCS1_PADDING, &ok);
    std::fprintf(out, "%s\n        {\"comment\": %s, \"ct\": \"%s\", ", *first ? "" : ",",
                 json_text(comment).c_str(), hex(ct).c_str());
    if (ok)
        std::fprintf(out, "\"result\": \"ok\", \"msg\": \"%s\"}", hex(msg).c_str());
    else
        std::fprintf(out, "\"result\": \"error\"}");
    *first = false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) die("usage: make_vectors OUTPUT.json [BITS...]");
    std::vector<int> sizes{1024, 2048, 2049, 3072, 4096};
    if (argc > 2) {
        sizes.clear();
        for (int i = 2; i < argc; ++i) {
            char *end = nullptr;
            long bits = std::strtol(argv[i], &end, 10);
            if (*end != '\0' || bits < 1024 || bits > 8192) die("a key size of 1024 to 8192 bits");
            sizes.push_back(static_cast<int>(bits));
        }
    }
    FILE *out = std::fopen(argv[1], "w");
    if (out == nullptr) die("cannot write the output");
    std::fprintf(out, "{\n  \"backend\": %s,\n  \"keys\": [",
                 json_text(OpenSSL_version(OPENSSL_VERSION)).c_str());
    bool first_key = true;
    for (int bits : sizes) {
        Key key{EVP_RSA_gen(static_cast<unsigned>(bits)), 0, nullptr};
        if (key.pkey == nullptr) die("key generation");
        key.k = static_cast<size_t>(EVP_PKEY_get_size(key.pkey));
        if (EVP_PKEY_get_bn_param(key.pkey, OSSL_PKEY_PARAM_RSA_N, &key.n) != 1) die("n");
        BIO *bio = BIO_new(BIO_s_mem());
        if (PEM_write_bio_PrivateKey(bio, key.pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
            die("PEM");
        char *data = nullptr;
        long pem_len = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<size_t>(pem_len));
        BIO_free(bio);
        std::fprintf(out, "%s\n    {\"bits\": %d, \"pem\": %s, \"cases\": [", first_key ? "" : ",",
                     bits, json_text(pem).c_str());
        first_key = false;
        bool first = true;
        const size_t k = key.k;
        for (size_t len : {size_t{0}, size_t{1}, k - 11}) {
            Bytes em = padded(k, len);
            std::string what = "valid, a message of " + std::to_string(len) + " bytes";
            write_case(out, &first, what.c_str(), key, seal_block(key, em));
        }
        struct Bad {
            const char *what;
            size_t at;
            unsigned char value;
        } bad[] = {
            {"first byte 01", 0, 1},
            {"second byte 01", 1, 1},
            {"a zero as the first padding byte", 2, 0},
            {"a zero as the eighth padding byte", 9, 0},
        };
        for (const Bad &b : bad) {
            Bytes em = padded(k, 11);
            em[b.at] = b.value;
            write_case(out, &first, b.what, key, seal_block(key, em));
        }
        Bytes no_separator = padded(k, 11);
        no_separator[k - 12] = 0x5a;
        write_case(out, &first, "no separator", key, seal_block(key, no_separator));
        Bytes shortest_padding = padded(k, k - 11);
        write_case(out, &first, "valid, eight padding bytes", key,
                   seal_block(key, shortest_padding));
        Bytes seven = padded(k, k - 10);
        write_case(out, &first, "seven padding bytes", key, seal_block(key, seven));
        for (int i = 0; i < 24; ++i) write_case(out, &first, "random", key, below_modulus(key));
        for (;;) {  // a valid ciphertext that starts with a zero byte, without it
            Bytes ct = seal_block(key, padded(k, 16));
            if (ct[0] != 0) continue;
            ct.erase(ct.begin());
            write_case(out, &first, "valid, the leading zero byte left out", key, ct);
            break;
        }
        Bytes short_random = below_modulus(key);
        short_random.erase(short_random.begin());  // a number below the modulus still
        write_case(out, &first, "random, the leading zero byte left out", key, short_random);
        Bytes modulus(k);
        BN_bn2binpad(key.n, modulus.data(), static_cast<int>(k));
        write_case(out, &first, "the modulus", key, modulus);
        Bytes too_long = below_modulus(key);
        too_long.insert(too_long.begin(), 0);
        write_case(out, &first, "a byte longer than the modulus", key, too_long);
        std::fprintf(out, "\n    ]}");
        BN_free(key.n);
        EVP_PKEY_free(key.pkey);
    }
    std::fprintf(out, "\n  ]\n}\n");
    return std::fclose(out) == 0 ? 0 : 1;
}

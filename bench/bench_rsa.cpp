// RSA at 2048 bits: signing a SHA-256 digest, verifying it, encrypting with
// a certificate's key, decrypting with a PEM private key and generating a
// key, beside the same EVP_PKEY calls in plain OpenSSL.
#include <cstring>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "bench.h"
#include "bench_openssl.h"
#include "nyrelcrypto.h"

namespace {

using nybench::Impl;
using nybench::Ossl;

// Goes with __LINE__ to slab_cbcontext_free when the encryption and decryption runs give back a
// buffer that the library returned.
constexpr char kFileTag[] = "bench_rsa";

// The run labels and the "2048" strings below are literals, so a change here has to be made there
// too.
constexpr int kBits = 2048;
// 2048 / 8 = 256 bytes, the length of a signature and of a ciphertext. The stack buffers in the
// runs are sized by it.
constexpr size_t kModulusLen = kBits / 8;
// The length of a SHA-256 digest. A context with that digest set refuses input of another length.
constexpr size_t kDigestLen = 32;
// PKCS#1 v1.5 encryption padding takes at least 11 bytes, so a 256-byte modulus leaves room for at
// most 245 bytes of message.
constexpr size_t kMessageLen = 32;  // a content key, say
// Shared by the library's and the plain encryption and decryption calls, which must agree on it to
// read each other's output. The signing context names its padding itself.
constexpr int kPadding = RSA_PKCS1_PADDING;
// Set explicitly in keygen_context(). The fixture's key comes from EVP_RSA_gen, which uses the
// same exponent by default.
constexpr unsigned kPublicExponent = 65537;
// Key generation takes a random time (the prime search); a few calls per
// repetition keep the run short.
constexpr benchmark::IterationCount kKeygenIterations = 8;

// One key for the whole program, its unencrypted PEM text and a self-signed
// certificate for it as PEM text.
struct RsaFixture {
    // Initialised before the constructor body runs, which is why the body can start by testing it.
    // The body uses the key both as certificate subject key and as signing key.
    Ossl<EVP_PKEY> key{EVP_RSA_gen(kBits)};
    std::string key_pem;
    std::string cert_pem;
    // Bytes of the right length rather than the hash of some message: signing and verifying at
    // this level take the digest as given and do not hash again.
    std::vector<unsigned char> digest = nybench::test_bytes(kDigestLen, 7);
    std::vector<unsigned char> message = nybench::test_bytes(kMessageLen, 8);
    // Set in the constructor's last statement, so that an early return at any step leaves the
    // fixture marked unusable.
    bool ok = false;

    RsaFixture() {
        if (!key) return;
        // A null cipher and no passphrase make the private key PEM unencrypted, so it can be
        // parsed later without a password callback.
        key_pem = to_pem([&](BIO *bio) {
            return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) == 1;
        });
        // The name is a separate object: the certificate takes copies of it for subject and
        // issuer, so both owners here free their own object.
        Ossl<X509> cert(X509_new());
        Ossl<X509_NAME> name(X509_NAME_new());
        // The chain stops at the first failing step. Version 2 encodes X.509 v3, the validity runs
        // from now for 86400 seconds (one day), and using one name as subject and issuer makes the
        // certificate self-signed. X509_sign has to come last because the signature covers the
        // fields set before it; it returns the signature's size, hence the test for <= 0 where the
        // others test for 1.
        if (!cert || !name ||
            X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>("bench"), -1, -1,
                                       0) != 1 ||
            X509_set_version(cert.get(), 2) != 1 ||
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) == nullptr ||
            X509_set_subject_name(cert.get(), name.get()) != 1 ||
            X509_set_issuer_name(cert.get(), name.get()) != 1 ||
            X509_set_pubkey(cert.get(), key.get()) != 1 ||
            X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
            return;
        cert_pem = to_pem([&](BIO *bio) { return PEM_write_bio_X509(bio, cert.get()) == 1; });
        // An empty string is how to_pem reports failure, so both texts are tested here and not at
        // the calls.
        ok = !key_pem.empty() && !cert_pem.empty();
    }

    // Runs a writer against a memory BIO and returns what it wrote. A failed BIO, a failed writer
    // and empty output all give an empty string.
    template <typename Write>
    static std::string to_pem(Write &&write) {
        Ossl<BIO> bio(BIO_new(BIO_s_mem()));
        if (!bio || !write(bio.get())) return {};
        char *data = nullptr;
        // Points |data| into the BIO's own buffer without copying, so the string has to be built
        // while |bio| is still alive.
        long len = BIO_get_mem_data(bio.get(), &data);
        return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
    }
};

// Makes the fixture on the first call and returns that same object afterwards. A broken fixture is
// returned too, with the run marked as failed, so callers must test |ok| before using the key or
// the PEM texts. The runs call this before measure(), which keeps the making of the key out of the
// measured calls.
const RsaFixture &fixture(benchmark::State &state) {
    static RsaFixture rsa;
    if (!rsa.ok) nybench::fail(state, "no RSA fixture");
    return rsa;
}

// ---- Signing and verification ------------------------------------------------

// The signer's context as the library sets it up on each call.
Ossl<EVP_PKEY_CTX> signing_context(EVP_PKEY *key, const EVP_MD *md) {
    Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    // The init call fixes the operation, and padding and digest can only be set after it. With the
    // digest set, EVP_PKEY_sign checks the input's length and wraps it in the DigestInfo structure
    // before padding.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0)
        return nullptr;
    return ctx;
}

// |signature| must have room for kModulusLen bytes. The context is not used up by a signature, so
// the reuse run can pass the same one again and again.
bool sign(EVP_PKEY_CTX *ctx, const std::vector<unsigned char> &digest, unsigned char *signature) {
    size_t len = 0;
    // The size query with a null buffer sets |len| to the space needed. Anything but 256 is
    // refused before a byte is written into the caller's fixed buffer.
    if (EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()) <= 0 || len != kModulusLen)
        return false;
    // |len| goes in as the buffer's capacity, 256 from the query above, and comes back as the
    // signature's length.
    return EVP_PKEY_sign(ctx, signature, &len, digest.data(), digest.size()) > 0;
}

// Sets no padding, because an RSA context starts with PKCS#1 v1.5, the mode that signing_context()
// asks for by name.
Ossl<EVP_PKEY_CTX> verifying_context(EVP_PKEY *key, const EVP_MD *md) {
    Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0)
        return nullptr;
    return ctx;
}

bool verify(EVP_PKEY_CTX *ctx, const std::vector<unsigned char> &digest,
            const unsigned char *signature) {
    // The backend returns 1 for a match, 0 for a mismatch and a negative value for other errors,
    // so only a comparison with 1 counts as success.
    return EVP_PKEY_verify(ctx, signature, kModulusLen, digest.data(), digest.size()) == 1;
}

// Registers the library's signing, plain signing with one lasting context, and plain signing with
// a new context per call, the last with and without a verification after it.
void add_sign() {
    const char *op = "ny_rsa_sign_sha256_digest";
    nybench::add(op, "2048", Impl::kLibrary, [](benchmark::State &state) {
        const RsaFixture &rsa = fixture(state);
        if (!rsa.ok) return;
        // PKCS#1 v1.5 signatures are deterministic: both must give the same.
        unsigned char signature[kModulusLen], expected[kModulusLen];
        auto ctx = signing_context(rsa.key.get(), EVP_sha256());
        // The backend signs into |expected| first, then the library into |signature|, and all 256
        // bytes are compared. This happens once, before measure(), so that the measured lambda
        // tests just the return code.
        if (!ctx || !sign(ctx.get(), rsa.digest, expected) ||
            ny_rsa_sign_sha256_digest(signature, sizeof signature, rsa.key.get(), rsa.digest.data(),
                                      rsa.digest.size()) != 0 ||
            std::memcmp(signature, expected, sizeof signature) != 0)
            return nybench::fail(state, "signature differs from the backend's");
        nybench::measure(state, 0, [&] {
            return ny_rsa_sign_sha256_digest(signature, sizeof signature, rsa.key.get(),
                                             rsa.digest.data(), rsa.digest.size()) == 0;
        });
    });
    nybench::add(op, "2048", Impl::kOpensslReuse, [](benchmark::State &state) {
        const RsaFixture &rsa = fixture(state);
        if (!rsa.ok) return;
        // Digest and context are made before measure(), which leaves the size query and the
        // signature itself in the measured lambda.
        Ossl<EVP_MD> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
        auto ctx = md ? signing_context(rsa.key.get(), md.get()) : nullptr;
        if (!ctx) return nybench::fail(state, "no signing context");
        unsigned char signature[kModulusLen];
        nybench::measure(state, 0, [&] { return sign(ctx.get(), rsa.digest, signature); });
    });
    // Plain signing ("2048": the library's ratio against it is the cost of
    // checking each signature before it is handed out), and signing with
    // that check ("2048+verify", the library's work).
    for (bool check : {false, true}) {
        // |check| is captured by value, so each registered run keeps its own flag after the loop
        // has moved on.
        nybench::add(op, check ? "2048+verify" : "2048", Impl::kOpensslPerCall,
                     [check](benchmark::State &state) {
                         const RsaFixture &rsa = fixture(state);
                         if (!rsa.ok) return;
                         unsigned char signature[kModulusLen];
                         nybench::measure(state, 0, [&] {
                             // Built inside the measured lambda and freed at its end, so setting
                             // up and releasing the context are part of this form's cost.
                             auto ctx = signing_context(rsa.key.get(), EVP_sha256());
                             if (!ctx || !sign(ctx.get(), rsa.digest, signature)) return false;
                             if (!check) return true;
                             // Verification needs a context of its own, since the signing one was
                             // initialised for another operation. The same key object serves, as
                             // it holds the public half as well.
                             auto vctx = verifying_context(rsa.key.get(), EVP_sha256());
                             return vctx && verify(vctx.get(), rsa.digest, signature);
                         });
                     });
    }
}

void add_verify() {
    const char *op = "ny_check_signature";
    // Every form verifies the same signature, made once by the library.
    auto signed_digest = [](benchmark::State &state, const RsaFixture &rsa,
                            unsigned char *signature) {
        // On failure this marks the run as failed itself, so the callers just return. |signature|
        // must hold kModulusLen bytes.
        if (ny_rsa_sign_sha256_digest(signature, kModulusLen, rsa.key.get(), rsa.digest.data(),
                                      rsa.digest.size()) == 0)
            return true;
        nybench::fail(state, "no signature");
        return false;
    };
    nybench::add(op, "2048", Impl::kLibrary, [signed_digest](benchmark::State &state) {
        const RsaFixture &rsa = fixture(state);
        unsigned char signature[kModulusLen];
        // |ok| is tested first, so that signing is not tried with the key of a failed fixture.
        if (!rsa.ok || !signed_digest(state, rsa, signature)) return;
        nybench::measure(state, 0, [&] {
            // The result is compared with 1, so a mismatch and an error both make the call count
            // as failed. The digest length is passed as an int, which 32 fits.
            return ny_check_signature(EVP_sha256(), rsa.digest.data(),
                                      static_cast<int>(rsa.digest.size()), signature,
                                      sizeof signature, rsa.key.get()) == 1;
        });
    });
    nybench::add(op, "2048", Impl::kOpensslReuse, [signed_digest](benchmark::State &state) {
        const RsaFixture &rsa = fixture(state);
        unsigned char signature[kModulusLen];
        if (!rsa.ok || !signed_digest(state, rsa, signature)) return;
        Ossl<EVP_MD> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
        // As in signing, the reuse form keeps digest and context outside the measured lambda,
        // which then holds one verification.
        auto ctx = md ? verifying_context(rsa.key.get(), md.get()) : nullptr;
        if (!ctx) return nybench::fail(state, "no verifying context");
        nybench::measure(state, 0, [&] { return verify(ctx.get(), rsa.digest, signature); });
    });
    nybench::add(op, "2048", Impl::kOpensslPerCall, [signed_digest](benchmark::State &state) {
        const RsaFixture &rsa = fixture(state);
        unsigned char signature[kModulusLen];
        if (!rsa.ok || !signed_digest(state, rsa, signature)) return;
        nybench::measure(state, 0, [&] {
            auto ctx = verifying_context(rsa.key.get(), EVP_sha256());
            return ctx && verify(ctx.get(), rsa.digest, signature);
        });
    });
}

// ---- Encryption with a certificate, decryption with a PEM key -----------------

enum class Direction { kEncrypt, kDecrypt };

// Returns null if any step fails. The context takes its own reference to the key, and the caller
// owns the context.
Ossl<EVP_PKEY_CTX> crypt_context(EVP_PKEY *key, Direction direction) {
    Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx) return nullptr;
    int init = direction == Direction::kEncrypt ? EVP_PKEY_encrypt_init(ctx.get())
                                                : EVP_PKEY_decrypt_init(ctx.get());
    // The padding can only be set once the context has been initialised for its direction, so
    // |init| is tested first.
    if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), kPadding) <= 0) return nullptr;
    return ctx;
}

// One encryption or decryption into |out| (|*out_len| bytes), after the size
// query that the library also makes.
bool crypt(EVP_PKEY_CTX *ctx, Direction direction, const unsigned char *in, size_t in_len,
           unsigned char *out, size_t *out_len) {
    // The two backend functions have the same parameters, so one pointer serves both directions.
    // It must match the direction the context was initialised for.
    auto run = direction == Direction::kEncrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    size_t size = 0;
    // |*out_len| comes in as the buffer's capacity. For decryption the query reports the modulus
    // length, not the plaintext's: a 32-byte message still needs a 256-byte buffer here.
    if (run(ctx, nullptr, &size, in, in_len) <= 0 || size > *out_len) return false;
    // Overwrites |*out_len| with the number of bytes produced, so a caller that loops has to set
    // it again before the next call.
    return run(ctx, out, out_len, in, in_len) > 0;
}

// The library's per-call work in plain code: parse the PEM text, make and
// set up the context, allocate the output at the reported size, run.
bool crypt_percall(const std::string &pem, Direction direction, const unsigned char *in,
                   size_t in_len, std::vector<unsigned char> *result) {
    // Length -1 means up to the terminating NUL. The BIO reads the string's memory in place, so
    // |pem| must outlive it.
    Ossl<BIO> bio(BIO_new_mem_buf(pem.c_str(), -1));
    if (!bio) return false;
    Ossl<EVP_PKEY> key;
    // The direction also decides what the PEM text must hold: a certificate for encryption, an
    // unencrypted private key for decryption.
    if (direction == Direction::kEncrypt) {
        Ossl<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        // X509_get_pubkey returns a reference of its own, so |key| stays valid when |cert| is
        // freed at the end of this block.
        if (cert) key.reset(X509_get_pubkey(cert.get()));
    } else {
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    }
    if (!key) return false;
    auto ctx = crypt_context(key.get(), direction);
    auto run = direction == Direction::kEncrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    size_t size = 0;
    if (!ctx || run(ctx.get(), nullptr, &size, in, in_len) <= 0) return false;
    // |size| is the upper bound from the query at this point. The run below lowers it to the real
    // length, for the fixture's message from 256 to 32 when decrypting.
    auto *out = static_cast<unsigned char *>(OPENSSL_malloc(size));
    bool ok = out != nullptr && run(ctx.get(), out, &size, in, in_len) > 0;
    // Copies just the bytes produced. The measured calls pass a null |result| and so leave out
    // this copy.
    if (ok && result != nullptr) result->assign(out, out + size);
    // Reached on success and on failure alike. OPENSSL_clear_free accepts a null pointer, so a
    // failed allocation needs no branch of its own.
    OPENSSL_clear_free(out, size);
    return ok;
}

// A ciphertext of the fixture's message under its key.
std::vector<unsigned char> ciphertext(const RsaFixture &rsa) {
    std::vector<unsigned char> out;
    // A real ciphertext has 256 bytes, so the callers can take an empty vector as the sign of
    // failure. The padding is random, so two calls give different ciphertexts of the same message.
    if (!crypt_percall(rsa.cert_pem, Direction::kEncrypt, rsa.message.data(), rsa.message.size(),
                       &out))
        out.clear();
    return out;
}

void add_encrypt() {
    const char *op = "ny_rsa_encrypt_with_cert";
    nybench::add(op, "2048", Impl::kLibrary, [](benchmark::State &state) {
        const RsaFixture &rsa = fixture(state);
        if (!rsa.ok) return;
        // One library call, used both for the check and for the measurement. With a |result| it
        // also copies the output; the measured calls pass null.
        auto call = [&](std::vector<unsigned char> *result) {
            unsigned char *out = nullptr;
            size_t out_len = 0;
            bool ok = ny_rsa_encrypt_with_cert(rsa.cert_pem.c_str(), kPadding, rsa.message.data(),
                                               rsa.message.size(), &out, &out_len) == 0 &&
                      out_len == kModulusLen;
            if (ok && result != nullptr) result->assign(out, out + out_len);
            // Frees the library's buffer inside the lambda, so the release is part of the measured
            // work, as it is in crypt_percall().
            slab_cbcontext_free(out, kFileTag, __LINE__);
            return ok;
        };
        // The padding is random: the backend must decrypt what the library made.
        std::vector<unsigned char> made, back;
        // Order matters: the library fills |made|, the backend decrypts it with the private key
        // into |back|, and only then is there something to compare with the message.
        if (!call(&made) ||
            !crypt_percall(rsa.key_pem, Direction::kDecrypt, made.data(), made.size(), &back) ||
            back != rsa.message)
            return nybench::fail(state, "the backend cannot decrypt the library's output");
        nybench::measure(state, 0, [&] { return call(nullptr); });
    });
    // The certificate's key taken out once, its context made once.
    nybench::add(op, "2048", Impl::kOpensslReuse, [](benchmark::State &state) {
        const RsaFixture &rsa = fixture(state);
        if (!rsa.ok) return;
        Ossl<BIO> bio(BIO_new_mem_buf(rsa.cert_pem.c_str(), -1));
        Ossl<X509> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        // Holds its own reference to the certificate's public key. Each step passes null on when
        // the one before it failed, so the single test of |ctx| below covers them all.
        Ossl<EVP_PKEY> key(cert ? X509_get_pubkey(cert.get()) : nullptr);
        auto ctx = key ? crypt_context(key.get(), Direction::kEncrypt) : nullptr;
        if (!ctx) return nybench::fail(state, "no encryption context");
        unsigned char out[kModulusLen];
        nybench::measure(state, 0, [&] {
            size_t out_len = sizeof out;
            return crypt(ctx.get(), Direction::kEncrypt, rsa.message.data(), rsa.message.size(),
                         out, &out_len);
        });
    });
    nybench::add(op, "2048", Impl::kOpensslPerCall, [](benchmark::State &state) {
        const RsaFixture &rsa = fixture(state);
        if (!rsa.ok) return;
        nybench::measure(state, 0, [&] {
            // Parses the certificate, makes the context and allocates the output in each measured
            // call, none of which the reuse form repeats.
            return crypt_percall(rsa.cert_pem, Direction::kEncrypt, rsa.message.data(),
                                 rsa.message.size(), nullptr);
        });
    });
}

void add_decrypt() {
    const char *op = "ny_rsa_decrypt";
    nybench::add(op, "2048", Impl::kLibrary, [](benchmark::State &state) {
        const RsaFixture &rsa = fixture(state);
        if (!rsa.ok) return;
        // The input comes from the backend, so the library has to decrypt a ciphertext it did not
        // make. It is made once, outside the measured calls.
        std::vector<unsigned char> in = ciphertext(rsa);
        auto call = [&](std::vector<unsigned char> *result) {
            unsigned char *out = nullptr;
            size_t out_len = 0;
            bool ok = ny_rsa_decrypt(rsa.key_pem.c_str(), kPadding, in.data(), in.size(), &out,
                                     &out_len) == 0;
            if (ok && result != nullptr) result->assign(out, out + out_len);
            slab_cbcontext_free(out, kFileTag, __LINE__);
            return ok;
        };
        std::vector<unsigned char> back;
        // The plaintext is compared in full here; the measured calls look at the return code
        // alone.
        if (in.empty() || !call(&back) || back != rsa.message)
            return nybench::fail(state, "plaintext differs from the backend's");
        nybench::measure(state, 0, [&] { return call(nullptr); });
    });
    nybench::add(op, "2048", Impl::kOpensslReuse, [](benchmark::State &state) {
        const RsaFixture &rsa = fixture(state);
        if (!rsa.ok) return;
        std::vector<unsigned char> in = ciphertext(rsa);
        auto ctx = crypt_context(rsa.key.get(), Direction::kDecrypt);
        if (in.empty() || !ctx) return nybench::fail(state, "no decryption context");
        // Sized by the modulus although the plaintext has 32 bytes, because crypt() refuses a
        // buffer smaller than the size the backend reports.
        unsigned char out[kModulusLen];
        nybench::measure(state, 0, [&] {
            // Has to be set anew in each call: crypt() leaves 32 in it, and with that as capacity
            // the next call would fail, as the query asks for 256.
            size_t out_len = sizeof out;
            return crypt(ctx.get(), Direction::kDecrypt, in.data(), in.size(), out, &out_len) &&
                   out_len == kMessageLen;
        });
    });
    nybench::add(op, "2048", Impl::kOpensslPerCall, [](benchmark::State &state) {
        const RsaFixture &rsa = fixture(state);
        if (!rsa.ok) return;
        std::vector<unsigned char> in = ciphertext(rsa);
        if (in.empty()) return nybench::fail(state, "no ciphertext");
        nybench::measure(state, 0, [&] {
            return crypt_percall(rsa.key_pem, Direction::kDecrypt, in.data(), in.size(), nullptr);
        });
    });
}

// ---- Key generation ------------------------------------------------------------

// The generation context with its size and public exponent, as the library
// sets it up.
Ossl<EVP_PKEY_CTX> keygen_context() {
    // Made from the algorithm's id and not from a key, since there is no key yet.
    Ossl<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kBits) <= 0)
        return nullptr;
    Ossl<BIGNUM> e(BN_new());
    // OsslFree has no specialisation for the parameter builder or the parameter array, so these
    // two owners name their release function directly.
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                        OSSL_PARAM_BLD_free);
    // The builder keeps a pointer to the number and does not copy it, so |e| must stay alive until
    // OSSL_PARAM_BLD_to_param has run.
    if (!e || !bld || BN_set_word(e.get(), kPublicExponent) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
        OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
    // The context takes over the exponent's value here, so the array, the builder and |e| can be
    // freed on return while the context lives on.
    if (!params || EVP_PKEY_CTX_set_params(ctx.get(), params.get()) != 1) return nullptr;
    return ctx;
}

bool generate(EVP_PKEY_CTX *ctx) {
    // Must start as null: EVP_PKEY_keygen then allocates a new key, where a non-null pointer would
    // be taken as an existing key object to fill.
    EVP_PKEY *key = nullptr;
    // The size is read only after generation has succeeded. A key of another size makes the call
    // count as failed.
    bool ok = EVP_PKEY_keygen(ctx, &key) > 0 && EVP_PKEY_get_bits(key) == kBits;
    // EVP_PKEY_free accepts null, so the failure path needs no test. Freeing here keeps repeated
    // calls from piling up keys.
    EVP_PKEY_free(key);
    return ok;
}

void add_keygen() {
    const char *op = "ny_gen_rsa_private_key";
    // Given to all three runs below, so that they do the same small number of calls and report in
    // the same unit.
    nybench::Options slow{kKeygenIterations, benchmark::kMillisecond};
    nybench::add(
        op, "2048", Impl::kLibrary,
        [](benchmark::State &state) {
            // Needs neither the fixture nor a capture: each call makes a new key and frees it.
            nybench::measure(state, 0, [] {
                EVP_PKEY *key = ny_gen_rsa_private_key(kBits);
                bool ok = key != nullptr && EVP_PKEY_get_bits(key) == kBits;
                EVP_PKEY_free(key);
                return ok;
            });
        },
        slow);
    nybench::add(
        op, "2048", Impl::kOpensslReuse,
        [](benchmark::State &state) {
            auto ctx = keygen_context();
            if (!ctx) return nybench::fail(state, "no generation context");
            // One initialised context can generate many keys, so just the prime search and the
            // building of the key object are repeated.
            nybench::measure(state, 0, [&] { return generate(ctx.get()); });
        },
        slow);
    nybench::add(
        op, "2048", Impl::kOpensslPerCall,
        [](benchmark::State &state) {
            nybench::measure(state, 0, [] {
                // Here the context, the exponent and the parameter array are built again for each
                // key.
                auto ctx = keygen_context();
                return ctx && generate(ctx.get());
            });
        },
        slow);
}

}  // namespace

// Calls the functions that register the runs. The shared key is not made here but when a run's
// body first asks for the fixture, and the key generation runs do not ask for it.
NYBENCH_AREA(rsa) {
    add_sign();
    add_verify();
    add_encrypt();
    add_decrypt();
    add_keygen();
}

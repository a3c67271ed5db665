// RSA private keys: generation, PEM files, checks, background generation,
// assembly from components, and the SHA-256 digest signer.
#include "crypt_private_key.h"

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <utility>

#include <pthread.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "backend_holders.h"
#include "file_writer.h"
#include "holders.h"
#include "result_codes.h"

namespace {

constexpr char kFileTag[] = "crypt_private_key";

constexpr uint64_t kBackendInitOptions =
    OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS;
constexpr unsigned long kPublicExponent = 65537;
constexpr char kPemCipher[] = "aes128";

constexpr char kWorkerName[] = "genrsa";
constexpr unsigned kPollMs = 1000;

constexpr size_t kSha256Len = 32;

constexpr size_t kPemReadChunk = 4096;

// The backend's initialisation, once per process: threads arriving together
// wait for the first.
pthread_once_t backend_init_once = PTHREAD_ONCE_INIT;
void init_backend() { (void)OPENSSL_init_crypto(kBackendInitOptions, nullptr); }

// The background workers of this process. The backend's exit-time clean-up
// (its atexit handler) frees what a worker inside key generation still
// uses, so the process's exit first stops them: the handler below,
// registered after the backend's and so run before it, marks the process
// as exiting, which makes a generation stop at its next step, and waits
// until every worker is out of the backend. A forked child starts with
// none: its parent's workers are not in it.
pthread_mutex_t workers_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t workers_done = PTHREAD_COND_INITIALIZER;
int running_workers = 0;  // guarded by workers_lock
bool exiting = false;     // guarded by workers_lock
pthread_once_t exit_handler_once = PTHREAD_ONCE_INIT;
bool exit_handler_registered = false;

void stop_workers_at_exit() {
    pthread_mutex_lock(&workers_lock);
    exiting = true;
    while (running_workers > 0) pthread_cond_wait(&workers_done, &workers_lock);
    pthread_mutex_unlock(&workers_lock);
}

void lock_workers_for_fork() { pthread_mutex_lock(&workers_lock); }
void unlock_workers_after_fork() { pthread_mutex_unlock(&workers_lock); }
// The forking thread holds the lock (lock_workers_for_fork()) and is the
// child's one thread.
void forget_workers_in_child() {
    running_workers = 0;
    exiting = false;
    pthread_mutex_unlock(&workers_lock);
}

// Called once, after the backend has been initialised (and so has
// registered its own handler, if it does).
void register_exit_handler() {
    exit_handler_registered = std::atexit(stop_workers_at_exit) == 0 &&
                              pthread_atfork(lock_workers_for_fork, unlock_workers_after_fork,
                                             forget_workers_in_child) == 0;
}

// Counts a worker in before it starts; false once the process is exiting.
[[nodiscard]] bool count_worker_in() {
    pthread_mutex_lock(&workers_lock);
    bool counted = !exiting;
    if (counted) ++running_workers;
    pthread_mutex_unlock(&workers_lock);
    return counted;
}

void count_worker_out() {
    pthread_mutex_lock(&workers_lock);
    --running_workers;
    pthread_cond_broadcast(&workers_done);
    pthread_mutex_unlock(&workers_lock);
}

// Whether the process has begun to exit. A lock rather than an atomic: on
// 32-bit MIPS16e code an atomic is a call into libgcc_s, and the lock is
// taken once per step of a key generation.
bool process_exiting() {
    pthread_mutex_lock(&workers_lock);
    bool now = exiting;
    pthread_mutex_unlock(&workers_lock);
    return now;
}

// The key generation's progress callback: 0 stops the generation.
int go_on_unless_exiting(EVP_PKEY_CTX * /*ctx*/) { return process_exiting() ? 0 : 1; }

[[nodiscard]] bool write_pem_key(FILE *file, const char *passphrase, EVP_PKEY *key) {
    if (passphrase == nullptr || passphrase[0] == '\0')
        return PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    const EVP_CIPHER *cipher = EVP_get_cipherbyname(kPemCipher);
    if (cipher == nullptr) return false;
    size_t len = std::strlen(passphrase);
    if (len > INT_MAX) return false;
    return PEM_write_PrivateKey(file, key, cipher,
                                reinterpret_cast<const unsigned char *>(passphrase),
                                static_cast<int>(len), nullptr, nullptr) == 1;
}

// The backend notes a new key's size in the handle once the key is made,
// and ignores a failed allocation there: the key then works but reports 0
// bits and a size of 0, by which callers size their buffers. Such a handle
// is released and the call fails instead.
ny::Ptr<EVP_PKEY> with_known_size(ny::Ptr<EVP_PKEY> key) {
    if (key && (EVP_PKEY_get_bits(key.get()) <= 0 || EVP_PKEY_get_size(key.get()) <= 0))
        return nullptr;
    return key;
}

[[nodiscard]] bool push_bn(OSSL_PARAM_BLD *bld, const char *name, const BIGNUM *bn) {
    return OSSL_PARAM_BLD_push_BN(bld, name, bn) == 1;
}

// Imports an RSA key pair (public part alone when the parameters hold no
// private numbers) through a key context made by name.
ny::Ptr<EVP_PKEY> import_rsa_key(OSSL_PARAM *params) {
    ny::Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY *made = nullptr;
    int rc = EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params);
    ny::Ptr<EVP_PKEY> key(made);
    if (rc != 1) return nullptr;
    return with_known_size(std::move(key));
}

// A public key from its modulus and exponent. No "d" goes in: the backend
// imports an empty "d" as a private exponent of 0, and the key would then
// "sign" and "decrypt" with it, reporting success with garbage.
//
// The import takes any numbers; the cheap checks (check_rsa_public_key())
// and then a primality test of the modulus refuse a weak key: a modulus
// that is even, prime, has small factors or fewer than 512 bits, an
// exponent that is even, 1 or not below the modulus. With the exponent 1
// anyone could "sign" (the encoded digest is its own signature). The test
// costs about a private-key operation; a key built here is made to be used
// many times. It is not the backend's full public-key check: that one also
// refuses a modulus whose factor its random bases happen to reveal, so the
// same numbers would be refused at one call and taken at the next. A prime
// is found by every run of BN_check_prime(); a composite is never taken for
// one but with a chance below 2^-128.
ny::Ptr<EVP_PKEY> build_public_key(const BIGNUM *n, const BIGNUM *e) {
    ny::Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld || !push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) ||
        !push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_E, e))
        return nullptr;
    ny::Ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return nullptr;
    ny::Ptr<EVP_PKEY> key = import_rsa_key(params.get());
    if (!key || check_rsa_public_key(key.get()) != PublicKeyCheck::kSound) return nullptr;
    ny::Ptr<BN_CTX> bn_ctx(BN_CTX_new());
    if (!bn_ctx || BN_check_prime(n, bn_ctx.get(), nullptr) != 0) return nullptr;
    return key;
}

// The smallest and largest moduli taken. Below 512 bits the backend still
// encrypts and verifies, but such a key is factored in hours; above 16384
// bits (OPENSSL_RSA_MAX_MODULUS_BITS) it refuses the operations.
constexpr int kMinModulusBits = 512;
constexpr int kMaxModulusBits = 16384;
// The largest exponent taken, in bytes: FIPS 186's bound of 256 bits; real
// keys use 3 or 65537.
constexpr size_t kMaxExponentBytes = 32;

// The odd primes below 752, as the backend's full check sieves with.
constexpr uint16_t kSmallPrimes[] = {
    3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,  67,  71,
    73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151, 157, 163, 167,
    173, 179, 181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251, 257, 263, 269, 271,
    277, 281, 283, 293, 307, 311, 313, 317, 331, 337, 347, 349, 353, 359, 367, 373, 379, 383, 389,
    397, 401, 409, 419, 421, 431, 433, 439, 443, 449, 457, 461, 463, 467, 479, 487, 491, 499, 503,
    509, 521, 523, 541, 547, 557, 563, 569, 571, 577, 587, 593, 599, 601, 607, 613, 617, 619, 631,
    641, 643, 647, 653, 659, 661, 673, 677, 683, 691, 701, 709, 719, 727, 733, 739, 743, 751};

// Whether any prime of kSmallPrimes divides |n|. |n| is first reduced modulo
// the product of all of them (some 1040 bits), and the remainder then modulo
// products of as many as fit in a word, each tested against its primes: a
// few word divisions per prime instead of one pass over |n| for each.
// False on a backend failure.
[[nodiscard]] bool find_small_factor(const BIGNUM *n, bool *found) {
    ny::Ptr<BN_CTX> bn_ctx(BN_CTX_new());
    ny::Ptr<BIGNUM> product(BN_new());
    ny::Ptr<BIGNUM> rest(BN_new());
    if (!bn_ctx || !product || !rest || BN_one(product.get()) != 1) return false;
    for (BN_ULONG prime : kSmallPrimes)
        if (BN_mul_word(product.get(), prime) != 1) return false;
    if (BN_mod(rest.get(), n, product.get(), bn_ctx.get()) != 1) return false;
    constexpr BN_ULONG kWordMax = ~static_cast<BN_ULONG>(0);
    *found = false;
    size_t first = 0;  // the group's first prime
    BN_ULONG group = 1;
    const size_t count = sizeof kSmallPrimes / sizeof kSmallPrimes[0];
    for (size_t i = 0; i <= count; ++i) {
        if (i < count && group <= kWordMax / kSmallPrimes[i]) {
            group *= kSmallPrimes[i];
            continue;
        }
        BN_ULONG remainder = BN_mod_word(rest.get(), group);
        if (remainder == kWordMax) return false;  // the backend's error value
        for (size_t j = first; j < i; ++j)
            if (remainder % kSmallPrimes[j] == 0) *found = true;
        if (i == count) break;
        first = i;
        group = kSmallPrimes[i];
    }
    return true;
}

}  // namespace

PublicKeyCheck check_rsa_public_key(const EVP_PKEY *key) {
    if (!EVP_PKEY_is_a(key, "RSA") && !EVP_PKEY_is_a(key, "RSA-PSS")) return PublicKeyCheck::kSound;
    int bits = EVP_PKEY_get_bits(key);
    if (bits < kMinModulusBits || bits > kMaxModulusBits) return PublicKeyCheck::kWeak;
    // The numbers into buffers of their largest sizes here (2 KiB at most):
    // the backend's own copies of them would cost two more exports.
    unsigned char n_bytes[kMaxModulusBits / 8];
    unsigned char e_bytes[kMaxExponentBytes];
    OSSL_PARAM params[] = {
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, n_bytes, (static_cast<size_t>(bits) + 7) / 8),
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, e_bytes, sizeof e_bytes), OSSL_PARAM_END};
    if (EVP_PKEY_get_params(key, params) != 1) {
        // An exponent too long for its buffer is reported by its size.
        return params[1].return_size > sizeof e_bytes &&
                       params[1].return_size != OSSL_PARAM_UNMODIFIED
                   ? PublicKeyCheck::kWeak
                   : PublicKeyCheck::kFailed;
    }
    ny::Ptr<BIGNUM> n(BN_native2bn(n_bytes, static_cast<int>(params[0].return_size), nullptr));
    ny::Ptr<BIGNUM> e(BN_native2bn(e_bytes, static_cast<int>(params[1].return_size), nullptr));
    if (!n || !e) return PublicKeyCheck::kFailed;
    if (!BN_is_odd(n.get()) || !BN_is_odd(e.get()) || BN_is_one(e.get()) ||
        BN_cmp(e.get(), n.get()) >= 0)
        return PublicKeyCheck::kWeak;
    bool small_factor = false;
    if (!find_small_factor(n.get(), &small_factor)) return PublicKeyCheck::kFailed;
    return small_factor ? PublicKeyCheck::kWeak : PublicKeyCheck::kSound;
}

namespace {

ny::Ptr<BIGNUM> hex_to_bn(const char *text) {
    BIGNUM *bn = nullptr;
    if (BN_hex2bn(&bn, text) == 0) return nullptr;
    return ny::Ptr<BIGNUM>(bn);
}

// A new RSA key of |bits| bits with exponent 65537, or null; |progress|,
// when given, is asked at each step of the generation whether to go on.
ny::Ptr<EVP_PKEY> generate_rsa_key(int bits, EVP_PKEY_gen_cb *progress) {
    ny::Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!ctx) return nullptr;
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0) return nullptr;
    // The size goes to the backend unchanged; it refuses what it cannot do.
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0) return nullptr;

    ny::Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    ny::Ptr<BIGNUM> e(BN_new());
    if (!bld || !e || BN_set_word(e.get(), kPublicExponent) != 1 ||
        !push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return nullptr;
    ny::Ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params || EVP_PKEY_CTX_set_params(ctx.get(), params.get()) != 1) return nullptr;

    if (progress != nullptr) EVP_PKEY_CTX_set_cb(ctx.get(), progress);
    EVP_PKEY *made = nullptr;
    int rc = EVP_PKEY_keygen(ctx.get(), &made);
    ny::Ptr<EVP_PKEY> key(made);
    if (rc <= 0) return nullptr;
    return with_known_size(std::move(key));
}

}  // namespace

bool passphrase_fits(const char *passphrase) {
    return passphrase == nullptr || strnlen(passphrase, kMaxPassphraseLen + 1) <= kMaxPassphraseLen;
}

void crypto_backend_init_once() { (void)pthread_once(&backend_init_once, init_backend); }

ny::Ptr<EVP_PKEY> read_pem_private_key(FILE *file, const char *passphrase) {
    // Read straight into the wiped chunk, not through the stream's buffer.
    (void)std::setvbuf(file, nullptr, _IONBF, 0);
    ny::Ptr<BIO> text(BIO_new(BIO_s_secmem()));
    if (!text) return nullptr;
    ny::SecretBytes<kPemReadChunk> chunk;
    size_t total = 0;
    for (;;) {
        size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
        if (std::ferror(file)) return nullptr;
        total += got;
        if (total > kMaxPemFileLen) return nullptr;
        if (got > 0 &&
            BIO_write(text.get(), chunk.data(), static_cast<int>(got)) != static_cast<int>(got))
            return nullptr;
        if (std::feof(file)) break;
    }
    char *bytes = nullptr;
    long len = BIO_get_mem_data(text.get(), &bytes);
    if (len <= 0) return nullptr;
    // Handed to the backend's reader as a stream, as the file was: a memory
    // BIO would take lines that hold a NUL differently.
    ny::Ptr<FILE> stream(::fmemopen(bytes, static_cast<size_t>(len), "r"));
    if (!stream) return nullptr;
    (void)std::setvbuf(stream.get(), nullptr, _IONBF, 0);  // no copy in a stream buffer
    return ny::Ptr<EVP_PKEY>(PEM_read_PrivateKey(stream.get(), nullptr, key_passphrase_callback,
                                                 const_cast<char *>(passphrase)));
}

int key_passphrase_callback(char *buf, int size, int /*rwflag*/, void *passphrase) {
    if (passphrase == nullptr || buf == nullptr || size < 0) return -1;
    size_t len = std::strlen(static_cast<const char *>(passphrase));
    if (len >= static_cast<size_t>(size)) len = static_cast<size_t>(size);
    std::memcpy(buf, passphrase, len);
    return static_cast<int>(len);
}

int genrsa_worker(cthread * /*thread*/, void *arg) {
    auto *job = static_cast<genrsa_job *>(arg);
    {
        // Stopped when the process exits; the key is then not written.
        ny::Ptr<EVP_PKEY> key = generate_rsa_key(job->bits, go_on_unless_exiting);
        bool written = key && !process_exiting() &&
                       ny_write_private_key(job->path, job->passphrase, key.get()) == 0;
        job->result = written ? 0 : NY_GENRSA_CALLBACK_FAILED;
    }
    // The backend's state for this thread goes while the backend is still
    // there: once the worker is counted out, its clean-up may run.
    OPENSSL_thread_stop();
    count_worker_out();
    return 0;
}

void genrsa_poll_timer_cb(ctimer * /*timer*/, void *arg) {
    auto *job = static_cast<genrsa_job *>(arg);
    if (job->owner != ::getpid()) {
        // A forked child's copy of its parent's job: the worker is not in
        // this process and never ends here. The job is dropped without a
        // report; the thread handle, the parent's, is neither joined nor
        // released.
        ctimer_unsetup_internal(&job->timer, CTIMER_PERIODIC);
        job->thread = nullptr;
        genrsa_job_free(job);
        return;
    }
    if (cthread_running(job->thread)) return;
    ctimer_unsetup_internal(&job->timer, CTIMER_PERIODIC);
    // Joining the ended worker orders its write of |result| before the read.
    cthread_destroy(job->thread);
    job->thread = nullptr;
    job->callback(job->result, job->user_data);
    genrsa_job_free(job);
}

void genrsa_job_free(genrsa_job *job) {
    if (job == nullptr) return;
    if (job->thread != nullptr) cthread_destroy(job->thread);
    slab_cbcontext_free(job->path, NY_TAGS);
    ny::release_secret_text(job->passphrase, NY_TAGS);
    slab_cbcontext_free(job, NY_TAGS);
}

extern "C" {

NY_EXPORT EVP_PKEY *ny_gen_rsa_private_key(int bits) {
    crypto_backend_init_once();
    return generate_rsa_key(bits, nullptr).release();
}

NY_EXPORT int ny_write_private_key(const char *path, const char *passphrase, EVP_PKEY *key) {
    if (path == nullptr || key == nullptr || !passphrase_fits(passphrase))
        return NY_WRITE_PRIVATE_KEY_FAILED;
    crypto_backend_init_once();
    bool written = ny::replace_file(path, ny::FileMode::kOwnerOnly, [&](FILE *file) {
        return write_pem_key(file, passphrase, key);
    });
    return written ? 0 : NY_WRITE_PRIVATE_KEY_FAILED;
}

NY_EXPORT int ny_read_private_key_from_file(const char *path, const char *passphrase,
                                            EVP_PKEY **key_out) {
    if (path == nullptr || key_out == nullptr || !passphrase_fits(passphrase))
        return NY_READ_PRIVATE_KEY_FAILED;
    // A regular file only, opened without waiting and close-on-exec: a
    // program started meanwhile must not inherit the key.
    ny::Ptr<FILE> file = ny::open_regular_file(path);
    if (!file) return NY_READ_PRIVATE_KEY_FAILED;
    crypto_backend_init_once();
    // The callback goes in even without a passphrase, so the backend never
    // falls back to asking on a terminal; without one it is given the empty
    // passphrase, as it always was.
    ny::Ptr<EVP_PKEY> key =
        with_known_size(read_pem_private_key(file.get(), passphrase != nullptr ? passphrase : ""));
    if (!key) return NY_READ_PRIVATE_KEY_FAILED;
    *key_out = key.release();
    return 0;
}

NY_EXPORT int ny_check_private_key(EVP_PKEY *key) {
    if (key == nullptr) return NY_CHECK_PRIVATE_KEY_FAILED;
    ny::Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx) return NY_CHECK_PRIVATE_KEY_FAILED;
    return EVP_PKEY_check(ctx.get()) == 1 ? 0 : NY_CHECK_PRIVATE_KEY_FAILED;
}

NY_EXPORT int ny_gen_rsa_private_key_async(const char *path, const char *passphrase, int bits,
                                           ny_genrsa_callback callback, void *user_data) {
    if (callback == nullptr || path == nullptr) return NY_GEN_RSA_ASYNC_NOT_STARTED;
    // Refused here, before a key is generated for a write that must fail.
    if (!passphrase_fits(passphrase)) return NY_GEN_RSA_ASYNC_NOT_STARTED;
    ny::Ptr<genrsa_job> job(
        static_cast<genrsa_job *>(slab_dcalloc(1, sizeof(genrsa_job), NY_TAGS)));
    if (!job) return NY_GEN_RSA_ASYNC_NOT_STARTED;
    // Done here so that the worker finds the backend initialised, and so
    // that the exit handler comes after the backend's.
    crypto_backend_init_once();
    (void)pthread_once(&exit_handler_once, register_exit_handler);
    if (!exit_handler_registered) return NY_GEN_RSA_ASYNC_NOT_STARTED;

    job->result = NY_GENRSA_CALLBACK_FAILED;
    job->callback = callback;
    job->user_data = user_data;
    job->path = slab_dstrdup(path, NY_TAGS);
    if (job->path == nullptr) return NY_GEN_RSA_ASYNC_NOT_STARTED;
    if (passphrase != nullptr) {
        job->passphrase = slab_dstrdup(passphrase, NY_TAGS);
        if (job->passphrase == nullptr) return NY_GEN_RSA_ASYNC_NOT_STARTED;
    }
    job->bits = bits;
    job->owner = ::getpid();

    // Every field the worker reads is set; starting the thread publishes them.
    job->thread = cthread_create_with_name(genrsa_worker, job.get(), kWorkerName);
    if (job->thread == nullptr) return NY_GEN_RSA_ASYNC_NOT_STARTED;
    // No new worker once the process exits.
    if (!count_worker_in()) return NY_GEN_RSA_ASYNC_NOT_STARTED;
    if (cthread_start(job->thread) != 0) {
        count_worker_out();
        return NY_GEN_RSA_ASYNC_NOT_STARTED;
    }
    // On failure from here the release joins the running worker first.
    if (ctimer_setup_internal(nullptr, &job->timer, CTIMER_PERIODIC, CTIMER_CLOCK_MONOTONIC,
                              kPollMs, kPollMs, genrsa_poll_timer_cb, job.get(), 0, 0) < 0)
        return NY_GEN_RSA_ASYNC_NOT_STARTED;
    (void)job.release();  // the poll timer owns the job now
    return 0;
}

NY_EXPORT EVP_PKEY *ny_build_rsa_key_from_bn(int is_private, const BIGNUM *n, const BIGNUM *e,
                                             const BIGNUM *d, const BIGNUM *p, const BIGNUM *q,
                                             const BIGNUM *dmp1, const BIGNUM *dmq1,
                                             const BIGNUM *iqmp) {
    if (n == nullptr || e == nullptr) return nullptr;
    if (!is_private) return build_public_key(n, e).release();

    const BIGNUM *const numbers[] = {d, p, q, dmp1, dmq1, iqmp};
    static const char *const names[] = {
        OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
        OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    for (const BIGNUM *number : numbers)
        if (number == nullptr) return nullptr;

    ny::Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld || !push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) ||
        !push_bn(bld.get(), OSSL_PKEY_PARAM_RSA_E, e))
        return nullptr;
    for (size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i)
        if (!push_bn(bld.get(), names[i], numbers[i])) return nullptr;
    ny::Ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return nullptr;

    ny::Ptr<EVP_PKEY> key = import_rsa_key(params.get());
    if (!key || ny_check_private_key(key.get()) != 0) return nullptr;
    return key.release();
}

NY_EXPORT EVP_PKEY *ny_build_public_rsa_key_from_hexstrings(const char *n_hex, const char *e_hex) {
    ny::Ptr<BIGNUM> n = hex_to_bn(n_hex);
    if (!n) return nullptr;
    ny::Ptr<BIGNUM> e = hex_to_bn(e_hex);
    if (!e) return nullptr;
    return build_public_key(n.get(), e.get()).release();
}

NY_EXPORT int ny_rsa_sign_sha256_digest(unsigned char *signature, size_t signature_len,
                                        EVP_PKEY *key, const unsigned char *digest,
                                        size_t digest_len) {
    if (digest == nullptr || digest_len != kSha256Len) return NY_RSA_SIGN_DIGEST;
    if (signature == nullptr) return NY_RSA_SIGN_NO_BUFFER;
    if (key == nullptr) return NY_RSA_SIGN_NO_KEY;
    ny::Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx) return NY_RSA_SIGN_CONTEXT;
    if (EVP_PKEY_sign_init(ctx.get()) <= 0) return NY_RSA_SIGN_INIT;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) return NY_RSA_SIGN_PADDING;
    if (EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0) return NY_RSA_SIGN_MD;
    size_t size = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &size, digest, digest_len) <= 0) return NY_RSA_SIGN_SIZE;
    // The buffer must be exactly the key's signature size, neither less nor more.
    if (size != signature_len) return NY_RSA_SIGN_BUFFER_SIZE;
    // Handed out only once the key's public half accepts it: a key whose
    // numbers do not belong together, or a fault in the private-key
    // computation, would give a signature that fails, and a faulty CRT
    // signature gives away the key's factors.
    if (EVP_PKEY_sign(ctx.get(), signature, &size, digest, kSha256Len) <= 0 ||
        ny_check_signature(EVP_sha256(), digest, static_cast<int>(kSha256Len), signature, size,
                           key) != 1) {
        OPENSSL_cleanse(signature, signature_len);
        return NY_RSA_SIGN_FAILED;
    }
    return 0;
}

}  // extern "C"

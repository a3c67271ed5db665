/*
 * nyrelcrypto.h - cryptographic services for the device's programs.
 *
 * Plain functions with integer result codes in front of OpenSSL 3 libcrypto:
 * digests, password-based JWE, RSA keys, self-signed certificates and
 * signing requests, and a PBKDF2-SHA-256 challenge-response login.
 * Link with -lnyrelcrypto -lnyrelcsock -lcrypto (pkg-config nyrelcrypto).
 *
 * Conventions
 *  - Result codes: 0 is success; each failure has its own small negative
 *    number, in the order of the checks, and a name (nyrelcrypto_codes.h,
 *    included below, with the meanings in nyrelcrypto_codes.def), given
 *    beside the number in each function's comment. Functions that make an
 *    object return a pointer, NULL on failure.
 *  - Releasing results: every text and buffer handed out (a JWE document,
 *    a decrypted text and its AAD, a challenge string, a hash or response
 *    text, an encrypted or decrypted buffer) is a block of the support
 *    library's allocator. Release it with
 *        slab_cbcontext_free(block, __FILE__, __LINE__);
 *    from nyrelcsock.h, which this header includes, or, for a block that
 *    holds a secret (a decrypted text or buffer, a long-term hash), with
 *    ny_secret_free(block, size), which wipes it first; never with free(),
 *    which crashes or corrupts the heap. Records have their own release
 *    functions (free_jwe_object(), ny_mkcert_context_free(),
 *    ny_mkcsr_context_free(), ny_challenge_ctx_free()).
 *  - Key handles are OpenSSL's EVP_PKEY. Constructors hand out a new handle
 *    that the caller releases with EVP_PKEY_free(); every other function
 *    borrows the handle for the call.
 *  - Release functions take the address of the caller's pointer, ignore
 *    NULL, and set the pointer to NULL.
 *
 * Public keys
 *  - Every RSA public key that the library encrypts or verifies with, from a
 *    certificate, a caller's handle or numbers, is checked first: the
 *    exponent odd, above 1, below the modulus and of at most 256 bits; the
 *    modulus odd, of 512 to 16384 bits, with no prime factor below 752. A
 *    key that fails is not used: ny_rsa_encrypt_with_cert() returns -1
 *    (NY_RSA_ENCRYPT_INPUT, no usable public key in the text),
 *    ny_check_signature() 0 (no match) and the builders from numbers NULL;
 *    ny_rsa_sign_sha256_digest(), which verifies each signature before it
 *    hands it out, returns -10 (NY_RSA_SIGN_FAILED) for such a key. These
 *    checks cost a few microseconds. The builders from numbers also test
 *    the modulus for primality (BN_check_prime(), about the cost of a
 *    private-key operation), which gives the same answer at every call;
 *    encryption and verification do not, so a prime modulus in a
 *    certificate is not detected there.
 *
 * Threads, fork and exit
 *  - The library keeps no state between calls apart from the backend's
 *    one-time initialisation, which is safe to race, and one process-wide
 *    mutex that counts the background workers of
 *    ny_gen_rsa_private_key_async(); it is held only to change the count
 *    or wait for it to fall, and across a fork(), never during a callback or
 *    a backend call. Any calls may run on
 *    several threads at once as long as each record they write is used by
 *    one thread at a time: the digest, JWE, RSA key and buffer calls, and
 *    the response and hash calculations that take no context, may share key
 *    handles, texts and buffers that nobody changes.
 *  - A challenge context (ny_challenge_ctx and its ny_challenge slots) and a
 *    certificate or request maker's context belong to one thread at a time;
 *    hand them over with the caller's own synchronisation.
 *  - ny_gen_rsa_private_key_async() runs a worker thread of its own (made by
 *    the support library's cthread calls, with the stack that library gives
 *    its threads: the library has no way to ask for a size) and calls the
 *    completion callback on the thread that runs the support library's
 *    timers.
 *  - Stack: the deepest call (a certificate made from an encrypted 4096-bit
 *    key file) takes under 15 KiB of its thread's stack, and the worker's
 *    generation and key write under 11 KiB, counted with the C library's
 *    record of the thread and its thread-local storage at the top (some
 *    4.5 KiB), on x86-64 and 32-bit MIPS alike. A thread that calls the
 *    library, and each thread of the support library, wants a stack of at
 *    least 64 KiB.
 *  - fork(): the library registers a fork handler that takes and releases
 *    the workers' mutex around the fork, so the child never inherits it
 *    held. A child starts with no workers; its copy of a parent's job is
 *    dropped at its first timer tick without a report. In the child, only
 *    async-signal-safe calls are safe until it calls exec(), as for any
 *    program with threads: the backend's locks may have been held by a
 *    parent's thread.
 *  - exit(): the library's exit handler (registered after the backend's, so
 *    run before its clean-up) stops the library's own workers at their next
 *    step and waits until they have left the backend; their keys are not
 *    written. It protects those workers only. A thread of the caller that
 *    is inside a library call (and so inside the backend) while another
 *    thread calls exit() is not waited for: the backend's exit-time clean-up
 *    then frees what that call still uses, and the process may crash on its
 *    way out. A program that exits while its own threads may be in a call
 *    must end or join them first, or leave with _exit() or quick_exit().
 *  - Once loaded, the library stays loaded (it is linked with -z nodelete):
 *    dlclose() does not unmap it, so a job's timer and worker never run
 *    into unmapped code.
 *
 * Logging
 *  - Only the JWE entry points write to the log, through the support
 *    library's logger clogger__err(): ny_jwe_decrypt() one error line for
 *    every document it refuses (-2) or cannot decrypt (-4, -5: so also for
 *    every wrong password or changed document), but none for a missing
 *    argument (-1), a key that cannot be derived (-3, an empty password) or
 *    an unknown selector (-6); ny_jwe_encrypt() one when the content
 *    encryption fails. The line names the function, the failed step and its
 *    internal code, e.g.
 *        "ny_jwe_decrypt(): decrypt_aes256gcm_jwe() failed with error code -11";
 *    it never holds a password, key or text. The internal codes, read with
 *    the routine the line names, and their meanings are in
 *    nyrelcrypto_log_codes.def. All other functions fail silently.
 */
#ifndef NYRELCRYPTO_H
#define NYRELCRYPTO_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/types.h>

#include "nyrelcsock.h"
#include "nyrelcrypto_codes.h"
#include "nyrelcrypto_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(NYRELCRYPTO_BUILD)
#define NY_EXPORT __attribute__((visibility("default")))
#else
#define NY_EXPORT
#endif

/* A result the caller must look at: a verdict (a result code, yes or no, the
 * challenge found) or something the caller then owns (a key, a context, a
 * text). The compiler warns where such a result is dropped. */
#if defined(__GNUC__)
#define NY_MUST_USE __attribute__((warn_unused_result))
#else
#define NY_MUST_USE
#endif

/* ====================================================================
 * Releasing secrets
 * ==================================================================== */

/* Wipes the first |size| bytes of |block|, a block that the library handed
 * out, and releases it as slab_cbcontext_free() does; NULL is ignored. Use it
 * for every block that holds a secret: the decrypted text of
 * ny_jwe_decrypt() (and its AAD where that is private), the buffer of
 * ny_rsa_decrypt() (|size| its length), and the long-term hash of
 * ny_challenge_calculate_long_term_hash() and
 * ny_challenge_find_long_term_hash(), which is worth the password for the
 * login; |size| is then the text's strlen() + 1. slab_cbcontext_free()
 * releases a block as it is, so what it held stays in the heap until the
 * memory is used again. |size| must not exceed the block's size; a smaller
 * one wipes only that many bytes. */
NY_EXPORT void ny_secret_free(void *block, size_t size);

/* ====================================================================
 * Digests and key derivation
 * ==================================================================== */

/* SHA-256 of |data_len| bytes of |data| into the 32 bytes at |digest|.
 * Returns 0; -1 (NY_HASH_SHA256_NO_DATA) when |data| is NULL or |data_len|
 * is 0 (the digest of empty input is never produced) or |digest| is NULL;
 * -2 (NY_HASH_SHA256_NO_CONTEXT) when no digest context can be made; -3
 * (NY_HASH_SHA256_BACKEND) when the backend fails. */
NY_EXPORT NY_MUST_USE int ny_hash_sha256(const void *data, size_t data_len,
                                         unsigned char *digest);

/* PBKDF2 with HMAC-SHA-256 (RFC 8018): 32 bytes derived from the password
 * bytes, the salt and the iteration count into |key|. The arguments go to
 * the backend unchanged. Returns 0, or -1 (NY_HASH_PBKDF2_FAILED) when the
 * backend reports failure (or |key| is NULL). */
NY_EXPORT NY_MUST_USE int ny_hash_pbkdf2_sha256(const void *password,
                                                int password_len,
                                                const void *salt, int salt_len,
                                                int iterations,
                                                unsigned char *key);

/* File change detector. |digest| holds the SHA-1 of the file from an earlier
 * call; the file at |path| is hashed again and the first min(|digest_len|,
 * 20) bytes are compared. Returns 0 when they are equal (buffer untouched);
 * 1 when they differ (the new bytes are copied into |digest|); -1
 * (NY_CHECK_FILE_HASH_NO_PATH) for a NULL or empty |path| or a NULL
 * |digest|; -2 (NY_CHECK_FILE_HASH_OPEN) when the file cannot be opened; -3
 * (NY_CHECK_FILE_HASH_NO_CONTEXT) when no digest context can be made; -4
 * (NY_CHECK_FILE_HASH_READ) when reading or hashing fails. */
NY_EXPORT NY_MUST_USE int ny_check_file_hash_sha1(const char *path,
                                                  unsigned char *digest,
                                                  size_t digest_len);

/* ====================================================================
 * JWE: password-based JSON Web Encryption (flattened JSON, "dir")
 * ==================================================================== */

/* Content-encryption selectors. */
#define NY_JWE_A128CBC_HS256 0 /* "A128CBC-HS256" */
#define NY_JWE_A256GCM 1       /* "A256GCM" */

/* A parsed JWE document (opaque). */
typedef struct jwe_object jwe_object;

/* Parses a JWE document text into a new object stored in *|out|, which must
 * be NULL on entry. Returns 0; -1 (NY_JSON_TO_JWE_ARGUMENT) for a NULL text
 * or address or a non-NULL *|out|; -2 (NY_JSON_TO_JWE_DOCUMENT) when the
 * document is not accepted; -3 (NY_JSON_TO_JWE_MEMBER) for any later
 * failure (memory, a member that is not valid base64url, a protected header
 * that is not accepted). On failure *|out| stays NULL. Release with
 * free_jwe_object(). */
NY_EXPORT NY_MUST_USE int json_to_jwe(const char *text, jwe_object **out);
/* Releases *|object| with everything it owns and sets it to NULL. */
NY_EXPORT void free_jwe_object(jwe_object **object);

/* Encrypts |plaintext| under |password| (content key: SHA-256 of the
 * password) into a new JWE document stored in *|document|, which must be
 * NULL on entry. |aad| is an optional text that is authenticated, not
 * encrypted. Returns 0; -1 (NY_JWE_ENCRYPT_NO_PASSWORD) no password; -2
 * (NY_JWE_ENCRYPT_NO_PLAINTEXT) no plaintext; -3 (NY_JWE_ENCRYPT_NO_DOCUMENT)
 * no document address or *|document| not NULL; -101 (NY_JWE_ENCRYPT_KEY) the
 * key cannot be derived (an empty password); -102 to -104
 * (NY_JWE_ENCRYPT_HEADER, NY_JWE_ENCRYPT_AAD, NY_JWE_ENCRYPT_JOIN) and -107
 * to -110 (NY_JWE_ENCRYPT_IV, NY_JWE_ENCRYPT_CIPHERTEXT, NY_JWE_ENCRYPT_TAG,
 * NY_JWE_ENCRYPT_FORMAT) encoding or memory failures; -105
 * (NY_JWE_ENCRYPT_SELECTOR) unknown selector; -106 (NY_JWE_ENCRYPT_CIPHER)
 * the content encryption failed. */
NY_EXPORT NY_MUST_USE int ny_jwe_encrypt(int selector, const char *password,
                                         const char *aad, const char *plaintext,
                                         char **document);

/* Decrypts a JWE document with |password| and the content encryption that
 * |selector| names (the header's "enc" is not consulted). On 0, *|plaintext|
 * holds the decrypted text and *|aad| the document's "aad" text or NULL;
 * both must be NULL on entry. Returns 0; -1 (NY_JWE_DECRYPT_ARGUMENT) an
 * argument missing or an out pointer not NULL; -2 (NY_JWE_DECRYPT_DOCUMENT)
 * the document is not accepted; -3 (NY_JWE_DECRYPT_KEY) the key cannot be
 * derived (an empty password); -4 (NY_JWE_DECRYPT_A128CBC_HS256)
 * "A128CBC-HS256" decryption failed; -5 (NY_JWE_DECRYPT_A256GCM) "A256GCM"
 * decryption failed; -6 (NY_JWE_DECRYPT_SELECTOR) unknown selector. -7
 * (NY_JWE_DECRYPT_MEMORY, out of memory) is no longer returned: the texts
 * handed out are the decryption's own blocks, and a lack of memory on the
 * way gives -2 to -5. */
NY_EXPORT NY_MUST_USE int ny_jwe_decrypt(int selector, const char *password,
                                         const char *document, char **aad,
                                         char **plaintext);

/* ====================================================================
 * RSA keys
 * ==================================================================== */

/* A new RSA key of |bits| bits with public exponent 65537, or NULL. */
NY_EXPORT NY_MUST_USE EVP_PKEY *ny_gen_rsa_private_key(int bits);

/* Writes |key| to the PEM file |path| (PKCS#8; encrypted with AES-128-CBC
 * when |passphrase| is neither NULL nor empty). The key goes to a new file
 * of mode 0600 in the same folder, unnamed until it is synced and then
 * renamed over |path|: a symlink at |path| is replaced, never followed, and
 * a failure, a kill or a power cut leaves what was at |path| as it was. A
 * FIFO or device at |path| (or a symlink to one) that the caller or root
 * made, and not another user in a folder others may add to, is written
 * into instead, never replaced; a FIFO without a reader fails. A
 * file replaced in a folder that only its owner may add to keeps its owner
 * and group (the key stays 0600). Returns 0, or -1
 * (NY_WRITE_PRIVATE_KEY_FAILED): |path| or |key| NULL, |passphrase| longer
 * than 1024 bytes, the folder missing or not writable, |path| a folder, or
 * the key could not be written whole. */
NY_EXPORT NY_MUST_USE int ny_write_private_key(const char *path,
                                               const char *passphrase,
                                               EVP_PKEY *key);

/* Reads a PEM private key from |path|, decrypting it with |passphrase| when
 * it is encrypted; never prompts. A |passphrase| longer than 1024 bytes is
 * refused (-1), as by the writer: the backend would use its first 1024
 * bytes only. On 0 the new handle is in *|key_out|; on -1
 * (NY_READ_PRIVATE_KEY_FAILED: not a key, or a wrong or missing passphrase)
 * *|key_out| is untouched. */
NY_EXPORT NY_MUST_USE int ny_read_private_key_from_file(const char *path,
                                                        const char *passphrase,
                                                        EVP_PKEY **key_out);

/* 0 when |key| passes the backend's full key-pair check, else -1
 * (NY_CHECK_PRIVATE_KEY_FAILED). */
NY_EXPORT NY_MUST_USE int ny_check_private_key(EVP_PKEY *key);

/* Completion callback of background generation: 0 when the key was
 * generated and written, -1 (NY_GENRSA_CALLBACK_FAILED) otherwise. */
typedef void (*ny_genrsa_callback)(int result, void *user_data);

/* Generates a |bits|-bit key on a thread named "genrsa" and writes it to
 * |path| as ny_write_private_key() does. The outcome reaches |callback|
 * exactly once, from the support library's timer loop, after the worker
 * ended. The texts are copied. Returns 0 when the job runs, -1
 * (NY_GEN_RSA_ASYNC_NOT_STARTED) otherwise (the callback is then never
 * called), also for a |passphrase| longer than 1024 bytes, refused before
 * anything is generated, and once the process has begun to exit. A process
 * that exits (exit(), or a return from main) while a job runs stops it: the
 * exit waits until the worker has left the backend, the key is not written
 * and no report comes. A child forked while a job runs drops its copy of the
 * job at its first timer tick, without a report; the parent's job goes on. */
NY_EXPORT NY_MUST_USE int ny_gen_rsa_private_key_async(
    const char *path, const char *passphrase, int bits,
    ny_genrsa_callback callback, void *user_data);

/* A key from its numbers: a public key from |n| and |e| when |is_private| is
 * 0 (the other arguments are ignored; the key holds no private exponent, so
 * it verifies and encrypts only), which must pass the key checks above (an
 * odd exponent above 1, an odd modulus of 512 to 16384 bits without small
 * factors) and be composite (not found prime by BN_check_prime()), else a
 * private key from all eight, which must pass ny_check_private_key(). The
 * numbers are only read. NULL on failure. */
NY_EXPORT NY_MUST_USE EVP_PKEY *ny_build_rsa_key_from_bn(
    int is_private, const BIGNUM *n, const BIGNUM *e, const BIGNUM *d,
    const BIGNUM *p, const BIGNUM *q, const BIGNUM *dmp1, const BIGNUM *dmq1,
    const BIGNUM *iqmp);

/* A public key from the modulus and exponent as hexadecimal texts (either
 * case; the leading run of hex digits counts), checked as by
 * ny_build_rsa_key_from_bn(). NULL on failure. */
NY_EXPORT NY_MUST_USE EVP_PKEY *ny_build_public_rsa_key_from_hexstrings(
    const char *n_hex, const char *e_hex);

/* Signs a 32-byte SHA-256 |digest| with RSASSA-PKCS1-v1_5 into |signature|,
 * whose size |signature_len| must equal the key's signature size. Returns 0;
 * -1 (NY_RSA_SIGN_DIGEST) |digest| NULL or |digest_len| not 32; -2
 * (NY_RSA_SIGN_NO_BUFFER) |signature| NULL; -3 (NY_RSA_SIGN_NO_KEY) |key|
 * NULL; -4 to -8 (NY_RSA_SIGN_CONTEXT, NY_RSA_SIGN_INIT, NY_RSA_SIGN_PADDING,
 * NY_RSA_SIGN_MD, NY_RSA_SIGN_SIZE) backend set-up failures; -9
 * (NY_RSA_SIGN_BUFFER_SIZE) wrong |signature_len|; -10 (NY_RSA_SIGN_FAILED)
 * the signing failed, or the signature does not verify under the key's public
 * half (a key whose numbers do not belong together, or a computation fault);
 * |signature| is then zeroed. */
NY_EXPORT NY_MUST_USE int ny_rsa_sign_sha256_digest(unsigned char *signature,
                                                    size_t signature_len,
                                                    EVP_PKEY *key,
                                                    const unsigned char *digest,
                                                    size_t digest_len);

/* 1 when |signature| is a valid signature over |digest| (of type |md|, with
 * |digest_len| its size) under |key|, else 0 (also for NULL arguments). */
NY_EXPORT NY_MUST_USE int ny_check_signature(
    const EVP_MD *md, const unsigned char *digest, int digest_len,
    const unsigned char *signature, size_t signature_len, EVP_PKEY *key);

/* Encrypts |in_len| bytes with the public key of the PEM certificate
 * |cert_pem| and RSA padding mode |padding|: 1 PKCS#1 v1.5 or 4 OAEP; any
 * other value is refused with -2 before the key is used. On 0, *|out| holds
 * a new buffer of *|out_len| bytes. Returns -1 (NY_RSA_ENCRYPT_INPUT) for a
 * missing argument, an |in_len| of 0 or no certificate or key in the text;
 * -2 (NY_RSA_ENCRYPT_FAILED) for another padding or when the backend fails
 * (for instance an input too long for the padding). */
NY_EXPORT NY_MUST_USE int ny_rsa_encrypt_with_cert(
    const char *cert_pem, int padding, const unsigned char *in, size_t in_len,
    unsigned char **out, size_t *out_len);

/* Decrypts with the unencrypted PEM private key |key_pem|; paddings, results
 * and codes as ny_rsa_encrypt_with_cert(), named -1 (NY_RSA_DECRYPT_INPUT)
 * and -2 (NY_RSA_DECRYPT_FAILED). An encrypted key text gives -1.
 *
 * PKCS#1 v1.5 (|padding| 1): a ciphertext whose padding is invalid does not
 * fail (implicit rejection); it gives 0 and a deterministic pseudo-random
 * plaintext derived from the key and the ciphertext, so that no caller can
 * be turned into a padding oracle. The plaintext is the one OpenSSL 3.2 and
 * later derive, on every backend: the backend's own where it has implicit
 * rejection, the same algorithm in the library where it does not. Only a
 * ciphertext longer than the modulus or not below it gives -2. A caller
 * cannot tell such a plaintext from a real one: protocols that need to
 * detect a wrong ciphertext use OAEP (4). */
NY_EXPORT NY_MUST_USE int ny_rsa_decrypt(const char *key_pem, int padding,
                                         const unsigned char *in, size_t in_len,
                                         unsigned char **out, size_t *out_len);

/* ====================================================================
 * Self-signed certificates
 * ==================================================================== */

typedef struct ny_mkcert_context ny_mkcert_context;

/* A new empty context, or NULL. */
NY_EXPORT NY_MUST_USE ny_mkcert_context *ny_mkcert_context_alloc(void);
/* Releases *|ctx| and sets it to NULL. */
NY_EXPORT void ny_mkcert_context_free(ny_mkcert_context **ctx);
/* Text setters: 0; -1 for a NULL context or a NULL or empty text (the
 * earlier value stays); -2 when the copy cannot be made (the field is then
 * empty). This one: the certificate file's path; -1
 * (NY_MKCERT_SET_CERTIFICATEFILE_EMPTY), -2
 * (NY_MKCERT_SET_CERTIFICATEFILE_MEMORY). */
NY_EXPORT NY_MUST_USE int ny_mkcert_set_certificatefile(ny_mkcert_context *ctx,
                                                        const char *path);
/* As the text setters: the subject's (and issuer's) common name; -1
 * (NY_MKCERT_SET_COMMONNAME_EMPTY), -2 (NY_MKCERT_SET_COMMONNAME_MEMORY). */
NY_EXPORT NY_MUST_USE int ny_mkcert_set_commonname(ny_mkcert_context *ctx,
                                                   const char *commonname);
/* As the text setters: the subjectAltName extension's text, such as
 * "DNS:device.local,IP:192.0.2.1"; without one the certificate has none; -1
 * (NY_MKCERT_SET_SAN_EMPTY), -2 (NY_MKCERT_SET_SAN_MEMORY). */
NY_EXPORT NY_MUST_USE int ny_mkcert_set_subjectalternativenames(
    ny_mkcert_context *ctx, const char *names);
/* As the text setters for |path|, -1 (NY_MKCERT_SET_PRIVATEKEYFILE_EMPTY)
 * and -2 (NY_MKCERT_SET_PRIVATEKEYFILE_MEMORY); a NULL |passphrase| clears
 * an earlier one; -3 (NY_MKCERT_SET_PRIVATEKEYFILE_PASSPHRASE) when the
 * passphrase's copy cannot be made. A passphrase longer than
 * 1024 bytes is stored, and ny_mkcert() refuses it (-3). */
NY_EXPORT NY_MUST_USE int ny_mkcert_set_privatekeyfile(ny_mkcert_context *ctx,
                                                       const char *path,
                                                       const char *passphrase);
/* 0, or -1 (NY_MKCERT_SET_DURATIONDAYS_CONTEXT) for a NULL context. The
 * certificate is valid from the time of
 * making to that time plus |durationdays| whole days, negative counts
 * included; ny_mkcert() gives -1 when that date falls outside the years 1900
 * to 9999, which the certificate cannot hold. */
NY_EXPORT NY_MUST_USE int ny_mkcert_set_durationdays(ny_mkcert_context *ctx,
                                                     int32_t durationdays);
/* 0, or -1 (NY_MKCERT_SET_SERIAL_CONTEXT) for a NULL context. A serial of 0
 * draws a random serial. */
NY_EXPORT NY_MUST_USE int ny_mkcert_set_serial(ny_mkcert_context *ctx,
                                               int32_t serial);
/* Makes and writes the certificate. Returns 0; -1 (NY_MKCERT_BUILD) NULL
 * context, no key file set, or the certificate cannot be built or signed
 * (also when its signature does not verify under the key's public half); -2
 * (NY_MKCERT_NO_FILE) no certificate file set; -3 (NY_MKCERT_KEY) the key
 * cannot be read, or its passphrase is longer than 1024 bytes; -4
 * (NY_MKCERT_WRITE) the certificate file cannot be written, or names the
 * key file itself (under any name: a link, another spelling). The
 * certificate is written only once it is signed, as ny_write_private_key()
 * writes (a new file, mode 0666 less the umask, renamed over the path), so
 * every failure leaves what was at the path as it was. A file replaced in a
 * folder that only its owner may add to keeps its mode, owner and group. */
NY_EXPORT NY_MUST_USE int ny_mkcert(const ny_mkcert_context *ctx);

/* ====================================================================
 * Certificate signing requests
 * ==================================================================== */

typedef struct ny_mkcsr_context ny_mkcsr_context;

/* A new empty context, or NULL. */
NY_EXPORT NY_MUST_USE ny_mkcsr_context *ny_mkcsr_context_alloc(void);
/* Releases *|ctx| with its texts and sets it to NULL. */
NY_EXPORT void ny_mkcsr_context_free(ny_mkcsr_context **ctx);
/* As the certificate maker's text setters; |format| 1 writes PEM, any other
 * value DER, and is stored only together with an accepted path. Named -1
 * (NY_MKCSR_SET_REQUESTFILE_EMPTY) and -2 (NY_MKCSR_SET_REQUESTFILE_MEMORY). */
NY_EXPORT NY_MUST_USE int ny_mkcsr_set_requestfile(ny_mkcsr_context *ctx,
                                                   const char *path,
                                                   int32_t format);
/* As the certificate maker's text setters: the subject's common name; -1
 * (NY_MKCSR_SET_COMMONNAME_EMPTY), -2 (NY_MKCSR_SET_COMMONNAME_MEMORY). */
NY_EXPORT NY_MUST_USE int ny_mkcsr_set_commonname(ny_mkcsr_context *ctx,
                                                  const char *commonname);
/* As the certificate maker's text setters: the subjectAltName text that the
 * request asks for; without one it asks for none; -1 (NY_MKCSR_SET_SAN_EMPTY),
 * -2 (NY_MKCSR_SET_SAN_MEMORY). */
NY_EXPORT NY_MUST_USE int ny_mkcsr_set_subjectalternativenames(
    ny_mkcsr_context *ctx, const char *names);
/* The key file and its passphrase, as ny_mkcert_set_privatekeyfile(): -1
 * (NY_MKCSR_SET_PRIVATEKEYFILE_EMPTY), -2 (NY_MKCSR_SET_PRIVATEKEYFILE_MEMORY)
 * and -3 (NY_MKCSR_SET_PRIVATEKEYFILE_PASSPHRASE); ny_mkcsr() refuses a
 * passphrase longer than 1024 bytes (-3). */
NY_EXPORT NY_MUST_USE int ny_mkcsr_set_privatekeyfile(ny_mkcsr_context *ctx,
                                                      const char *path,
                                                      const char *passphrase);
/* Makes and writes the request; codes as ny_mkcert(), named -1
 * (NY_MKCSR_BUILD), -2 (NY_MKCSR_NO_FILE), -3 (NY_MKCSR_KEY) and -4
 * (NY_MKCSR_WRITE). */
NY_EXPORT NY_MUST_USE int ny_mkcsr(const ny_mkcsr_context *ctx);

/* ====================================================================
 * Challenge-response login (PBKDF2-HMAC-SHA-256)
 * ==================================================================== */

typedef struct ny_challenge_ctx ny_challenge_ctx;
typedef struct ny_challenge ny_challenge;

/* Server side. */
/* A new context with a random long-term salt and 64 empty challenge slots,
 * or NULL. */
NY_EXPORT NY_MUST_USE ny_challenge_ctx *ny_challenge_ctx_alloc(void);
/* Releases *|ctx| with its challenges and hash cache, clearing the salts
 * first, and sets it to NULL; the ny_challenge pointers into it are then
 * invalid. */
NY_EXPORT void ny_challenge_ctx_free(ny_challenge_ctx **ctx);
/* Takes the next of the context's 64 slots for a new challenge; the pointer
 * points into the context. NULL for a NULL context. */
NY_EXPORT ny_challenge *ny_challenge_new(ny_challenge_ctx *ctx);
/* 0, or -1 (NY_CHALLENGE_INVALIDATE_NOT_VALID) when |challenge| is NULL or
 * not valid. */
NY_EXPORT NY_MUST_USE int ny_challenge_invalidate(ny_challenge *challenge);
/* Hands out the four values of a challenge string; each place may be NULL.
 * The salt texts are new texts. 0; -1 (NY_CHALLENGE_GET_PARAMETERS_ARGUMENT)
 * for a NULL context or challenge; -2 (NY_CHALLENGE_GET_PARAMETERS_MEMORY)
 * when a salt text cannot be allocated (then no place is written). */
NY_EXPORT NY_MUST_USE int ny_challenge_get_parameters(
    const ny_challenge_ctx *ctx, const ny_challenge *challenge,
    char **long_term_salt, uint32_t *long_term_iterations,
    char **challenge_salt, uint32_t *challenge_iterations);
/* "2$<long-term count>$<long-term salt>$<count>$<salt>", a new text. */
NY_EXPORT NY_MUST_USE char *ny_challenge_make_string(
    const ny_challenge_ctx *ctx, const ny_challenge *challenge);
/* The valid challenge whose salt the response "<salt>$<hash>" carries. */
NY_EXPORT NY_MUST_USE ny_challenge *ny_challenge_find_by_response(
    ny_challenge_ctx *ctx, const char *response);
/* The password's long-term hash as 64 hex digits, a new text. */
NY_EXPORT NY_MUST_USE char *ny_challenge_calculate_long_term_hash(
    const ny_challenge_ctx *ctx, const char *password);
/* As above, through the context's cache of 32 long-term hashes. */
NY_EXPORT NY_MUST_USE char *ny_challenge_find_long_term_hash(
    ny_challenge_ctx *ctx, const char *password);
/* The response text "<salt>$<hash>" for a long-term hash, a new text. */
NY_EXPORT NY_MUST_USE char *ny_challenge_calculate_response(
    const ny_challenge *challenge, const char *long_term_hash);
/* 1 when |response| is right for a valid challenge, else 0. */
NY_EXPORT NY_MUST_USE int ny_challenge_check_response(
    const ny_challenge *challenge, const char *long_term_hash,
    const char *response);
/* 1 when the 64-digit |hash| is right for a valid challenge, else 0. */
NY_EXPORT NY_MUST_USE int ny_challenge_check_hash(const ny_challenge *challenge,
                                                  const char *long_term_hash,
                                                  const char *hash);

/* Client side: the response hash (64 hex digits, a new text in *|out_hash|)
 * from the fields of a challenge string and the password. Returns 0; -1
 * (NY_RESPONSE_LONG_TERM_SALT) bad long-term salt; -2
 * (NY_RESPONSE_LONG_TERM_COUNT) long-term count 0; -3 (NY_RESPONSE_SALT) bad
 * challenge salt; -4 (NY_RESPONSE_COUNT) challenge count 0; -5
 * (NY_RESPONSE_PASSWORD) password NULL or empty; -6 to -10
 * (NY_RESPONSE_CONTEXT, NY_RESPONSE_CHALLENGE, NY_RESPONSE_LONG_TERM_HASH,
 * NY_RESPONSE_HASH, NY_RESPONSE_FORM) internal failures; -11
 * (NY_RESPONSE_NO_PLACE) a NULL |out_hash| (checked after the other
 * arguments, before anything is derived); -12 (NY_RESPONSE_MEMORY) the
 * result text cannot be allocated. On failure *|out_hash| is not written. */
NY_EXPORT NY_MUST_USE int ny_challenge_calculate_response_ex(
    const char *long_term_salt, uint32_t long_term_iterations,
    const char *challenge_salt, uint32_t challenge_iterations,
    const char *password, char **out_hash);

/* ====================================================================
 * Version
 * ==================================================================== */

/* The version of the library that is loaded, as a text "MAJOR.MINOR.PATCH"
 * such as "0.2.0". The text is static: it is never released and never
 * changes. Against NYRELCRYPTO_VERSION_TEXT, the version of the headers a
 * program was compiled with (nyrelcrypto_version.h), it tells a later
 * library of the same soname from the one built against. Since 0.2.0
 * (version node NYRELCRYPTO_0.2). */
NY_EXPORT const char *ny_version(void);

#ifdef __cplusplus
}
#endif

#endif /* NYRELCRYPTO_H */

/* Keys for the RSA commands. The library reads private key files and
 * builds keys from numbers; certificates and public-key files the backend
 * reads here, as the library has no call for them. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>
#include <stdio.h>
#include <string.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "nyrelcrypto.h"
#include "tool_io.h"
#include "tool_keys.h"
#include "tool_messages.h"
#include "tool_secret.h"

/* Whether the PEM text holds an encrypted private key. */
static int pem_is_encrypted(const char *text) {
    /* PKCS#8 "ENCRYPTED PRIVATE KEY", or the older forms' "Proc-Type: 4,ENCRYPTED". */
    return strstr(text, "-----BEGIN ENCRYPTED PRIVATE KEY-----") != NULL ||
           strstr(text, "Proc-Type: 4,ENCRYPTED") != NULL;
}

int tool_key_file_open(const struct tool_command *cmd, const char *path,
                       struct tool_key_file *out) {
    out->fd = -1;
    out->encrypted = 0;
    TOOL_SCOPED(tool_input_release) struct tool_input text = {NULL, 0};
    if (tool_read_input(cmd, path, &text) != TOOL_OK) return TOOL_FAILED;
    out->encrypted = pem_is_encrypted((const char *)text.data);
    /* A failure leaves the descriptor to the caller's owner. */
    int fd = out->fd = memfd_create("nyrelcrypto-key", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ny_write_all(fd, text.data, text.len) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return tool_error(cmd, "cannot hold the key '%s' for the library: %s",
                          tool_input_name(path), strerror(errno));
    snprintf(out->path, sizeof out->path, "/proc/self/fd/%d", fd);
    return TOOL_OK;
}

void tool_key_file_close(struct tool_key_file *key_file) {
    if (key_file->fd >= 0) close(key_file->fd);
    key_file->fd = -1;
}

int tool_key_passphrase(const struct tool_command *cmd, const struct tool_secret_source *source,
                        unsigned flags, const char *path, const struct tool_key_file *key_file,
                        struct tool_secret *out) {
    out->text = NULL;
    out->len = 0;
    if (!source->file && !source->env && !key_file->encrypted) return TOOL_OK;
    if (tool_is_stdin(path)) flags |= TOOL_SECRET_STDIN_BUSY;

    char prompt[64];
    const char *name = tool_input_name(path);
    const char *slash = strrchr(name, '/');
    snprintf(prompt, sizeof prompt, "Passphrase for %.40s: ", slash ? slash + 1 : name);
    return tool_secret_read(cmd, source, flags | TOOL_SECRET_REQUIRED, prompt, out);
}

void tool_key_release(EVP_PKEY **key) {
    EVP_PKEY_free(*key);
    *key = NULL;
}

/* Keeps |*key| only when it is an RSA key. */
static int keep_rsa(const struct tool_command *cmd, EVP_PKEY **key, const char *path) {
    if (EVP_PKEY_get_base_id(*key) == EVP_PKEY_RSA) return TOOL_OK;
    const char *type = EVP_PKEY_get0_type_name(*key);
    if (!type) type = "unknown";
    int vowel = strchr("AEIOUaeiou", type[0]) != NULL;
    tool_key_release(key);
    return tool_error(cmd, "'%s' holds a%s %s key, not an RSA key", path, vowel ? "n" : "", type);
}

/* Keeps the RSA public key |*key| only when the library takes its numbers:
 * ny_build_public_rsa_key_from_hexstrings() refuses a weak key, which the
 * library would also refuse to encrypt or verify with. */
static int keep_sound_public_key(const struct tool_command *cmd, EVP_PKEY **key, const char *path) {
    BIGNUM *n = NULL, *e = NULL;
    char *n_hex = NULL, *e_hex = NULL;
    EVP_PKEY *built = NULL;
    if (EVP_PKEY_get_bn_param(*key, "n", &n) == 1 && EVP_PKEY_get_bn_param(*key, "e", &e) == 1 &&
        (n_hex = BN_bn2hex(n)) != NULL && (e_hex = BN_bn2hex(e)) != NULL)
        built = ny_build_public_rsa_key_from_hexstrings(n_hex, e_hex);
    OPENSSL_free(n_hex);
    OPENSSL_free(e_hex);
    BN_free(n);
    BN_free(e);
    if (built) {
        EVP_PKEY_free(built);
        return TOOL_OK;
    }
    tool_key_release(key);
    return tool_error(cmd, "'%s' holds a weak RSA public key, refused: " TOOL_WEAK_KEY_CAUSE, path);
}

static int read_rsa_key(const struct tool_command *cmd, const char *path,
                        const struct tool_key_file *key_file, const char *passphrase,
                        EVP_PKEY **key) {
    path = tool_input_name(path);
    int result = ny_read_private_key_from_file(key_file->path, passphrase, key);
    if (result != 0) {
        char what[32 + PATH_MAX];
        snprintf(what, sizeof what, "reading the key '%s'", path);
        return tool_call_failed(cmd, what, "ny_read_private_key_from_file", result);
    }
    return keep_rsa(cmd, key, path);
}

int tool_load_rsa_key_file(const struct tool_command *cmd, const char *path,
                           const struct tool_secret_source *source, unsigned flags,
                           EVP_PKEY **key) {
    TOOL_SCOPED(tool_key_file_close) struct tool_key_file key_file = TOOL_KEY_FILE_INIT;
    if (tool_key_file_open(cmd, path, &key_file) != TOOL_OK) return TOOL_FAILED;
    TOOL_SCOPED(tool_secret_free) struct tool_secret passphrase = {NULL, 0};
    int rc = tool_key_passphrase(cmd, source, flags, path, &key_file, &passphrase);
    if (rc != TOOL_OK) return rc;
    return read_rsa_key(cmd, path, &key_file, passphrase.text, key);
}

int tool_check_rsa_key_file(const struct tool_command *cmd, const char *path,
                            const struct tool_key_file *key_file, const char *passphrase) {
    TOOL_SCOPED(tool_key_release) EVP_PKEY *key = NULL;
    return read_rsa_key(cmd, path, key_file, passphrase, &key);
}

/* Refuses to give a passphrase: public files never need one. */
static int no_passphrase(char *buffer, int size, int rwflag, void *user) {
    (void)buffer, (void)size, (void)rwflag, (void)user;
    return -1;
}

/* The releases of the backend's objects for scoped owners. */
static void bio_release(BIO **bio) { BIO_free(*bio); }
static void cert_release(X509 **cert) { X509_free(*cert); }
static void decoder_release(OSSL_DECODER_CTX **decoder) { OSSL_DECODER_CTX_free(*decoder); }

/* A read-only memory stream over the |len| bytes of |text|, which outlive
 * it, or NULL after a message. */
static BIO *memory_stream(const struct tool_command *cmd, const unsigned char *text, size_t len) {
    BIO *bio = len <= INT_MAX ? BIO_new_mem_buf(text, (int)len) : NULL;
    if (!bio) tool_error(cmd, "out of memory");
    return bio;
}

/* The RSA public key of the PEM certificate in |bio|. */
static int certificate_key(const struct tool_command *cmd, BIO *bio, const char *path,
                           EVP_PKEY **key) {
    TOOL_SCOPED(cert_release) X509 *cert = PEM_read_bio_X509(bio, NULL, no_passphrase, NULL);
    *key = cert ? X509_get_pubkey(cert) : NULL;
    if (!*key) return tool_error(cmd, "'%s' holds no PEM certificate with a public key", path);
    if (keep_rsa(cmd, key, path) != TOOL_OK) return TOOL_FAILED;
    return keep_sound_public_key(cmd, key, path);
}

int tool_load_certificate_key(const struct tool_command *cmd, const char *path, EVP_PKEY **key) {
    TOOL_SCOPED(tool_input_release) struct tool_input text = {NULL, 0};
    if (tool_read_input(cmd, path, &text) != TOOL_OK) return TOOL_FAILED;
    return tool_certificate_key_in_text(cmd, text.data, text.len, path, key);
}

int tool_certificate_key_in_text(const struct tool_command *cmd, const unsigned char *text,
                                 size_t len, const char *path, EVP_PKEY **key) {
    TOOL_SCOPED(bio_release) BIO *bio = memory_stream(cmd, text, len);
    if (!bio) return TOOL_FAILED;
    return certificate_key(cmd, bio, path, key);
}

int tool_load_public_key(const struct tool_command *cmd, const char *path, EVP_PKEY **key) {
    TOOL_SCOPED(tool_input_release) struct tool_input text = {NULL, 0};
    if (tool_read_input(cmd, path, &text) != TOOL_OK) return TOOL_FAILED;
    TOOL_SCOPED(bio_release) BIO *bio = memory_stream(cmd, text.data, text.len);
    if (!bio) return TOOL_FAILED;
    *key = NULL;
    /* Both "PUBLIC KEY" (SubjectPublicKeyInfo) and PKCS#1 "RSA PUBLIC KEY". */
    TOOL_SCOPED(decoder_release)
    OSSL_DECODER_CTX *decoder =
        OSSL_DECODER_CTX_new_for_pkey(key, "PEM", NULL, NULL, EVP_PKEY_PUBLIC_KEY, NULL, NULL);
    if (!decoder || OSSL_DECODER_from_bio(decoder, bio) != 1 || !*key) {
        tool_key_release(key);
        return tool_error(cmd, "'%s' holds no PEM public key", path);
    }
    if (keep_rsa(cmd, key, path) != TOOL_OK) return TOOL_FAILED;
    return keep_sound_public_key(cmd, key, path);
}

int tool_key_text(const struct tool_command *cmd, EVP_PKEY *key, struct tool_key_text *out) {
    memset(out, 0, sizeof *out);
    /* Secure memory where the backend has it; its buffer is wiped when the
     * stream is released either way. */
    out->bio = BIO_new(BIO_s_secmem());
    char *data = NULL;
    long len = 0;
    if (!out->bio || PEM_write_bio_PrivateKey(out->bio, key, NULL, NULL, 0, NULL, NULL) != 1 ||
        BIO_write(out->bio, "", 1) != 1 || (len = BIO_get_mem_data(out->bio, &data)) <= 0) {
        tool_key_text_free(out);
        return tool_error(cmd, "the key cannot be written out for the library");
    }
    out->text = data;
    out->len = (size_t)len;
    tool_lock_memory(out->text, out->len);
    return TOOL_OK;
}

void tool_key_text_free(struct tool_key_text *text) {
    tool_unlock_memory(text->text, text->len);
    BIO_free(text->bio); /* wipes its buffer */
    memset(text, 0, sizeof *text);
}

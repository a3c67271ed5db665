/* RSA keys and certificates in a fresh folder: a key generated and stored
 * under a passphrase, read back and checked, a digest signed and verified,
 * a self-signed certificate and a signing request made from the key file,
 * and a small secret encrypted with the certificate and decrypted with the
 * key. Every handle, context, buffer and file is released or removed. */
#define _POSIX_C_SOURCE 200809L /* mkdtemp() */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <nyrelcrypto.h>

static char dir[] = "/tmp/keys-example-XXXXXX";
static char key_path[64], plain_key_path[64], cert_path[64], csr_path[64];

/* The whole of a small text file as a new malloc'd text, or NULL. */
static char *read_text(const char *path) {
    FILE *f = fopen(path, "rb");
    if (f == NULL) return NULL;
    char *text = calloc(1, 16384);
    size_t got = text ? fread(text, 1, 16383, f) : 0;
    fclose(f);
    if (text && got == 0) {
        free(text);
        text = NULL;
    }
    return text;
}

static int fail(const char *call, int rc) {
    fprintf(stderr, "%s failed with %d\n", call, rc);
    return 1;
}

/* man3: ny_gen_rsa_private_key ny_write_private_key ny_read_private_key_from_file ny_check_private_key */
static int make_key(const char *passphrase) {
    EVP_PKEY *key = ny_gen_rsa_private_key(2048);
    if (key == NULL) return fail("ny_gen_rsa_private_key", 0);
    /* A new file of mode 0600, renamed over the path once complete. */
    int rc = ny_write_private_key(key_path, passphrase, key);
    if (rc == 0) rc = ny_write_private_key(plain_key_path, NULL, key); /* for decryption below */
    EVP_PKEY_free(key);
    if (rc != 0) return fail("ny_write_private_key", rc);

    EVP_PKEY *read = NULL;
    rc = ny_read_private_key_from_file(key_path, passphrase, &read);
    if (rc != 0) return fail("ny_read_private_key_from_file", rc);
    rc = ny_check_private_key(read);
    EVP_PKEY_free(read);
    return rc == 0 ? 0 : fail("ny_check_private_key", rc);
}
/* man3 end */

/* man3: ny_hash_sha256 ny_rsa_sign_sha256_digest ny_check_signature */
static int sign_and_verify(const char *passphrase) {
    EVP_PKEY *key = NULL;
    int rc = ny_read_private_key_from_file(key_path, passphrase, &key);
    if (rc != 0) return fail("ny_read_private_key_from_file", rc);
    const char *message = "firmware 1.2.3";
    unsigned char digest[32], signature[512];
    rc = ny_hash_sha256(message, strlen(message), digest);
    size_t size = (size_t)EVP_PKEY_get_size(key); /* the key's signature size */
    if (rc == 0) rc = ny_rsa_sign_sha256_digest(signature, size, key, digest, sizeof digest);
    int valid = rc == 0 && ny_check_signature(EVP_sha256(), digest, (int)sizeof digest, signature,
                                              size, key) == 1;
    EVP_PKEY_free(key);
    if (rc != 0) return fail("ny_rsa_sign_sha256_digest", rc);
    printf("signature over SHA-256(\"%s\"): %s\n", message, valid ? "valid" : "INVALID");
    return valid ? 0 : 1;
}
/* man3 end */

/* man3: ny_mkcert_context_alloc ny_mkcert_set_certificatefile ny_mkcert_set_commonname ny_mkcert_set_subjectalternativenames ny_mkcert_set_privatekeyfile ny_mkcert_set_durationdays ny_mkcert_set_serial ny_mkcert ny_mkcert_context_free */
static int make_certificate(const char *passphrase) {
    ny_mkcert_context *ctx = ny_mkcert_context_alloc();
    if (ctx == NULL) return fail("ny_mkcert_context_alloc", 0);
    int rc = ny_mkcert_set_certificatefile(ctx, cert_path);
    if (rc == 0) rc = ny_mkcert_set_commonname(ctx, "device.local");
    if (rc == 0) rc = ny_mkcert_set_subjectalternativenames(ctx, "DNS:device.local,IP:192.0.2.1");
    if (rc == 0) rc = ny_mkcert_set_privatekeyfile(ctx, key_path, passphrase);
    if (rc == 0) rc = ny_mkcert_set_durationdays(ctx, 365);
    if (rc == 0) rc = ny_mkcert_set_serial(ctx, 0); /* 0: a random serial */
    if (rc != 0) {
        ny_mkcert_context_free(&ctx);
        return fail("a ny_mkcert_set_ setter", rc);
    }
    rc = ny_mkcert(ctx); /* -3: the key file or its passphrase; -4: the output file */
    ny_mkcert_context_free(&ctx);
    return rc == 0 ? 0 : fail("ny_mkcert", rc);
}
/* man3 end */

/* man3: ny_mkcsr_context_alloc ny_mkcsr_set_requestfile ny_mkcsr_set_commonname ny_mkcsr_set_subjectalternativenames ny_mkcsr_set_privatekeyfile ny_mkcsr ny_mkcsr_context_free */
static int make_request(const char *passphrase) {
    ny_mkcsr_context *ctx = ny_mkcsr_context_alloc();
    if (ctx == NULL) return fail("ny_mkcsr_context_alloc", 0);
    int rc = ny_mkcsr_set_requestfile(ctx, csr_path, 1); /* 1: PEM */
    if (rc == 0) rc = ny_mkcsr_set_commonname(ctx, "device.local");
    if (rc == 0) rc = ny_mkcsr_set_subjectalternativenames(ctx, "DNS:device.local");
    if (rc == 0) rc = ny_mkcsr_set_privatekeyfile(ctx, key_path, passphrase);
    if (rc == 0) rc = ny_mkcsr(ctx);
    ny_mkcsr_context_free(&ctx);
    return rc == 0 ? 0 : fail("ny_mkcsr", rc);
}
/* man3 end */

/* man3: ny_rsa_encrypt_with_cert ny_rsa_decrypt ny_secret_free */
static int encrypt_and_decrypt(void) {
    const char *secret = "wifi passphrase";
    char *cert_pem = read_text(cert_path), *key_pem = read_text(plain_key_path);
    unsigned char *sealed = NULL, *opened = NULL;
    size_t sealed_len = 0, opened_len = 0;
    int rc = -1;
    if (cert_pem && key_pem) /* 4: OAEP */
        rc = ny_rsa_encrypt_with_cert(cert_pem, 4, (const unsigned char *)secret, strlen(secret),
                                      &sealed, &sealed_len);
    if (rc == 0) rc = ny_rsa_decrypt(key_pem, 4, sealed, sealed_len, &opened, &opened_len);
    int same = rc == 0 && opened_len == strlen(secret) && memcmp(opened, secret, opened_len) == 0;
    printf("decrypted with the key: %s\n", same ? "the same bytes" : "DIFFERENT");
    slab_cbcontext_free(sealed, __FILE__, __LINE__);
    ny_secret_free(opened, opened_len);                     /* the plaintext is a secret */
    if (key_pem) OPENSSL_cleanse(key_pem, strlen(key_pem)); /* so is the key text */
    free(key_pem);
    free(cert_pem);
    return same ? 0 : fail("ny_rsa_encrypt_with_cert or ny_rsa_decrypt", rc);
}
/* man3 end */

int main(void) {
    const char *passphrase = "a passphrase for the key file";
    if (mkdtemp(dir) == NULL) return 1;
    snprintf(key_path, sizeof key_path, "%s/key.pem", dir);
    snprintf(plain_key_path, sizeof plain_key_path, "%s/plain-key.pem", dir);
    snprintf(cert_path, sizeof cert_path, "%s/cert.pem", dir);
    snprintf(csr_path, sizeof csr_path, "%s/request.pem", dir);

    int rc = make_key(passphrase);
    if (rc == 0) rc = sign_and_verify(passphrase);
    if (rc == 0) rc = make_certificate(passphrase);
    if (rc == 0) rc = make_request(passphrase);
    if (rc == 0) rc = encrypt_and_decrypt();
    if (rc == 0) printf("key, certificate and request made in %s\n", dir);

    unlink(key_path);
    unlink(plain_key_path);
    unlink(cert_path);
    unlink(csr_path);
    rmdir(dir);
    return rc;
}

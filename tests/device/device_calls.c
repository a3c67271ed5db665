/* The library's file and certificate calls, one per run, for the
 * device-shape checks (device_shape.py), which run it under the emulator:
 *
 *   device_calls hash PATH              ny_check_file_hash_sha1 from a zero
 *                                       digest; prints "RC HEX"
 *   device_calls mkcert KEY OUT DAYS    ny_mkcert; prints its result code
 *   device_calls mkcsr KEY OUT          ny_mkcsr (PEM); prints its result code
 *   device_calls readkey KEY            ny_read_private_key_from_file
 *   device_calls verify CERT            the backend's own check of a
 *                                       self-signed certificate at the
 *                                       clock's time; prints "RC REASON"
 *
 * Exits 0 when the call ran (whatever it returned), 2 for a usage error.
 * A C program over the public header alone, as the device's callers are. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "nyrelcrypto.h"

static int usage(void) {
    fputs(
        "usage: device_calls hash PATH | mkcert KEY OUT DAYS | mkcsr KEY OUT | readkey KEY"
        " | verify CERT\n",
        stderr);
    return 2;
}

static int hash(const char *path) {
    unsigned char digest[20] = {0};
    int rc = ny_check_file_hash_sha1(path, digest, sizeof digest);
    printf("%d ", rc);
    for (size_t i = 0; i < sizeof digest; ++i) printf("%02x", digest[i]);
    printf("\n");
    return 0;
}

static int mkcert(const char *key, const char *out, const char *days) {
    ny_mkcert_context *ctx = ny_mkcert_context_alloc();
    if (!ctx || ny_mkcert_set_certificatefile(ctx, out) != 0 ||
        ny_mkcert_set_commonname(ctx, "device.example") != 0 ||
        ny_mkcert_set_privatekeyfile(ctx, key, NULL) != 0 ||
        ny_mkcert_set_durationdays(ctx, (int32_t)strtol(days, NULL, 10)) != 0 ||
        ny_mkcert_set_serial(ctx, 1) != 0) {
        fputs("device_calls: the context cannot be set up\n", stderr);
        ny_mkcert_context_free(&ctx);
        return 1;
    }
    printf("%d\n", ny_mkcert(ctx));
    ny_mkcert_context_free(&ctx);
    return 0;
}

static int mkcsr(const char *key, const char *out) {
    ny_mkcsr_context *ctx = ny_mkcsr_context_alloc();
    if (!ctx || ny_mkcsr_set_requestfile(ctx, out, 1) != 0 ||
        ny_mkcsr_set_commonname(ctx, "device.example") != 0 ||
        ny_mkcsr_set_privatekeyfile(ctx, key, NULL) != 0) {
        fputs("device_calls: the context cannot be set up\n", stderr);
        ny_mkcsr_context_free(&ctx);
        return 1;
    }
    printf("%d\n", ny_mkcsr(ctx));
    ny_mkcsr_context_free(&ctx);
    return 0;
}

static int readkey(const char *path) {
    EVP_PKEY *key = NULL;
    printf("%d\n", ny_read_private_key_from_file(path, NULL, &key));
    EVP_PKEY_free(key);
    return 0;
}

/* The certificate as its own anchor: the backend checks its signature and
 * its dates against time(), in the backend's own time_t. */
static int verify(const char *path) {
    FILE *f = fopen(path, "r");
    X509 *cert = f ? PEM_read_X509(f, NULL, NULL, NULL) : NULL;
    if (f) fclose(f);
    X509_STORE *store = X509_STORE_new();
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    if (!cert || !store || !ctx || X509_STORE_add_cert(store, cert) != 1 ||
        X509_STORE_CTX_init(ctx, store, cert, NULL) != 1) {
        fputs("device_calls: the certificate cannot be read\n", stderr);
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(store);
        X509_free(cert);
        return 1;
    }
    int rc = X509_verify_cert(ctx);
    printf("%d %s\n", rc, X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(cert);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "hash") == 0) return hash(argv[2]);
    if (argc == 5 && strcmp(argv[1], "mkcert") == 0) return mkcert(argv[2], argv[3], argv[4]);
    if (argc == 4 && strcmp(argv[1], "mkcsr") == 0) return mkcsr(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "readkey") == 0) return readkey(argv[2]);
    if (argc == 3 && strcmp(argv[1], "verify") == 0) return verify(argv[2]);
    return usage();
}

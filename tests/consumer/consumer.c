/* A program outside the tree that uses an installed libnyrelcrypto: a JWE
 * document made and opened, and a digest signed with a generated key and
 * verified. scripts/check-install builds it through find_package() and
 * through pkg-config. */
#include <stdio.h>
#include <string.h>

#include <openssl/evp.h>

#include <nyrelcrypto.h>

/* Runs two independent checks in order and turns the first failure into exit status 1, with the
   failing call and its code on stderr. Each check returns 0 or the 1 that this function returns,
   so main can chain them with || and skip the signature once the JWE check fails. Strings from the
   library go back through slab_cbcontext_free, the key through EVP_PKEY_free. */
static int fail(const char *what, int rc) {
    fprintf(stderr, "consumer: %s failed with %d\n", what, rc);
    return 1;
}

static int jwe_round_trip(void) {
    const char *text = "installed and linked";
    char *document = NULL, *aad = NULL, *plaintext = NULL;
    int rc = ny_jwe_encrypt(NY_JWE_A128CBC_HS256, "pw", "aad", text, &document);
    if (rc != 0) return fail("ny_jwe_encrypt", rc);
    rc = ny_jwe_decrypt(NY_JWE_A128CBC_HS256, "pw", document, &aad, &plaintext);
    slab_cbcontext_free(document, __FILE__, __LINE__);
    if (rc != 0) return fail("ny_jwe_decrypt", rc);
    /* Compared before the frees below, which end the life of both strings. */
    int same = strcmp(plaintext, text) == 0 && strcmp(aad, "aad") == 0;
    slab_cbcontext_free(plaintext, __FILE__, __LINE__);
    slab_cbcontext_free(aad, __FILE__, __LINE__);
    return same ? 0 : fail("the JWE round trip", -1);
}

static int sign_and_verify(void) {
    /* A 2048-bit RSA signature takes 2048 / 8 = 256 bytes, so this size is tied to the key size
       below. */
    unsigned char digest[32], signature[256];
    int rc = ny_hash_sha256("firmware", 8, digest);
    if (rc != 0) return fail("ny_hash_sha256", rc);
    EVP_PKEY *key = ny_gen_rsa_private_key(2048);
    if (key == NULL) return fail("ny_gen_rsa_private_key", 0);
    rc = ny_rsa_sign_sha256_digest(signature, sizeof signature, key, digest, sizeof digest);
    int valid = rc == 0 && ny_check_signature(EVP_sha256(), digest, sizeof digest, signature,
                                              sizeof signature, key) == 1;
    EVP_PKEY_free(key);
    if (rc != 0) return fail("ny_rsa_sign_sha256_digest", rc);
    return valid ? 0 : fail("ny_check_signature", 0);
}

int main(void) {
    if (jwe_round_trip() != 0 || sign_and_verify() != 0) return 1;
    printf("consumer: JWE round trip and RSA signature passed\n");
    return 0;
}

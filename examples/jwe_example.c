/* Encrypts a text under a password into a JWE document, decrypts it again
 * and releases every result: the smallest complete caller of the JWE
 * functions. */
#include <stdio.h>
#include <string.h>

#include <nyrelcrypto.h> /* includes nyrelcsock.h for slab_cbcontext_free() */

int main(void) {
    const char *password = "correct horse battery staple";
    const char *text = "meet me at the gate at noon";
    char *document = NULL, *aad = NULL, *plaintext = NULL;

    int rc = ny_jwe_encrypt(NY_JWE_A256GCM, password, "device-42", text, &document);
    if (rc != 0) {
        fprintf(stderr, "ny_jwe_encrypt failed with %d\n", rc);
        return 1;
    }
    printf("document:  %s\n", document);

    /* The out pointers must hold NULL; they are written only on success. */
    rc = ny_jwe_decrypt(NY_JWE_A256GCM, password, document, &aad, &plaintext);
    if (rc != 0) {
        fprintf(stderr, "ny_jwe_decrypt failed with %d\n", rc);
        slab_cbcontext_free(document, __FILE__, __LINE__);
        return 1;
    }
    printf("aad:       %s\nplaintext: %s\n", aad, plaintext);
    int same = strcmp(plaintext, text) == 0;

    /* Results are blocks of the support library's allocator: never free().
     * The plaintext is a secret: wiped, then released. */
    ny_secret_free(plaintext, strlen(plaintext) + 1);
    slab_cbcontext_free(aad, __FILE__, __LINE__);
    slab_cbcontext_free(document, __FILE__, __LINE__);
    return same ? 0 : 1;
}

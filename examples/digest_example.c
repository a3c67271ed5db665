/* Prints the digests of a text and of a file: the smallest caller of the
 * library's digest functions. */
#include <stdio.h>
#include <string.h>

#include "nyrelcrypto.h"

/* Hashes the first argument, or "abc" without one, derives a key from it, then checks a file twice
   through one digest buffer; a failure in any of the first three library calls ends the program
   with 1. */
static void print_hex(const char *label, const unsigned char *bytes, size_t len) {
    printf("%-34s ", label);
    for (size_t i = 0; i < len; ++i) printf("%02x", bytes[i]);
    printf("\n");
}

int main(int argc, char **argv) {
    const char *text = argc > 1 ? argv[1] : "abc";
    unsigned char digest[32], key[32], file_digest[20] = {0};

    if (ny_hash_sha256(text, strlen(text), digest) != 0) return 1;
    print_hex("SHA-256(text)", digest, sizeof digest);

    if (ny_hash_pbkdf2_sha256(text, (int)strlen(text), "salt", 4, 6000, key) != 0) return 1;
    print_hex("PBKDF2-SHA-256(text, salt, 6000)", key, sizeof key);

    const char *path = argc > 2 ? argv[2] : argv[0];
    int rc = ny_check_file_hash_sha1(path, file_digest, sizeof file_digest);
    /* Only negative values are failures: 1 means the file changed. */
    if (rc < 0) {
        fprintf(stderr, "ny_check_file_hash_sha1(%s) failed with %d\n", path, rc);
        return 1;
    }
    print_hex("SHA-1(file)", file_digest, sizeof file_digest);
    /* The buffer now holds the first check's digest; an error in this second check also prints no. */
    printf("file changed since the last check: %s\n",
           ny_check_file_hash_sha1(path, file_digest, sizeof file_digest) == 1 ? "yes" : "no");
    return 0;
}

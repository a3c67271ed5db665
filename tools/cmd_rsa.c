/* RSA operations: sign and verify the SHA-256 of a file, encrypt with a
 * certificate and decrypt with a private key, and their demo steps. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "nyrelcrypto.h"
#include "tool.h"

enum { kSha256Len = 32 };

/* The padding modes as the library takes them. */
enum { kPaddingPkcs1 = 1, kPaddingOaep = 4 };

static const struct tool_code kSha256Codes[] = {
    {-1, "no data, or empty data"},
    {-2, "no digest context could be made"},
    {-3, "the backend failed"},
    {0, NULL},
};

static const struct tool_code kReadKeyCodes[] = {
    {-1, "not a PEM private key, or a wrong or missing passphrase"},
    {0, NULL},
};

static const struct tool_code kSignCodes[] = {
    {-1, "no digest, or not 32 bytes"},
    {-2, "no signature buffer"},
    {-3, "no key"},
    {-4, "no context for the key"},
    {-5, "the key cannot sign"},
    {-6, "the key refuses PKCS#1 v1.5 padding"},
    {-7, "the key refuses SHA-256"},
    {-8, "the signature size is unknown"},
    {-9, "the buffer is not the key's signature size"},
    {-10, "the signing failed"},
    {0, NULL},
};

static const struct tool_code kEncryptCodes[] = {
    {-1, "no certificate or public key in the text"},
    {-2, "the encryption failed: an input too long for the key and padding, or the backend"},
    {0, NULL},
};

static const struct tool_code kDecryptCodes[] = {
    {-1, "no unencrypted private key in the text"},
    {-2, "the decryption failed: another key, another padding, or damaged data"},
    {0, NULL},
};

/* Reads the private key file |path|, asking for its passphrase when it is
 * encrypted. *|key| is set on TOOL_OK. */
static int load_key_file(const struct tool_command *cmd, const char *path,
                         const struct tool_secret_source *source, unsigned flags,
                         EVP_PKEY **key) {
    struct tool_secret passphrase = {NULL, 0};
    int rc = tool_key_passphrase(cmd, source, flags, path, &passphrase);
    if (rc != TOOL_OK) return rc;
    int result = ny_read_private_key_from_file(path, passphrase.text, key);
    tool_secret_free(&passphrase);
    if (result == 0) return TOOL_OK;
    char what[32 + PATH_MAX];
    snprintf(what, sizeof what, "reading the key '%s'", path);
    return tool_call_failed(cmd, what, "ny_read_private_key_from_file", result, kReadKeyCodes);
}

/* Refuses to give a passphrase: a certificate never needs one. */
static int no_passphrase(char *buffer, int size, int rwflag, void *user) {
    (void)buffer, (void)size, (void)rwflag, (void)user;
    return -1;
}

/* The public key of the PEM certificate |path|. The library has no call
 * for it, so the backend reads the certificate. */
static int load_certificate_key(const struct tool_command *cmd, const char *path,
                                EVP_PKEY **key) {
    unsigned char *text = NULL;
    size_t len = 0;
    if (tool_read_input(cmd, path, &text, &len) != TOOL_OK) return TOOL_FAILED;
    BIO *bio = len <= INT_MAX ? BIO_new_mem_buf(text, (int)len) : NULL;
    X509 *cert = bio ? PEM_read_bio_X509(bio, NULL, no_passphrase, NULL) : NULL;
    *key = cert ? X509_get_pubkey(cert) : NULL;
    X509_free(cert);
    BIO_free(bio);
    tool_free_wiped(text, len + 1);
    if (!*key) return tool_error(cmd, "'%s' holds no PEM certificate with a public key", path);
    return TOOL_OK;
}

/* The SHA-256 of the file |path| (NULL or "-": standard input). */
static int hash_file(const struct tool_command *cmd, const char *path,
                     unsigned char digest[kSha256Len]) {
    unsigned char *data = NULL;
    size_t len = 0;
    if (tool_read_input(cmd, path, &data, &len) != TOOL_OK) return TOOL_FAILED;
    int result = ny_hash_sha256(data, len, digest);
    tool_free_wiped(data, len + 1);
    if (result == 0) return TOOL_OK;
    char what[32 + PATH_MAX];
    snprintf(what, sizeof what, "hashing '%s'", path && strcmp(path, "-") != 0 ? path
                                                                             : "standard input");
    return tool_call_failed(cmd, what, "ny_hash_sha256", result, kSha256Codes);
}

static int is_stdin(const char *path) { return !path || strcmp(path, "-") == 0; }

static int parse_padding(const struct tool_command *cmd, const char *name, int *padding) {
    if (strcmp(name, "oaep") == 0)
        *padding = kPaddingOaep;
    else if (strcmp(name, "pkcs1") == 0)
        *padding = kPaddingPkcs1;
    else
        return tool_usage_error(cmd, "--padding is oaep or pkcs1, not '%s'", name);
    return TOOL_PARSED;
}

/* Writes |len| bytes as they are, or as one line of hex. */
static int save_bytes(const struct tool_command *cmd, struct tool_output *out,
                      const unsigned char *bytes, size_t len, int hex) {
    if (!hex) return tool_output_save(cmd, out, bytes, len);
    char *line = malloc(2 * len + 2);
    if (!line) return tool_error(cmd, "out of memory");
    tool_hex(bytes, len, line);
    line[2 * len] = '\n';
    int rc = tool_output_save(cmd, out, line, 2 * len + 1);
    free(line);
    return rc;
}

/* ---- sign and verify -------------------------------------------------------- */

static int run_sign(const struct tool_command *cmd, int argc, char **argv) {
    const char *key_path = NULL, *output = NULL;
    int force = 0;
    struct tool_secret_source source = {NULL, NULL};
    const struct tool_option options[] = {
        {"key", 'k', TOOL_OPT_TEXT, &key_path, 0, 0},
        {"output", 'o', TOOL_OPT_TEXT, &output, 0, 0},
        {"force", 'f', TOOL_OPT_FLAG, &force, 0, 0},
        TOOL_SECRET_OPTIONS(source),
        {NULL, 0, TOOL_OPT_FLAG, NULL, 0, 0},
    };
    int positional = 0;
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 1, &positional);
    if (rc != TOOL_PARSED) return rc;
    if (!key_path) return tool_usage_error(cmd, "--key KEYFILE is missing");
    const char *path = positional ? argv[0] : NULL;

    struct tool_output out;
    if (tool_output_begin(cmd, &out, output, force, TOOL_OUTPUT_PUBLIC) != TOOL_OK)
        return TOOL_FAILED;
    EVP_PKEY *key = NULL;
    unsigned char digest[kSha256Len];
    rc = load_key_file(cmd, key_path, &source, is_stdin(path) ? TOOL_SECRET_STDIN_BUSY : 0, &key);
    if (rc == TOOL_OK) rc = hash_file(cmd, path, digest);
    if (rc == TOOL_OK) {
        /* The signer wants a buffer of exactly the key's signature size. */
        int size = EVP_PKEY_get_size(key);
        unsigned char *signature = size > 0 ? malloc((size_t)size) : NULL;
        int result = signature ? ny_rsa_sign_sha256_digest(signature, (size_t)size, key, digest,
                                                           sizeof digest)
                               : -8;
        rc = result == 0 ? save_bytes(cmd, &out, signature, (size_t)size, 1)
                         : tool_call_failed(cmd, "signing", "ny_rsa_sign_sha256_digest", result,
                                            kSignCodes);
        free(signature);
    }
    EVP_PKEY_free(key);
    tool_output_end(&out);
    return rc;
}

static int is_hex_text(const char *text) {
    return text[0] && strspn(text, "0123456789abcdefABCDEF") == strlen(text);
}

static int run_verify(const struct tool_command *cmd, int argc, char **argv) {
    const char *cert_path = NULL, *key_path = NULL, *modulus = NULL, *exponent = "10001";
    const char *signature_path = NULL;
    struct tool_secret_source source = {NULL, NULL};
    const struct tool_option options[] = {
        {"signature", 's', TOOL_OPT_TEXT, &signature_path, 0, 0},
        {"cert", 'c', TOOL_OPT_TEXT, &cert_path, 0, 0},
        {"key", 'k', TOOL_OPT_TEXT, &key_path, 0, 0},
        {"modulus", 0, TOOL_OPT_TEXT, &modulus, 0, 0},
        {"exponent", 0, TOOL_OPT_TEXT, &exponent, 0, 0},
        TOOL_SECRET_OPTIONS(source),
        {NULL, 0, TOOL_OPT_FLAG, NULL, 0, 0},
    };
    int positional = 0;
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 1, &positional);
    if (rc != TOOL_PARSED) return rc;
    if (!signature_path) return tool_usage_error(cmd, "--signature SIGFILE is missing");
    if (!!cert_path + !!key_path + !!modulus != 1)
        return tool_usage_error(cmd, "give one of --cert, --key and --modulus");
    if (modulus && (!is_hex_text(modulus) || !is_hex_text(exponent)))
        return tool_usage_error(cmd, "--modulus and --exponent take hex digits");
    const char *path = positional ? argv[0] : NULL;
    if (is_stdin(path) && is_stdin(signature_path))
        return tool_usage_error(cmd, "the file and the signature cannot both come from "
                                     "standard input");

    EVP_PKEY *key = NULL;
    rc = TOOL_OK;
    if (cert_path)
        rc = load_certificate_key(cmd, cert_path, &key);
    else if (key_path)
        rc = load_key_file(cmd, key_path, &source, is_stdin(path) ? TOOL_SECRET_STDIN_BUSY : 0,
                           &key);
    else if (!(key = ny_build_public_rsa_key_from_hexstrings(modulus, exponent)))
        rc = tool_error(cmd, "ny_build_public_rsa_key_from_hexstrings() returned NULL (not an "
                             "RSA modulus and exponent)");
    unsigned char *signature = NULL;
    size_t signature_read = 0, signature_len = 0;
    if (rc == TOOL_OK) rc = tool_read_input(cmd, signature_path, &signature, &signature_read);
    signature_len = signature_read;
    unsigned char digest[kSha256Len];
    if (rc == TOOL_OK) rc = hash_file(cmd, path, digest);
    if (rc == TOOL_OK) {
        tool_hex_or_raw(signature, &signature_len);
        int valid = ny_check_signature(EVP_sha256(), digest, kSha256Len, signature,
                                       signature_len, key);
        if (valid == 1)
            tool_print_line("verified");
        else
            rc = tool_error(cmd, "the signature does not match: ny_check_signature() returned "
                                 "%d (not a signature of this file by this key)", valid);
    }
    tool_free_wiped(signature, signature_read + 1);
    EVP_PKEY_free(key);
    return rc;
}

/* ---- encrypt and decrypt -------------------------------------------------------- */

static int run_encrypt(const struct tool_command *cmd, int argc, char **argv) {
    const char *cert_path = NULL, *output = NULL, *padding_name = "oaep";
    int force = 0, hex = 0, padding = 0;
    const struct tool_option options[] = {
        {"cert", 'c', TOOL_OPT_TEXT, &cert_path, 0, 0},
        {"padding", 'p', TOOL_OPT_TEXT, &padding_name, 0, 0},
        {"hex", 0, TOOL_OPT_FLAG, &hex, 0, 0},
        {"output", 'o', TOOL_OPT_TEXT, &output, 0, 0},
        {"force", 'f', TOOL_OPT_FLAG, &force, 0, 0},
        {NULL, 0, TOOL_OPT_FLAG, NULL, 0, 0},
    };
    int positional = 0;
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 1, &positional);
    if (rc != TOOL_PARSED) return rc;
    if (!cert_path) return tool_usage_error(cmd, "--cert CERTFILE is missing");
    if ((rc = parse_padding(cmd, padding_name, &padding)) != TOOL_PARSED) return rc;
    const char *path = positional ? argv[0] : NULL;

    struct tool_output out;
    if (tool_output_begin(cmd, &out, output, force, TOOL_OUTPUT_PUBLIC) != TOOL_OK)
        return TOOL_FAILED;
    unsigned char *cert = NULL, *data = NULL;
    size_t cert_len = 0, len = 0;
    rc = tool_read_input(cmd, cert_path, &cert, &cert_len);
    if (rc == TOOL_OK) rc = tool_read_input(cmd, path, &data, &len);
    if (rc == TOOL_OK && len == 0) rc = tool_error(cmd, "nothing to encrypt: the input is empty");
    if (rc == TOOL_OK) {
        unsigned char *sealed = NULL;
        size_t sealed_len = 0;
        int result = ny_rsa_encrypt_with_cert((const char *)cert, padding, data, len, &sealed,
                                              &sealed_len);
        rc = result == 0 ? save_bytes(cmd, &out, sealed, sealed_len, hex)
                         : tool_call_failed(cmd, "encrypting", "ny_rsa_encrypt_with_cert", result,
                                            kEncryptCodes);
        TOOL_RELEASE(sealed);
    }
    tool_free_wiped(data, len + 1);
    tool_free_wiped(cert, cert_len + 1);
    tool_output_end(&out);
    return rc;
}

static int run_decrypt(const struct tool_command *cmd, int argc, char **argv) {
    const char *key_path = NULL, *output = NULL, *padding_name = "oaep";
    int force = 0, padding = 0;
    const struct tool_option options[] = {
        {"key", 'k', TOOL_OPT_TEXT, &key_path, 0, 0},
        {"padding", 'p', TOOL_OPT_TEXT, &padding_name, 0, 0},
        {"output", 'o', TOOL_OPT_TEXT, &output, 0, 0},
        {"force", 'f', TOOL_OPT_FLAG, &force, 0, 0},
        {NULL, 0, TOOL_OPT_FLAG, NULL, 0, 0},
    };
    int positional = 0;
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 1, &positional);
    if (rc != TOOL_PARSED) return rc;
    if (!key_path) return tool_usage_error(cmd, "--key KEYFILE is missing");
    if ((rc = parse_padding(cmd, padding_name, &padding)) != TOOL_PARSED) return rc;
    const char *path = positional ? argv[0] : NULL;

    struct tool_output out;
    if (tool_output_begin(cmd, &out, output, force, TOOL_OUTPUT_PRIVATE) != TOOL_OK)
        return TOOL_FAILED;
    unsigned char *key = NULL, *data = NULL;
    size_t key_len = 0, read_len = 0, len = 0;
    rc = tool_read_input(cmd, key_path, &key, &key_len);
    if (rc == TOOL_OK && tool_pem_is_encrypted((const char *)key))
        rc = tool_error(cmd, "'%s' is encrypted; ny_rsa_decrypt() takes only unencrypted keys",
                        key_path);
    if (rc == TOOL_OK) rc = tool_read_input(cmd, path, &data, &read_len);
    if (rc == TOOL_OK) {
        len = read_len;
        tool_hex_or_raw(data, &len);
        if (len == 0) rc = tool_error(cmd, "nothing to decrypt: the input is empty");
    }
    if (rc == TOOL_OK) {
        unsigned char *opened = NULL;
        size_t opened_len = 0;
        int result = ny_rsa_decrypt((const char *)key, padding, data, len, &opened, &opened_len);
        rc = result == 0 ? tool_output_save(cmd, &out, opened, opened_len)
                         : tool_call_failed(cmd, "decrypting", "ny_rsa_decrypt", result,
                                            kDecryptCodes);
        TOOL_RELEASE_WIPED(opened, opened_len);
    }
    tool_free_wiped(data, read_len + 1);
    tool_free_wiped(key, key_len + 1);
    tool_output_end(&out);
    return rc;
}

static const struct tool_command kCommands[] = {
    {
        "sign",
        "-k KEYFILE [-o OUTPUT [--force]] [--password-file FILE | --password-env NAME]\n"
        "       [FILE]",
        "sign the SHA-256 of a file with an RSA private key",
        "Hashes FILE (standard input when FILE is '-' or missing) with SHA-256 and\n"
        "signs the digest with the key (RSASSA-PKCS1-v1_5). Prints the signature\n"
        "as lowercase hex on one line.\n"
        "\n"
        "options:\n"
        "  -k, --key KEYFILE      the PEM private key\n"
        "  --password-file FILE   the key's passphrase is the first line of FILE\n"
        "  --password-env NAME    the key's passphrase is the value of NAME\n"
        "  -o, --output OUTPUT    write the line to OUTPUT instead\n"
        "  -f, --force            replace an existing OUTPUT\n"
        "An encrypted key without a passphrase option makes the tool ask for the\n"
        "passphrase without echo on a terminal (or read standard input).\n"
        "\n"
        "example:\n"
        "  nyrelcrypto sign -k device.key -o firmware.sig firmware.bin\n",
        run_sign,
    },
    {
        "verify",
        "-s SIGFILE (--cert CERTFILE | --key KEYFILE | --modulus HEX [--exponent HEX])\n"
        "       [--password-file FILE | --password-env NAME] [FILE]",
        "verify a signature over the SHA-256 of a file",
        "Hashes FILE (standard input when FILE is '-' or missing) with SHA-256 and\n"
        "checks the signature in SIGFILE (hex as 'sign' writes it, or raw bytes)\n"
        "against the public key of a certificate, of a private key file, or of a\n"
        "modulus and exponent. Prints \"verified\"; a signature that does not match\n"
        "exits with status 1.\n"
        "\n"
        "options:\n"
        "  -s, --signature SIGFILE   the signature\n"
        "  -c, --cert CERTFILE       the PEM certificate of the signer\n"
        "  -k, --key KEYFILE         the signer's PEM private key (passphrase as for sign)\n"
        "  --modulus HEX             the signer's modulus in hex\n"
        "  --exponent HEX            the public exponent in hex (default 10001)\n"
        "\n"
        "example:\n"
        "  nyrelcrypto verify --cert device.crt -s firmware.sig firmware.bin\n",
        run_verify,
    },
    {
        "encrypt",
        "-c CERTFILE [--padding oaep|pkcs1] [--hex] [-o OUTPUT [--force]] [FILE]",
        "encrypt a small file with the public key of a certificate",
        "Encrypts FILE (standard input when FILE is '-' or missing) with the RSA\n"
        "public key of the PEM certificate. The input must fit the key: at most\n"
        "the key's size in bytes less 42 with OAEP (SHA-1), less 11 with PKCS#1\n"
        "v1.5. Writes the ciphertext as raw bytes, or as one line of hex.\n"
        "\n"
        "options:\n"
        "  -c, --cert CERTFILE   the recipient's PEM certificate\n"
        "  -p, --padding MODE    oaep (the default) or pkcs1\n"
        "  --hex                 write the ciphertext as one line of hex\n"
        "  -o, --output OUTPUT   write to OUTPUT instead of standard output\n"
        "  -f, --force           replace an existing OUTPUT\n"
        "\n"
        "example:\n"
        "  nyrelcrypto encrypt -c device.crt -o secret.bin secret.txt\n",
        run_encrypt,
    },
    {
        "decrypt",
        "-k KEYFILE [--padding oaep|pkcs1] [-o OUTPUT [--force]] [FILE]",
        "decrypt what encrypt made, with the private key",
        "Decrypts FILE (standard input when FILE is '-' or missing; raw bytes or\n"
        "one line of hex) with the unencrypted PEM private key and writes the\n"
        "plaintext as it is. An output file is created with mode 0600.\n"
        "\n"
        "options:\n"
        "  -k, --key KEYFILE     the PEM private key, unencrypted\n"
        "  -p, --padding MODE    oaep (the default) or pkcs1, as at encryption\n"
        "  -o, --output OUTPUT   write to OUTPUT instead of standard output\n"
        "  -f, --force           replace an existing OUTPUT\n"
        "\n"
        "example:\n"
        "  nyrelcrypto decrypt -k device-plain.key -o secret.txt secret.bin\n",
        run_decrypt,
    },
};

/* ---- Demo -------------------------------------------------------------- */

/* The demo folder's file |name| as a text, or NULL after a failed step. */
static char *demo_read(struct demo *demo, const char *name, size_t *len) {
    static const struct tool_command kQuiet = {"demo", "", "", "", NULL};
    char *path = demo_path(demo, name);
    unsigned char *text = NULL;
    *len = 0;
    int rc = path ? tool_read_input(&kQuiet, path, &text, len) : TOOL_FAILED;
    free(path);
    if (rc != TOOL_OK) demo_step(demo, 0, "%s from the key steps cannot be read", name);
    return (char *)text;
}

static void demo_sign(struct demo *demo) {
    static const char kFirmware[] = "firmware image 1.0\n";
    if (demo_write_file(demo, "firmware.bin", kFirmware) != 0) return;
    char *key_path = demo_path(demo, DEMO_KEY_FILE);
    EVP_PKEY *key = NULL;
    if (!key_path || ny_read_private_key_from_file(key_path, DEMO_PASSPHRASE, &key) != 0) {
        demo_step(demo, 0, "signing: %s from the key steps cannot be read", DEMO_KEY_FILE);
        free(key_path);
        return;
    }
    free(key_path);
    unsigned char digest[kSha256Len], signature[512];
    int size = EVP_PKEY_get_size(key);
    int hashed = ny_hash_sha256(kFirmware, strlen(kFirmware), digest);
    int signed_rc = size > 0 && size <= (int)sizeof signature
                        ? ny_rsa_sign_sha256_digest(signature, (size_t)size, key, digest,
                                                    sizeof digest)
                        : -9;
    int valid = ny_check_signature(EVP_sha256(), digest, kSha256Len, signature, (size_t)size, key);
    digest[0] ^= 1;
    int tampered = ny_check_signature(EVP_sha256(), digest, kSha256Len, signature, (size_t)size,
                                      key);
    demo_step(demo, hashed == 0 && signed_rc == 0 && valid == 1 && tampered == 0,
              "the SHA-256 of firmware.bin signed with the key (%d bytes; "
              "ny_rsa_sign_sha256_digest: %d); the signature verifies (%d), and not for "
              "another digest (%d)", size, signed_rc, valid, tampered);
    EVP_PKEY_free(key);
}

static void demo_encrypt(struct demo *demo) {
    static const char kSecret[] = "the door code is 4711";
    size_t cert_len = 0, key_len = 0;
    char *cert = demo_read(demo, DEMO_CERT_FILE, &cert_len);
    char *key = cert ? demo_read(demo, DEMO_PLAIN_KEY_FILE, &key_len) : NULL;
    if (!key) {
        tool_free_wiped(cert, cert_len + 1);
        return;
    }
    unsigned char *sealed = NULL, *opened = NULL;
    size_t sealed_len = 0, opened_len = 0;
    int enc = ny_rsa_encrypt_with_cert(cert, kPaddingOaep, (const unsigned char *)kSecret,
                                       strlen(kSecret), &sealed, &sealed_len);
    int dec = enc == 0 ? ny_rsa_decrypt(key, kPaddingOaep, sealed, sealed_len, &opened,
                                        &opened_len)
                       : -1;
    int same = dec == 0 && opened_len == strlen(kSecret) &&
               memcmp(opened, kSecret, opened_len) == 0;
    demo_step(demo, same,
              "\"%s\" encrypted with the certificate's key (OAEP, %zu bytes; "
              "ny_rsa_encrypt_with_cert: %d) and decrypted with the private key "
              "(ny_rsa_decrypt: %d)", kSecret, sealed_len, enc, dec);
    TOOL_RELEASE_WIPED(opened, opened_len);
    TOOL_RELEASE(sealed);
    tool_free_wiped(key, key_len + 1);
    tool_free_wiped(cert, cert_len + 1);
}

static void demo_rsa(struct demo *demo) {
    demo_sign(demo);
    demo_encrypt(demo);
}

const struct tool_area tool_area_rsa = {
    "rsa",
    kCommands,
    sizeof kCommands / sizeof kCommands[0],
    demo_rsa,
};

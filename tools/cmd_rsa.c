/* RSA operations: sign and verify the SHA-256 of a file, encrypt with a
 * certificate and decrypt with a private key, and their demo steps. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "demo.h"
#include "nyrelcrypto.h"
#include "tool_io.h"
#include "tool_keys.h"
#include "tool_lib.h"
#include "tool_messages.h"
#include "tool_options.h"
#include "tool_parse.h"
#include "tool_secret.h"

enum { kSha256Len = TOOL_SHA256_LEN };

/* The padding modes as the library takes them, by the index of their
 * names in kPaddings. */
enum { kPaddingPkcs1 = 1, kPaddingOaep = 4 };
/* The order of the names is tied to kPaddingModes: the option parser stores an index, 0 for oaep
   and 1 for pkcs1, which the table turns into 4 and 1. The first name is also the default, as the
   index starts at 0. Add or move an entry in both together. */
#define kPaddings "oaep|pkcs1"
static const int kPaddingModes[] = {kPaddingOaep, kPaddingPkcs1};

/* The forms in which sign writes a signature, in the order of their
 * names. */
enum byte_format { kHex, kRaw, kBase64 };

/* Writes |len| bytes as they are, or as one line of hex or base64. */
static int save_bytes(const struct tool_command *cmd, struct tool_output *out,
                      const unsigned char *bytes, size_t len, enum byte_format format) {
    /* Raw bytes get no newline, since any added byte would spoil a signature or ciphertext. */
    if (format == kRaw) return tool_output_save(cmd, out, bytes, len);
    /* Twice the length plus 6 is enough for either text form with its terminator. For 256 bytes
       that is 518, where hex needs 513 and base64 345. The limit on |len| keeps the size from
       overflowing and lets the length pass as an int to EVP_EncodeBlock(). */
    TOOL_SCOPED(tool_free_ptr) char *line = len <= INT_MAX / 2 ? malloc(2 * len + 6) : NULL;
    if (!line) return tool_error(cmd, "out of memory");
    size_t line_len = 2 * len;
    if (format == kHex)
        tool_hex(bytes, len, line);
    else
        line_len = (size_t)EVP_EncodeBlock((unsigned char *)line, bytes, (int)len);
    /* Replaces the terminator with a newline: the text is written by its length and needs no
       terminator any more. */
    line[line_len] = '\n';
    return tool_output_save(cmd, out, line, line_len + 1);
}

/* A signature file as sign writes it: hex, base64 (one line that decodes
 * to |size| bytes), or raw bytes. Decoded in place. */
static void decode_signature(unsigned char *data, size_t *len, size_t size) {
    /* Hex is tried first. If the data was hex, *|len| is now the number of decoded bytes; the rest
       of the function deals with data that was left as it was. */
    tool_hex_or_raw(data, len);
    size_t chars = *len;
    while (chars > 0 && (data[chars - 1] == '\n' || data[chars - 1] == '\r')) --chars;
    /* Data that already has the signature's size is left alone, even if all of its bytes happen to
       be base64 characters. Anything else must be whole groups of four from the base64 alphabet,
       with no line breaks inside; otherwise it stays unchanged and is left for the signature check
       to reject. */
    if (*len == size || chars == 0 || chars % 4 != 0 || chars > INT_MAX ||
        strspn((const char *)data,
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
               "0123456789+/=") != chars)
        return;
    /* Decoding gives three bytes for four characters, so a buffer of |chars| bytes is more than
       enough. If the allocation fails, |got| is -1 and the data stays as it is. */
    TOOL_SCOPED(tool_free_ptr) unsigned char *bytes = malloc(chars);
    int got = bytes ? EVP_DecodeBlock(bytes, data, (int)chars) : -1;
    /* EVP_DecodeBlock() counts padding as decoded bytes, so the '=' signs at the end are
       subtracted. A 256-byte signature is 344 characters ending in "==": the call returns 258, and
       258 - 2 = 256 matches |size|. */
    size_t padding = (data[chars - 1] == '=') + (chars > 1 && data[chars - 2] == '=');
    if (got >= 0 && (size_t)got - padding == size) {
        /* Only an exact match is copied back. It fits, because the decoded bytes are fewer than
           the characters they came from. */
        memcpy(data, bytes, size);
        *len = size;
    }
}

/* ---- sign and verify -------------------------------------------------------- */

static int run_sign(const struct tool_command *cmd, int argc, char **argv) {
    const char *key_path = NULL, *output = NULL;
    /* An int and not an enum byte_format, because the option parser stores the index of the chosen
       name. The names in the option must keep the order of the enum for the cast at the end to
       hold. */
    int force = 0, format = kHex;
    struct tool_secret_source source = {NULL, NULL};
    const struct tool_option options[] = {
        TOOL_TEXT("key", 'k', &key_path),
        TOOL_CHOICE("format", 0, &format, "hex|raw|base64"),
        TOOL_OUTPUT_OPTIONS(&output, &force),
        TOOL_SECRET_OPTIONS(source),
        TOOL_OPTIONS_END,
    };
    int positional = 0;
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 1, &positional);
    if (rc != TOOL_PARSED) return rc;
    if (!key_path) return tool_usage_error(cmd, "--key KEYFILE is missing");
    /* After parsing, the first positional argument is at argv[0]. NULL, when there is none, stands
       for standard input like "-". */
    const char *path = positional ? argv[0] : NULL;
    /* Standard input can be read only once, so the key and the file to sign cannot both come from
       it. */
    if ((rc = tool_one_stdin(cmd, key_path, "the key", "-k -", path)) != TOOL_PARSED) return rc;

    TOOL_SCOPED(tool_output_end) struct tool_output out = {0};
    if ((rc = tool_output_begin(cmd, &out, output, force, TOOL_OUTPUT_PUBLIC)) != TOOL_OK)
        return rc;
    if ((rc = tool_output_protect(cmd, key_path, "the key file")) != TOOL_OK) return rc;
    /* Hex and base64 are printable, so only the raw form needs the check. */
    if (format == kRaw &&
        (rc = tool_output_off_terminal(cmd, &out, "the signature's raw bytes are unreadable",
                                       "give -o FILE, ")) != TOOL_OK)
        return rc;
    TOOL_SCOPED(tool_key_release) EVP_PKEY *key = NULL;
    /* When the file to sign arrives on standard input, the flag tells the key loader that this
       stream is taken, so that it does not read a passphrase out of the data to be signed. */
    rc = tool_load_rsa_key_file(cmd, key_path, &source,
                                tool_is_stdin(path) ? TOOL_SECRET_STDIN_BUSY : 0, &key);
    if (rc != TOOL_OK) return rc;
    unsigned char digest[kSha256Len];
    if ((rc = tool_sha256_file(cmd, path, digest)) != TOOL_OK) return rc;
    /* The signer wants a buffer of exactly the key's signature size. */
    int size = EVP_PKEY_get_size(key);
    /* For a 2048-bit key this is 256 bytes. Without a buffer the signer is not called, and
       NY_RSA_SIGN_SIZE leads into the same error path as a failed signing. */
    TOOL_SCOPED(tool_free_ptr) unsigned char *signature = size > 0 ? malloc((size_t)size) : NULL;
    int result =
        signature ? ny_rsa_sign_sha256_digest(signature, (size_t)size, key, digest, sizeof digest)
                  : NY_RSA_SIGN_SIZE;
    if (result != 0) return tool_call_failed(cmd, "signing", "ny_rsa_sign_sha256_digest", result);
    return save_bytes(cmd, &out, signature, (size_t)size, (enum byte_format)format);
}

/* True for a text of at least one character made up of hex digits alone: the span must reach the
   terminator. "10001" passes; "0x10001" stops at the 'x' and an empty text fails at the first
   test, so neither a prefix nor blanks are accepted. */
static int is_hex_text(const char *t) { return t[0] && !t[strspn(t, "0123456789abcdefABCDEF")]; }

/* The verifier's public key from whichever option gave it. */
static int load_verify_key(const struct tool_command *cmd, const char *const paths[3],
                           const char *modulus, const char *exponent,
                           const struct tool_secret_source *source, unsigned flags,
                           EVP_PKEY **key) {
    /* The caller has made sure that exactly one source is given, so the order of these tests does
       not matter. |source| and |flags| concern the private key alone, the one form that can need a
       passphrase. */
    if (paths[0]) return tool_load_certificate_key(cmd, paths[0], key);
    if (paths[1]) return tool_load_public_key(cmd, paths[1], key);
    if (paths[2]) return tool_load_rsa_key_file(cmd, paths[2], source, flags, key);
    /* Reached only when all three paths are NULL, which leaves |modulus| as the source. Both texts
       have already passed is_hex_text(). */
    if (!(*key = ny_build_public_rsa_key_from_hexstrings(modulus, exponent)))
        return tool_error(
            cmd,
            "--modulus and --exponent make a weak RSA public key, refused: " TOOL_WEAK_KEY_CAUSE);
    return TOOL_OK;
}

/* Gets the public key, the signature and the digest of the file, in this order, and has the
   library compare them. Success is both the word on standard output and the exit status, so
   scripts can rely on the status. */
static int run_verify(const struct tool_command *cmd, int argc, char **argv) {
    const char *paths[3] = {NULL, NULL, NULL}; /* certificate, public key, private key */
    /* The default exponent is in hex like the option: 10001 is 65537, the exponent that genrsa
       uses. It is looked at only together with a modulus. */
    const char *modulus = NULL, *exponent = "10001", *signature_path = NULL;
    struct tool_secret_source source = {NULL, NULL};
    const struct tool_option options[] = {
        TOOL_TEXT("signature", 's', &signature_path),
        TOOL_TEXT("cert", 'c', &paths[0]),
        TOOL_TEXT("pubkey", 0, &paths[1]),
        TOOL_TEXT("key", 'k', &paths[2]),
        TOOL_TEXT("modulus", 0, &modulus),
        TOOL_TEXT("exponent", 0, &exponent),
        TOOL_SECRET_OPTIONS(source),
        TOOL_OPTIONS_END,
    };
    int positional = 0;
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 1, &positional);
    if (rc != TOOL_PARSED) return rc;
    if (!signature_path) return tool_usage_error(cmd, "--signature SIGFILE is missing");
    /* Each !! turns a pointer into 0 or 1, so the sum is the number of key sources. None gives 0
       and --cert with --modulus gives 2; both are refused, so it is never left open which key did
       the verifying. */
    if (!!paths[0] + !!paths[1] + !!paths[2] + !!modulus != 1)
        return tool_usage_error(cmd, "give one of --cert, --pubkey, --key and --modulus");
    if (modulus && (!is_hex_text(modulus) || !is_hex_text(exponent)))
        return tool_usage_error(cmd, "--modulus and --exponent take hex digits");
    const char *path = positional ? argv[0] : NULL;
    /* A missing file argument counts as standard input too, so "verify -s -" without a file is
       refused as well. */
    if (tool_is_stdin(path) && tool_is_stdin(signature_path))
        return tool_usage_error(cmd,
                                "the file and the signature cannot both come from "
                                "standard input");

    TOOL_SCOPED(tool_key_release) EVP_PKEY *key = NULL;
    rc = load_verify_key(cmd, paths, modulus, exponent, &source,
                         tool_is_stdin(path) ? TOOL_SECRET_STDIN_BUSY : 0, &key);
    if (rc != TOOL_OK) return rc;
    TOOL_SCOPED(tool_input_release) struct tool_input signature = {NULL, 0};
    rc = tool_read_input(cmd, signature_path, &signature);
    if (rc != TOOL_OK) return rc;
    unsigned char digest[kSha256Len];
    if ((rc = tool_sha256_file(cmd, path, digest)) != TOOL_OK) return rc;
    /* A working copy: decoding shortens it, while signature.len keeps the length that was read. */
    size_t signature_len = signature.len;
    /* The key has to be loaded by now, because its size tells a decoded signature from one still
       in base64. For a 2048-bit key the target is 256 bytes. */
    decode_signature(signature.data, &signature_len, (size_t)EVP_PKEY_get_size(key));
    int valid =
        ny_check_signature(EVP_sha256(), digest, kSha256Len, signature.data, signature_len, key);
    /* Only 1 means a match. Comparing with 1, and not with 0, keeps an error code from the library
       from counting as a valid signature. */
    if (valid != 1)
        return tool_error(cmd,
                          "the signature does not match: ny_check_signature() returned "
                          "%d (not a signature of this file by this key)",
                          valid);
    puts("verified");
    return TOOL_OK;
}

/* ---- encrypt and decrypt -------------------------------------------------------- */

static int run_encrypt(const struct tool_command *cmd, int argc, char **argv) {
    const char *cert_path = NULL, *output = NULL;
    int force = 0, hex = 0, padding_index = 0;
    const struct tool_option options[] = {
        TOOL_TEXT("cert", 'c', &cert_path),
        TOOL_CHOICE("padding", 'p', &padding_index, kPaddings),
        TOOL_FLAG("hex", 0, &hex),
        TOOL_OUTPUT_OPTIONS(&output, &force),
        TOOL_OPTIONS_END,
    };
    int positional = 0;
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 1, &positional);
    if (rc != TOOL_PARSED) return rc;
    if (!cert_path) return tool_usage_error(cmd, "--cert CERTFILE is missing");
    int padding = kPaddingModes[padding_index];
    const char *path = positional ? argv[0] : NULL;
    /* Certificate and data are both read to their end, so only one of them may come from standard
       input. */
    rc = tool_one_stdin(cmd, cert_path, "the certificate", "-c -", path);
    if (rc != TOOL_PARSED) return rc;

    TOOL_SCOPED(tool_output_end) struct tool_output out = {0};
    if ((rc = tool_output_begin(cmd, &out, output, force, TOOL_OUTPUT_PUBLIC)) != TOOL_OK)
        return rc;
    if ((rc = tool_output_protect(cmd, cert_path, "the certificate")) != TOOL_OK) return rc;
    /* One line of hex can be shown on a terminal; raw ciphertext needs a file, a pipe or --force. */
    if (!hex &&
        (rc = tool_output_off_terminal(cmd, &out, "the ciphertext's raw bytes are unreadable",
                                       "give -o FILE, ")) != TOOL_OK)
        return rc;
    /* Read once (it may be a stream), checked for an RSA key, then handed
     * to the library as it was read. */
    TOOL_SCOPED(tool_input_release) struct tool_input cert = {NULL, 0};
    if ((rc = tool_read_input(cmd, cert_path, &cert)) != TOOL_OK) return rc;
    TOOL_SCOPED(tool_key_release) EVP_PKEY *key = NULL;
    rc = tool_certificate_key_in_text(cmd, cert.data, cert.len, cert_path, &key);
    if (rc != TOOL_OK) return rc;
    /* The modulus size in bytes, from which the room for the input is worked out below. */
    int key_bytes = EVP_PKEY_get_size(key);
    TOOL_SCOPED(tool_input_release) struct tool_input data = {NULL, 0};
    if ((rc = tool_read_input(cmd, path, &data)) != TOOL_OK) return rc;
    /* Empty input is refused here as a likely mistake, with a message that says so, instead of
       producing a ciphertext of nothing. */
    if (data.len == 0) return tool_error(cmd, "nothing to encrypt: the input is empty");
    /* The room that the padding leaves: OAEP with SHA-1 takes 42 bytes,
     * PKCS#1 v1.5 at least 11. */
    int room = key_bytes - (padding == kPaddingOaep ? 42 : 11);
    /* A 3072-bit key has 384 bytes and so takes 342 with OAEP or 373 with PKCS#1 v1.5. |room| can
       be negative: a 256-bit key with OAEP gives 32 - 42 = -10. That has to be tested before the
       cast, which would turn it into a huge limit, and is reported as 0. */
    if (key_bytes > 0 && (room < 0 || data.len > (size_t)room))
        return tool_error(cmd, "the input is %zu bytes; a %d-bit key with %s takes at most %d",
                          data.len, key_bytes * 8, padding == kPaddingOaep ? "OAEP" : "PKCS#1 v1.5",
                          room < 0 ? 0 : room);
    /* The library allocates the ciphertext and stores it here, so it is released through
       tool_release_block and not through the free used for the tool's own buffers. */
    TOOL_SCOPED(tool_release_block) unsigned char *sealed = NULL;
    size_t sealed_len = 0;
    int result = ny_rsa_encrypt_with_cert((const char *)cert.data, padding, data.data, data.len,
                                          &sealed, &sealed_len);
    if (result != 0) return tool_call_failed(cmd, "encrypting", "ny_rsa_encrypt_with_cert", result);
    return save_bytes(cmd, &out, sealed, sealed_len, hex ? kHex : kRaw);
}

/* Undoes run_encrypt(), from raw bytes or from its line of hex. The plaintext is held in a buffer
   that is wiped on release and written out as it is, with no newline added. */
static int run_decrypt(const struct tool_command *cmd, int argc, char **argv) {
    const char *key_path = NULL, *output = NULL;
    int force = 0, padding_index = 0;
    struct tool_secret_source source = {NULL, NULL};
    const struct tool_option options[] = {
        TOOL_TEXT("key", 'k', &key_path),
        TOOL_CHOICE("padding", 'p', &padding_index, kPaddings),
        TOOL_OUTPUT_OPTIONS(&output, &force),
        TOOL_SECRET_OPTIONS(source),
        TOOL_OPTIONS_END,
    };
    int positional = 0;
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 1, &positional);
    if (rc != TOOL_PARSED) return rc;
    if (!key_path) return tool_usage_error(cmd, "--key KEYFILE is missing");
    /* Has to be the mode used at encryption. The ciphertext does not record it, so the tool cannot
       find it out by itself. */
    int padding = kPaddingModes[padding_index];
    const char *path = positional ? argv[0] : NULL;
    if ((rc = tool_one_stdin(cmd, key_path, "the key", "-k -", path)) != TOOL_PARSED) return rc;

    /* The output is the plaintext, so it is begun as TOOL_OUTPUT_PRIVATE, which gives a new file
       mode 0600, while the ciphertext in run_encrypt() is public. */
    TOOL_SCOPED(tool_output_end) struct tool_output out = {0};
    if ((rc = tool_output_begin(cmd, &out, output, force, TOOL_OUTPUT_PRIVATE)) != TOOL_OK)
        return rc;
    if ((rc = tool_output_protect(cmd, key_path, "the key file")) != TOOL_OK) return rc;
    /* The library takes only an unencrypted key text: the tool reads the
     * file (asking for its passphrase) and writes that text in wiped,
     * locked memory; the key itself goes as soon as the text is made. */
    TOOL_SCOPED(tool_key_text_free) struct tool_key_text key_text = {NULL, NULL, 0};
    TOOL_SCOPED(tool_key_release) EVP_PKEY *key = NULL;
    rc = tool_load_rsa_key_file(cmd, key_path, &source,
                                tool_is_stdin(path) ? TOOL_SECRET_STDIN_BUSY : 0, &key);
    if (rc != TOOL_OK) return rc;
    rc = tool_key_text(cmd, key, &key_text);
    /* Called before |rc| is tested, so the key goes whether or not the text could be made. The
       scoped release still runs on |key| at return, so tool_key_release() must be able to take the
       same variable twice. */
    tool_key_release(&key);
    if (rc != TOOL_OK) return rc;
    TOOL_SCOPED(tool_input_release) struct tool_input data = {NULL, 0};
    if ((rc = tool_read_input(cmd, path, &data)) != TOOL_OK) return rc;
    /* As in run_verify(), the decoding shortens a copy, and data.len keeps the length that was
       read. */
    size_t len = data.len;
    tool_hex_or_raw(data.data, &len);
    /* Tested after the decoding, so it is the number of ciphertext bytes that counts and not the
       length of the text. */
    if (len == 0) return tool_error(cmd, "nothing to decrypt: the input is empty");
    /* Holds the plaintext that the library allocates. Its release wipes the bytes first, on the
       error path as well as after saving. */
    TOOL_SCOPED(tool_release_bytes_wiped) struct tool_lib_bytes opened = {NULL, 0};
    int result = ny_rsa_decrypt(key_text.text, padding, data.data, len, &opened.data, &opened.len);
    if (result != 0) return tool_call_failed(cmd, "decrypting", "ny_rsa_decrypt", result);
    return tool_output_save(cmd, &out, opened.data, opened.len);
}

/* Used by sign and decrypt, which both load their key through tool_load_rsa_key_file(). verify
   describes its passphrase options in its own words because its option column is wider. */
#define KEY_PASSPHRASE_HELP                                                     \
    TOOL_SECRET_HELP("the key's passphrase")                                    \
    "An encrypted key without a passphrase option makes the tool ask for the\n" \
    "passphrase without echo on a terminal (or read standard input).\n"

/* Fields in the order name, usage, summary, help, function. The limits of 214 and 245 bytes in the
   help of encrypt follow from the 42 and 11 bytes subtracted in run_encrypt(), and the default
   padding from the first name in kPaddings. */
static const struct tool_command kCommands[] = {
    {
        "sign",
        "-k KEYFILE [--format hex|raw|base64] [-o OUTPUT [--force]]\n"
        "       [--password-file FILE | --password-env NAME] [FILE]",
        "sign the SHA-256 of a file with an RSA private key",
        "Hashes FILE (standard input when FILE is '-' or missing) with SHA-256 and\n"
        "signs the digest with the key (RSASSA-PKCS1-v1_5). Prints the signature\n"
        "as lowercase hex on one line, as one line of base64, or writes its raw\n"
        "bytes, which 'openssl dgst -sha256 -verify' reads.\n"
        "\n"
        "options:\n"
        "  -k, --key KEYFILE      the PEM private key (RSA)\n"
        "  --format FORM          hex (the default), raw or base64\n" KEY_PASSPHRASE_HELP
        "  -o, --output OUTPUT    write the signature to OUTPUT instead\n"
        "  -f, --force            replace an existing OUTPUT, or write raw bytes to\n"
        "                         a terminal\n"
        "\n"
        "example:\n"
        "  nyrelcrypto sign -k device.key --format raw -o firmware.sig firmware.bin\n",
        run_sign,
    },
    {
        "verify",
        "-s SIGFILE (--cert CERTFILE | --pubkey PEMFILE | --key KEYFILE |\n"
        "       --modulus HEX [--exponent HEX]) [--password-file FILE | --password-env NAME]\n"
        "       [FILE]",
        "verify a signature over the SHA-256 of a file",
        "Hashes FILE (standard input when FILE is '-' or missing) with SHA-256 and\n"
        "checks the signature in SIGFILE (hex, base64 or raw bytes, as 'sign'\n"
        "writes them) against the public key of a certificate, of a public-key\n"
        "file, of a private key file, or of a modulus and exponent. Prints\n"
        "\"verified\"; a signature that does not match exits with status 1.\n"
        "\n"
        "options:\n"
        "  -s, --signature SIGFILE   the signature\n"
        "  -c, --cert CERTFILE       the PEM certificate of the signer\n"
        "  --pubkey PEMFILE          the signer's PEM public key (\"PUBLIC KEY\" or\n"
        "                            \"RSA PUBLIC KEY\")\n"
        "  -k, --key KEYFILE         the signer's PEM private key (passphrase as for sign)\n"
        "  --password-file FILE      the key's passphrase is the first line of FILE\n"
        "  --password-env NAME       the key's passphrase is the value of the variable\n"
        "                            NAME\n"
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
        "v1.5 (214 and 245 bytes for a 2048-bit key). Writes the ciphertext as raw\n"
        "bytes, or as one line of hex.\n"
        "\n"
        "options:\n"
        "  -c, --cert CERTFILE   the recipient's PEM certificate\n"
        "  -p, --padding MODE    oaep (the default) or pkcs1\n"
        "  --hex                 write the ciphertext as one line of hex\n"
        "  -o, --output OUTPUT   write to OUTPUT instead of standard output\n"
        "  -f, --force           replace an existing OUTPUT, or write raw bytes to\n"
        "                        a terminal\n"
        "\n"
        "example:\n"
        "  nyrelcrypto encrypt -c device.crt -o secret.bin secret.txt\n",
        run_encrypt,
    },
    {
        "decrypt",
        "-k KEYFILE [--padding oaep|pkcs1] [-o OUTPUT [--force]]\n"
        "       [--password-file FILE | --password-env NAME] [FILE]",
        "decrypt what encrypt made, with the private key",
        "Decrypts FILE (standard input when FILE is '-' or missing; raw bytes or\n"
        "one line of hex) with the PEM private key and writes the plaintext as it\n"
        "is. An output file is created with mode 0600.\n"
        "\n"
        "options:\n"
        "  -k, --key KEYFILE     the PEM private key (RSA)\n"
        "  -p, --padding MODE    oaep (the default) or pkcs1, as at "
        "encryption\n" KEY_PASSPHRASE_HELP
        "  -o, --output OUTPUT   write to OUTPUT instead of standard output\n"
        "  -f, --force           replace an existing OUTPUT\n"
        "\n"
        "example:\n"
        "  nyrelcrypto decrypt -k device.key -o secret.txt secret.bin\n",
        run_decrypt,
    },
};

/* ---- Demo -------------------------------------------------------------- */

/* Reads the demo folder's file |name| into |text|; 0, or -1 after a failed
 * step. */
static int demo_read(struct demo *demo, const char *name, struct tool_input *text) {
    /* tool_read_input() wants a command, and the demo does not run as one. This record only serves
       the call; its function is NULL, so it must not be put into a table of commands. */
    static const struct tool_command kQuiet = {"demo", "", "", "", NULL};
    TOOL_SCOPED(tool_free_ptr) char *path = demo_path(demo, name);
    /* On success the caller owns the contents of |text| and releases them. A path that could not
       be made and a file that could not be read both end in the failed step below. */
    if (path && tool_read_input(&kQuiet, path, text) == TOOL_OK) return 0;
    demo_step(demo, 0, "%s from the key steps cannot be read", name);
    return -1;
}

/* Signs a small file's digest with the key from the key steps, then checks the signature twice:
   against the right digest, and against one with a changed bit. */
static void demo_sign(struct demo *demo) {
    static const char kFirmware[] = "firmware image 1.0\n";
    if (demo_write_file(demo, "firmware.bin", kFirmware) != 0) return;
    TOOL_SCOPED(tool_free_ptr) char *key_path = demo_path(demo, DEMO_KEY_FILE);
    TOOL_SCOPED(tool_key_release) EVP_PKEY *key = NULL;
    /* The key file is the encrypted one, so this also needs the passphrase under which demo_key()
       wrote it. */
    if (!key_path || ny_read_private_key_from_file(key_path, DEMO_PASSPHRASE, &key) != 0) {
        demo_step(demo, 0, "signing: %s from the key steps cannot be read", DEMO_KEY_FILE);
        return;
    }
    /* 512 bytes hold the signature of a key of up to 4096 bits; the demo's 2048-bit key needs 256.
       A larger key is not signed with, and the step fails. */
    unsigned char digest[kSha256Len], signature[512];
    int size = EVP_PKEY_get_size(key);
    /* Hashes the text in memory. It is the same text that demo_write_file() was given, so the
       digest stands for firmware.bin. */
    int hashed = ny_hash_sha256(kFirmware, strlen(kFirmware), digest);
    int signed_rc =
        size > 0 && size <= (int)sizeof signature
            ? ny_rsa_sign_sha256_digest(signature, (size_t)size, key, digest, sizeof digest)
            : NY_RSA_SIGN_BUFFER_SIZE;
    int valid = ny_check_signature(EVP_sha256(), digest, kSha256Len, signature, (size_t)size, key);
    /* Flipping a single bit is enough to make this another digest, while the signature and the key
       stay the same. */
    digest[0] ^= 1;
    int tampered =
        ny_check_signature(EVP_sha256(), digest, kSha256Len, signature, (size_t)size, key);
    /* The second check must return exactly 0, a plain mismatch. Another value would mean that the
       check itself went wrong, which proves nothing about the signature. */
    demo_step(demo, hashed == 0 && signed_rc == 0 && valid == 1 && tampered == 0,
              "the SHA-256 of firmware.bin signed with the key (%d bytes; "
              "ny_rsa_sign_sha256_digest: %d); the signature verifies (%d), and not for "
              "another digest (%d)",
              size, signed_rc, valid, tampered);
}

/* A round trip with the two halves of one key pair: the certificate's public key encrypts, the
   private key file decrypts. The secret has 21 bytes, well below the 214 that OAEP leaves with a
   2048-bit key. */
static void demo_encrypt(struct demo *demo) {
    static const char kSecret[] = "the door code is 4711";
    TOOL_SCOPED(tool_input_release) struct tool_input cert = {NULL, 0};
    TOOL_SCOPED(tool_input_release) struct tool_input key = {NULL, 0};
    /* Takes the unencrypted copy of the key, since ny_rsa_decrypt() has no parameter for a
       passphrase. If either file is missing, demo_read() has already recorded a failed step. */
    if (demo_read(demo, DEMO_CERT_FILE, &cert) != 0 ||
        demo_read(demo, DEMO_PLAIN_KEY_FILE, &key) != 0)
        return;
    TOOL_SCOPED(tool_release_block) unsigned char *sealed = NULL;
    size_t sealed_len = 0;
    TOOL_SCOPED(tool_release_bytes_wiped) struct tool_lib_bytes opened = {NULL, 0};
    int enc = ny_rsa_encrypt_with_cert((const char *)cert.data, kPaddingOaep,
                                       (const unsigned char *)kSecret, strlen(kSecret), &sealed,
                                       &sealed_len);
    /* Skipped when the encryption failed, as there is then no ciphertext to open; the -1 makes the
       comparison below fail. */
    int dec = enc == 0 ? ny_rsa_decrypt((const char *)key.data, kPaddingOaep, sealed, sealed_len,
                                        &opened.data, &opened.len)
                       : -1;
    /* The length is compared before the bytes: memcmp() then stays within both buffers, and a
       plaintext that is merely a beginning of the secret does not pass. */
    int same =
        dec == 0 && opened.len == strlen(kSecret) && memcmp(opened.data, kSecret, opened.len) == 0;
    demo_step(demo, same,
              "\"%s\" encrypted with the certificate's key (OAEP, %zu bytes; "
              "ny_rsa_encrypt_with_cert: %d) and decrypted with the private key "
              "(ny_rsa_decrypt: %d)",
              kSecret, sealed_len, enc, dec);
}

/* Both parts read files that the key steps left in the demo folder, so the demo of the keys area
   has to run before this one. */
static void demo_rsa(struct demo *demo) {
    demo_sign(demo);
    demo_encrypt(demo);
}

/* The area's only symbol visible outside, carrying the static command table, its computed length
   and the demo function. */
const struct tool_area tool_area_rsa = {
    "rsa",
    kCommands,
    sizeof kCommands / sizeof kCommands[0],
    demo_rsa,
};

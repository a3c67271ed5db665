/* Password-based JWE documents: jwe encrypt and jwe decrypt, and their demo
 * steps. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nyrelcrypto.h"
#include "tool.h"

static const struct tool_code kEncryptCodes[] = {
    {-1, "no password"},
    {-2, "no plaintext"},
    {-3, "no place for the document"},
    {-101, "the key cannot be derived: an empty password"},
    {-102, "encoding the protected header failed"},
    {-103, "encoding the AAD failed"},
    {-104, "joining the additional authenticated data failed"},
    {-105, "unknown content encryption"},
    {-106, "the content encryption failed"},
    {-107, "encoding the IV failed"},
    {-108, "encoding the ciphertext failed"},
    {-109, "encoding the tag failed"},
    {-110, "formatting the document failed"},
    {0, NULL},
};

static const struct tool_code kDecryptCodes[] = {
    {-1, "an argument is missing"},
    {-2, "not a JWE document the library accepts"},
    {-3, "the key cannot be derived: an empty password"},
    {-4, "A128CBC-HS256 decryption failed: a wrong password, another --enc, or a changed "
         "document"},
    {-5, "A256GCM decryption failed: a wrong password, another --enc, or a changed document"},
    {-6, "unknown content encryption"},
    {-7, "out of memory"},
    {0, NULL},
};

static const struct {
    const char *name;
    int selector;
} kEncryptions[] = {
    {"A128CBC-HS256", NY_JWE_A128CBC_HS256},
    {"A256GCM", NY_JWE_A256GCM},
};

static int parse_enc(const struct tool_command *cmd, const char *name, int *selector) {
    for (size_t i = 0; i < sizeof kEncryptions / sizeof kEncryptions[0]; ++i)
        if (strcmp(name, kEncryptions[i].name) == 0) {
            *selector = kEncryptions[i].selector;
            return TOOL_PARSED;
        }
    return tool_usage_error(cmd, "--enc is A128CBC-HS256 or A256GCM, not '%s'", name);
}

/* Reports a failed JWE call on one line, with what the library logged. */
static int jwe_failed(const struct tool_command *cmd, const char *what, const char *function,
                      int code, const struct tool_code *codes) {
    const char *logged = tool_log_release();
    if (!logged[0]) return tool_call_failed(cmd, what, function, code, codes);
    return tool_error(cmd, "%s failed: %s() returned %d (%s; it logged \"%s\")", what, function,
                      code, tool_code_meaning(codes, code), logged);
}

static int is_stdin(const char *path) { return !path || strcmp(path, "-") == 0; }

/* The options that both subcommands take. */
struct jwe_args {
    const char *enc, *aad, *output, *path;
    int force, selector;
    struct tool_secret_source source;
};

static int parse_jwe_args(const struct tool_command *cmd, int argc, char **argv,
                          struct jwe_args *args) {
    const struct tool_option options[] = {
        {"enc", 'e', TOOL_OPT_TEXT, &args->enc, 0, 0},
        {"aad", 'a', TOOL_OPT_TEXT, &args->aad, 0, 0},
        {"output", 'o', TOOL_OPT_TEXT, &args->output, 0, 0},
        {"force", 'f', TOOL_OPT_FLAG, &args->force, 0, 0},
        TOOL_SECRET_OPTIONS(args->source),
        {NULL, 0, TOOL_OPT_FLAG, NULL, 0, 0},
    };
    args->enc = "A256GCM";
    int positional = 0;
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 1, &positional);
    if (rc != TOOL_PARSED) return rc;
    if ((rc = parse_enc(cmd, args->enc, &args->selector)) != TOOL_PARSED) return rc;
    args->path = positional ? argv[0] : NULL;
    return TOOL_PARSED;
}

static int run_encrypt(const struct tool_command *cmd, int argc, char **argv) {
    struct jwe_args args = {0};
    int rc = parse_jwe_args(cmd, argc, argv, &args);
    if (rc != TOOL_PARSED) return rc;
    const char *aad = args.aad, *output = args.output, *path = args.path;
    const int force = args.force, selector = args.selector;
    const struct tool_secret_source source = args.source;

    struct tool_output out;
    if (tool_output_begin(cmd, &out, output, force, TOOL_OUTPUT_PUBLIC) != TOOL_OK)
        return TOOL_FAILED;
    unsigned char *plaintext = NULL;
    size_t len = 0;
    struct tool_secret password = {NULL, 0};
    rc = tool_read_input(cmd, path, &plaintext, &len);
    /* The library takes the plaintext as a text: a NUL would cut it short. */
    if (rc == TOOL_OK && memchr(plaintext, '\0', len))
        rc = tool_error(cmd, "the plaintext holds a NUL byte; a JWE text cannot carry it");
    if (rc == TOOL_OK)
        rc = tool_secret_read(cmd, &source,
                              TOOL_SECRET_REQUIRED | TOOL_SECRET_CONFIRM |
                                  (is_stdin(path) ? TOOL_SECRET_STDIN_BUSY : 0),
                              "Password: ", &password);
    if (rc == TOOL_OK) {
        char *document = NULL;
        tool_log_capture();
        int result = ny_jwe_encrypt(selector, password.text, aad, (const char *)plaintext,
                                    &document);
        if (result == 0) {
            tool_log_release();
            size_t doc_len = strlen(document);
            document[doc_len] = '\n'; /* the NUL's place: saved as one line */
            rc = tool_output_save(cmd, &out, document, doc_len + 1);
            document[doc_len] = '\0';
        } else {
            rc = jwe_failed(cmd, "encrypting", "ny_jwe_encrypt", result, kEncryptCodes);
        }
        TOOL_RELEASE(document);
    }
    tool_secret_free(&password);
    tool_free_wiped(plaintext, len + 1);
    tool_output_end(&out);
    return rc;
}

static int run_decrypt(const struct tool_command *cmd, int argc, char **argv) {
    struct jwe_args args = {0};
    int rc = parse_jwe_args(cmd, argc, argv, &args);
    if (rc != TOOL_PARSED) return rc;
    const char *aad = args.aad, *output = args.output, *path = args.path;
    const int force = args.force, selector = args.selector;
    const struct tool_secret_source source = args.source;

    struct tool_output out;
    if (tool_output_begin(cmd, &out, output, force, TOOL_OUTPUT_PRIVATE) != TOOL_OK)
        return TOOL_FAILED;
    unsigned char *document = NULL;
    size_t len = 0;
    struct tool_secret password = {NULL, 0};
    rc = tool_read_input(cmd, path, &document, &len);
    if (rc == TOOL_OK) {
        /* The line end that jwe encrypt writes after the document. */
        if (len > 0 && document[len - 1] == '\n') document[--len] = '\0';
        if (len > 0 && document[len - 1] == '\r') document[--len] = '\0';
        if (memchr(document, '\0', len)) rc = tool_error(cmd, "not a JWE document: a NUL byte");
    }
    if (rc == TOOL_OK)
        rc = tool_secret_read(cmd, &source,
                              TOOL_SECRET_REQUIRED | (is_stdin(path) ? TOOL_SECRET_STDIN_BUSY : 0),
                              "Password: ", &password);
    if (rc == TOOL_OK) {
        char *plaintext = NULL, *found_aad = NULL;
        tool_log_capture();
        int result = ny_jwe_decrypt(selector, password.text, (const char *)document, &found_aad,
                                    &plaintext);
        if (result != 0) {
            rc = jwe_failed(cmd, "decrypting", "ny_jwe_decrypt", result, kDecryptCodes);
        } else {
            tool_log_release();
            if (aad && (!found_aad || strcmp(aad, found_aad) != 0))
                rc = tool_error(cmd, found_aad ? "the document's AAD is not the one --aad names"
                                               : "the document has no AAD; --aad names one");
            else
                rc = tool_output_save(cmd, &out, plaintext, strlen(plaintext));
        }
        if (plaintext) TOOL_RELEASE_WIPED(plaintext, strlen(plaintext));
        TOOL_RELEASE(found_aad);
    }
    tool_secret_free(&password);
    tool_free_wiped(document, len + 1);
    tool_output_end(&out);
    return rc;
}

#define JWE_PASSWORD_HELP                                                        \
    "  --password-file FILE   the password is the first line of FILE\n"          \
    "  --password-env NAME    the password is the value of the variable NAME\n"  \
    "Without a password option the password is read from standard input (when\n" \
    "it does not carry the data), or asked for without echo on the terminal.\n"

static const struct tool_command kCommands[] = {
    {
        "jwe encrypt",
        "[--enc A128CBC-HS256|A256GCM] [--aad TEXT] [-o OUTPUT [--force]]\n"
        "       [--password-file FILE | --password-env NAME] [FILE]",
        "encrypt a text under a password into a JWE document",
        "Encrypts the text in FILE (standard input when FILE is '-' or missing)\n"
        "into a JWE document in the flattened JSON form (\"alg\":\"dir\", the key\n"
        "being the SHA-256 of the password) and prints it on one line. The AAD\n"
        "text is authenticated and carried in the clear.\n"
        "\n"
        "options:\n"
        "  -e, --enc NAME         A256GCM (the default) or A128CBC-HS256\n"
        "  -a, --aad TEXT         additional authenticated data\n"
        "  -o, --output OUTPUT    write the document to OUTPUT instead\n"
        "  -f, --force            replace an existing OUTPUT\n"
        JWE_PASSWORD_HELP
        "At a terminal prompt the password is asked for twice.\n"
        "\n"
        "example:\n"
        "  nyrelcrypto jwe encrypt --enc A128CBC-HS256 --aad device-42 -o note.jwe note.txt\n",
        run_encrypt,
    },
    {
        "jwe decrypt",
        "[--enc A128CBC-HS256|A256GCM] [--aad TEXT] [-o OUTPUT [--force]]\n"
        "       [--password-file FILE | --password-env NAME] [FILE]",
        "decrypt a JWE document with its password",
        "Decrypts the JWE document in FILE (standard input when FILE is '-' or\n"
        "missing) and writes the text as it is. The content encryption is the one\n"
        "--enc names, whatever the document's header says.\n"
        "\n"
        "options:\n"
        "  -e, --enc NAME         A256GCM (the default) or A128CBC-HS256\n"
        "  -a, --aad TEXT         refuse a document whose AAD is not TEXT\n"
        "  -o, --output OUTPUT    write the text to OUTPUT (mode 0600) instead\n"
        "  -f, --force            replace an existing OUTPUT\n"
        JWE_PASSWORD_HELP
        "\n"
        "example:\n"
        "  nyrelcrypto jwe decrypt --enc A128CBC-HS256 --aad device-42 note.jwe\n",
        run_decrypt,
    },
};

/* ---- Demo -------------------------------------------------------------- */

static const char kDemoPassword[] = "jwe demo password";
static const char kDemoText[] = "meet me at the gate at noon";

/* One document made and opened; 1 when the text and AAD came back. */
static int demo_round_trip(struct demo *demo, const char *name, int selector, const char *aad,
                           char **kept) {
    char *document = NULL, *plaintext = NULL, *found_aad = NULL;
    tool_log_capture();
    int enc = ny_jwe_encrypt(selector, kDemoPassword, aad, kDemoText, &document);
    int dec = enc == 0 ? ny_jwe_decrypt(selector, kDemoPassword, document, &found_aad, &plaintext)
                       : -1;
    tool_log_release();
    int same = dec == 0 && strcmp(plaintext, kDemoText) == 0 &&
               (aad ? found_aad && strcmp(found_aad, aad) == 0 : !found_aad);
    char file[48];
    snprintf(file, sizeof file, "%s%s.jwe", name, aad ? "-aad" : "");
    for (char *c = file; *c; ++c)
        if (*c >= 'A' && *c <= 'Z') *c = (char)(*c | 0x20);
    if (document && demo_write_file(demo, file, document) != 0) same = 0;
    if (aad)
        demo_step(demo, same,
                  "JWE %s with AAD \"%s\": a %zu-character document in %s opened again, text "
                  "and AAD back (ny_jwe_encrypt: %d, ny_jwe_decrypt: %d)", name, aad,
                  document ? strlen(document) : 0, file, enc, dec);
    else
        demo_step(demo, same,
                  "JWE %s: \"%s\" made into a %zu-character document in %s and opened again "
                  "(ny_jwe_encrypt: %d, ny_jwe_decrypt: %d)", name, kDemoText,
                  document ? strlen(document) : 0, file, enc, dec);
    if (plaintext) TOOL_RELEASE_WIPED(plaintext, strlen(plaintext));
    TOOL_RELEASE(found_aad);
    if (kept && !*kept)
        *kept = document;
    else
        TOOL_RELEASE(document);
    return same;
}

/* Changes one character of the document's ciphertext and expects a refusal. */
static void demo_tampered(struct demo *demo, char *document) {
    char *ciphertext = document ? strstr(document, "\"ciphertext\":\"") : NULL;
    if (!ciphertext) {
        demo_step(demo, 0, "JWE tampering: no document to change");
        return;
    }
    char *c = ciphertext + strlen("\"ciphertext\":\"");
    *c = *c == 'A' ? 'B' : 'A';
    char *plaintext = NULL, *aad = NULL;
    tool_log_capture();
    int dec = ny_jwe_decrypt(NY_JWE_A256GCM, kDemoPassword, document, &aad, &plaintext);
    const char *logged = tool_log_release();
    demo_step(demo, dec == -5 && !plaintext,
              "JWE A256GCM: the document with one ciphertext character changed is refused "
              "(ny_jwe_decrypt: %d; logged \"%s\")", dec, logged);
    TOOL_RELEASE(plaintext);
    TOOL_RELEASE(aad);
}

static void demo_jwe(struct demo *demo) {
    char *gcm_document = NULL;
    for (size_t i = 0; i < sizeof kEncryptions / sizeof kEncryptions[0]; ++i) {
        int gcm = kEncryptions[i].selector == NY_JWE_A256GCM;
        demo_round_trip(demo, kEncryptions[i].name, kEncryptions[i].selector, NULL,
                        gcm ? &gcm_document : NULL);
        demo_round_trip(demo, kEncryptions[i].name, kEncryptions[i].selector, "device-42", NULL);
    }
    demo_tampered(demo, gcm_document);
    TOOL_RELEASE(gcm_document);
}

const struct tool_area tool_area_jwe = {
    "jwe",
    kCommands,
    sizeof kCommands / sizeof kCommands[0],
    demo_jwe,
};

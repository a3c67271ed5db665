/* Password-based JWE documents: jwe encrypt and jwe decrypt, and their demo
 * steps. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "demo.h"
#include "tool_enc_choices.h"
#include "nyrelcrypto.h"
#include "tool_io.h"
#include "tool_lib.h"
#include "tool_messages.h"
#include "tool_options.h"
#include "tool_parse.h"
#include "tool_secret.h"

/* Reports a failed JWE call on one line, with what the library logged. */
static int jwe_failed(const struct tool_command *cmd, const char *what, const char *function,
                      int code) {
    /* Ends the capture that the caller began with tool_log_capture before the library call, so a
       caller must not release it itself on the failure path. An empty text means that the library
       logged nothing. */
    const char *logged = tool_log_release();
    if (!logged[0]) return tool_call_failed(cmd, what, function, code);
    /* The logged code says more than the returned one: its meaning first. */
    struct tool_logged cause;
    /* Succeeds when the logged text could be read as a routine and a code. The message then leads
       with that code's meaning and gives the returned code in brackets. */
    if (tool_logged_meaning(logged, &cause) == 0)
        return tool_error(cmd, "%s failed: %s (%s() returned %d; %s() logged %d)", what,
                          cause.meaning, function, code, cause.routine, cause.code);
    /* The logged text was not understood, so it is quoted as it is beside the meaning of the
       returned code. */
    return tool_error(cmd, "%s failed: %s() returned %d (%s; it logged \"%s\")", what, function,
                      code, tool_code_meaning(function, code), logged);
}

/* The options that both subcommands take. */
struct jwe_args {
    /* Borrowed pointers, into argv or to a literal, that are not freed. A NULL enc means that
       --enc was not given, and a NULL path means standard input. */
    const char *enc, *aad, *output, *path;
    /* selector holds a real choice only after a name was looked up: in parse_jwe_args when enc is
       set, otherwise in prepare_document from the document's header. */
    int force, compact, selector;
    struct tool_secret_source source;
};

/* Fills args, which the caller must have zeroed: an option that is not given leaves its field
   alone, and the checks below read NULL or 0 as absent. */
static int parse_jwe_args(const struct tool_command *cmd, int argc, char **argv, int encrypting,
                          struct jwe_args *args) {
    const struct tool_option options[] = {
        TOOL_TEXT("enc", 'e', &args->enc),
        TOOL_TEXT("aad", 'a', &args->aad),
        TOOL_OUTPUT_OPTIONS(&args->output, &args->force),
        TOOL_SECRET_OPTIONS(args->source),
        /* Last, so that decrypt can leave it out. */
        TOOL_FLAG(encrypting ? "compact" : NULL, 0, &args->compact),
        TOOL_OPTIONS_END,
    };
    int positional = 0;
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 1, &positional);
    if (rc != TOOL_PARSED) return rc;
    /* The default applies to encryption alone. For decryption a NULL enc is kept, as it tells
       prepare_document to follow the header. */
    if (encrypting && !args->enc) args->enc = "A256GCM";
    /* Turns the name into the library's selector, so an unknown name is a usage error before any
       file is opened. */
    if (args->enc && tool_jwe_selector(args->enc, &args->selector) != 0)
        return tool_usage_error(cmd, "--enc is %s, not '%s'", tool_jwe_enc_names(), args->enc);
    /* Decryption does not offer --compact, so the flag stays 0 there and --aad passes this check. */
    if (args->compact && args->aad)
        return tool_usage_error(cmd,
                                "--compact cannot carry --aad: the compact form has no "
                                "place for it");
    args->path = positional ? argv[0] : NULL;
    return TOOL_PARSED;
}

/* The document that the library made, in the form asked for: the JSON
 * form as one line, the compact form without a line end, as JOSE tools
 * write it (the jose tool refuses a compact document with one). */
static int save_document(const struct tool_command *cmd, struct tool_output *out,
                         const char *document, int compact) {
    /* Owns the converted text when there is one. The pointer text below merely borrows either this
       or the document, which stays the caller's. */
    TOOL_SCOPED(tool_free_ptr) char *compact_text = NULL;
    /* The conversion is tried only when compact is set; otherwise compact_text stays NULL and is
       not read. */
    if (compact && tool_jwe_to_compact(document, &compact_text) != TOOL_JWE_FORM_OK)
        return tool_error(cmd, "the document cannot be put in the compact form");
    const char *text = compact ? compact_text : document;
    size_t len = strlen(text);
    /* The extra byte is for the line end, which takes the place of the NUL. The copy is not a C
       string and is written by its length. */
    TOOL_SCOPED(tool_free_ptr) char *line = malloc(len + 1);
    if (!line) return tool_error(cmd, "out of memory");
    memcpy(line, text, len);
    line[len] = '\n';
    /* The line end is in the buffer in both forms and the length decides whether it is written: a
       document of 300 characters gives 301 bytes as JSON and 300 in the compact form. */
    return tool_output_save(cmd, out, line, compact ? len : len + 1);
}

static int run_encrypt(const struct tool_command *cmd, int argc, char **argv) {
    struct jwe_args args = {0};
    int rc = parse_jwe_args(cmd, argc, argv, 1, &args);
    if (rc != TOOL_PARSED) return rc;

    TOOL_SCOPED(tool_output_end) struct tool_output out = {0};
    /* Claimed before the plaintext is read and the password asked for, so a refused OUTPUT costs
       the user neither. */
    if (tool_output_begin(cmd, &out, args.output, args.force, TOOL_OUTPUT_PUBLIC) != TOOL_OK)
        return TOOL_FAILED;
    TOOL_SCOPED(tool_input_release) struct tool_input plaintext = {NULL, 0};
    if (tool_read_input(cmd, args.path, &plaintext) != TOOL_OK) return TOOL_FAILED;
    /* The library takes the plaintext as a text: a NUL would cut it short. */
    if (memchr(plaintext.data, '\0', plaintext.len))
        return tool_error(cmd, "the plaintext holds a NUL byte; a JWE text cannot carry it");
    TOOL_SCOPED(tool_secret_free) struct tool_secret password = {NULL, 0};
    /* A typing mistake here would make a document that the intended password cannot open, so a
       prompt asks twice. TOOL_SECRET_STDIN_BUSY tells the reader that the plaintext has already
       used standard input up. */
    rc = tool_secret_read(cmd, &args.source,
                          TOOL_SECRET_REQUIRED | TOOL_SECRET_CONFIRM |
                              (tool_is_stdin(args.path) ? TOOL_SECRET_STDIN_BUSY : 0),
                          "Password: ", &password);
    if (rc != TOOL_OK) return rc;
    /* Allocated by the library, hence tool_release_block and not the tool_free_ptr used for the
       tool's own blocks. */
    TOOL_SCOPED(tool_release_block) char *document = NULL;
    /* Each capture needs one release: jwe_failed does it when the call fails, the line after the
       check when it succeeds. */
    tool_log_capture();
    /* The plaintext goes in without a length, so the call depends on a NUL directly behind the
       data that tool_read_input returned. */
    int result = ny_jwe_encrypt(args.selector, password.text, args.aad,
                                (const char *)plaintext.data, &document);
    if (result != 0) return jwe_failed(cmd, "encrypting", "ny_jwe_encrypt", result);
    tool_log_release();
    return save_document(cmd, &out, document, args.compact);
}

/* Shared by two refusals in prepare_document, one for a text in neither form and one for a text
   that turns out not to be JSON. */
static const char kNotJwe[] =
    "not a JWE document: neither JSON nor the compact form (five parts joined by '.')";

/* The document in the form the library reads, and the selector: the one
 * --enc names, which must agree with the header, or else the header's. */
static int prepare_document(const struct tool_command *cmd, struct jwe_args *args,
                            const char *document, char **flattened) {
    /* Receives the content encryption that the header names, or an empty text when it names none;
       the checks further down tell the two apart by enc[0]. */
    char enc[TOOL_JWE_ENC_MAX];
    /* Brings either form into the flattened one, so that the header check and the library call
       deal with a single form. The caller owns *flattened and releases it on the error returns
       too. */
    switch (tool_jwe_to_flattened(document, flattened, enc)) {
        case TOOL_JWE_FORM_OK:
            break;
        case TOOL_JWE_FORM_KEY:
            return tool_error(cmd,
                              "the document carries an encrypted key; only documents with "
                              "\"alg\":\"dir\" and no key are read");
        case TOOL_JWE_FORM_MEMORY:
            return tool_error(cmd, "out of memory");
        default:
            return tool_error(cmd, "%s", kNotJwe);
    }
    char member[TOOL_JWE_MEMBER_MAX];
    /* member is read in the TOOL_JWE_HEADER_MEMBER case alone, where it names the header member
       that was refused. */
    switch (tool_jwe_header_check(*flattened, member)) {
        case TOOL_JWE_HEADER_OK:
            break;
        case TOOL_JWE_HEADER_NOT_JSON:
            /* The first character after white space picks the message. A text such as "hello" is
               told that it is in neither form, while one that begins with '{' was meant as JSON
               and is reported as cut short or malformed. */
            if (document[strspn(document, " \t\r\n")] != '{') return tool_error(cmd, "%s", kNotJwe);
            return tool_error(cmd,
                              "not a JWE document: the JSON text is cut short or malformed, or "
                              "nested too deep");
        case TOOL_JWE_HEADER_UNREAD:
            return tool_error(cmd,
                              "not a JWE document: no \"protected\" header that decodes to a "
                              "JSON object");
        case TOOL_JWE_HEADER_MEMBER:
            return tool_error(cmd,
                              "the protected header carries \"%s\", which is refused: only "
                              "\"alg\" and \"enc\" are read",
                              member);
    }
    int header_selector = -1;
    /* An empty name is not looked up. known stays 0 for it, and also for a name that the tool has
       no selector for. */
    int known = enc[0] && tool_jwe_selector(enc, &header_selector) == 0;
    if (args->enc) {
        /* With --enc A256GCM, a header naming A128CBC-HS256 is refused, and so is one with an
           unknown name. A header without a name is accepted, and --enc decides. */
        if (enc[0] && (!known || header_selector != args->selector))
            return tool_error(cmd,
                              "the document's header names the content encryption '%s', "
                              "not the %s of --enc",
                              enc, args->enc);
        /* The selector that parse_jwe_args stored for --enc stays in force. */
        return TOOL_OK;
    }
    /* From here on --enc was not given, so the header is the only source. A missing name is kept
       apart from an unknown one, because --enc can make up for the first but not for the second. */
    if (!enc[0])
        return tool_error(cmd,
                          "the document's protected header names no content encryption "
                          "(\"enc\"); --enc gives it");
    if (!known)
        return tool_error(cmd,
                          "the document's header names the content encryption '%s', "
                          "which is not %s",
                          enc, tool_jwe_enc_names());
    /* The one place where decryption takes its selector from the document; run_decrypt passes it
       on to the library. */
    args->selector = header_selector;
    return TOOL_OK;
}

static int run_decrypt(const struct tool_command *cmd, int argc, char **argv) {
    struct jwe_args args = {0};
    int rc = parse_jwe_args(cmd, argc, argv, 0, &args);
    if (rc != TOOL_PARSED) return rc;

    TOOL_SCOPED(tool_output_end) struct tool_output out = {0};
    /* Private, unlike the output of jwe encrypt: what is written here is the decrypted text. */
    if (tool_output_begin(cmd, &out, args.output, args.force, TOOL_OUTPUT_PRIVATE) != TOOL_OK)
        return TOOL_FAILED;
    TOOL_SCOPED(tool_input_release) struct tool_input input = {NULL, 0};
    if (tool_read_input(cmd, args.path, &input) != TOOL_OK) return TOOL_FAILED;
    /* The line end that jwe encrypt writes after the document. */
    char *document = (char *)input.data;
    /* end is the length without the closing line end. The NUL below makes the input a C string in
       place; without a line end it lands one byte behind the data, where the buffer needs room. */
    size_t end = tool_without_line_end(input.data, input.len);
    document[end] = '\0';
    /* Looks at the first end bytes and so does not meet the terminator just written. A NUL further
       in front would make the string functions below see a shorter document than the one given. */
    if (memchr(document, '\0', end)) return tool_error(cmd, "not a JWE document: a NUL byte");
    /* True when the whole text is white space, and for an empty text too, where both sides are 0. */
    if (strspn(document, " \t\r\n") == strlen(document))
        return tool_error(cmd, "nothing to decrypt: the input is empty");
    TOOL_SCOPED(tool_free_ptr) char *flattened = NULL;
    /* Settles args.selector as well as the flattened text. It runs before the password is read, so
       a malformed document is refused without a prompt. */
    if ((rc = prepare_document(cmd, &args, document, &flattened)) != TOOL_OK) return rc;
    /* document points into this buffer and must not be used from here on. The scoped release runs
       once more at return, so tool_input_release has to accept a structure that it has already
       emptied. */
    tool_input_release(&input); /* the library reads the flattened copy */
    TOOL_SCOPED(tool_secret_free) struct tool_secret password = {NULL, 0};
    /* No confirmation, unlike in run_encrypt: a mistyped password merely makes the decryption fail
       and can be entered again. */
    rc = tool_secret_read(
        cmd, &args.source,
        TOOL_SECRET_REQUIRED | (tool_is_stdin(args.path) ? TOOL_SECRET_STDIN_BUSY : 0),
        "Password: ", &password);
    if (rc != TOOL_OK) return rc;
    TOOL_SCOPED(tool_release_block) char *found_aad = NULL;
    /* The decrypted text is wiped when it is released; the AAD travels in the clear and gets the
       plain release. */
    TOOL_SCOPED(tool_release_text_wiped) char *plaintext = NULL;
    /* Paired like the capture in run_encrypt: jwe_failed ends it on failure, the release below on
       success. */
    tool_log_capture();
    int result = ny_jwe_decrypt(args.selector, password.text, flattened, &found_aad, &plaintext);
    if (result != 0) return jwe_failed(cmd, "decrypting", "ny_jwe_decrypt", result);
    tool_log_release();
    const char *aad = args.aad;
    /* Compared after decryption, when the AAD has been authenticated, and before the save, so a
       mismatch writes no text. Without --aad the document's own AAD is accepted without a message. */
    if (aad && (!found_aad || strcmp(aad, found_aad) != 0))
        return tool_error(cmd, found_aad ? "the document's AAD is not the one --aad names"
                                         : "the document has no AAD; --aad names one");
    /* Written without an added line end, so the output is the text that was encrypted. The library
       returns no length, hence strlen. */
    return tool_output_save(cmd, &out, plaintext, strlen(plaintext));
}

/* The names of the content encryptions for --help (and so the man page),
 * each after a space, from the library's table: the macro of the rows,
 * defined where the table is included into a help text. */
#define NY_TOOL_ENCRYPTION(selector, enc) " " enc

/* Inside the help texts the included table expands to string literals that join their neighbours,
   so no comma may stand next to the #include. The macro is undefined after the table because
   demo_jwe defines it anew to collect the selectors. */
static const struct tool_command kCommands[] = {
    {
        "jwe encrypt",
        "[--enc " TOOL_ENC_CHOICES "] [--aad TEXT | --compact] [-o OUTPUT [--force]]\n"
        "       [--password-file FILE | --password-env NAME] [FILE]",
        "encrypt a text under a password into a JWE document",
        "Encrypts the text in FILE (standard input when FILE is '-' or missing)\n"
        "into a JWE document (\"alg\":\"dir\", the key being the SHA-256 of the\n"
        "password) and prints it on one line, in the flattened JSON form or, with\n"
        "--compact, in the compact form (without a line end, as JOSE tools write\n"
        "it). The AAD text is authenticated and carried in the clear.\n"
        "\n"
        "options:\n"
        "  -e, --enc NAME         the content encryption, A256GCM by default; one of\n"
        "                        "
#include "tool_encryptions.def"
        "\n"
        "  -a, --aad TEXT         additional authenticated data\n"
        "  --compact              the compact form (five parts joined by '.'),\n"
        "                         which has no place for an AAD\n"
        "  -o, --output OUTPUT    write the document to OUTPUT instead\n"
        "  -f, --force            replace an existing OUTPUT\n" TOOL_PASSWORD_HELP
            TOOL_SECRET_DEFAULT_HELP "At a terminal prompt the password is asked for twice.\n"
        "\n"
        "example:\n"
        "  nyrelcrypto jwe encrypt --enc A128CBC-HS256 --aad device-42 -o note.jwe note.txt\n",
        run_encrypt,
    },
    {
        "jwe decrypt",
        "[--enc " TOOL_ENC_CHOICES "] [--aad TEXT] [-o OUTPUT [--force]]\n"
        "       [--password-file FILE | --password-env NAME] [FILE]",
        "decrypt a JWE document with its password",
        "Decrypts the JWE document in FILE (standard input when FILE is '-' or\n"
        "missing) and writes the text as it is. The document may be in the\n"
        "flattened JSON form (an empty \"encrypted_key\" is allowed) or in the\n"
        "compact form. The content encryption is the one the document's protected\n"
        "header names; --enc, when given, must name the same.\n"
        "\n"
        "options:\n"
        "  -e, --enc NAME         the content encryption expected; one of\n"
        "                        "
#include "tool_encryptions.def"
        "\n"
        "  -a, --aad TEXT         refuse a document whose AAD is not TEXT\n"
        "  -o, --output OUTPUT    write the text to OUTPUT (mode 0600) instead\n"
        "  -f, --force            replace an existing OUTPUT\n" TOOL_PASSWORD_HELP
            TOOL_SECRET_DEFAULT_HELP "\n"
        "example:\n"
        "  nyrelcrypto jwe decrypt --aad device-42 note.jwe\n",
        run_decrypt,
    },
};
#undef NY_TOOL_ENCRYPTION

/* ---- Demo -------------------------------------------------------------- */

static const char kDemoPassword[] = "jwe demo password";
static const char kDemoText[] = "meet me at the gate at noon";

/* One document made and opened; 1 when the text and AAD came back. */
static int demo_round_trip(struct demo *demo, const char *name, int selector, const char *aad,
                           char **kept) {
    /* These three belong to this function and are released on return, except for a document handed
       over through kept at the end. */
    TOOL_SCOPED(tool_release_block) char *document = NULL;
    TOOL_SCOPED(tool_release_block) char *found_aad = NULL;
    TOOL_SCOPED(tool_release_text_wiped) char *plaintext = NULL;
    tool_log_capture();
    int enc = ny_jwe_encrypt(selector, kDemoPassword, aad, kDemoText, &document);
    /* Decryption runs only on a document that was made. The -1 stands for a call that did not take
       place and shows up as such in the step's text. */
    int dec =
        enc == 0 ? ny_jwe_decrypt(selector, kDemoPassword, document, &found_aad, &plaintext) : -1;
    tool_log_release();
    /* plaintext is compared only after dec == 0. Without an AAD the library must report none: a
       found_aad that is not NULL fails the step. */
    int same = dec == 0 && strcmp(plaintext, kDemoText) == 0 &&
               (aad ? found_aad && strcmp(found_aad, aad) == 0 : !found_aad);
    char file[48];
    /* A256GCM with an AAD gives "A256GCM-aad.jwe", which the loop below turns into
       "a256gcm-aad.jwe". The two runs for one encryption thus get separate files. */
    snprintf(file, sizeof file, "%s%s.jwe", name, aad ? "-aad" : "");
    /* In ASCII the bit 0x20 is the difference between the cases: 'A' is 0x41 and 'a' is 0x61. The
       range test leaves digits, '-' and '.' alone. */
    for (char *c = file; *c; ++c)
        if (*c >= 'A' && *c <= 'Z') *c = (char)(*c | 0x20);
    /* The file is written even when the document did not open again; a failed write fails the step
       as well. */
    if (document && demo_write_file(demo, file, document) != 0) same = 0;
    if (aad)
        demo_step(demo, same,
                  "JWE %s with AAD \"%s\": a %zu-character document in %s opened again, text "
                  "and AAD back (ny_jwe_encrypt: %d, ny_jwe_decrypt: %d)",
                  name, aad, document ? strlen(document) : 0, file, enc, dec);
    else
        demo_step(demo, same,
                  "JWE %s: \"%s\" made into a %zu-character document in %s and opened again "
                  "(ny_jwe_encrypt: %d, ny_jwe_decrypt: %d)",
                  name, kDemoText, document ? strlen(document) : 0, file, enc, dec);
    /* Hands the document to the caller, who then has to release it. This stands after the steps
       because they still read document, and an already filled *kept is left alone so that its
       block is not lost. */
    if (kept && !*kept) {
        *kept = document;
        /* Without this the scoped release would free the block that the caller now owns. */
        document = NULL;
    }
    return same;
}

/* Changes one character of the document's ciphertext and expects a refusal. */
static void demo_tampered(struct demo *demo, char *document) {
    /* Finds the member by its exact spelling, without white space after the colon, so it depends
       on how the library writes its JSON. */
    char *ciphertext = document ? strstr(document, "\"ciphertext\":\"") : NULL;
    /* Also reached when no A256GCM document was made, in which case document is NULL. The step is
       then reported as failed instead of being left out. */
    if (!ciphertext) {
        demo_step(demo, 0, "JWE tampering: no document to change");
        return;
    }
    /* The first character of the value becomes 'A', or 'B' if it was 'A', so it differs in each
       case. Both letters belong to the base64url alphabet: the text still decodes, and it is the
       authentication that has to refuse it. */
    char *c = ciphertext + strlen("\"ciphertext\":\"");
    *c = *c == 'A' ? 'B' : 'A';
    TOOL_SCOPED(tool_release_text_wiped) char *plaintext = NULL;
    TOOL_SCOPED(tool_release_block) char *aad = NULL;
    tool_log_capture();
    /* The selector and password are those the document was made with, which leaves the changed
       character as the only reason to fail. */
    int dec = ny_jwe_decrypt(NY_JWE_A256GCM, kDemoPassword, document, &aad, &plaintext);
    const char *logged = tool_log_release();
    /* Asks for the exact code of a failed A256GCM decryption and for no plaintext, so a refusal
       for another reason does not pass the step. */
    demo_step(demo, dec == NY_JWE_DECRYPT_A256GCM && !plaintext,
              "JWE A256GCM: the document with one ciphertext character changed is refused "
              "(ny_jwe_decrypt: %d; logged \"%s\")",
              dec, logged);
}

static void demo_jwe(struct demo *demo) {
    TOOL_SCOPED(tool_release_block) char *gcm_document = NULL;
    /* Built from the same table as the help texts, so an encryption added there gets its demo
       steps without a change here. */
    static const int kSelectors[] = {
#define NY_TOOL_ENCRYPTION(selector, enc) selector,
#include "tool_encryptions.def"
#undef NY_TOOL_ENCRYPTION
    };
    for (size_t i = 0; i < sizeof kSelectors / sizeof kSelectors[0]; ++i) {
        const char *name = tool_jwe_enc_name(kSelectors[i]);
        int gcm = kSelectors[i] == NY_JWE_A256GCM;
        /* Only the A256GCM document without an AAD is kept, since demo_tampered decrypts with that
           selector. For the other encryptions kept is NULL and the document is released inside the
           call. */
        demo_round_trip(demo, name, kSelectors[i], NULL, gcm ? &gcm_document : NULL);
        /* The results are not needed here, as each call reports its own step and a failure does
           not stop the rest. */
        demo_round_trip(demo, name, kSelectors[i], "device-42", NULL);
    }
    /* Alters the kept document in memory. The copy in the demo's file was written earlier and
       still opens. */
    demo_tampered(demo, gcm_document);
}

/* Ties the two commands and their demo together under one name; the count follows kCommands. */
const struct tool_area tool_area_jwe = {
    "jwe",
    kCommands,
    sizeof kCommands / sizeof kCommands[0],
    demo_jwe,
};

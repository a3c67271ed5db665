/* RSA key files, self-signed certificates and signing requests: genrsa,
 * mkcert and mkcsr, and their demo steps. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <openssl/evp.h>

#include "demo.h"
#include "nyrelcrypto.h"
#include "tool_io.h"
#include "tool_keys.h"
#include "tool_lib.h"
#include "tool_messages.h"
#include "tool_options.h"
#include "tool_secret.h"

/* Below kMinBits and under one day of validity only with --allow-weak. */
enum { kDefaultBits = 2048, kMinBits = 2048, kMaxBits = 16384, kDefaultDays = 365 };

/* ---- genrsa --------------------------------------------------------------- */

struct genrsa_wait {
    /* Polled through its address by tool_run_timers_until(), which keeps the timer loop going
       until the flag is nonzero. It has to start at 0, as a flag already set would end the wait
       before the job has reported. */
    int done;
    /* Starts at -1 in both users, so that a job that never reported cannot pass for a success,
       which is 0. */
    int result;
};

/* The completion callback of ny_gen_rsa_private_key_async(); |user_data| is the struct genrsa_wait
   given when the job was started. The result is stored before the flag, because the flag is what
   the waiting side takes as the sign that the result counts. */
static void genrsa_finished(int result, void *user_data) {
    struct genrsa_wait *wait = user_data;
    wait->result = result;
    wait->done = 1;
}

/* Generates the key on the library's worker thread and waits for the
 * outcome in the timer loop. */
static int generate_in_background(const struct tool_command *cmd, const char *path,
                                  const char *passphrase, int bits, const char *label) {
    struct genrsa_wait wait = {0, -1};
    int rc = ny_gen_rsa_private_key_async(path, passphrase, bits, genrsa_finished, &wait);
    /* A job that did not start makes no callback to wait for, so the function leaves here instead
       of entering the timer loop. */
    if (rc != 0)
        return tool_call_failed(cmd, "starting the generation", "ny_gen_rsa_private_key_async", rc);
    tool_run_timers_until(&wait.done, label);
    if (!wait.done) return tool_error(cmd, "the background generation never reported back");
    /* The callback's number goes into the message as it came, along with the two likely causes,
       because one job both makes the key and writes the file and the number alone does not tell
       the user which part failed. */
    if (wait.result != 0)
        return tool_error(cmd,
                          "generating a %d-bit key failed: the background job reported %d "
                          "(a size the backend refuses, or the file cannot be written)",
                          bits, wait.result);
    return TOOL_OK;
}

/* The foreground counterpart of generate_in_background(). The parameters must stay the same in
   both, since run_genrsa() picks one of the two through a conditional expression and calls it with
   a single argument list. Here making and writing the key are two library calls, so each failure
   gets its own message. */
static int generate_here(const struct tool_command *cmd, const char *path, const char *passphrase,
                         int bits, const char *label) {
    tool_progress_start(label);
    TOOL_SCOPED(tool_key_release) EVP_PKEY *key = ny_gen_rsa_private_key(bits);
    /* Stopped before the result is looked at, so that the indicator ends on success and failure
       alike and an error message does not land in the middle of it. */
    tool_progress_stop();
    if (!key)
        return tool_error(cmd,
                          "generating a %d-bit key failed: ny_gen_rsa_private_key() "
                          "returned NULL (a size the backend refuses)",
                          bits);
    /* A NULL |passphrase| writes the key unencrypted. The key stays owned by the scoped variable,
       which releases it on both returns below. */
    int rc = ny_write_private_key(path, passphrase, key);
    if (rc != 0) return tool_call_failed(cmd, "writing the key", "ny_write_private_key", rc);
    return TOOL_OK;
}

/* Works in a fixed order: parse and check the options, begin and stage the output, get the
   passphrase, generate into the staged path, commit. Problems with the options or the output thus
   show before the user types a passphrase or waits for a key. */
static int run_genrsa(const struct tool_command *cmd, int argc, char **argv) {
    const char *output = NULL;
    /* A long because the option parser stores one. The option's range of 1 to kMaxBits is what
       makes the later cast to int lossless. */
    long bits = kDefaultBits;
    int background = 0, encrypt = 0, force = 0, allow_weak = 0;
    struct tool_secret_source source = {NULL, NULL};
    const struct tool_option options[] = {
        TOOL_OUTPUT_OPTIONS(&output, &force),
        TOOL_INT("bits", 'b', &bits, 1, kMaxBits),
        TOOL_FLAG("allow-weak", 0, &allow_weak),
        TOOL_FLAG("background", 0, &background),
        TOOL_FLAG("encrypt", 0, &encrypt),
        TOOL_SECRET_OPTIONS(source),
        TOOL_OPTIONS_END,
    };
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 0, NULL);
    /* Every result but TOOL_PARSED ends the command and is handed on as its exit status. */
    if (rc != TOOL_PARSED) return rc;
    if (!output) return tool_usage_error(cmd, "--output KEYFILE is missing ('-': standard output)");
    /* The parser lets sizes from 1 bit pass so that this check can name --allow-weak. For example,
       --bits 1024 gets this message, while --bits 1024 --allow-weak goes on and leaves it to the
       backend to accept or refuse the size. */
    if (bits < kMinBits && !allow_weak)
        return tool_usage_error(cmd,
                                "a %ld-bit key is weak (at least %d bits); --allow-weak "
                                "makes it anyway",
                                bits, kMinBits);

    /* Zeroed before tool_output_begin(), because the scoped tool_output_end() runs on each return
       from here on, also when the beginning itself failed. */
    TOOL_SCOPED(tool_output_end) struct tool_output out = {0};
    if ((rc = tool_output_begin(cmd, &out, output, force, TOOL_OUTPUT_PRIVATE)) != TOOL_OK)
        return rc;
    /* The terminal check comes before staging: a key headed for the screen is refused before there
       is a staged file to write to. */
    if (tool_output_off_terminal(cmd, &out, "the private key would show", "") != TOOL_OK ||
        tool_output_stage(cmd, &out) != TOOL_OK)
        return TOOL_FAILED;
    /* A NULL text stands for no passphrase and reaches the library unchanged, which then writes
       the key in the clear. A text of length 0 is a different case and is refused below. */
    TOOL_SCOPED(tool_secret_free) struct tool_secret passphrase = {NULL, 0};
    /* A passphrase option alone is enough to ask for encryption. With --encrypt alone both source
       fields are NULL, and tool_secret_read() has to obtain the passphrase from the user. */
    if (encrypt || source.file || source.env) {
        /* Confirmation is asked for because a mistyped passphrase on a new key would go unnoticed
           until the key is needed, and the key would then be lost. */
        rc = tool_secret_read(cmd, &source, TOOL_SECRET_REQUIRED | TOOL_SECRET_CONFIRM,
                              "Passphrase: ", &passphrase);
        if (rc != TOOL_OK) return rc;
    }
    /* The library writes an empty passphrase as none: refuse it rather
     * than leave the key unencrypted against the user's wish. */
    if (passphrase.text && passphrase.len == 0)
        return tool_error(cmd, "the passphrase is empty; the key would not be encrypted");
    /* The longest label, for 16384 bits, has 30 characters and a terminator, so 48 bytes leave
       room to spare. */
    char label[48];
    snprintf(label, sizeof label, "generating a %ld-bit RSA key", bits);
    /* Both generators write to the staged path and not to the user's file. Only the commit below,
       reached after a success, turns it into the requested output. */
    rc = (background ? generate_in_background : generate_here)(cmd, out.stage_path, passphrase.text,
                                                               (int)bits, label);
    if (rc != TOOL_OK) return rc;
    return tool_output_commit(cmd, &out);
}

/* ---- mkcert and mkcsr -------------------------------------------------------- */

/* What both makers take. */
struct maker_args {
    /* NULL means that the option was not given. |san| may stay NULL; check_maker_args() refuses a
       NULL in the other three. */
    const char *output, *key, *cn, *san;
    int force;
    /* Both of its fields stay NULL when no passphrase option was given; begin_maker() passes it to
       tool_key_passphrase() with the opened key file. */
    struct tool_secret_source source;
};

/* Expands to several entries of a tool_option array, without a final comma, so that the user can
   add further options and TOOL_OPTIONS_END. The entries hold the addresses of |a|'s fields: |a|
   must be a variable that is still alive when tool_parse_args() stores into it. */
#define MAKER_OPTIONS(a)                                                           \
    TOOL_OUTPUT_OPTIONS(&(a).output, &(a).force), TOOL_TEXT("key", 'k', &(a).key), \
        TOOL_TEXT("cn", 0, &(a).cn), TOOL_TEXT("san", 0, &(a).san),                \
        TOOL_SECRET_OPTIONS((a).source)

/* Returns TOOL_PARSED and not TOOL_OK when all is well, so callers test it just as they test
   tool_parse_args(). An empty key or name counts as missing, while an empty --san is an error of
   its own, since leaving the option out is allowed. */
static int check_maker_args(const struct tool_command *cmd, const struct maker_args *a) {
    if (!a->output) return tool_usage_error(cmd, "--output FILE is missing ('-': standard output)");
    if (!a->key || !a->key[0]) return tool_usage_error(cmd, "--key KEYFILE is missing");
    if (!a->cn || !a->cn[0]) return tool_usage_error(cmd, "--cn NAME is missing");
    if (a->san && !a->san[0]) return tool_usage_error(cmd, "--san needs a value");
    return TOOL_PARSED;
}

/* Prepares a maker's output file and reads its key's passphrase; the key
 * must open with it and be an RSA key. |out| and |passphrase| are the
 * caller's scoped owners, released whatever the outcome. */
static int begin_maker(const struct tool_command *cmd, const struct maker_args *a, int binary,
                       struct tool_output *out, struct tool_key_file *key_file,
                       struct tool_secret *passphrase) {
    /* A certificate or a request holds no secret, hence TOOL_OUTPUT_PUBLIC; genrsa asks for
       TOOL_OUTPUT_PRIVATE because its file holds the key. */
    if (tool_output_begin(cmd, out, a->output, a->force, TOOL_OUTPUT_PUBLIC) != TOOL_OK)
        return TOOL_FAILED;
    if (binary && tool_output_off_terminal(cmd, out, "DER is unreadable", "") != TOOL_OK)
        return TOOL_FAILED;
    /* This and the terminal check stand before staging and before the passphrase is read, so that
       a refused output costs the user no typing. */
    int rc = tool_output_protect(cmd, a->key, "the key file");
    if (rc != TOOL_OK) return rc;
    if ((rc = tool_output_stage(cmd, out)) != TOOL_OK) return rc;
    /* The key file is opened before the passphrase is sought, because tool_key_passphrase() is
       given the opened file along with the passphrase source. */
    if ((rc = tool_key_file_open(cmd, a->key, key_file)) != TOOL_OK) return rc;
    rc = tool_key_passphrase(cmd, &a->source, 0, a->key, key_file, passphrase);
    if (rc != TOOL_OK) return rc;
    /* Trying the key here lets a wrong passphrase or a key of another type be reported against the
       user's own file name, before a library context is set up. */
    return tool_check_rsa_key_file(cmd, a->key, key_file, passphrase->text);
}

/* Notes in *|rc|, TOOL_OK until then, the first setter that failed;
 * |call| is the setter's call as written ("ny_mkcert_set_x(ctx, ...)").
 * Every setter runs, as the library expects of a context. */
static void note_setter(const struct tool_command *cmd, int *rc, int code, const char *call) {
    /* A failure already noted stays in *|rc|, so the message and the exit status belong to the
       first setter that failed and later ones add nothing. */
    if (*rc != TOOL_OK || code == 0) return;
    char name[64], what[64];
    /* Cuts the call's text at its parenthesis. "ny_mkcert_set_commonname(ctx, a.cn)" gives the
       name "ny_mkcert_set_commonname", and the part after "_set_" gives "setting the commonname".
       The name must therefore contain "_set_" within its first 63 characters, or strstr() finds
       nothing to add 5 to. */
    snprintf(name, sizeof name, "%.*s", (int)strcspn(call, "("), call);
    snprintf(what, sizeof what, "setting the %s", strstr(name, "_set_") + 5);
    *rc = tool_call_failed(cmd, what, name, code);
}
/* Uses the caller's local variables |cmd| and |rc| by name. The call is an argument, so it is
   evaluated once and before note_setter() looks at |rc|; this is why a setter still runs after an
   earlier one has failed. */
#define SET(call) note_setter(cmd, &rc, (call), #call)

/* Fills a library context with the staged output path, the checked key file and the subject, then
   lets ny_mkcert() write the certificate. The staged file is committed only after that call
   returned 0. */
static int run_mkcert(const struct tool_command *cmd, int argc, char **argv) {
    struct maker_args a = {NULL, NULL, NULL, NULL, 0, {NULL, NULL}};
    long days = kDefaultDays, serial = 0; /* 0: the library draws a random serial */
    int allow_weak = 0;
    const struct tool_option options[] = {
        MAKER_OPTIONS(a),
        TOOL_INT("days", 'd', &days, INT32_MIN, INT32_MAX),
        /* RFC 5280 wants a positive serial. */
        TOOL_INT("serial", 0, &serial, 1, INT32_MAX),
        TOOL_FLAG("allow-weak", 0, &allow_weak),
        TOOL_OPTIONS_END,
    };
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 0, NULL);
    if (rc != TOOL_PARSED) return rc;
    if ((rc = check_maker_args(cmd, &a)) != TOOL_PARSED) return rc;
    /* The option's range takes in zero and negative numbers for the sake of --allow-weak: --days 0
       or --days -1 is refused here without it and passed on to the library with it. */
    if (days < 1 && !allow_weak)
        return tool_usage_error(cmd,
                                "--days %ld makes a certificate that is never valid (at "
                                "least 1); --allow-weak makes it anyway",
                                days);

    /* The three owners are declared before begin_maker() fills them, so that whatever it managed
       to acquire is released even when it fails halfway. */
    TOOL_SCOPED(tool_output_end) struct tool_output out = {0};
    TOOL_SCOPED(tool_key_file_close) struct tool_key_file key_file = TOOL_KEY_FILE_INIT;
    TOOL_SCOPED(tool_secret_free) struct tool_secret passphrase = {NULL, 0};
    /* The certificate is PEM text, so |binary| is 0 and a terminal is accepted as output. On
       success |rc| is left at TOOL_OK, the state that note_setter() needs to start from. */
    if ((rc = begin_maker(cmd, &a, 0, &out, &key_file, &passphrase)) != TOOL_OK) return rc;
    TOOL_SCOPED(ny_mkcert_context_free) ny_mkcert_context *ctx = ny_mkcert_context_alloc();
    if (!ctx) return tool_error(cmd, "ny_mkcert_context_alloc() returned NULL (no memory)");
    SET(ny_mkcert_set_certificatefile(ctx, out.stage_path));
    /* Takes the path from the opened key file and not from a.key, so the library reads what
       begin_maker() has just checked with this same passphrase. */
    SET(ny_mkcert_set_privatekeyfile(ctx, key_file.path, passphrase.text));
    SET(ny_mkcert_set_commonname(ctx, a.cn));
    /* Called only when --san was given, so the setter never receives NULL. */
    if (a.san) SET(ny_mkcert_set_subjectalternativenames(ctx, a.san));
    /* The option ranges lie within int32_t, so neither this cast nor the one for the serial
       changes the value. */
    SET(ny_mkcert_set_durationdays(ctx, (int32_t)days));
    SET(ny_mkcert_set_serial(ctx, (int32_t)serial));
    /* One test covers all the setters above, since SET() collects their outcome in |rc|. */
    if (rc != TOOL_OK) return rc;
    int result = ny_mkcert(ctx);
    if (result != 0) return tool_call_failed(cmd, "making the certificate", "ny_mkcert", result);
    return tool_output_commit(cmd, &out);
}

/* Follows the same course as run_mkcert(), with the form of the file in place of validity and
   serial number. */
static int run_mkcsr(const struct tool_command *cmd, int argc, char **argv) {
    struct maker_args a = {NULL, NULL, NULL, NULL, 0, {NULL, NULL}};
    int der = 0; /* the index of the form: pem, der */
    const struct tool_option options[] = {
        MAKER_OPTIONS(a),
        TOOL_CHOICE("format", 0, &der, "pem|der"),
        TOOL_OPTIONS_END,
    };
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 0, NULL);
    if (rc != TOOL_PARSED) return rc;
    if ((rc = check_maker_args(cmd, &a)) != TOOL_PARSED) return rc;
    /* The library writes PEM for 1 and DER for every other value. */
    int32_t format_value = der ? 0 : 1;

    TOOL_SCOPED(tool_output_end) struct tool_output out = {0};
    TOOL_SCOPED(tool_key_file_close) struct tool_key_file key_file = TOOL_KEY_FILE_INIT;
    TOOL_SCOPED(tool_secret_free) struct tool_secret passphrase = {NULL, 0};
    /* With --format der the index is 1, |format_value| is 0 and |binary| becomes 1, which turns on
       the terminal check in begin_maker(). For PEM the three values are 0, 1 and 0. */
    if ((rc = begin_maker(cmd, &a, format_value == 0, &out, &key_file, &passphrase)) != TOOL_OK)
        return rc;
    TOOL_SCOPED(ny_mkcsr_context_free) ny_mkcsr_context *ctx = ny_mkcsr_context_alloc();
    if (!ctx) return tool_error(cmd, "ny_mkcsr_context_alloc() returned NULL (no memory)");
    /* Unlike the certificate's setter this one also takes the form, so path and format are set
       together. */
    SET(ny_mkcsr_set_requestfile(ctx, out.stage_path, format_value));
    SET(ny_mkcsr_set_privatekeyfile(ctx, key_file.path, passphrase.text));
    SET(ny_mkcsr_set_commonname(ctx, a.cn));
    if (a.san) SET(ny_mkcsr_set_subjectalternativenames(ctx, a.san));
    if (rc != TOOL_OK) return rc;
    int result = ny_mkcsr(ctx);
    if (result != 0) return tool_call_failed(cmd, "making the request", "ny_mkcsr", result);
    return tool_output_commit(cmd, &out);
}

/* A run of string literals that the compiler joins with its neighbours in the help text. It has to
   end in a newline, because the next option line follows directly. */
#define KEY_FILE_HELP \
    "  -k, --key KEYFILE      the PEM private key (RSA) that the result is " \
    "for\n" \
    TOOL_SECRET_HELP("the key's passphrase")                                     \
    "An encrypted key without a passphrase option makes the tool read the\n"     \
    "passphrase from standard input, or ask for it without echo on a terminal.\n"

/* Shared by mkcert and mkcsr, whose --cn and --san come from the same MAKER_OPTIONS; a change to
   those options belongs in this text too. */
#define SUBJECT_HELP                                                        \
    "  --cn NAME              the subject's common name\n"                  \
    "  --san TEXT             subject alternative names, comma-separated\n" \
    "                         type:value entries (DNS:a.example,IP:192.0.2.1)\n"

/* Each entry gives the name, the usage line, the summary, the full help and the function to run,
   in that order. The help repeats numbers from the code, such as the default of 2048 bits and 365
   days, so they have to be changed in both places. */
static const struct tool_command kCommands[] = {
    {
        "genrsa",
        "-o KEYFILE [--bits N [--allow-weak]] [--background] [--encrypt]\n"
        "       [--password-file FILE | --password-env NAME] [--force]",
        "generate an RSA private key into a PEM file",
        "Generates an RSA key with the public exponent 65537 and writes it to\n"
        "KEYFILE (PKCS#8 PEM, mode 0600), encrypted with AES-128-CBC when a\n"
        "passphrase is given.\n"
        "\n"
        "options:\n"
        "  -o, --output KEYFILE   the key file to write; '-': standard output, when\n"
        "                         it is not a terminal (or with --force)\n"
        "  -b, --bits N           the modulus size (default 2048)\n"
        "  --allow-weak           allow a size below 2048 bits\n"
        "  --background           generate on the library's worker thread and wait\n"
        "                         in the timer loop\n"
        "  --encrypt              encrypt the key; ask for the passphrase (twice on\n"
        "                         a terminal) unless a passphrase option gives "
        "it\n" TOOL_PASSPHRASE_HELP
        "  -f, --force            replace an existing KEYFILE, or write the key\n"
        "                         to a terminal\n"
        "Without --encrypt or a passphrase option the key is written unencrypted.\n"
        "A progress indicator shows while the key is made, when standard error is\n"
        "a terminal.\n"
        "\n"
        "example:\n"
        "  nyrelcrypto genrsa --bits 3072 --background --encrypt -o device.key\n",
        run_genrsa,
    },
    {
        "mkcert",
        "-k KEYFILE --cn NAME [--san TEXT] [--days N] [--serial N] [--allow-weak]\n"
        "       -o CERTFILE [--password-file FILE | --password-env NAME] [--force]",
        "make a self-signed certificate for a key file",
        "Makes a self-signed X.509 v3 certificate (SHA-256 signature; subject and\n"
        "issuer the common name; subject and authority key identifiers,\n"
        "basicConstraints CA:TRUE and the subject alternative names) and writes it\n"
        "to CERTFILE in PEM.\n"
        "\n"
        "options:\n" KEY_FILE_HELP SUBJECT_HELP
        "  -d, --days N           valid from now for N days (default 365)\n"
        "  --allow-weak           allow fewer than 1 day\n"
        "  --serial N             the serial number, at least 1 (default: a random one)\n"
        "  -o, --output CERTFILE  the certificate file to write ('-': standard output)\n"
        "  -f, --force            replace an existing CERTFILE\n"
        "\n"
        "example:\n"
        "  nyrelcrypto mkcert -k device.key --cn device.example --san DNS:device.example -o "
        "device.crt\n",
        run_mkcert,
    },
    {
        "mkcsr",
        "-k KEYFILE --cn NAME [--san TEXT] [--format pem|der] -o REQFILE\n"
        "       [--password-file FILE | --password-env NAME] [--force]",
        "make a certificate signing request for a key file",
        "Makes a PKCS#10 certificate signing request (SHA-256 signature) that asks\n"
        "for keyUsage digitalSignature and keyEncipherment (critical),\n"
        "extendedKeyUsage serverAuth and clientAuth, and the subject alternative\n"
        "names, and writes it to REQFILE.\n"
        "\n"
        "options:\n" KEY_FILE_HELP SUBJECT_HELP
        "  --format pem|der       the request file's form (default pem)\n"
        "  -o, --output REQFILE   the request file to write; '-': standard output,\n"
        "                         for DER when it is not a terminal (or with --force)\n"
        "  -f, --force            replace an existing REQFILE, or write DER to a\n"
        "                         terminal\n"
        "\n"
        "example:\n"
        "  nyrelcrypto mkcsr -k device.key --cn device.example --format der -o device.csr\n",
        run_mkcsr,
    },
};

/* ---- Demo -------------------------------------------------------------- */

static long file_size(const char *path) {
    /* The size goes only into the text of a demo step; -1 there means that the file could not be
       examined and does not itself fail the step. */
    struct stat st;
    return stat(path, &st) == 0 ? (long)st.st_size : -1;
}

/* The key in the background, written under the passphrase and read back. */
static void demo_key(struct demo *demo, const char *key_path, const char *plain_path) {
    struct genrsa_wait wait = {0, -1};
    struct timespec start;
    /* The monotonic clock keeps the reported duration right even if the system time is set while
       the key is being made. */
    clock_gettime(CLOCK_MONOTONIC, &start);
    int started = ny_gen_rsa_private_key_async(key_path, DEMO_PASSPHRASE, kDefaultBits,
                                               genrsa_finished, &wait);
    /* The size is spelled out here and in the step's text, while the call uses kDefaultBits; the
       three must be changed together. */
    static const char kLabel[] = "  ...    generating a 2048-bit RSA key in the background";
    /* If the start failed there is no callback to come, so the loop is skipped and the step fails
       with 0 passes and the initial result of -1. */
    unsigned passes = started == 0 ? tool_run_timers_until(&wait.done, kLabel) : 0;
    demo_step(demo, started == 0 && wait.done && wait.result == 0,
              "a 2048-bit RSA key generated in the background in %.1f s while the timer loop "
              "ran %u passes (ny_gen_rsa_private_key_async: %d, callback: %d)",
              tool_seconds_since(&start), passes, started, wait.result);

    TOOL_SCOPED(tool_key_release) EVP_PKEY *key = NULL;
    /* Expected to stay NULL. It has an owner of its own so that a key is still released if the
       read without a passphrase should succeed after all. */
    TOOL_SCOPED(tool_key_release) EVP_PKEY *unread = NULL;
    int with = ny_read_private_key_from_file(key_path, DEMO_PASSPHRASE, &key);
    int without = ny_read_private_key_from_file(key_path, NULL, &unread);
    /* Without a key neither the check nor the copy is attempted, and their -1 fails the step
       below. The unencrypted copy is needed later by the decryption step of the RSA demo, which
       gives the library a key text without a passphrase. */
    int checked = key ? ny_check_private_key(key) : -1;
    int plain = key ? ny_write_private_key(plain_path, NULL, key) : -1;
    demo_step(demo,
              with == 0 && without == NY_READ_PRIVATE_KEY_FAILED && checked == 0 && plain == 0,
              "%s is encrypted under a passphrase: read back with it (%d), refused without it "
              "(%d), the pair checks out (ny_check_private_key: %d); an unencrypted copy in %s",
              DEMO_KEY_FILE, with, without, checked, DEMO_PLAIN_KEY_FILE);
}

/* Needs the encrypted key file that demo_key() wrote, and leaves a certificate behind that the RSA
   demo encrypts with. */
static void demo_certificates(struct demo *demo, const char *key_path) {
    TOOL_SCOPED(tool_free_ptr) char *cert_path = demo_path(demo, DEMO_CERT_FILE);
    TOOL_SCOPED(tool_free_ptr) char *csr_path = demo_path(demo, "request.der");
    if (!cert_path || !csr_path) return;
    /* Stays at -1 if the context is missing or a setter fails: the && chain stops there and
       ny_mkcert() is not called. */
    int rc = -1;
    TOOL_SCOPED(ny_mkcert_context_free) ny_mkcert_context *cert = ny_mkcert_context_alloc();
    if (cert && ny_mkcert_set_certificatefile(cert, cert_path) == 0 &&
        ny_mkcert_set_privatekeyfile(cert, key_path, DEMO_PASSPHRASE) == 0 &&
        ny_mkcert_set_commonname(cert, "device.example") == 0 &&
        ny_mkcert_set_subjectalternativenames(cert, "DNS:device.example,IP:192.0.2.7") == 0 &&
        ny_mkcert_set_durationdays(cert, kDefaultDays) == 0)
        rc = ny_mkcert(cert);
    demo_step(demo, rc == 0,
              "a self-signed certificate for CN=device.example, valid 365 days, in %s "
              "(%ld bytes of PEM; ny_mkcert: %d)",
              DEMO_CERT_FILE, file_size(cert_path), rc);

    rc = -1;
    TOOL_SCOPED(ny_mkcsr_context_free) ny_mkcsr_context *csr = ny_mkcsr_context_alloc();
    /* Format 0 selects DER, which is why the size below is reported as bytes of DER. */
    if (csr && ny_mkcsr_set_requestfile(csr, csr_path, 0) == 0 &&
        ny_mkcsr_set_privatekeyfile(csr, key_path, DEMO_PASSPHRASE) == 0 &&
        ny_mkcsr_set_commonname(csr, "device.example") == 0 &&
        ny_mkcsr_set_subjectalternativenames(csr, "DNS:device.example") == 0)
        rc = ny_mkcsr(csr);
    demo_step(demo, rc == 0,
              "a signing request for the same key and name in request.der (%ld bytes of DER; "
              "ny_mkcsr: %d)",
              file_size(csr_path), rc);
}

static void demo_keys(struct demo *demo) {
    TOOL_SCOPED(tool_free_ptr) char *key_path = demo_path(demo, DEMO_KEY_FILE);
    TOOL_SCOPED(tool_free_ptr) char *plain_path = demo_path(demo, DEMO_PLAIN_KEY_FILE);
    /* The key comes first because the certificate step reads it from |key_path|. Without both
       paths neither step runs. */
    if (key_path && plain_path) {
        demo_key(demo, key_path, plain_path);
        demo_certificates(demo, key_path);
    }
}

/* The commands and the demo function are static, so this record is the only way to reach them from
   outside. The count is computed from the table, so a new entry needs no other change here. */
const struct tool_area tool_area_keys = {
    "keys",
    kCommands,
    sizeof kCommands / sizeof kCommands[0],
    demo_keys,
};

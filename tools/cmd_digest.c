/* Digests: sha256 and pbkdf2, and their demo steps. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "demo.h"
#include "nyrelcrypto.h"
#include "tool_io.h"
#include "tool_messages.h"
#include "tool_options.h"
#include "tool_parse.h"
#include "tool_secret.h"

/* Computes SHA-256 digests of files or standard input, checks lists of such digests, and derives a
   key from a password with PBKDF2. Plain hashing gathers its output lines in memory and saves them
   in one go after the last input was read, whereas checking prints a finding for each listed file
   as it goes. Hashing and key derivation open their output before they read an input or a
   password, so a refused OUTPUT ends the run early. A derived key passes through buffers that are
   wiped after use. */
enum { kPbkdf2Len = 32 };

/* Puts the hex of |len| (at most 32) bytes and a line end into the
 * output. */
static int emit_hex(const struct tool_command *cmd, struct tool_output *out,
                    const unsigned char *bytes, size_t len) {
    /* Holds 64 hex digits, the line end and the NUL, 66 characters in all. The size is fixed for
       32 bytes, so the length check below has to come before tool_hex writes here. */
    char line[2 * 32 + 2];
    if (len > 32) return tool_error(cmd, "internal error: %zu bytes to print", len);
    tool_hex(bytes, len, line);
    strcat(line, "\n");
    int rc = tool_output_save(cmd, out, line, strlen(line));
    /* The line may spell out a derived key, so this copy on the stack is wiped whether or not
       saving worked. */
    OPENSSL_cleanse(line, sizeof line);
    return rc;
}

/* Appends "<hex>  <name>\n" (sha256sum's line) or "<hex>\n" to |lines|. */
static int add_line(char **lines, size_t *len, const unsigned char digest[TOOL_SHA256_LEN],
                    const char *name) {
    /* The last 2 are the line end and the NUL. For the name "a.bin" this gives 64 + 7 + 2 = 73: 72
       characters of text and the NUL. */
    size_t need = 2 * TOOL_SHA256_LEN + (name ? 2 + strlen(name) : 0) + 2;
    /* When realloc fails, the old block is still valid and still in |*lines|, so the caller's
       cleanup frees it. |*len| leaves out the NUL, which makes each new line start on top of the
       one that ended the text before. */
    char *bigger = realloc(*lines, *len + need);
    if (!bigger) return -1;
    *lines = bigger;
    tool_hex(digest, TOOL_SHA256_LEN, bigger + *len);
    *len += 2 * TOOL_SHA256_LEN;
    *len += (size_t)snprintf(bigger + *len, need - 2 * TOOL_SHA256_LEN, "%s%s\n", name ? "  " : "",
                             name ? name : "");
    return 0;
}

/* One line of a --check list: "<64 hex>  <name>" or "<64 hex> *<name>"
 * (sha256sum's text and binary marks). 0 and the name's start, or -1. */
static int parse_check_line(char *line, unsigned char digest[TOOL_SHA256_LEN], char **name) {
    size_t len = strlen(line);
    /* Lists written with CRLF line ends keep the '\r' after the split at '\n'; left in place, it
       would become part of the file name. */
    if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
    /* The shortest valid line has 67 characters: 64 digits, two separators and a name of one
       character. Testing the length first keeps the fixed indexes 64 to 66 inside the line. */
    if (len < 2 * TOOL_SHA256_LEN + 3 || (line[64] != ' ') ||
        (line[65] != ' ' && line[65] != '*') || !line[66])
        return -1;
    /* Two digits make one byte, the high half first: "ba" gives 11, then 11 << 4 | 10 = 186. A bad
       digit ends the parse with |digest| partly filled, so callers must not use it after -1. */
    for (int i = 0; i < TOOL_SHA256_LEN; ++i) {
        unsigned value = 0;
        for (int j = 0; j < 2; ++j) {
            int nibble = tool_hex_value(line[2 * i + j]);
            if (nibble < 0) return -1;
            value = value << 4 | (unsigned)nibble;
        }
        digest[i] = (unsigned char)value;
    }
    *name = line + 66;
    return 0;
}

/* Checks the files that the list |list_path| names against its digests,
 * printing "<name>: OK" or "<name>: FAILED" for each, as sha256sum -c. */
static int check_sha256(const struct tool_command *cmd, const char *list_path) {
    TOOL_SCOPED(tool_input_release) struct tool_input list = {NULL, 0};
    if (tool_read_input(cmd, list_path, &list.data, &list.len) != TOOL_OK) return TOOL_FAILED;
    /* strtok_r works on NUL-terminated text, so a NUL inside the data would end the list early and
       leave the files after it unchecked without a word. */
    if (memchr(list.data, '\0', list.len))
        return tool_error(cmd, "'%s' is not a list of digests: a NUL byte",
                          tool_input_name(list_path));
    unsigned checked = 0, failed = 0, unread = 0, malformed = 0, number = 0;
    char *save = NULL;
    /* The split writes into the input buffer, and each |name| points into it, so the list must
       stay alive for the whole loop. strtok_r skips empty lines, which therefore don't count as
       malformed. */
    for (char *line = strtok_r((char *)list.data, "\n", &save); line;
         line = strtok_r(NULL, "\n", &save)) {
        ++number;
        unsigned char want[TOOL_SHA256_LEN], got[TOOL_SHA256_LEN];
        char *name = NULL;
        if (parse_check_line(line, want, &name) != 0) {
            ++malformed;
            tool_error(cmd, "%s: line %u is not '<64 hex digits>  <file>'",
                       tool_input_name(list_path), number);
            /* One bad line doesn't stop the check of the others, but through |malformed| it still
               makes the final status a failure. */
            continue;
        }
        /* Counted before the file is opened, so the totals in the closing messages include files
           that could not be read. */
        ++checked;
        if (tool_sha256_file(cmd, name, got) != TOOL_OK) {
            ++unread;
            printf("%s: FAILED open or read\n", name);
        } else if (CRYPTO_memcmp(want, got, sizeof got) != 0) {
            /* Mismatches and unreadable files are counted apart because each kind gets its own
               summary after the loop. */
            ++failed;
            printf("%s: FAILED\n", name);
        } else {
            printf("%s: OK\n", name);
        }
    }
    /* Covers an empty list as well as one in which no line could be parsed; otherwise a check of
       nothing would end as a success. */
    if (checked == 0) return tool_error(cmd, "'%s' lists no digest", tool_input_name(list_path));
    if (failed) tool_error(cmd, "%u of %u listed files did not match", failed, checked);
    if (unread) tool_error(cmd, "%u of %u listed files could not be read", unread, checked);
    return failed || unread || malformed ? TOOL_FAILED : TOOL_OK;
}

static int run_sha256(const struct tool_command *cmd, int argc, char **argv) {
    const char *output = NULL;
    int force = 0, check = 0;
    const struct tool_option options[] = {
        {"output", 'o', TOOL_OPT_TEXT, &output, 0, 0},
        {"force", 'f', TOOL_OPT_FLAG, &force, 0, 0},
        {"check", 0, TOOL_OPT_FLAG, &check, 0, 0},
        {NULL, 0, TOOL_OPT_FLAG, NULL, 0, 0},
    };
    int positional = 0;
    int rc = tool_parse_args(cmd, argc, argv, options, 0, INT_MAX, &positional);
    if (rc != TOOL_PARSED) return rc;
    if (check) {
        if (output)
            return tool_usage_error(cmd, "--check prints its findings; it takes no --output");
        if (positional > 1) return tool_usage_error(cmd, "--check reads one list of digests");
        /* The NULL path stands for standard input, as it does for plain hashing below. */
        return check_sha256(cmd, positional ? argv[0] : NULL);
    }

    TOOL_SCOPED(tool_output_end) struct tool_output out = {0};
    if (tool_output_begin(cmd, &out, output, force, TOOL_OUTPUT_PUBLIC) != TOOL_OK)
        return TOOL_FAILED;
    /* One input: its digest alone; more: sha256sum's lines, all or none. */
    TOOL_SCOPED(tool_free_ptr) char *lines = NULL;
    size_t len = 0;
    /* Without a FILE the loop still runs once, with a NULL path for standard input. */
    int count = positional > 0 ? positional : 1;
    for (int i = 0; i < count; ++i) {
        const char *path = positional ? argv[i] : NULL;
        unsigned char digest[TOOL_SHA256_LEN];
        /* Returning here drops the lines gathered so far: the scoped cleanups free them and
           nothing has been saved yet. */
        if (tool_sha256_file(cmd, path, digest) != TOOL_OK) return TOOL_FAILED;
        /* The name goes in only with several inputs. One FILE gives "<hex>" alone, two give "<hex>
           <name>" twice. */
        if (add_line(&lines, &len, digest, count > 1 ? path : NULL) != 0)
            return tool_error(cmd, "out of memory");
    }
    return tool_output_save(cmd, &out, lines, len);
}

static int run_pbkdf2(const struct tool_command *cmd, int argc, char **argv) {
    const char *salt_text = NULL, *salt_hex = NULL, *output = NULL;
    long iterations = 0;
    int force = 0;
    struct tool_secret_source source = {NULL, NULL};
    const struct tool_option options[] = {
        {"salt", 0, TOOL_OPT_TEXT, &salt_text, 0, 0},
        {"salt-hex", 0, TOOL_OPT_TEXT, &salt_hex, 0, 0},
        {"iterations", 'i', TOOL_OPT_INT, &iterations, 1, INT_MAX},
        {"output", 'o', TOOL_OPT_TEXT, &output, 0, 0},
        {"force", 'f', TOOL_OPT_FLAG, &force, 0, 0},
        TOOL_SECRET_OPTIONS(source),
        {NULL, 0, TOOL_OPT_FLAG, NULL, 0, 0},
    };
    int positional = 0;
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 0, &positional);
    if (rc != TOOL_PARSED) return rc;
    /* The two negations are equal when both options are given and when both are missing, so one
       test refuses either case. */
    if (!salt_text == !salt_hex) return tool_usage_error(cmd, "give one of --salt and --salt-hex");
    /* The option's range starts at 1, so 0 can only mean that it was not given. The upper bound of
       INT_MAX is what makes the later cast to int lossless. */
    if (iterations == 0) return tool_usage_error(cmd, "--iterations is missing");

    TOOL_SCOPED(tool_free_ptr) unsigned char *salt = NULL;
    size_t salt_len = salt_text ? strlen(salt_text) : 0;
    /* |salt| is filled only for --salt-hex and freed on leaving the function; --salt is used
       straight from the option's text. */
    if (salt_hex && tool_unhex(salt_hex, &salt, &salt_len) != 0)
        return tool_usage_error(cmd, "--salt-hex needs an even number of hex digits");
    const void *salt_bytes = salt_hex ? (const void *)salt : (const void *)salt_text;
    /* The library takes the salt's length as an int, so a longer salt is refused before the cast
       could change its length. */
    if (salt_len > INT_MAX) return tool_usage_error(cmd, "the salt is too long");

    TOOL_SCOPED(tool_output_end) struct tool_output out = {0};
    if (tool_output_begin(cmd, &out, output, force, TOOL_OUTPUT_PRIVATE) != TOOL_OK)
        return TOOL_FAILED;
    TOOL_SCOPED(tool_secret_free) struct tool_secret password = {NULL, 0};
    /* Read after the options, salt and output have been accepted, so that nobody types a password
       for a run that can't finish. */
    rc = tool_secret_read(cmd, &source, TOOL_SECRET_REQUIRED, "Password: ", &password);
    if (rc != TOOL_OK) return rc;
    unsigned char key[kPbkdf2Len];
    int result = ny_hash_pbkdf2_sha256(password.text, (int)password.len, salt_bytes, (int)salt_len,
                                       (int)iterations, key);
    if (result == 0)
        rc = emit_hex(cmd, &out, key, sizeof key);
    else
        rc = tool_call_failed(cmd, "deriving the key", "ny_hash_pbkdf2_sha256", result);
    /* Reached after success and failure alike, since neither branch above returns; an early return
       there would leave the key on the stack. */
    OPENSSL_cleanse(key, sizeof key);
    return rc;
}

static const struct tool_command kCommands[] = {
    {
        "sha256",
        "[-o OUTPUT [--force]] [FILE...] | --check [LIST]",
        "print the SHA-256 of files as hex, or check a list of digests",
        "Reads FILE, or standard input when FILE is '-' or missing, and prints\n"
        "its SHA-256 digest as 64 lowercase hex digits on one line. With several\n"
        "FILEs, prints one line '<digest>  <FILE>' for each, as sha256sum does;\n"
        "the lines appear only when every FILE was read. The input is read in\n"
        "chunks, whatever its size. Empty input is refused: the library never\n"
        "hashes zero bytes.\n"
        "With --check, reads LIST (standard input when LIST is '-' or missing) in\n"
        "sha256sum's format, hashes every file it names and prints '<FILE>: OK'\n"
        "or '<FILE>: FAILED'; any failure exits with status 1.\n"
        "\n"
        "options:\n"
        "  -o, --output OUTPUT   write the lines to OUTPUT instead\n"
        "  -f, --force           replace an existing OUTPUT\n"
        "  --check               check the digests of LIST\n"
        "\n"
        "example:\n"
        "  nyrelcrypto sha256 firmware.bin\n"
        "  nyrelcrypto sha256 --check firmware.sha256\n",
        run_sha256,
    },
    {
        "pbkdf2",
        "(--salt TEXT | --salt-hex HEX) --iterations N [-o OUTPUT [--force]]\n"
        "       [--password-file FILE | --password-env NAME]",
        "derive 32 bytes with PBKDF2-HMAC-SHA-256 and print them as hex",
        "Derives a 32-byte key from a password (RFC 8018, HMAC-SHA-256) and\n"
        "prints it as 64 lowercase hex digits on one line.\n"
        "\n"
        "options:\n"
        "  --salt TEXT            the salt as text\n"
        "  --salt-hex HEX         the salt as hex digits\n"
        "  -i, --iterations N     the iteration count (at least 1)\n" TOOL_SECRET_HELP(
            "the password") "  -o, --output OUTPUT    write the line to OUTPUT (mode 0600) "
                            "instead\n"
                            "  -f, --force            replace an existing "
                            "OUTPUT\n" TOOL_SECRET_DEFAULT_HELP "\n"
                            "example:\n"
                            "  nyrelcrypto pbkdf2 --salt NaCl --iterations 60000 --password-file "
                            "pw.txt\n",
        run_pbkdf2,
    },
};

/* ---- Demo -------------------------------------------------------------- */

static void abbreviate(const char *hex, char out[24]) {
    /* Keeps the first and last 8 characters, 19 with the dots plus the NUL: "ba7816bf...f20015ad".
       |hex| must have at least 8 characters, or the tail would start before the text. */
    snprintf(out, 24, "%.8s...%s", hex, hex + strlen(hex) - 8);
}

static void demo_digest(struct demo *demo) {
    static const char kAbcSha256[] =
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    /* RFC 7914 section 11: P "passwd", S "salt", c 1, the first 32 bytes. */
    static const char kPasswdPbkdf2[] =
        "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc";
    unsigned char bytes[32];
    char hex[65], shown[24];

    /* A known answer: the whole hex text is compared, while the step's message shows only the
       shortened form. */
    int rc = ny_hash_sha256("abc", 3, bytes);
    tool_hex(bytes, sizeof bytes, hex);
    abbreviate(hex, shown);
    demo_step(demo, rc == 0 && strcmp(hex, kAbcSha256) == 0,
              "SHA-256 of \"abc\" is %s, the FIPS 180-4 value (ny_hash_sha256: %d)", shown, rc);

    /* Reuses |bytes|, |hex| and |shown|, so the step for the first digest has to be reported
       before this call. */
    rc = ny_hash_pbkdf2_sha256("passwd", 6, "salt", 4, 1, bytes);
    tool_hex(bytes, sizeof bytes, hex);
    abbreviate(hex, shown);
    demo_step(demo, rc == 0 && strcmp(hex, kPasswdPbkdf2) == 0,
              "PBKDF2-HMAC-SHA-256 of \"passwd\" and salt \"salt\" is %s, the RFC 7914 "
              "value (ny_hash_pbkdf2_sha256: %d)",
              shown, rc);
}

const struct tool_area tool_area_digest = {
    "digest",
    kCommands,
    sizeof kCommands / sizeof kCommands[0],
    demo_digest,
};

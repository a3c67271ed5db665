/* Digests: sha256 and pbkdf2, and their demo steps. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "demo.h"
#include "nyrelcrypto.h"
#include "tool_io.h"
#include "tool_messages.h"
#include "tool_options.h"
#include "tool_parse.h"
#include "tool_secret.h"

/* Prints SHA-256 digests in sha256sum's line format, checks lists of such lines, and derives a
   32-byte key with PBKDF2. When digests or a key are made, the options are parsed first, the
   output is claimed next, the input or password is read after that, and the finished text is saved
   in one call at the end. An early return therefore leaves no partial result behind in the output,
   and the scoped variables release what was acquired. Checking takes another path: it walks the
   list line by line, prints a finding for each file and folds the counts into the exit status. The
   demo calls the library directly and compares the results with published test values. */
enum { kPbkdf2Len = 32 };

/* Puts the hex of |len| (at most 32) bytes and a line end into the
 * output. */
static int emit_hex(const struct tool_command *cmd, struct tool_output *out,
                    const unsigned char *bytes, size_t len) {
    /* 64 digits, the line end and the NUL make 66 bytes for the largest input. tool_hex ends its
       digits with a NUL, which strcat relies on. */
    char line[2 * 32 + 2];
    /* Must come before tool_hex: 33 bytes would already need 68 characters and run past the
       buffer. */
    if (len > 32) return tool_error(cmd, "internal error: %zu bytes to print", len);
    tool_hex(bytes, len, line);
    strcat(line, "\n");
    int rc = tool_output_save(cmd, out, line, strlen(line));
    /* The line may be a derived key in hex, so it is wiped whether the save worked or not.
       OPENSSL_cleanse is used since a plain memset of a dying buffer may be optimised away. */
    OPENSSL_cleanse(line, sizeof line);
    return rc;
}

/* Appends |name| to |out| with the escapes of sha256sum ("\\", "\n",
 * "\r"); returns the end. |out| holds 2 * strlen(name) + 1 bytes. */
static char *put_escaped(char *out, const char *name) {
    /* Each character becomes at most two, hence the bound of 2 * strlen(name) + 1. The three
       characters a, line end, b come out as the four characters a, backslash, n, b. */
    for (const char *c = name; *c; ++c) {
        /* The backslash goes out first and the line below adds the letter. For a backslash in the
           name it adds the character itself, which doubles it. */
        if (*c == '\\' || *c == '\n' || *c == '\r') *out++ = '\\';
        *out++ = *c == '\n' ? 'n' : *c == '\r' ? 'r' : *c;
    }
    *out = '\0';
    /* Points at the NUL, so a caller can go on writing there and overwrite it. */
    return out;
}

/* Appends sha256sum's line "<hex>  <name>\n" to |lines|: a name with a
 * backslash, a line end or a carriage return escaped, and the line then
 * marked by a backslash in front. */
static int add_line(char **lines, size_t *len, const unsigned char digest[TOOL_SHA256_LEN],
                    const char *name) {
    /* The worst case: the mark in front, 64 digits, two spaces, a name with each character
       escaped, then the line end and a NUL. For "a.txt" that is 1 + 64 + 2 + 10 + 2 = 79 bytes, of
       which the finished line uses 72. */
    size_t need = 1 + 2 * TOOL_SHA256_LEN + 2 + 2 * strlen(name) + 2;
    /* On failure the old block stays valid and still belongs to *lines, so the caller's scoped
       free releases it. That is why the result goes into a separate pointer first. */
    char *bigger = realloc(*lines, *len + need);
    if (!bigger) return -1;
    *lines = bigger;
    /* Counted from the new block, as realloc may have moved the text. *len leaves out any NUL, so
       the next line joins directly onto the last one. */
    char *at = bigger + *len;
    /* The same three characters that put_escaped escapes. The two sets must stay in step: the mark
       tells a reader of the line to undo the escapes. */
    if (strpbrk(name, "\\\n\r")) *at++ = '\\';
    tool_hex(digest, TOOL_SHA256_LEN, at);
    /* Lands on the NUL that tool_hex wrote, which the first space replaces. */
    at += 2 * TOOL_SHA256_LEN;
    *at++ = ' ';
    *at++ = ' ';
    /* The end of the name is again a NUL, which the line end overwrites. The collected text is
       thus not a C string and is handled by its length. */
    at = put_escaped(at, name);
    *at++ = '\n';
    *len = (size_t)(at - bigger);
    return 0;
}

/* How --check reports (sha256sum's options of the same names). */
struct check_mode {
    int quiet;          /* no "OK" lines */
    int status;         /* no lines and no warnings: the exit status tells */
    int strict;         /* an improperly formatted line fails the check */
    int warn;           /* a warning for each improperly formatted line */
    int ignore_missing; /* a listed file that does not exist is passed over */
};

/* Writes "<name>: <finding>" to standard output as sha256sum -c does: a
 * name with a line end or a carriage return escaped (which would break the
 * line or hide what comes before it), with a backslash in front. */
static void print_finding(const char *name, const char *shown, const char *finding) {
    /* Compares pointers, not texts: check_sha256 passes the same pointer twice when it made no
       escaped copy. A name whose only special character is a backslash is therefore printed as it
       is, without the mark. */
    printf("%s%s: %s\n", shown != name ? "\\" : "", shown, finding);
}

/* Checks the files that the list |list_path| names against its digests,
 * as sha256sum --check does. */
static int check_sha256(const struct tool_command *cmd, const char *list_path,
                        const struct check_mode *mode) {
    const char *list_name = tool_input_name(list_path);
    TOOL_SCOPED(tool_input_release) struct tool_input list = {NULL, 0};
    if (tool_read_input(cmd, list_path, &list) != TOOL_OK) return TOOL_FAILED;
    /* A well-formed line adds to matched, mismatched or unread, or to none of them when
       --ignore-missing passes its file over. */
    unsigned long matched = 0, mismatched = 0, unread = 0, malformed = 0, number = 0;
    /* Kept apart from the counters, because a list whose files were all passed over leaves them at
       zero and still had valid lines. */
    int formatted = 0;
    /* Declared outside the loop and handed to each parse by address, so that a layout settled at
       one line holds for the later ones. */
    enum tool_list_layout layout = TOOL_LIST_UNDECIDED;
    /* The list is cut into lines in place. For a last line without a line end the NUL lands at
       text[list.len], so the buffer from tool_read_input must have a byte of room behind its data. */
    char *text = (char *)list.data;
    for (size_t at = 0; at < list.len;) {
        /* Every line counts for the numbers, blank lines and comments too. */
        char *line = text + at, *end = memchr(line, '\n', list.len - at);
        /* Without a line end the last line runs to the end of the data. */
        size_t len = end ? (size_t)(end - line) : list.len - at;
        /* Has to happen before len is trimmed below. With "ab\r\ncd" len is 3 here and at becomes
           4, the start of "cd"; dropping the carriage return afterwards makes len 2 without
           disturbing at. */
        at += len + (end != NULL);
        ++number;
        /* Reading line[0] is in bounds even for a blank line: at was below list.len, so there is
           at least the line end itself. */
        if (line[0] == '#') continue;
        if (len > 0 && line[len - 1] == '\r') --len;
        if (len == 0) continue;
        /* Overwrites the line end or the carriage return, which at has already passed. */
        line[len] = '\0';
        unsigned char want[TOOL_SHA256_LEN], got[TOOL_SHA256_LEN];
        char *name = NULL;
        /* A list read from standard input has used that input up, so an entry "-" in it has
           nothing left to hash and counts as malformed. */
        if (tool_parse_list_line(line, len, want, &name, &layout) != 0 ||
            (tool_is_stdin(list_path) && strcmp(name, "-") == 0)) {
            ++malformed;
            if (mode->warn)
                tool_error(cmd, "'%s' line %lu: improperly formatted SHA256 checksum line",
                           list_name, number);
            continue;
        }
        /* Set before the file is opened: a list of unreadable files is still a proper list and
           fails by its unread count, not by the message for a list without valid lines. */
        formatted = 1;
        TOOL_SCOPED(tool_free_ptr) char *escaped = NULL;
        const char *shown = name;
        /* A backslash alone does not ask for escapes here, unlike in add_line. Once a copy is
           made, though, put_escaped doubles the backslashes in it too. */
        if (strpbrk(name, "\n\r")) {
            if (!(escaped = malloc(2 * strlen(name) + 1))) return tool_error(cmd, "out of memory");
            put_escaped(escaped, name);
            shown = escaped;
        }
        uint64_t total;
        /* Three outcomes: 0 with the digest in got, a positive errno for a file that could not be
           read, a negative value when the hashing itself failed. */
        int err = tool_sha256_path(name, got, &total);
        /* Touches no counter. Whether anything was verified at all is settled after the loop from
           matched. */
        if (err == ENOENT && mode->ignore_missing) continue;
        if (err) {
            /* Reading and hashing failures share this counter. The message with the cause is
               written even with --status, which holds back just the finding line. */
            ++unread;
            if (err > 0)
                tool_error(cmd, "cannot read '%s': %s", shown, strerror(err));
            else
                tool_error(cmd, "cannot hash '%s': the backend's SHA-256 failed", shown);
            if (!mode->status) print_finding(name, shown, "FAILED open or read");
        } else if (CRYPTO_memcmp(want, got, sizeof got) != 0) {
            ++mismatched;
            if (!mode->status) print_finding(name, shown, "FAILED");
        } else {
            ++matched;
            /* --quiet hides the good results alone; the two FAILED findings above do not look at
               it. */
            if (!mode->status && !mode->quiet) print_finding(name, shown, "OK");
        }
    }
    /* Comes before the warnings, so a list of nothing but comments or malformed lines gets this
       one message, with --status too. */
    if (!formatted)
        return tool_error(cmd, "'%s': no properly formatted SHA256 checksum lines found",
                          list_name);
    /* The warnings do not decide the result: the return values of tool_error are dropped here, and
       the exit status is computed from the counters below. */
    if (!mode->status) {
        if (malformed)
            tool_error(cmd, "WARNING: %lu %s improperly formatted", malformed,
                       malformed == 1 ? "line is" : "lines are");
        if (unread)
            tool_error(cmd, "WARNING: %lu listed %s could not be read", unread,
                       unread == 1 ? "file" : "files");
        if (mismatched)
            tool_error(cmd, "WARNING: %lu computed %s did NOT match", mismatched,
                       mismatched == 1 ? "checksum" : "checksums");
        if (mode->ignore_missing && !matched)
            tool_error(cmd, "'%s': no file was verified", list_name);
    }
    /* Three matches and one malformed line pass, but fail with --strict. With --ignore-missing at
       least one file must match, so a list whose files are all absent fails instead of passing for
       want of a mismatch. */
    int passed = !mismatched && !unread && !(mode->strict && malformed) &&
                 !(mode->ignore_missing && !matched);
    return passed ? TOOL_OK : TOOL_FAILED;
}

static int run_sha256(const struct tool_command *cmd, int argc, char **argv) {
    const char *output = NULL;
    int force = 0, check = 0;
    struct check_mode mode = {0, 0, 0, 0, 0};
    const struct tool_option options[] = {
        TOOL_OUTPUT_OPTIONS(&output, &force),
        TOOL_FLAG("check", 0, &check),
        TOOL_FLAG("quiet", 'q', &mode.quiet),
        TOOL_FLAG("status", 0, &mode.status),
        TOOL_FLAG("strict", 0, &mode.strict),
        TOOL_FLAG("warn", 'w', &mode.warn),
        TOOL_FLAG("ignore-missing", 0, &mode.ignore_missing),
        TOOL_OPTIONS_END,
    };
    int positional = 0;
    /* Any result but TOOL_PARSED is already the exit status. Afterwards the positional arguments
       stand at the front of argv, where argv[0] and argv[i] pick them up. */
    int rc = tool_parse_args(cmd, argc, argv, options, 0, INT_MAX, &positional);
    if (rc != TOOL_PARSED) return rc;
    /* Refused rather than ignored, so that a forgotten --check does not look like a check that
       passed. */
    if (!check && (mode.quiet || mode.status || mode.strict || mode.warn || mode.ignore_missing))
        return tool_usage_error(
            cmd, "--quiet, --status, --strict, --warn and --ignore-missing go with --check");
    if (check) {
        if (output)
            return tool_usage_error(cmd, "--check prints its findings; it takes no --output");
        if (positional > 1) return tool_usage_error(cmd, "--check reads one list of digests");
        /* A NULL path stands for standard input, as it does in the digest loop below. */
        return check_sha256(cmd, positional ? argv[0] : NULL, &mode);
    }

    /* Claimed before any input is read: an OUTPUT that is refused ends the command before time
       goes into hashing. */
    TOOL_SCOPED(tool_output_end) struct tool_output out = {0};
    if ((rc = tool_output_begin(cmd, &out, output, force, TOOL_OUTPUT_PUBLIC)) != TOOL_OK)
        return rc;
    /* sha256sum's lines, one for each input (standard input named "-"),
     * all or none. */
    TOOL_SCOPED(tool_free_ptr) char *lines = NULL;
    /* The lines gather in memory and are saved once after the loop. If the third of five files
       fails, the first two lines are not written either. */
    size_t len = 0;
    /* Without arguments the loop still runs once, with a NULL path for standard input. */
    int count = positional > 0 ? positional : 1;
    for (int i = 0; i < count; ++i) {
        const char *path = positional ? argv[i] : NULL;
        unsigned char digest[TOOL_SHA256_LEN];
        if (tool_sha256_file(cmd, path, digest) != TOOL_OK) return TOOL_FAILED;
        if (add_line(&lines, &len, digest, path ? path : "-") != 0)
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
        TOOL_TEXT("salt", 0, &salt_text),
        TOOL_TEXT("salt-hex", 0, &salt_hex),
        TOOL_INT("iterations", 'i', &iterations, 1, INT_MAX),
        TOOL_OUTPUT_OPTIONS(&output, &force),
        TOOL_SECRET_OPTIONS(source),
        TOOL_OPTIONS_END,
    };
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 0, NULL);
    if (rc != TOOL_PARSED) return rc;
    /* The negations turn the pointers into 0 or 1, so equality holds when both options are given
       or neither is. Both cases are refused with the same message. */
    if (!salt_text == !salt_hex) return tool_usage_error(cmd, "give one of --salt and --salt-hex");
    /* The option accepts 1 and up, so a 0 can only be the initial value, meaning that the option
       was not given. */
    if (iterations == 0) return tool_usage_error(cmd, "--iterations is missing");

    TOOL_SCOPED(tool_free_ptr) unsigned char *salt = NULL;
    size_t salt_len = salt_text ? strlen(salt_text) : 0;
    /* Decoded hex lives in a heap block that the scoped free releases; a text salt is borrowed
       from argv and must not be freed. salt_bytes below points at whichever was given. */
    if (salt_hex && tool_unhex(salt_hex, &salt, &salt_len) != 0)
        return tool_usage_error(cmd, "--salt-hex needs an even number of hex digits");
    const void *salt_bytes = salt_hex ? (const void *)salt : (const void *)salt_text;
    /* The library takes the salt length as an int. The check stands before the cast in the call,
       which could otherwise turn a huge length negative. */
    if (salt_len > INT_MAX) return tool_usage_error(cmd, "the salt is too long");

    TOOL_SCOPED(tool_output_end) struct tool_output out = {0};
    if ((rc = tool_output_begin(cmd, &out, output, force, TOOL_OUTPUT_PRIVATE)) != TOOL_OK)
        return rc;
    /* Asked for last, once the options, the salt and OUTPUT have been accepted, so that nobody
       types a password for a run that was bound to be refused. */
    TOOL_SCOPED(tool_secret_free) struct tool_secret password = {NULL, 0};
    rc = tool_secret_read(cmd, &source, TOOL_SECRET_REQUIRED, "Password: ", &password);
    if (rc != TOOL_OK) return rc;
    unsigned char key[kPbkdf2Len];
    int result = ny_hash_pbkdf2_sha256(password.text, (int)password.len, salt_bytes, (int)salt_len,
                                       (int)iterations, key);
    /* Both branches store into rc instead of returning, so the key is wiped below on either path. */
    if (result == 0)
        rc = emit_hex(cmd, &out, key, sizeof key);
    else
        rc = tool_call_failed(cmd, "deriving the key", "ny_hash_pbkdf2_sha256", result);
    OPENSSL_cleanse(key, sizeof key);
    return rc;
}

/* The fields are positional: name, synopsis, summary, help text, handler. Neighbouring string
   literals join into one field, so a comma lost or added inside a help text shifts the fields
   after it. */
static const struct tool_command kCommands[] = {
    {
        "sha256",
        "[-o OUTPUT [--force]] [FILE...]\n"
        "       | --check [--quiet | --status] [--strict] [--warn] [--ignore-missing] [LIST]",
        "print sha256sum's lines for files, or check a list of them",
        "Reads each FILE, or standard input when FILE is '-' or missing, and prints\n"
        "one line '<digest>  <FILE>' for it as sha256sum does: the digest as 64\n"
        "lowercase hex digits, standard input named '-'. A name with a backslash,\n"
        "a line end or a carriage return is written with the escapes '\\\\', '\\n'\n"
        "and '\\r', and its line then begins with a backslash. The lines appear\n"
        "only when every FILE was read. The input is read in chunks, whatever its\n"
        "size. Empty input is refused: the library never hashes zero bytes.\n"
        "With --check, reads LIST (standard input when LIST is '-' or missing) as\n"
        "sha256sum --check reads it: lines '<digest>  <FILE>', '<digest> *<FILE>'\n"
        "or 'SHA256 (<FILE>) = <digest>', escaped names, blank lines and '#'\n"
        "comments. It hashes every FILE (an empty file too) and prints\n"
        "'<FILE>: OK', '<FILE>: FAILED' or '<FILE>: FAILED open or read'. A file\n"
        "that did not match or could not be read exits with status 1, and so does\n"
        "a LIST without one line of that form; other lines are counted in a\n"
        "warning and fail the check only with --strict.\n"
        "\n"
        "options:\n"
        "  -o, --output OUTPUT   write the lines to OUTPUT instead\n"
        "  -f, --force           replace an existing OUTPUT\n"
        "  --check               check the digests of LIST\n"
        "  -q, --quiet           with --check: no line for a file that is OK\n"
        "  --status              with --check: print nothing; the exit status tells\n"
        "  --strict              with --check: a line of another form fails the check\n"
        "  -w, --warn            with --check: a warning for each line of another form\n"
        "  --ignore-missing      with --check: pass over listed files that do not\n"
        "                        exist (no file verified fails the check)\n"
        "\n"
        "example:\n"
        "  nyrelcrypto sha256 firmware.bin > firmware.sha256\n"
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
        "  -i, --iterations N     the iteration count (at least 1)\n" TOOL_PASSWORD_HELP
        "  -o, --output OUTPUT    write the line to OUTPUT (mode 0600) instead\n"
        "  -f, --force            replace an existing OUTPUT\n" TOOL_SECRET_DEFAULT_HELP "\n"
        "example:\n"
        "  nyrelcrypto pbkdf2 --salt NaCl --iterations 60000 --password-file pw.txt\n",
        run_pbkdf2,
    },
};

/* ---- Demo -------------------------------------------------------------- */

static void abbreviate(const char *hex, char out[24]) {
    /* Eight digits, three dots and eight digits take 19 characters and a NUL, within the 24 bytes.
       The text must have at least 8 characters, or the second pointer would start before it. */
    snprintf(out, 24, "%.8s...%s", hex, hex + strlen(hex) - 8);
}

static void demo_digest(struct demo *demo) {
    static const char kAbcSha256[] =
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    /* RFC 7914 section 11: P "passwd", S "salt", c 1, the first 32 bytes. */
    static const char kPasswdPbkdf2[] =
        "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc";
    /* The 64 digits of a 32-byte result and their NUL fill hex exactly; both results below have
       that size. */
    unsigned char bytes[32];
    char hex[65], shown[24];

    int rc = ny_hash_sha256("abc", 3, bytes);
    tool_hex(bytes, sizeof bytes, hex);
    abbreviate(hex, shown);
    /* The full 64 digits decide the step; the shortened form is just for the printed line. */
    demo_step(demo, rc == 0 && strcmp(hex, kAbcSha256) == 0,
              "SHA-256 of \"abc\" is %s, the FIPS 180-4 value (ny_hash_sha256: %d)", shown, rc);

    /* The lengths 6 and 4 leave out the NULs of the literals, which are not part of the test
       values. */
    rc = ny_hash_pbkdf2_sha256("passwd", 6, "salt", 4, 1, bytes);
    tool_hex(bytes, sizeof bytes, hex);
    abbreviate(hex, shown);
    demo_step(demo, rc == 0 && strcmp(hex, kPasswdPbkdf2) == 0,
              "PBKDF2-HMAC-SHA-256 of \"passwd\" and salt \"salt\" is %s, the RFC 7914 "
              "value (ny_hash_pbkdf2_sha256: %d)",
              shown, rc);
}

/* The row count comes from the table itself, so a command added to kCommands is picked up without
   a change here. */
const struct tool_area tool_area_digest = {
    "digest",
    kCommands,
    sizeof kCommands / sizeof kCommands[0],
    demo_digest,
};

/* The challenge-response login: challenge new, challenge respond and
 * challenge demo, and the login's demo steps. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "demo.h"
#include "nyrelcrypto.h"
#include "tool_io.h"
#include "tool_lib.h"
#include "tool_messages.h"
#include "tool_options.h"
#include "tool_parse.h"
#include "tool_secret.h"

/* The counts of the server's own challenges: a response is computed for
 * no fewer (a hostile server could otherwise test a captured response at a
 * few rounds per guess) and, by default, no more than ten times as many (a
 * count of 2^31 would run for hours). */
enum {
    /* These two counts are also written out as 60000 and 6000 in the help texts of kCommands,
       which have to be changed along with them. */
    kLongTermIterations = 60000,
    kChallengeIterations = 6000,
    kCeilingFactor = 10,
};

/* Both ends belong to the range: check_count accepts a count equal to low or to high. */
struct count_range {
    uint32_t low, high;
};

/* "MIN:MAX" of --iterations-range; 0, or -1 for another text. */
static int parse_range(const char *text, struct count_range *range) {
    /* Each buffer holds the 15 digits that sscanf may store and the closing NUL. The extra
       character catches trailing text: "5:9" converts two items and passes, "5:9x" converts three
       and is refused, "5:" converts one and is refused. The digit sets skip no blanks and take no
       sign, so " 5:9" and "-5:9" fail too. */
    char low[16], high[16], extra;
    if (sscanf(text, "%15[0-9]:%15[0-9]%c", low, high, &extra) != 2) return -1;
    /* Fifteen digits always fit an unsigned long long, so neither conversion can overflow. The
       limit is tested on the wide values, before the casts below could cut them to 32 bits. Since
       lo is not above hi, testing hi against UINT32_MAX covers both. */
    unsigned long long lo = strtoull(low, NULL, 10), hi = strtoull(high, NULL, 10);
    if (lo < 1 || lo > hi || hi > UINT32_MAX) return -1;
    /* The range is written only once the whole text has passed, so a refused text leaves the
       caller's range as it was. */
    range->low = (uint32_t)lo;
    range->high = (uint32_t)hi;
    return 0;
}

/* Refuses a count outside its range, with the option that widens it. */
static int check_count(const struct tool_command *cmd, const char *which, uint32_t count,
                       struct count_range range) {
    /* With the default long-term range, 60000 and 600000 pass while 59999 and 600001 are refused. */
    if (count >= range.low && count <= range.high) return TOOL_OK;
    return tool_error(cmd,
                      "the challenge asks for %u %s iterations, outside %u to %u; "
                      "--iterations-range MIN:MAX accepts other counts",
                      count, which, range.low, range.high);
}

/* The response text "<challenge salt>$<hash>" for the challenge, in
 * lowercase, into |out| (at least 100 bytes). Returns the library's code. */
static int make_response(const struct tool_challenge *f, const char *password, char *out,
                         size_t out_size) {
    /* Starts as NULL so that the test after the call can tell whether the library delivered a
       hash. */
    TOOL_SCOPED(tool_release_block) char *hash = NULL;
    int rc = ny_challenge_calculate_response_ex(f->long_term_salt, f->long_term_iterations, f->salt,
                                                f->iterations, password, &hash);
    if (rc != 0) return rc;
    /* A success code without a hash becomes a memory error, so a return of 0 from here means that
       the response text was written. */
    if (!hash) return NY_RESPONSE_MEMORY;
    size_t i = 0;
    /* Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), and likewise up to 'F'; digits are copied
       unchanged. The bound i + 1 < out_size keeps a byte free for the NUL. The index outlives the
       loop because the hash is appended where the salt ended. */
    for (; f->salt[i] && i + 1 < out_size; ++i)
        out[i] = (char)(f->salt[i] >= 'A' && f->salt[i] <= 'F' ? f->salt[i] | 0x20 : f->salt[i]);
    /* Only the out_size - i bytes behind the salt are offered to snprintf, which also writes the
       closing NUL. */
    snprintf(out + i, out_size - i, "$%s", hash);
    return 0;
}

static int run_new(const struct tool_command *cmd, int argc, char **argv) {
    const struct tool_option options[] = {TOOL_OPTIONS_END};
    /* The two zeros allow no positional argument. A result other than TOOL_PARSED ends the command
       and becomes its exit status. */
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 0, NULL);
    if (rc != TOOL_PARSED) return rc;

    TOOL_SCOPED(ny_challenge_ctx_free) ny_challenge_ctx *ctx = ny_challenge_ctx_alloc();
    if (!ctx) return tool_error(cmd, "ny_challenge_ctx_alloc() returned NULL (no memory)");
    /* The string is a block of its own, released separately from the context that made it. */
    TOOL_SCOPED(tool_release_block)
    char *text = ny_challenge_make_string(ctx, ny_challenge_new(ctx));
    if (!text) return tool_error(cmd, "ny_challenge_make_string() returned NULL (no memory)");
    puts(text);
    return TOOL_OK;
}

/* The cheap refusals come first: options, then the challenge's form, then its counts. The password
   is read only after these, so a challenge that will be refused never asks for one, and no
   derivation starts with a count that was not checked. */
static int run_respond(const struct tool_command *cmd, int argc, char **argv) {
    struct tool_secret_source source = {NULL, NULL};
    /* Stays NULL without the option, which keeps the default ranges below. */
    const char *range_text = NULL;
    const struct tool_option options[] = {
        TOOL_SECRET_OPTIONS(source),
        TOOL_TEXT("iterations-range", 0, &range_text),
        TOOL_OPTIONS_END,
    };
    int positional = 0;
    /* Exactly one positional argument is required, and it is read as argv[0] from here on. */
    int rc = tool_parse_args(cmd, argc, argv, options, 1, 1, &positional);
    if (rc != TOOL_PARSED) return rc;
    /* By default 60000 to 600000 for the long-term count and, on the next line, 6000 to 60000 for
       the challenge count. */
    struct count_range long_term = {kLongTermIterations, kCeilingFactor * kLongTermIterations};
    struct count_range challenge = {kChallengeIterations, kCeilingFactor * kChallengeIterations};
    if (range_text && parse_range(range_text, &long_term) != 0)
        return tool_usage_error(cmd,
                                "--iterations-range is MIN:MAX, two counts from 1 with MIN "
                                "not above MAX, not '%s'",
                                range_text);
    /* One option sets both ranges, so it has to span both counts: 6000:60000 accepts a challenge
       with the server's usual 60000 and 6000, while 60000:70000 refuses it for its 6000. */
    if (range_text) challenge = long_term;

    int from_stdin = strcmp(argv[0], "-") == 0;
    TOOL_SCOPED(tool_input_release) struct tool_input line = {NULL, 0};
    if (from_stdin) {
        /* Catches only an explicit "-" as the password file. When no password option is given,
           TOOL_SECRET_STDIN_BUSY tells tool_secret_read below that standard input is already
           taken. */
        if (source.file && strcmp(source.file, "-") == 0)
            return tool_usage_error(cmd,
                                    "the challenge and the password cannot both come "
                                    "from standard input");
        if (tool_read_input(cmd, NULL, &line) != TOOL_OK) return TOOL_FAILED;
    }
    struct tool_challenge fields;
    if (tool_parse_challenge(from_stdin ? (const char *)line.data : argv[0], &fields) != 0)
        return tool_error(cmd, "not a challenge string (2$<count>$<salt>$<count>$<salt>)");
    /* The || stops at the first count that is refused, so one message is printed and rc holds that
       check's status. */
    if ((rc = check_count(cmd, "long-term", fields.long_term_iterations, long_term)) != TOOL_OK ||
        (rc = check_count(cmd, "challenge", fields.iterations, challenge)) != TOOL_OK)
        return rc;

    TOOL_SCOPED(tool_secret_free) struct tool_secret password = {NULL, 0};
    rc = tool_secret_read(cmd, &source,
                          TOOL_SECRET_REQUIRED | (from_stdin ? TOOL_SECRET_STDIN_BUSY : 0),
                          "Password: ", &password);
    if (rc != TOOL_OK) return rc;
    /* Above the 100 bytes that make_response asks for. */
    char response[128];
    int result = make_response(&fields, password.text, response, sizeof response);
    if (result != 0)
        return tool_call_failed(cmd, "computing the response", "ny_challenge_calculate_response_ex",
                                result);
    puts(response);
    return TOOL_OK;
}

/* The server's verdict on |response| for the password it knows: 1 right,
 * 0 wrong, -1 after a message. */
static int server_check(const struct tool_command *cmd, ny_challenge_ctx *ctx, const char *password,
                        const char *response) {
    ny_challenge *challenge = ny_challenge_find_by_response(ctx, response);
    /* A response that matches no challenge of this context counts as a wrong login (0), not as a
       failure (-1). */
    if (!challenge) return 0;
    /* The long-term hash is derived from the password, so it is released with the wiping variant,
       unlike the challenge string and the response hash. */
    TOOL_SCOPED(tool_release_text_wiped)
    char *long_term_hash = ny_challenge_find_long_term_hash(ctx, password);
    /* The message is printed here, so run_demo can turn -1 into a failed status without printing
       another. */
    if (!long_term_hash) {
        tool_error(cmd,
                   "ny_challenge_find_long_term_hash() returned NULL (no memory, or "
                   "the derivation failed)");
        return -1;
    }
    return ny_challenge_check_response(challenge, long_term_hash, response);
}

/* Client and server share one context: the response can be checked only by the context that issued
   the challenge. The client's half sees just the challenge string and its own password, as it
   would over a network. */
static int run_demo(const struct tool_command *cmd, int argc, char **argv) {
    struct tool_secret_source source = {NULL, NULL}, client_source = {NULL, NULL};
    const struct tool_option options[] = {
        TOOL_SECRET_OPTIONS(source),
        TOOL_TEXT("client-password-file", 0, &client_source.file),
        TOOL_TEXT("client-password-env", 0, &client_source.env),
        TOOL_OPTIONS_END,
    };
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 0, NULL);
    if (rc != TOOL_PARSED) return rc;

    TOOL_SCOPED(tool_secret_free) struct tool_secret password = {NULL, 0};
    TOOL_SCOPED(tool_secret_free) struct tool_secret client_password = {NULL, 0};
    rc = tool_secret_read(cmd, &source, TOOL_SECRET_REQUIRED, "The server's password: ", &password);
    if (rc != TOOL_OK) return rc;
    /* Without TOOL_SECRET_REQUIRED the text may stay NULL, and the client then answers with the
       server's password. */
    rc = tool_secret_read(cmd, &client_source, 0, "The client's password: ", &client_password);
    if (rc != TOOL_OK) return rc;
    const char *answer = client_password.text ? client_password.text : password.text;

    TOOL_SCOPED(ny_challenge_ctx_free) ny_challenge_ctx *ctx = ny_challenge_ctx_alloc();
    /* A missing context also leaves the string NULL, so the single test below covers both
       failures. */
    TOOL_SCOPED(tool_release_block)
    char *challenge = ctx ? ny_challenge_make_string(ctx, ny_challenge_new(ctx)) : NULL;
    if (!challenge) return tool_error(cmd, "no challenge could be made (no memory)");
    printf("challenge: %s\n", challenge);
    struct tool_challenge fields;
    char response[128];
    /* A parse failure gives -1 and skips make_response, which would otherwise read fields that
       were never filled. The counts need no check_count here, since the challenge comes from this
       process's own context. */
    int result = tool_parse_challenge(challenge, &fields) != 0
                     ? -1
                     : make_response(&fields, answer, response, sizeof response);
    if (result != 0)
        return tool_call_failed(cmd, "the client's response", "ny_challenge_calculate_response_ex",
                                result);
    printf("response:  %s\n", response);
    /* The server checks with its own password, whatever the client used, so a differing client
       password ends in the refusal below. */
    int right = server_check(cmd, ctx, password.text, response);
    if (right == 0)
        return tool_error(cmd,
                          "login refused: ny_challenge_check_response() returned 0 "
                          "(the response does not fit the server's password)");
    if (right != 1) return TOOL_FAILED;
    puts("login accepted");
    return TOOL_OK;
}

/* Each entry holds the command's name, its argument synopsis, a one-line summary, the long help
   and the function that runs it. */
static const struct tool_command kCommands[] = {
    {
        "challenge new",
        "",
        "print a challenge string of a fresh server context",
        "Makes a server context (a new random long-term salt, 60000 long-term\n"
        "iterations), takes its first challenge (a new random salt, 6000\n"
        "iterations) and prints the challenge string on one line:\n"
        "  2$<long-term count>$<long-term salt>$<count>$<salt>\n"
        "A context lives only as long as the process, so nothing can answer this\n"
        "challenge later; 'challenge demo' runs both sides in one process.\n"
        "\n"
        "example:\n"
        "  nyrelcrypto challenge new\n",
        run_new,
    },
    {
        "challenge respond",
        "[--iterations-range MIN:MAX] [--password-file FILE | --password-env NAME]\n"
        "       CHALLENGE",
        "compute the client's response to a challenge string",
        "Computes the client's answer to CHALLENGE (a challenge string, or '-' to\n"
        "read it from the first line of standard input) with the password, and\n"
        "prints the response text on one line: the challenge salt, '$' and the\n"
        "64 hex digits of the response hash. A challenge whose counts are below\n"
        "the server's own (60000 long-term, 6000 challenge iterations) or more\n"
        "than ten times them is refused: a hostile server could otherwise have\n"
        "a captured response tested at a few rounds per guess, or stall the\n"
        "client for hours.\n"
        "\n"
        "options:\n"
        "  --iterations-range MIN:MAX   accept both counts from MIN to MAX "
        "instead\n" TOOL_PASSWORD_HELP TOOL_SECRET_DEFAULT_HELP "\n"
        "example:\n"
        "  nyrelcrypto challenge respond --password-file pw.txt \"$(cat challenge.txt)\"\n",
        run_respond,
    },
    {
        "challenge demo",
        "[--password-file FILE | --password-env NAME]\n"
        "       [--client-password-file FILE | --client-password-env NAME]",
        "run a whole login: server challenge, client response, server check",
        "Plays both sides of a login in one process. The server knows the\n"
        "password; the client answers with the client's password (the same one\n"
        "unless a --client-password option is given). Prints the challenge, the\n"
        "response and \"login accepted\"; a refused login exits with status 1.\n"
        "\n"
        "options:\n"
        "  --password-file FILE          the server's password: the first line of FILE\n"
        "  --password-env NAME           the server's password: the variable NAME\n"
        "  --client-password-file FILE   the client's password: the first line of FILE\n"
        "  --client-password-env NAME    the client's password: the variable NAME\n"
        "\n"
        "example:\n"
        "  nyrelcrypto challenge demo --password-file pw.txt --client-password-env TYPED\n",
        run_demo,
    },
};

/* ---- Demo -------------------------------------------------------------- */

static void demo_challenge(struct demo *demo) {
    static const char kPassword[] = "open sesame";
    TOOL_SCOPED(ny_challenge_ctx_free) ny_challenge_ctx *ctx = ny_challenge_ctx_alloc();
    TOOL_SCOPED(tool_release_block)
    char *challenge = ctx ? ny_challenge_make_string(ctx, ny_challenge_new(ctx)) : NULL;
    struct tool_challenge fields;
    if (!challenge || tool_parse_challenge(challenge, &fields) != 0) {
        /* A zero as the second argument records the step as failed; the later steps pass the
           outcome of a comparison there. */
        demo_step(demo, 0, "challenge login: no challenge string could be made");
        return;
    }
    /* server_check needs a command to report errors under. This one is never run, so its function
       can be NULL. */
    static const struct tool_command kDemo = {"demo", "", "", "", NULL};
    char right[128], wrong[128];
    /* Both responses answer the same challenge, and the passwords differ only by the final "!", so
       the password alone decides between the two verdicts. */
    int right_rc = make_response(&fields, kPassword, right, sizeof right);
    int wrong_rc = make_response(&fields, "open sesame!", wrong, sizeof wrong);
    /* A response that could not be computed gives -1, which is neither 1 nor 0. A failed
       derivation therefore fails its step and cannot pass for a refusal. */
    int accepted = right_rc == 0 ? server_check(&kDemo, ctx, kPassword, right) : -1;
    int refused = wrong_rc == 0 ? server_check(&kDemo, ctx, kPassword, wrong) : -1;
    demo_step(demo, accepted == 1,
              "challenge login: the server sent \"%.12s...\" (%zu characters); the client's "
              "response with the right password is accepted (ny_challenge_check_response: %d)",
              challenge, strlen(challenge), accepted);
    /* Only an exact 0 passes; a test for "not accepted" would also let the -1 of an error through. */
    demo_step(demo, refused == 0,
              "challenge login: a response made with a wrong password is refused "
              "(ny_challenge_check_response: %d)",
              refused);
}

/* The entry count is taken from the array's size, so a command added to kCommands is included
   without a change here. */
const struct tool_area tool_area_challenge = {
    "challenge",
    kCommands,
    sizeof kCommands / sizeof kCommands[0],
    demo_challenge,
};

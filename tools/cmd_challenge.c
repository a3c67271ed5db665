/* The challenge-response login: challenge new, challenge respond and
 * challenge demo, and the login's demo steps. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nyrelcrypto.h"
#include "tool.h"

static const struct tool_code kResponseCodes[] = {
    {-1, "the long-term salt is not 32 hex digits"},
    {-2, "the long-term iteration count is 0"},
    {-3, "the challenge salt is not 32 hex digits"},
    {-4, "the challenge iteration count is 0"},
    {-5, "no password, or an empty one"},
    {-6, "no memory for a context"},
    {-7, "no challenge from the context"},
    {-8, "the long-term hash failed"},
    {-9, "the response failed"},
    {-10, "the response holds no '$'"},
    {-11, "no place for the result"},
    {-12, "no memory for the result"},
    {0, NULL},
};

/* The fields of a challenge string "2$<count>$<salt>$<count>$<salt>". */
struct challenge_fields {
    char text[160];
    const char *long_term_salt, *salt;
    uint32_t long_term_iterations, iterations;
};

static int parse_count(const char *text, uint32_t *out) {
    if (!text[0] || strspn(text, "0123456789") != strlen(text)) return -1;
    errno = 0;
    char *end = NULL;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || value > UINT32_MAX) return -1;
    *out = (uint32_t)value;
    return 0;
}

/* Splits |challenge| (a line end after it is allowed) into its fields. The
 * salts are left for the library to check. 0, or -1 for a text of another
 * form. */
static int parse_challenge(const char *challenge, struct challenge_fields *f) {
    size_t len = strcspn(challenge, "\r\n");
    if (len >= sizeof f->text || strspn(challenge + len, "\r\n") != strlen(challenge + len))
        return -1;
    memcpy(f->text, challenge, len);
    f->text[len] = '\0';
    char *fields[5];
    char *rest = f->text;
    for (int i = 0; i < 5; ++i) {
        fields[i] = rest;
        char *dollar = strchr(rest, '$');
        if ((dollar != NULL) != (i < 4)) return -1;
        if (dollar) {
            *dollar = '\0';
            rest = dollar + 1;
        }
    }
    if (strcmp(fields[0], "2") != 0 || parse_count(fields[1], &f->long_term_iterations) != 0 ||
        parse_count(fields[3], &f->iterations) != 0)
        return -1;
    f->long_term_salt = fields[2];
    f->salt = fields[4];
    return 0;
}

/* The response text "<challenge salt>$<hash>" for the challenge, in
 * lowercase, into |out| (at least 100 bytes). Returns the library's code. */
static int make_response(const struct challenge_fields *f, const char *password, char *out,
                         size_t out_size) {
    char *hash = NULL;
    int rc = ny_challenge_calculate_response_ex(f->long_term_salt, f->long_term_iterations,
                                                f->salt, f->iterations, password, &hash);
    if (rc != 0) return rc;
    if (!hash) return -12;
    size_t i = 0;
    for (; f->salt[i] && i + 1 < out_size; ++i)
        out[i] = (char)(f->salt[i] >= 'A' && f->salt[i] <= 'F' ? f->salt[i] | 0x20 : f->salt[i]);
    snprintf(out + i, out_size - i, "$%s", hash);
    TOOL_RELEASE(hash);
    return 0;
}

static int run_new(const struct tool_command *cmd, int argc, char **argv) {
    const struct tool_option options[] = {{NULL, 0, TOOL_OPT_FLAG, NULL, 0, 0}};
    int positional = 0;
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 0, &positional);
    if (rc != TOOL_PARSED) return rc;

    ny_challenge_ctx *ctx = ny_challenge_ctx_alloc();
    if (!ctx) return tool_error(cmd, "ny_challenge_ctx_alloc() returned NULL (no memory)");
    char *text = ny_challenge_make_string(ctx, ny_challenge_new(ctx));
    if (text) {
        tool_print_line(text);
        rc = TOOL_OK;
    } else {
        rc = tool_error(cmd, "ny_challenge_make_string() returned NULL (no memory)");
    }
    TOOL_RELEASE(text);
    ny_challenge_ctx_free(&ctx);
    return rc;
}

static int run_respond(const struct tool_command *cmd, int argc, char **argv) {
    struct tool_secret_source source = {NULL, NULL};
    const struct tool_option options[] = {
        TOOL_SECRET_OPTIONS(source),
        {NULL, 0, TOOL_OPT_FLAG, NULL, 0, 0},
    };
    int positional = 0;
    int rc = tool_parse_args(cmd, argc, argv, options, 1, 1, &positional);
    if (rc != TOOL_PARSED) return rc;

    int from_stdin = strcmp(argv[0], "-") == 0;
    unsigned char *line = NULL;
    size_t line_len = 0;
    if (from_stdin) {
        if (source.file && strcmp(source.file, "-") == 0)
            return tool_usage_error(cmd, "the challenge and the password cannot both come "
                                         "from standard input");
        if (tool_read_input(cmd, NULL, &line, &line_len) != TOOL_OK) return TOOL_FAILED;
    }
    struct challenge_fields fields;
    int parsed = parse_challenge(from_stdin ? (const char *)line : argv[0], &fields);
    tool_free_wiped(line, line_len + 1);
    if (parsed != 0)
        return tool_error(cmd, "not a challenge string (2$<count>$<salt>$<count>$<salt>)");

    struct tool_secret password = {NULL, 0};
    rc = tool_secret_read(cmd, &source,
                          TOOL_SECRET_REQUIRED | (from_stdin ? TOOL_SECRET_STDIN_BUSY : 0),
                          "Password: ", &password);
    if (rc != TOOL_OK) return rc;
    char response[128];
    int result = make_response(&fields, password.text, response, sizeof response);
    tool_secret_free(&password);
    if (result != 0)
        return tool_call_failed(cmd, "computing the response", "ny_challenge_calculate_response_ex",
                                result, kResponseCodes);
    tool_print_line(response);
    return TOOL_OK;
}

/* The server's verdict on |response| for the password it knows: 1 right,
 * 0 wrong, -1 after a message. */
static int server_check(const struct tool_command *cmd, ny_challenge_ctx *ctx,
                        const char *password, const char *response) {
    ny_challenge *challenge = ny_challenge_find_by_response(ctx, response);
    if (!challenge) return 0;
    char *long_term_hash = ny_challenge_find_long_term_hash(ctx, password);
    if (!long_term_hash) {
        tool_error(cmd, "ny_challenge_find_long_term_hash() returned NULL (no memory, or "
                        "the derivation failed)");
        return -1;
    }
    int right = ny_challenge_check_response(challenge, long_term_hash, response);
    TOOL_RELEASE_WIPED(long_term_hash, strlen(long_term_hash));
    return right;
}

static int run_demo(const struct tool_command *cmd, int argc, char **argv) {
    struct tool_secret_source source = {NULL, NULL}, client_source = {NULL, NULL};
    const struct tool_option options[] = {
        TOOL_SECRET_OPTIONS(source),
        {"client-password-file", 0, TOOL_OPT_TEXT, &client_source.file, 0, 0},
        {"client-password-env", 0, TOOL_OPT_TEXT, &client_source.env, 0, 0},
        {NULL, 0, TOOL_OPT_FLAG, NULL, 0, 0},
    };
    int positional = 0;
    int rc = tool_parse_args(cmd, argc, argv, options, 0, 0, &positional);
    if (rc != TOOL_PARSED) return rc;

    struct tool_secret password = {NULL, 0}, client_password = {NULL, 0};
    rc = tool_secret_read(cmd, &source, TOOL_SECRET_REQUIRED, "The server's password: ",
                          &password);
    if (rc == TOOL_OK)
        rc = tool_secret_read(cmd, &client_source, 0, "The client's password: ",
                              &client_password);
    const char *answer = client_password.text ? client_password.text : password.text;

    ny_challenge_ctx *ctx = NULL;
    char *challenge = NULL;
    if (rc == TOOL_OK) {
        ctx = ny_challenge_ctx_alloc();
        challenge = ctx ? ny_challenge_make_string(ctx, ny_challenge_new(ctx)) : NULL;
        if (!challenge) rc = tool_error(cmd, "no challenge could be made (no memory)");
    }
    struct challenge_fields fields;
    char response[128];
    if (rc == TOOL_OK) {
        printf("challenge: %s\n", challenge);
        int result = parse_challenge(challenge, &fields) != 0
                         ? -1
                         : make_response(&fields, answer, response, sizeof response);
        if (result != 0)
            rc = tool_call_failed(cmd, "the client's response", "ny_challenge_calculate_response_ex",
                                  result, kResponseCodes);
    }
    if (rc == TOOL_OK) {
        printf("response:  %s\n", response);
        int right = server_check(cmd, ctx, password.text, response);
        if (right == 1)
            tool_print_line("login accepted");
        else if (right == 0)
            rc = tool_error(cmd, "login refused: ny_challenge_check_response() returned 0 "
                                 "(the response does not fit the server's password)");
        else
            rc = TOOL_FAILED;
    }
    TOOL_RELEASE(challenge);
    ny_challenge_ctx_free(&ctx);
    tool_secret_free(&client_password);
    tool_secret_free(&password);
    return rc;
}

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
        "[--password-file FILE | --password-env NAME] CHALLENGE",
        "compute the client's response to a challenge string",
        "Computes the client's answer to CHALLENGE (a challenge string, or '-' to\n"
        "read it from the first line of standard input) with the password, and\n"
        "prints the response text on one line: the challenge salt, '$' and the\n"
        "64 hex digits of the response hash.\n"
        "\n"
        "options:\n"
        "  --password-file FILE   the password is the first line of FILE\n"
        "  --password-env NAME    the password is the value of the variable NAME\n"
        "Without a password option the password is read from standard input, or\n"
        "asked for without echo on the terminal.\n"
        "\n"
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
    ny_challenge_ctx *ctx = ny_challenge_ctx_alloc();
    char *challenge = ctx ? ny_challenge_make_string(ctx, ny_challenge_new(ctx)) : NULL;
    struct challenge_fields fields;
    if (!challenge || parse_challenge(challenge, &fields) != 0) {
        demo_step(demo, 0, "challenge login: no challenge string could be made");
        TOOL_RELEASE(challenge);
        ny_challenge_ctx_free(&ctx);
        return;
    }
    static const struct tool_command kDemo = {"demo", "", "", "", NULL};
    char right[128], wrong[128];
    int right_rc = make_response(&fields, kPassword, right, sizeof right);
    int wrong_rc = make_response(&fields, "open sesame!", wrong, sizeof wrong);
    int accepted = right_rc == 0 ? server_check(&kDemo, ctx, kPassword, right) : -1;
    int refused = wrong_rc == 0 ? server_check(&kDemo, ctx, kPassword, wrong) : -1;
    demo_step(demo, accepted == 1,
              "challenge login: the server sent \"%.12s...\" (%zu characters); the client's "
              "response with the right password is accepted (ny_challenge_check_response: %d)",
              challenge, strlen(challenge), accepted);
    demo_step(demo, refused == 0,
              "challenge login: a response made with a wrong password is refused "
              "(ny_challenge_check_response: %d)", refused);
    TOOL_RELEASE(challenge);
    ny_challenge_ctx_free(&ctx);
}

const struct tool_area tool_area_challenge = {
    "challenge",
    kCommands,
    sizeof kCommands / sizeof kCommands[0],
    demo_challenge,
};

/* The challenge-response login, both sides in one program: the server makes
 * a challenge and sends its string, the client takes the string apart and
 * answers with "<salt>$<hash>", the server finds the challenge and checks
 * the answer, then ends it. A wrong password is refused the same way. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <nyrelcrypto.h>

/* man3: ny_challenge_calculate_response_ex */
/* The five fields of "2$<long-term count>$<long-term salt>$<count>$<salt>".
 * The salts point into |copy|, the caller's writable copy of the string. */
struct challenge_fields {
    uint32_t long_term_iterations, iterations;
    const char *long_term_salt, *salt;
};

/* A count: decimal digits only, 1 to 4294967295. */
static int parse_count(const char *text, uint32_t *count) {
    if (text[0] < '0' || text[0] > '9') return -1;
    errno = 0;
    char *end;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0 || value > UINT32_MAX) return -1;
    *count = (uint32_t)value;
    return 0;
}

/* Splits |copy| in place at its four '$'; 0, or -1 for any other form. The
 * salts are checked by ny_challenge_calculate_response_ex() (32 hex digits). */
static int split_challenge(char *copy, struct challenge_fields *f) {
    char *field[5];
    int n = 0;
    for (char *p = copy;; ++p) {
        if (n == 5) return -1; /* a sixth field */
        field[n++] = p;
        p = strchr(p, '$');
        if (p == NULL) break;
        *p = '\0';
    }
    if (n != 5 || strcmp(field[0], "2") != 0) return -1;
    f->long_term_salt = field[2];
    f->salt = field[4];
    if (parse_count(field[1], &f->long_term_iterations) != 0) return -1;
    return parse_count(field[3], &f->iterations);
}

/* The client: the response text "<salt>$<hash>" for |challenge| and
 * |password| into |out| (at least 98 bytes), or -1. */
static int client_respond(const char *challenge, const char *password, char *out, size_t size) {
    char copy[128];
    struct challenge_fields f;
    if (strlen(challenge) >= sizeof copy) return -1;
    strcpy(copy, challenge);
    if (split_challenge(copy, &f) != 0) return -1;

    char *hash = NULL;
    /* The fields go in another order than the string's: salt, then count. */
    int rc = ny_challenge_calculate_response_ex(f.long_term_salt, f.long_term_iterations, f.salt,
                                                f.iterations, password, &hash);
    if (rc != 0) {
        fprintf(stderr, "ny_challenge_calculate_response_ex failed with %d\n", rc);
        return -1;
    }
    int len = snprintf(out, size, "%s$%s", f.salt, hash);
    slab_cbcontext_free(hash, __FILE__, __LINE__);
    return len > 0 && (size_t)len < size ? 0 : -1;
}
/* man3 end */

/* man3: ny_challenge_find_by_response ny_challenge_find_long_term_hash ny_challenge_check_response ny_challenge_invalidate */
/* The server: 1 when |response| answers one of its valid challenges for the
 * stored |password|, else 0. A challenge answered once is ended. */
static int server_check(ny_challenge_ctx *ctx, const char *password, const char *response) {
    ny_challenge *challenge = ny_challenge_find_by_response(ctx, response);
    if (challenge == NULL) return 0; /* unknown, ended or malformed */
    char *long_term_hash = ny_challenge_find_long_term_hash(ctx, password);
    if (long_term_hash == NULL) return 0;
    int ok = ny_challenge_check_response(challenge, long_term_hash, response);
    /* The long-term hash is worth the password: wipe it. */
    ny_secret_free(long_term_hash, strlen(long_term_hash) + 1);
    if (ok && ny_challenge_invalidate(challenge) != 0) return 0;
    return ok;
}
/* man3 end */

/* One login; the response sent is left in |response| (128 bytes). */
static int login(ny_challenge_ctx *ctx, const char *stored, const char *typed, char *response) {
    /* man3: ny_challenge_ctx_alloc ny_challenge_new ny_challenge_make_string */
    ny_challenge *challenge = ny_challenge_new(ctx);
    char *text = ny_challenge_make_string(ctx, challenge);
    if (text == NULL) return -1;
    printf("challenge: %s\n", text); /* sent to the client */
    /* man3 end */

    int rc = client_respond(text, typed, response, 128);
    slab_cbcontext_free(text, __FILE__, __LINE__);
    if (rc != 0) return -1;
    printf("response:  %s\n", response); /* sent back to the server */
    return server_check(ctx, stored, response);
}

int main(void) {
    const char *stored = "correct horse battery staple";
    char response[128];
    ny_challenge_ctx *ctx = ny_challenge_ctx_alloc();
    if (ctx == NULL) return 1;

    int right = login(ctx, stored, "correct horse battery staple", response);
    printf("right password: %s\n", right == 1 ? "accepted" : "refused");
    /* A response is good once: its challenge ended when it was accepted. */
    int replayed = server_check(ctx, stored, response);
    printf("the same response again: %s\n", replayed == 1 ? "accepted" : "refused");
    int wrong = login(ctx, stored, "incorrect horse", response);
    printf("wrong password: %s\n", wrong == 1 ? "accepted" : "refused");

    ny_challenge_ctx_free(&ctx);
    return right == 1 && replayed == 0 && wrong == 0 ? 0 : 1;
}

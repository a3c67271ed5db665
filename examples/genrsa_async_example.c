/* A key generated in the background: the job is started, the program's
 * timer loop runs until the job has reported, and the key written is read
 * back. The callback runs on the thread that runs the support library's
 * timers, here the main thread inside ctimer_loop_run(). */
#define _POSIX_C_SOURCE 200809L /* mkdtemp() */

#include <stdio.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <nyrelcrypto.h>

/* man3: ny_gen_rsa_private_key_async ctimer_loop_run ctimer_loop_run_once */
struct job {
    int done, result;
};

/* Called once, from the timer loop, after the worker has ended. */
static void on_key(int result, void *user_data) {
    struct job *job = user_data;
    job->result = result; /* 0: generated and written; -1: not */
    job->done = 1;
}

static int generate(const char *path, const char *passphrase) {
    struct job job = {0, -1};
    int rc = ny_gen_rsa_private_key_async(path, passphrase, 2048, on_key, &job);
    if (rc != 0) { /* -1: not started, and no callback will come */
        fprintf(stderr, "ny_gen_rsa_private_key_async failed with %d\n", rc);
        return -1;
    }
    /* Runs the timers until none remains: the job's timer is removed once it
     * has reported. A program with a main loop of its own calls
     * ctimer_loop_run_once(wait_ms) from it until job.done is set. */
    ctimer_loop_run();
    return job.done && job.result == 0 ? 0 : -1;
}
/* man3 end */

int main(void) {
    char dir[] = "/tmp/genrsa-example-XXXXXX", path[64];
    const char *passphrase = "a passphrase for the key file";
    if (mkdtemp(dir) == NULL) return 1;
    snprintf(path, sizeof path, "%s/key.pem", dir);

    int rc = generate(path, passphrase);
    EVP_PKEY *key = NULL;
    if (rc == 0) rc = ny_read_private_key_from_file(path, passphrase, &key);
    if (rc == 0) rc = ny_check_private_key(key);
    if (rc == 0) printf("a %d-bit key generated in the background\n", EVP_PKEY_get_bits(key));
    EVP_PKEY_free(key);

    unlink(path);
    rmdir(dir);
    return rc == 0 ? 0 : 1;
}

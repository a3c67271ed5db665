// Internal routines of RSA key generation, PEM storage and background
// generation, reachable from the tests.
#ifndef NYRELCRYPTO_CRYPT_PRIVATE_KEY_H
#define NYRELCRYPTO_CRYPT_PRIVATE_KEY_H

#include <cstddef>

#include <openssl/pem.h>

#include "nyrelcrypto.h"
#include "nyrelcsock.h"

// The longest passphrase the library takes, in bytes: the size of the
// backend's passphrase buffer (PEM_BUFSIZE). The backend silently cuts a
// longer one to this size when it writes and when it reads, so the file
// would open with the cut passphrase only; longer ones are refused instead.
constexpr size_t kMaxPassphraseLen = 1024;
static_assert(kMaxPassphraseLen == PEM_BUFSIZE, "the backend's passphrase buffer");

// True for NULL and for a passphrase of at most kMaxPassphraseLen bytes.
[[nodiscard]] bool passphrase_fits(const char *passphrase);

// Initialises the crypto backend (all ciphers and digests by name) the
// first time it is called in the process; later calls return at once.
void crypto_backend_init_once();

// The PEM reader's passphrase callback: copies at most |size| bytes of the
// NUL-terminated passphrase |user_value| (no NUL) into |buffer| and returns
// the count; 0 for a NULL passphrase. |rwflag| is not used.
int pem_read_passphrase_cb(char *buffer, int size, int rwflag, void *user_value);

// One background generation. The caller's thread fills every field before
// the worker starts; the worker only reads bits, path and passphrase and
// writes result; the poll timer reads result after the worker was joined.
struct genrsa_job {
    ny_genrsa_callback callback;
    void *user_data;
    ctimer *timer;
    cthread *thread;
    int result;
    char *path;
    char *passphrase;  // NULL when the caller gave none; wiped on release
    int bits;
};

// The "genrsa" thread's entry: generates the key and writes it.
int genrsa_worker(cthread *thread, void *job);
// The poll timer's tick: completes the job once the worker has ended.
void genrsa_poll_timer_cb(ctimer *timer, void *job);
// Destroys the thread (joining a running one), wipes and releases the
// copies, and releases the record. NULL is ignored.
void genrsa_job_free(genrsa_job *job);

#endif  // NYRELCRYPTO_CRYPT_PRIVATE_KEY_H

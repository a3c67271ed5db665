// Internal routines of RSA key generation, PEM storage and background
// generation, reachable from the tests.
#ifndef NYRELCRYPTO_CRYPT_PRIVATE_KEY_H
#define NYRELCRYPTO_CRYPT_PRIVATE_KEY_H

#include <cstddef>
#include <cstdio>

#include <sys/types.h>

#include <openssl/pem.h>

#include "backend_holders.h"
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

// The longest PEM key file the library reads, in bytes: far above any key
// (a 16384-bit RSA key takes about 13 KB), so that a huge file or an
// endless stream is refused once this much has been read instead of being
// held in memory whole.
constexpr size_t kMaxPemFileLen = size_t{1} << 20;

// The private key in the PEM file open at |file|, any passphrase going to
// key_passphrase_callback() as |passphrase|. Null when the file is longer
// than kMaxPemFileLen, cannot be read or holds no key. The bytes read are
// wiped before they are released: the key may be in them unencrypted.
ny::Ptr<EVP_PKEY> read_pem_private_key(FILE *file, const char *passphrase);

// What check_rsa_public_key() finds.
enum class PublicKeyCheck {
    kSound,   // nothing wrong that a cheap check sees, or not an RSA key
    kWeak,    // a key that no one should encrypt or verify with
    kFailed,  // the backend could not hand out the numbers
};

// The cheap checks of an RSA public key, run before every use of a key that
// came from outside: the exponent odd, above 1, below the modulus and of at
// most 256 bits; the modulus odd, of 512 to 16384 bits, with no prime factor
// below 752. A few microseconds for any size, against a primality test of
// the modulus at the cost of about a private-key operation, which only the
// builders from numbers run. A prime modulus passes these checks.
// Keys of other types are left to the operations, which refuse them.
[[nodiscard]] PublicKeyCheck check_rsa_public_key(const EVP_PKEY *key);

// Initialises the crypto backend (all ciphers and digests by name) the
// first time it is called in the process; later calls return at once.
void crypto_backend_init_once();

// The one passphrase callback the library hands to the backend's PEM
// readers: copies the text |passphrase| (the user argument) into |buf|, cut
// to |size| bytes and without a NUL, and returns the number of bytes
// copied; -1 without a passphrase, so that an encrypted key is refused
// instead of asked for on a terminal. |rwflag| is not used.
int key_passphrase_callback(char *buf, int size, int rwflag, void *passphrase);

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
    pid_t owner;  // the process that started it; a forked child drops it
};

// The "genrsa" thread's entry: generates the key and writes it.
int genrsa_worker(cthread *thread, void *job);
// The poll timer's tick: completes the job once the worker has ended.
void genrsa_poll_timer_cb(ctimer *timer, void *job);
// Destroys the thread (joining a running one), wipes and releases the
// copies, and releases the record. NULL is ignored.
void genrsa_job_free(genrsa_job *job);

namespace ny {
NY_DEFINE_DELETER(genrsa_job, genrsa_job_free)
}  // namespace ny

#endif  // NYRELCRYPTO_CRYPT_PRIVATE_KEY_H

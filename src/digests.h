// The library's own digest helpers beside the exported digests of
// digests.cpp: what the JWE encryptions and RSA decryption's implicit
// rejection both key with.
#ifndef NYRELCRYPTO_DIGESTS_H
#define NYRELCRYPTO_DIGESTS_H

#include <cstddef>

#include <openssl/evp.h>

#include "backend_holders.h"

// A MAC context for HMAC-SHA-256 keyed with |key_len| bytes of |key|, ready
// for EVP_MAC_update(); null on failure.
ny::Ptr<EVP_MAC_CTX> hmac256_context_new(const unsigned char *key, size_t key_len);

#endif  // NYRELCRYPTO_DIGESTS_H

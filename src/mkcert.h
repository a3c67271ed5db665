// Internals of the self-signed certificate maker.
#ifndef NYRELCRYPTO_MKCERT_H
#define NYRELCRYPTO_MKCERT_H

#include <cstdint>

#include <openssl/x509.h>

#include "nyrelcrypto.h"

struct ny_mkcert_context {
    char *certificatefile;
    char *commonname;
    char *subjectalternativenames;
    char *privatekeyfile;
    char *passphrase;  // may be the empty text
    int32_t durationdays;
    int32_t serial;  // 0: a random serial on every ny_mkcert()
};

// Builds the extension |nid| from |value| (x509v3_config syntax) with |cert|
// as its own issuer, and appends it to |cert|. 0 or -1.
[[nodiscard]] int add_certificate_extension(X509 *cert, int nid, const char *value);

#endif  // NYRELCRYPTO_MKCERT_H

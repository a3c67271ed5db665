// Internals of the certificate signing request maker.
#ifndef NYRELCRYPTO_MKCSR_H
#define NYRELCRYPTO_MKCSR_H

#include <cstdint>

#include <openssl/x509.h>

#include "nyrelcrypto.h"

struct ny_mkcsr_context {
    char *requestfile;
    char *commonname;
    char *subjectalternativenames;
    char *privatekeyfile;
    char *passphrase;       // may be the empty text
    int32_t requestformat;  // 1: PEM, any other value: DER
};

// Builds the extension |nid| from |value| (x509v3_config syntax, no
// configuration database) and pushes it onto the end of |list|, which then
// owns it. 0 or -1 (nothing is added).
[[nodiscard]] int add_request_extension(STACK_OF(X509_EXTENSION) * list, int nid,
                                        const char *value);

#endif  // NYRELCRYPTO_MKCSR_H

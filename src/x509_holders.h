// The deleters of the backend's certificate objects: certificates,
// requests, names, extensions, the names of an extension and serial
// numbers.
#ifndef NYRELCRYPTO_X509_HOLDERS_H
#define NYRELCRYPTO_X509_HOLDERS_H

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "holders.h"

namespace ny {

NY_DEFINE_DELETER(X509, X509_free)
NY_DEFINE_DELETER(X509_REQ, X509_REQ_free)
NY_DEFINE_DELETER(X509_NAME, X509_NAME_free)
NY_DEFINE_DELETER(X509_EXTENSION, X509_EXTENSION_free)
NY_DEFINE_DELETER(ASN1_INTEGER, ASN1_INTEGER_free)
NY_DEFINE_DELETER(GENERAL_NAMES, GENERAL_NAMES_free)

// A list of extensions releases the extensions in it too.
template <>
struct Deleter<STACK_OF(X509_EXTENSION)> {
    void operator()(STACK_OF(X509_EXTENSION) * list) const {
        sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free);
    }
};

}  // namespace ny

#endif  // NYRELCRYPTO_X509_HOLDERS_H

// The deleters of the backend's key, digest, MAC and cipher objects and of
// the objects that build them (numbers, parameters, streams, decoders).
#ifndef NYRELCRYPTO_BACKEND_HOLDERS_H
#define NYRELCRYPTO_BACKEND_HOLDERS_H

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include "holders.h"

namespace ny {

NY_DEFINE_DELETER(EVP_MD_CTX, EVP_MD_CTX_free)
NY_DEFINE_DELETER(EVP_MAC, EVP_MAC_free)
NY_DEFINE_DELETER(EVP_MAC_CTX, EVP_MAC_CTX_free)
NY_DEFINE_DELETER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free)
NY_DEFINE_DELETER(EVP_PKEY, EVP_PKEY_free)
NY_DEFINE_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free)
NY_DEFINE_DELETER(BIGNUM, BN_free)
NY_DEFINE_DELETER(BN_CTX, BN_CTX_free)
NY_DEFINE_DELETER(BIO, BIO_free)
NY_DEFINE_DELETER(OSSL_PARAM_BLD, OSSL_PARAM_BLD_free)
NY_DEFINE_DELETER(OSSL_PARAM, OSSL_PARAM_free)
NY_DEFINE_DELETER(OSSL_DECODER_CTX, OSSL_DECODER_CTX_free)

}  // namespace ny

#endif  // NYRELCRYPTO_BACKEND_HOLDERS_H

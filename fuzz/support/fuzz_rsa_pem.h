// The input and the first step of the two PEM targets: the first byte picks
// the padding (odd: OAEP, even: PKCS#1 v1.5), the rest up to its first NUL
// is the PEM text, and the message is encrypted with the text's certificate.
#ifndef NY_FUZZ_RSA_PEM_H
#define NY_FUZZ_RSA_PEM_H

#include <cstdint>
#include <cstring>
#include <string>

#include <openssl/rsa.h>

#include "fuzz_support.h"
#include "nyrelcrypto.h"

namespace nyfuzz {

// Short enough for OAEP with the seeds' 512-bit keys.
const unsigned char kRsaMessage[] = "a content key 16";
constexpr size_t kRsaMessageLen = sizeof kRsaMessage - 1;

struct PemInput {
    int padding = RSA_PKCS1_PADDING;
    std::string text;
    // What ny_rsa_encrypt_with_cert() gave for the message: its code, and
    // the ciphertext on 0 (released by the target).
    int sealed_rc = -1;
    unsigned char *sealed = nullptr;
    size_t sealed_len = 0;
};

// False for an empty input.
inline bool read_pem_input(const uint8_t *data, size_t size, PemInput *in) {
    if (size == 0) return false;
    in->padding = (data[0] & 1) != 0 ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING;
    in->text.assign(reinterpret_cast<const char *>(data) + 1, size - 1);
    in->text.resize(std::strlen(in->text.c_str()));
    in->sealed_rc = ny_rsa_encrypt_with_cert(in->text.c_str(), in->padding, kRsaMessage,
                                             kRsaMessageLen, &in->sealed, &in->sealed_len);
    NY_FUZZ_CHECK(in->sealed_rc == 0 || in->sealed_rc == -1 || in->sealed_rc == -2);
    NY_FUZZ_CHECK((in->sealed_rc == 0) == (in->sealed != nullptr));
    return true;
}

// Whether |len| bytes at |opened| are the message.
inline bool is_message(const unsigned char *opened, size_t len) {
    return opened != nullptr && len == kRsaMessageLen &&
           std::memcmp(opened, kRsaMessage, kRsaMessageLen) == 0;
}

}  // namespace nyfuzz

#endif  // NY_FUZZ_RSA_PEM_H

// Test helper for the interoperability script: encrypts or decrypts one
// JWE document with the library's public interface.
//
//   jwe_tool encrypt SELECTOR PASSWORD [AAD]   plaintext on stdin, document on stdout
//   jwe_tool decrypt SELECTOR PASSWORD         document on stdin; prints
//                                              "aad <hex>|-" and "plaintext <hex>"
//
// Exits 0 on success, 1 with the result code on stderr otherwise, 2 for a
// usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "nyrelcrypto.h"
#include "nyrelcsock.h"

namespace {

constexpr char kFileTag[] = "jwe_tool";

std::string hex(const char *text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

int usage() {
    std::fprintf(stderr, "usage: jwe_tool encrypt|decrypt SELECTOR PASSWORD [AAD]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || argc > 5) return usage();
    std::string command = argv[1];
    int selector = std::atoi(argv[2]);
    const char *password = argv[3];
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());

    if (command == "encrypt") {
        char *document = nullptr;
        int rc = ny_jwe_encrypt(selector, password, argc == 5 ? argv[4] : nullptr, input.c_str(),
                                &document);
        if (rc != 0) {
            std::fprintf(stderr, "ny_jwe_encrypt: %d\n", rc);
            return 1;
        }
        std::fputs(document, stdout);
        slab_cbcontext_free(document, kFileTag, __LINE__);
        return 0;
    }
    if (command == "decrypt" && argc == 4) {
        char *aad = nullptr, *plaintext = nullptr;
        int rc = ny_jwe_decrypt(selector, password, input.c_str(), &aad, &plaintext);
        if (rc != 0) {
            std::fprintf(stderr, "ny_jwe_decrypt: %d\n", rc);
            return 1;
        }
        std::printf("aad %s\nplaintext %s\n", aad != nullptr ? hex(aad).c_str() : "-",
                    hex(plaintext).c_str());
        slab_cbcontext_free(aad, kFileTag, __LINE__);
        slab_cbcontext_free(plaintext, kFileTag, __LINE__);
        return 0;
    }
    return usage();
}

// The JWE reader's base64url: a last group of two or three characters
// carries bits that no byte uses (4 and 2 of its last character), and each
// of them set alone makes a text that is not canonical. The reader refuses
// it by itself: the support library's decoder may not check it, as the
// contract flavour does not.
#include <string>

#include "json_jwe.h"
#include "alloc_checks.h"

using namespace nytest;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(JweBase64UnusedBits, EachUnusedBitOfALastGroupRefused) {
    struct Group {
        const char *front;  // whole groups and the used characters
        unsigned last;      // the sextet of the last character, unused bits clear
        unsigned unused;    // its unused bits
    } groups[] = {
        {"Z", 0x20, 0x0F},       // "f": two characters for one byte
        {"Zm9vZ", 0x20, 0x0F},   // "foof", after a whole group
        {"Zm", 0x3C, 0x03},      // "fo": three characters for two bytes
        {"Zm9vZm", 0x3C, 0x03},  // "foofo"
    };
    for (const Group &g : groups) {
        std::string valid = std::string(g.front) + kAlphabet[g.last];
        unsigned char *buf = nullptr;
        int32_t len = -1;
        NoLeakScope no_leak;
        ASSERT_EQ(jwe_base64_decode(valid.c_str(), false, &buf, &len), 0) << valid;
        slab_cbcontext_free(buf, "test", __LINE__);
        for (unsigned bit = 1; bit <= g.unused; bit <<= 1) {
            std::string text = std::string(g.front) + kAlphabet[g.last | bit];
            buf = nullptr;
            EXPECT_EQ(jwe_base64_decode(text.c_str(), false, &buf, &len), kBase64NotCanonical)
                << text << ": unused bit " << bit;
            EXPECT_EQ(buf, nullptr) << text;
        }
    }
}

}  // namespace

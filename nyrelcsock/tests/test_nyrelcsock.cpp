// The support library's own behaviour: allocator and its test hooks,
// base64url, strings and lists, logger, random bytes, threads and timers.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nyrelcsock.h"

namespace {

// Drives the library through its C interface and checks results, return codes and what is left
// behind. Many tests read slab_live_blocks() first and compare it again at the end, so a block
// that a list, a string or a timer forgot to release shows up as a difference. The failure
// injector, release hook, log sink and timer loop are state of the whole process, so tests that
// set them put them back before they end. The base64url tests compare the library with two slow
// bit-by-bit references defined here.
constexpr char kFileTag[] = "test";

// A refused encoding comes back as null, from which a std::string must not be built. "<null>"
// stands in for it and cannot be mistaken for a result, as "<" is not in the alphabet. The text is
// copied before its block is released.
std::string encode(const std::string &bytes) {
    char *text = cbase64_encode_alloc(CBASE64_URL_NOPAD, nullptr, bytes.data(), bytes.size(), 0, 0);
    std::string out = text != nullptr ? text : "<null>";
    slab_cbcontext_free(text, kFileTag, __LINE__);
    return out;
}

TEST(Slab, CountsLiveBlocksAndKeepsContents) {
    // Besides giving the baseline, this call switches on the list of live blocks, so the blocks
    // below are also linked in and unlinked again.
    size_t live = slab_live_blocks();
    void *a = slab_dmalloc(10, kFileTag, __LINE__);
    auto *b = static_cast<unsigned char *>(slab_dcalloc(4, 8, kFileTag, __LINE__));
    char *c = slab_dstrdup("hello", kFileTag, __LINE__);
    // The count decides, not the first zero byte: five bytes are copied and a terminator is added,
    // which is why six bytes are compared below.
    char *d = slab_dstrndup("ab\0cd", 5, kFileTag, __LINE__);
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(slab_live_blocks(), live + 4);
    EXPECT_EQ(std::vector<unsigned char>(b, b + 32), std::vector<unsigned char>(32, 0));
    EXPECT_STREQ(c, "hello");
    EXPECT_EQ(std::memcmp(d, "ab\0cd", 6), 0);
    // The user's block starts behind the header, so this holds only while the header's size is
    // padded to a multiple of the strictest alignment.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(std::max_align_t), 0u);
    // New blocks go to the head of the list, so releasing in order of allocation unlinks the tail
    // each time, until d goes as the only entry.
    for (void *p : {a, static_cast<void *>(b), static_cast<void *>(c), static_cast<void *>(d)})
        slab_cbcontext_free(p, kFileTag, __LINE__);
    // Null returns before any header is looked at, so the live count must not move.
    slab_cbcontext_free(nullptr, kFileTag, __LINE__);
    EXPECT_EQ(slab_live_blocks(), live);
    // SIZE_MAX / 2 is more than SIZE_MAX / 4, so the product is refused before the allocator is
    // asked.
    EXPECT_EQ(slab_dcalloc(SIZE_MAX / 2, 4, kFileTag, __LINE__), nullptr);
    EXPECT_EQ(slab_dstrdup(nullptr, kFileTag, __LINE__), nullptr);
}

// A count and size whose product does not fit is refused, also where the
// product would wrap to a small size; a product that fits is served.
TEST(Slab, ZeroFilledBlockRefusesAProductThatDoesNotFit) {
    size_t live = slab_live_blocks();
    struct Case {
        size_t count, size;
    } refused[] = {
        {SIZE_MAX / 16 + 2, 16},  // wraps to 16
        {2, SIZE_MAX / 2 + 1},    // wraps to 0
        {SIZE_MAX, SIZE_MAX},     // wraps to 1
        {SIZE_MAX / 3 + 1, 3},    // wraps to 2
    };
    for (const Case &c : refused) {
        void *block = slab_dcalloc(c.count, c.size, kFileTag, __LINE__);
        EXPECT_EQ(block, nullptr) << c.count << " x " << c.size;
        // Normally null and a no-op. Had a case been served by mistake, the loop would go on after
        // the failed check, and this keeps the live count right for the cases that follow.
        slab_cbcontext_free(block, kFileTag, __LINE__);
    }
    // Products of 16, 16 and 15: a factor of one on either side, and a size that is no power of
    // two.
    for (const Case &c : {Case{1, 16}, Case{16, 1}, Case{3, 5}}) {
        auto *block =
            static_cast<unsigned char *>(slab_dcalloc(c.count, c.size, kFileTag, __LINE__));
        ASSERT_NE(block, nullptr) << c.count << " x " << c.size;
        EXPECT_EQ(std::vector<unsigned char>(block, block + c.count * c.size),
                  std::vector<unsigned char>(c.count * c.size, 0));
        slab_cbcontext_free(block, kFileTag, __LINE__);
    }
    EXPECT_EQ(slab_live_blocks(), live);
}

TEST(Slab, ZeroFilledBlocksAreZeroAlsoWhereMemoryIsReused) {
    // A block of the same size just released with other content: the zeroed
    // allocation must not hand its bytes back.
    for (size_t size : {size_t{24}, size_t{4096}, size_t{300000}}) {
        auto *dirty = static_cast<unsigned char *>(slab_dmalloc(size, kFileTag, __LINE__));
        ASSERT_NE(dirty, nullptr);
        // With every byte set, any byte left over from this block would show as non-zero in the
        // next one.
        std::memset(dirty, 0xFF, size);
        slab_cbcontext_free(dirty, kFileTag, __LINE__);
        auto *clean = static_cast<unsigned char *>(slab_dcalloc(1, size, kFileTag, __LINE__));
        ASSERT_NE(clean, nullptr);
        EXPECT_EQ(std::vector<unsigned char>(clean, clean + size),
                  std::vector<unsigned char>(size, 0))
            << size;
        slab_cbcontext_free(clean, kFileTag, __LINE__);
    }
}

TEST(Slab, DumpListsTheBlocksLiveSinceTheCountWasAsked) {
    // Must come before the allocation: a block made before the first such call is not on the list,
    // and the dump would only include it in its closing number of unlisted blocks.
    size_t live = slab_live_blocks();
    // The tag and line are made up so that they can be searched for. The block is 2 bytes long,
    // "x" and its terminator.
    char *kept = slab_dstrdup("x", "dump_marker", 4711);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(slab_live_blocks(), live + 1);
    testing::internal::CaptureStderr();
    slab_dump_live();
    std::string dump = testing::internal::GetCapturedStderr();
    // Released between the two dumps, so the second one shows that a release takes the block off
    // the list. Both dumps are searched, not compared whole, because other live blocks may be
    // listed too.
    slab_cbcontext_free(kept, kFileTag, __LINE__);
    EXPECT_NE(dump.find("2 bytes from dump_marker:4711"), std::string::npos) << dump;
    testing::internal::CaptureStderr();
    slab_dump_live();
    dump = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dump.find("dump_marker"), std::string::npos) << dump;
    EXPECT_EQ(slab_live_blocks(), live);
}

TEST(Slab, FailsExactlyTheNthAllocation) {
    // The number counts from the attempts made so far: after 10 attempts the target is 13, which
    // is the allocation of c below.
    slab_fail_nth(3);
    void *a = slab_dmalloc(1, kFileTag, __LINE__);
    void *b = slab_dmalloc(1, kFileTag, __LINE__);
    // Arming the injector clears this flag, and only the failing attempt sets it, so it must still
    // be zero after two allocations.
    EXPECT_EQ(slab_failure_injected(), 0);
    void *c = slab_dmalloc(1, kFileTag, __LINE__);
    EXPECT_NE(slab_failure_injected(), 0);
    // The injector disarms itself when it fires, so the attempt right after the failure succeeds.
    void *d = slab_dmalloc(1, kFileTag, __LINE__);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    for (void *p : {a, b, d}) slab_cbcontext_free(p, kFileTag, __LINE__);
    slab_fail_nth(0);
}

TEST(Slab, ReleaseHookSeesTheBlockBeforeRelease) {
    // Filled in by the hook through its context pointer. The hook is a plain function pointer, so
    // its lambda can capture nothing.
    struct Seen {
        std::string content, file;
        int line = 0;
    } seen;
    slab_set_release_hook(
        [](const void *block, size_t size, const char *file, int line, void *ctx) {
            auto *s = static_cast<Seen *>(ctx);
            // The hook runs before the block is unlinked and freed, so its content can still be
            // read. The copy is needed because the block is gone after the hook returns.
            s->content.assign(static_cast<const char *>(block), size);
            s->file = file;
            s->line = line;
        },
        &seen);
    char *text = slab_dstrdup("secret", "origin", 42);
    slab_cbcontext_free(text, kFileTag, __LINE__);
    // The hook holds the address of a local variable. Left in place, it would write through a dead
    // pointer at the next release in any later test.
    slab_set_release_hook(nullptr, nullptr);
    // The size handed to the hook is that of the allocation, so the terminator is the seventh
    // byte.
    EXPECT_EQ(seen.content, std::string("secret", 7));
    // File and line come from the block's header and name the place of allocation, not that of the
    // release.
    EXPECT_EQ(seen.file, "origin");
    EXPECT_EQ(seen.line, 42);
}

TEST(Slab, ReleasingAForeignOrReleasedBlockAborts) {
    // The statement runs in a child process, so the abort does not end the test run. The second
    // release finds the dead mark left by the first and aborts; under AddressSanitizer the read of
    // the header is itself reported, hence the second alternative in the pattern.
    EXPECT_DEATH(
        {
            char *text = slab_dstrdup("x", kFileTag, __LINE__);
            slab_cbcontext_free(text, kFileTag, __LINE__);
            slab_cbcontext_free(text, kFileTag, __LINE__);
        },
        "already released|heap-use-after-free");
}

TEST(Base64Url, EncodesRfc4648VectorsWithoutPadding) {
    // RFC 4648 section 10, in the URL alphabet and without "=".
    EXPECT_EQ(encode(""), "");
    // "f" is 01100110: the first six bits are 25, "Z", and the last two, filled up with zeros, are
    // 100000 = 32, "g".
    EXPECT_EQ(encode("f"), "Zg");
    EXPECT_EQ(encode("fo"), "Zm8");
    EXPECT_EQ(encode("foo"), "Zm9v");
    EXPECT_EQ(encode("foob"), "Zm9vYg");
    EXPECT_EQ(encode("fooba"), "Zm9vYmE");
    EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
    // These bytes split into the values 62, 63, 62, 63, the two places where the URL alphabet
    // differs from the standard one.
    EXPECT_EQ(encode(std::string("\xfb\xff\xbf", 3)), "-_-_");
    // Preset to a wrong value, so that the check below proves the call wrote it. The length leaves
    // out the terminator: 5 bytes give 7 characters.
    size_t len = 99;
    char *text = cbase64_encode_alloc(CBASE64_URL_NOPAD, &len, "fooba", 5, 0, 0);
    EXPECT_EQ(len, 7u);
    slab_cbcontext_free(text, kFileTag, __LINE__);
    // A variant of 0 is refused with null, so there is nothing to release.
    EXPECT_EQ(cbase64_encode_alloc(0, nullptr, "f", 1, 0, 0), nullptr);
}

TEST(Base64Url, RoundTripsEveryLength) {
    for (size_t n = 0; n < 70; ++n) {
        std::string bytes(n, '\0');
        // The length goes into the values, so texts of different lengths do not simply share a
        // prefix. The cast keeps the low eight bits.
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 37 + n);
        std::string text = encode(bytes);
        ASSERT_EQ(cbase64_decode_size(1, text.data(), text.size()), static_cast<ssize_t>(n));
        // Three guard bytes follow the room needed; they must still be 0x77 afterwards, which
        // shows that the decoder writes nothing behind the decoded bytes.
        std::string out(n + 3, '\x77');
        ASSERT_EQ(cbase64_decode(1, &out[0], out.size(), text.data(), text.size()),
                  static_cast<ssize_t>(n));
        EXPECT_EQ(out.substr(0, n), bytes);
        EXPECT_EQ(out.substr(n), "\x77\x77\x77");
    }
}

// The encoding written the plain way, six bits at a time.
std::string reference_encode(const std::string &bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    // Only the lowest "bits" bits of acc are still to be written. Older ones move up and drop off
    // the top, and the mask keeps them out of the result.
    uint32_t acc = 0;
    int bits = 0;
    for (char c : bytes) {
        acc = acc << 8 | static_cast<unsigned char>(c);
        // For "f", acc is 0x66 with 8 bits: one step writes 0x66 >> 2 = 25, "Z", and leaves 2 bits
        // for the tail.
        for (bits += 8; bits >= 6; bits -= 6) text += alphabet[(acc >> (bits - 6)) & 0x3F];
    }
    // Two or four bits may be left, and they are filled up with zeros on the right. For "f" that
    // is (0x66 << 4) & 0x3F = 32, "g".
    if (bits > 0) text += alphabet[(acc << (6 - bits)) & 0x3F];
    return text;
}

TEST(Base64Url, EncodesAsThePlainRuleAtEveryLengthAndOffset) {
    // Every length up to past several of the wide steps, at every offset
    // from an alignment, with bytes that differ in every bit place; each
    // from a block that ends with its last byte, so that the sanitizers see
    // a read past the end.
    std::string pool(96, '\0');
    // A xorshift generator with a fixed start, so a failure can be repeated. The start must not be
    // zero, since zero would stay zero for ever.
    uint32_t x = 0x9E3779B9u;
    for (auto &c : pool) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t n = 0; n + offset <= 88; ++n) {
            std::string bytes = pool.substr(offset, n);
            std::unique_ptr<char[]> block(new char[offset + n]);
            std::memcpy(block.get(), pool.data(), offset + n);
            size_t len = 99;
            char *text =
                cbase64_encode_alloc(CBASE64_URL_NOPAD, &len, block.get() + offset, n, 0, 0);
            ASSERT_NE(text, nullptr);
            // Copied and released before the checks, as a failing ASSERT returns at once and would
            // leave the block behind.
            std::string got(text);
            slab_cbcontext_free(text, kFileTag, __LINE__);
            ASSERT_EQ(got, reference_encode(bytes)) << "offset " << offset << " length " << n;
            // got ends at the first zero byte, so this also proves that the terminator stands
            // exactly where the reported length says.
            ASSERT_EQ(len, got.size());
        }
}

// The rule written the plain way, one character at a time: the decoded
// bytes, or false when the text is not canonical base64url.
bool reference_decode(const std::string &text, std::string &out) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // One character left over carries six bits, too few for a byte, so no encoding has such a
    // length.
    if (text.size() % 4 == 1) return false;
    out.clear();
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        size_t v = alphabet.find(c);
        if (c == '\0' || v == std::string::npos) return false;
        // For "Zg" the values 25 and 32 give acc = 25 * 64 + 32 = 1632 with 12 bits. The top eight
        // are 102, "f", and the four left are zero. "Zh" ends in 33, leaves a 1 behind and is
        // refused at the end.
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits);
            // Drops the bits just written, so that after the last character acc holds nothing but
            // the unused ones.
            acc &= (1u << bits) - 1;
        }
    }
    return acc == 0;  // the unused trailing bits
}

TEST(Base64Url, AgreesWithThePlainRuleForEveryByteAtEveryPlace) {
    // Texts of 8, 10 and 11 characters (whole groups, then two and three
    // left over), and one of 43 that the size check reads 16 characters at
    // a time on x86; every place gets every byte value in turn.
    for (std::string valid :
         {"Zm9vYmFy", "Zm9vYmFyYg", "Zm9vYmFyYmE", "Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyYmE"}) {
        for (size_t place = 0; place < valid.size(); ++place) {
            for (int byte = 0; byte < 256; ++byte) {
                std::string text = valid;
                // The byte may be zero, so the text is passed on with its size and never as a C
                // string.
                text[place] = static_cast<char>(byte);
                std::string expected;
                bool ok = reference_decode(text, expected);
                // The size expected next is three bytes for each whole group, plus 1 for two
                // characters left over or 2 for three. For 11 characters that is 6 + 2 = 8, and
                // for 43 it is 30 + 2 = 32.
                ssize_t want = ok ? static_cast<ssize_t>(expected.size()) : -1;
                // The size comes from the length alone; the decoder refuses.
                ASSERT_EQ(cbase64_decode_size(1, text.data(), text.size()),
                          static_cast<ssize_t>(text.size() / 4 * 3 + (text.size() % 4 + 1) / 2))
                    << text << " byte " << byte;
                // More room than the 32 bytes of the longest text. After a refusal the whole
                // buffer must be zero, up to the capacity passed in and not just the part a valid
                // text would fill.
                std::string out(40, '\x77');
                ASSERT_EQ(cbase64_decode(1, &out[0], out.size(), text.data(), text.size()), want)
                    << text << " byte " << byte;
                if (ok)
                    EXPECT_EQ(out.substr(0, expected.size()), expected);
                else
                    EXPECT_EQ(out, std::string(40, '\0'));
            }
        }
    }
}

TEST(Base64Url, RefusesTextThatIsNotCanonicalBase64Url) {
    const char *bad[] = {
        "Zm9v=",  // padding
        "Zg==",   // padding
        "Z",      // a length of 4k+1
        "Zm9vY",  // a length of 4k+1
        "Zm+v",   // standard alphabet
        "Zm/v",   // standard alphabet
        "Zm9 v",  // white space
        "Zh",     // unused trailing bits set
        "Zm9",    // "fo" is Zm8: a set trailing bit
        "\xc3\xa9\xc3\xa9",
    };
    for (const char *text : bad) {
        // Only a length that no text has is refused by the size.
        if (std::strlen(text) % 4 == 1) {
            // Besides the two marked entries, "Zm9v=" and "Zm9 v" have five characters and take
            // this branch as well.
            EXPECT_EQ(cbase64_decode_size(1, text, std::strlen(text)), -1) << text;
        }
        unsigned char buf[8];
        // Preset to something other than zero, so that zeros after the call can only come from the
        // decoder.
        std::memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(cbase64_decode(1, buf, sizeof buf, text, std::strlen(text)), -1) << text;
        EXPECT_EQ(std::vector<unsigned char>(buf, buf + 8), std::vector<unsigned char>(8, 0))
            << "a refused decode must not leave undefined bytes";
    }
    // "Zm9v" holds three bytes. With room for two the decoder refuses and does not cut the result
    // short.
    unsigned char small[2];
    EXPECT_EQ(cbase64_decode(1, small, sizeof small, "Zm9v", 4), -1);
    EXPECT_EQ(cbase64_decode_size(0, "Zm9v", 4), -1);
}

TEST(Strings, AsprintfFormatsIntoTheAllocator) {
    size_t live = slab_live_blocks();
    // An address that is neither null nor a real block, so the checks below fail unless the call
    // stores its own result.
    char *text = reinterpret_cast<char *>(1);
    EXPECT_EQ(cstr_asprintf(&text, "%s.%d", "ab", 12), 5);
    EXPECT_STREQ(text, "ab.12");
    EXPECT_EQ(slab_live_blocks(), live + 1);
    slab_cbcontext_free(text, kFileTag, __LINE__);
    slab_fail_nth(1);
    // text still holds the address released above, so finding null afterwards shows that a failed
    // call overwrites it.
    EXPECT_LT(cstr_asprintf(&text, "%s", "x"), 0);
    EXPECT_EQ(text, nullptr);
    slab_fail_nth(0);
}

TEST(Strings, CaseInsensitiveCompareAcceptsNull) {
    EXPECT_EQ(strcasecmp_safe("AbC", "aBc"), 0);
    EXPECT_NE(strcasecmp_safe("abc", "abd"), 0);
    EXPECT_LT(strcasecmp_safe("ab", "abc"), 0);
    EXPECT_EQ(strcasecmp_safe(nullptr, nullptr), 0);
    // Null sorts before every string and equals only itself.
    EXPECT_LT(strcasecmp_safe(nullptr, "a"), 0);
    EXPECT_GT(strcasecmp_safe("a", nullptr), 0);
}

// Both sides are folded, at every place, to lowercase ASCII only; the sign
// is that of the first folded bytes that differ.
TEST(Strings, CaseInsensitiveCompareFoldsBothSidesEverywhere) {
    // "@" and "`", like "[" and "{", are 0x20 apart just as letters are, but lie right next to the
    // letter ranges, so a fold that is off by one would make them equal. "Z" against "a" changes
    // sign if the case is not folded.
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"Abx", "aBc", 1},     {"aBc", "Abx", -1},  {"xbc", "Xbc", 0},     {"abX", "ABx", 0},
        {"ZEBRA", "zebra", 0}, {"Z", "a", 1},       {"a", "Z", -1},        {"@", "`", -1},
        {"[", "{", -1},        {"abc", "ab", 1},    {"", "", 0},           {"", "A", -1},
        {"\xc4", "\xe4", -1},  {"\xe4", "\xc4", 1}, {"a\xff", "A\xff", 0},
    };
    for (const Case &c : cases) {
        int got = strcasecmp_safe(c.a, c.b);
        // Reduces the result to -1, 0 or 1, since only its sign is compared.
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << '"' << c.a << "\" \"" << c.b << '"';
    }
}

// A separator of several characters is found and skipped whole.
TEST(StringList, SplitsAtASeparatorOfSeveralCharacters) {
    size_t live = slab_live_blocks();
    struct Case {
        const char *text, *separator;
        std::vector<std::string> parts;
    } cases[] = {
        {"a::b", "::", {"a", "b"}},
        {"::", "::", {"", ""}},
        {"a:b", "::", {"a:b"}},
        {"a:::b", "::", {"a", ":b"}},
        {"ab::cd::", "::", {"ab", "cd", ""}},
        {"x<->y", "<->", {"x", "y"}},
    };
    for (const Case &c : cases) {
        stringlist *list = stringlist_split(c.text, c.separator);
        ASSERT_NE(list, nullptr) << c.text;
        std::vector<std::string> got;
        // The texts are copied out, because the list is released before the next case.
        for (stringlist *n = list; n != nullptr; n = n->next) got.push_back(n->str);
        EXPECT_EQ(got, c.parts) << c.text;
        stringlist_free(&list);
    }
    // An empty separator gives null, not a list, so there is nothing to release here.
    EXPECT_EQ(stringlist_split("a$b", ""), nullptr);
    EXPECT_EQ(stringlist_split("a$b", nullptr), nullptr);
    EXPECT_EQ(slab_live_blocks(), live);
}

TEST(StringList, SplitsKeepsEmptyPartsAndJoins) {
    size_t live = slab_live_blocks();
    // A text with n separators gives n + 1 parts, empty ones included: "a$$b$" has three and gives
    // four, and the empty text gives one empty part. That is what lets the join below restore each
    // text exactly.
    struct Case {
        const char *text;
        std::vector<std::string> parts;
    } cases[] = {
        {"a$b", {"a", "b"}},
        {"2$60000$aa$6000$bb", {"2", "60000", "aa", "6000", "bb"}},
        {"", {""}},
        {"$", {"", ""}},
        {"a$$b$", {"a", "", "b", ""}},
    };
    for (const Case &c : cases) {
        stringlist *list = stringlist_split(c.text, "$");
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(stringlist_len(list), c.parts.size()) << c.text;
        std::vector<std::string> got;
        for (stringlist *n = list; n != nullptr; n = n->next) got.push_back(n->str);
        EXPECT_EQ(got, c.parts) << c.text;
        char *joined = stringlist_join(list, "$");
        EXPECT_STREQ(joined, c.text);
        slab_cbcontext_free(joined, kFileTag, __LINE__);
        // Takes the address of the list's head so that it can set it to null.
        stringlist_free(&list);
        EXPECT_EQ(list, nullptr);
    }
    EXPECT_EQ(stringlist_split(nullptr, "$"), nullptr);
    EXPECT_EQ(slab_live_blocks(), live);
}

TEST(StringList, AppendsAndSurvivesAllocationFailures) {
    size_t live = slab_live_blocks();
    // Null is the empty list. The appends take the head's address because the first one has to set
    // it.
    stringlist *list = nullptr;
    EXPECT_EQ(stringlist_len(list), 0u);
    ASSERT_EQ(stringlist_append_string(&list, "2"), 0);
    ASSERT_EQ(stringlist_append_sprintf(&list, "%u", 60000u), 0);
    char *joined = stringlist_join(list, "$");
    EXPECT_STREQ(joined, "2$60000");
    slab_cbcontext_free(joined, kFileTag, __LINE__);
    // Fails the first and then the second allocation within one append. The injector fires once,
    // so it is armed anew before each call.
    for (uint64_t n = 1; n <= 2; ++n) {
        slab_fail_nth(n);
        EXPECT_EQ(stringlist_append_string(&list, "x"), -1);
        slab_fail_nth(n);
        EXPECT_EQ(stringlist_append_sprintf(&list, "%d", 1), -1);
    }
    slab_fail_nth(0);
    // The failed appends must leave the two entries alone; the live count at the end shows that
    // they also released what they had already got.
    EXPECT_EQ(stringlist_len(list), 2u);
    // Joining an empty list gives an empty string in a block of its own, not null, and the caller
    // releases it.
    char *empty = stringlist_join(nullptr, "$");
    EXPECT_STREQ(empty, "");
    slab_cbcontext_free(empty, kFileTag, __LINE__);
    stringlist_free(&list);
    // The first call left null behind, so releasing again does nothing.
    stringlist_free(&list);
    stringlist_free(nullptr);
    EXPECT_EQ(slab_live_blocks(), live);
}

TEST(Logger, DeliversEachLineToTheSink) {
    std::vector<std::string> got;
    // The sink is a plain function pointer, so the vector reaches it as the context. It receives
    // the message already formatted.
    clogger_set_sink(
        [](const char *file, const char *func, int line, const char *message, void *ctx) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(
                std::string(file) + "|" + func + "|" + std::to_string(line) + "|" + message);
        },
        &got);
    clogger__err(0, "crypt_jwe", "ny_jwe_decrypt", 7, "%s(): failed with error code %d",
                 "ny_jwe_decrypt", -3);
    // Must happen before got goes out of scope. It also brings back the default output to stderr,
    // which the rest of the test checks.
    clogger_set_sink(nullptr, nullptr);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "crypt_jwe|ny_jwe_decrypt|7|ny_jwe_decrypt(): failed with error code -3");
    testing::internal::CaptureStderr();
    clogger__err(0, "f", "g", 1, "%s", "to stderr");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERR f:g:1: to stderr\n");
}

TEST(Random, FillsTheWholeBuffer) {
    unsigned char a[64] = {0}, b[64] = {0};
    get_random_bytes(a, sizeof a);
    get_random_bytes(b, sizeof b);
    // Two equal fills of 64 random bytes have a chance of 1 in 2^512, so equality means the
    // buffers were not filled.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    // About one zero is expected in 256 bytes, so 64 bytes hold 0.25 on average. Eight or more
    // would point to a stretch that was left unfilled.
    int zeros = 0;
    for (unsigned char c : a) zeros += c == 0;
    EXPECT_LT(zeros, 8);
}

TEST(Threads, RunAfterStartWithNameAndArgument) {
    // go holds the thread inside its entry until the checks made while it runs are done; without
    // it the thread could end before them. name is a plain array: it is written before ran is set
    // and read after ran is seen, which orders the two threads.
    struct State {
        std::atomic<bool> go{false};
        std::atomic<bool> ran{false};
        char name[16] = {0};
    } state;
    cthread *t = cthread_create_with_name(
        [](cthread *, void *arg) {
            auto *s = static_cast<State *>(arg);
            while (!s->go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pthread_getname_np(pthread_self(), s->name, sizeof s->name);
            s->ran = true;
            return 0;
        },
        &state, "genrsa");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(cthread_running(t), 0);
    ASSERT_EQ(cthread_start(t), 0);
    EXPECT_NE(cthread_running(t), 0);
    // A thread that has been started cannot be started again.
    EXPECT_EQ(cthread_start(t), -1);
    state.go = true;
    while (cthread_running(t)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(state.ran);
    EXPECT_STREQ(state.name, "genrsa");
    cthread_destroy(t);

    // Destroying a running thread waits for its entry to return.
    std::atomic<bool> finished{false};
    // The sleep makes it all but certain that the destroy call finds the entry still running. Only
    // a call that waits can then see finished set.
    t = cthread_create_with_name(
        [](cthread *, void *arg) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            static_cast<std::atomic<bool> *>(arg)->store(true);
            return 0;
        },
        &finished, "sleeper");
    ASSERT_EQ(cthread_start(t), 0);
    cthread_destroy(t);
    EXPECT_TRUE(finished);
    // A thread that was never started has no entry to wait for and must still be destroyed without
    // hanging.
    cthread_destroy(cthread_create_with_name([](cthread *, void *) { return 0; }, nullptr, "x"));
}

TEST(Timers, PeriodicTimerFiresUntilItRemovesItself) {
    size_t live = slab_live_blocks();
    struct State {
        // The handle is kept next to the counter so that the callback can remove its own timer.
        ctimer *timer = nullptr;
        int ticks = 0;
    } state;
    ASSERT_EQ(ctimer_setup_internal(
                  nullptr, &state.timer, CTIMER_PERIODIC, CTIMER_CLOCK_MONOTONIC, 5, 5,
                  [](ctimer *, void *arg) {
                      auto *s = static_cast<State *>(arg);
                      // Removal takes the handle's address and sets it to null, here while the
                      // timer's own callback is running. With no timer left, the loop below
                      // returns.
                      if (++s->ticks == 3) ctimer_unsetup_internal(&s->timer, 2);
                  },
                  &state, 0, 0),
              0);
    EXPECT_NE(state.timer, nullptr);
    EXPECT_EQ(state.ticks, 0) << "never fired from within the set-up";
    EXPECT_EQ(ctimer_count(), 1u);
    ctimer_loop_run();
    EXPECT_EQ(state.ticks, 3);
    EXPECT_EQ(state.timer, nullptr);
    EXPECT_EQ(ctimer_count(), 0u);
    EXPECT_EQ(slab_live_blocks(), live);
}

TEST(Timers, OneShotAndRemovalBeforeFiring) {
    int fired = 0;
    ctimer *once = nullptr, *never = nullptr;
    auto count = [](ctimer *, void *arg) { ++*static_cast<int *>(arg); };
    ASSERT_EQ(ctimer_setup_internal(nullptr, &once, CTIMER_ONESHOT, 1, 1, 1, count, &fired, 0, 0),
              0);
    ASSERT_EQ(ctimer_setup_internal(nullptr, &never, CTIMER_PERIODIC, 1, 1, 1, count, &fired, 0, 0),
              0);
    // Removed before the loop has run, so the single count below can only come from the one-shot
    // timer, which needs no removal for the loop to end.
    ctimer_unsetup_internal(&never, CTIMER_PERIODIC);
    EXPECT_EQ(never, nullptr);
    ctimer_loop_run();
    EXPECT_EQ(fired, 1);
    // With no timers left there is nothing to run, and the call reports 0.
    EXPECT_EQ(ctimer_loop_run_once(1), 0);
}

TEST(Timers, CallbackMaySetUpANewTimer) {
    struct State {
        ctimer *first = nullptr, *second = nullptr;
        int second_ticks = 0;
    } state;
    ASSERT_EQ(ctimer_setup_internal(
                  nullptr, &state.first, 2, 1, 1, 1,
                  [](ctimer *, void *arg) {
                      auto *s = static_cast<State *>(arg);
                      // Between this removal and the next set-up no timer exists. The loop must
                      // look again after the callback returns and not end at that moment.
                      ctimer_unsetup_internal(&s->first, 2);
                      ctimer_setup_internal(
                          nullptr, &s->second, 2, 1, 1, 1,
                          [](ctimer *, void *a) {
                              auto *st = static_cast<State *>(a);
                              ++st->second_ticks;
                              ctimer_unsetup_internal(&st->second, 2);
                          },
                          s, 0, 0);
                  },
                  &state, 0, 0),
              0);
    ctimer_loop_run();
    EXPECT_EQ(state.second_ticks, 1);
    EXPECT_EQ(ctimer_count(), 0u);
}

// Only the arguments the interface passes are taken: no loop, a handle,
// kind 1 or 2, clock 1, a callback, and flags and the reserved value 0.
TEST(Timers, RefusesEveryArgumentOutsideTheInterface) {
    auto cb = [](ctimer *, void *) {};
    int loop = 0;
    // Each row differs from a valid call in one argument only, so a refusal can be put down to
    // that argument.
    struct Case {
        const char *what;
        void *loop;
        int kind, clock, flags, reserved;
    } cases[] = {
        {"a loop", &loop, 2, 1, 0, 0},      {"kind 0", nullptr, 0, 1, 0, 0},
        {"kind 3", nullptr, 3, 1, 0, 0},    {"clock 0", nullptr, 2, 0, 0, 0},
        {"clock 2", nullptr, 2, 2, 0, 0},   {"flags 1", nullptr, 2, 1, 1, 0},
        {"flags -1", nullptr, 2, 1, -1, 0}, {"reserved 1", nullptr, 2, 1, 0, 1},
    };
    size_t live = slab_live_blocks();
    for (const Case &c : cases) {
        ctimer *t = nullptr;
        EXPECT_LT(ctimer_setup_internal(c.loop, &t, c.kind, c.clock, 1, 1, cb, nullptr, c.flags,
                                        c.reserved),
                  0)
            << c.what;
        EXPECT_EQ(t, nullptr) << c.what;
        // The handle is still null after a refusal, and removing a null handle must do nothing.
        ctimer_unsetup_internal(&t, c.kind);
    }
    EXPECT_EQ(ctimer_count(), 0u);
    EXPECT_EQ(slab_live_blocks(), live);
}

TEST(Timers, RefusesBadArgumentsAndFailedAllocation) {
    ctimer *t = nullptr;
    auto cb = [](ctimer *, void *) {};
    EXPECT_LT(ctimer_setup_internal(nullptr, nullptr, 2, 1, 1, 1, cb, nullptr, 0, 0), 0);
    EXPECT_LT(ctimer_setup_internal(nullptr, &t, 2, 1, 1, 1, nullptr, nullptr, 0, 0), 0);
    EXPECT_LT(ctimer_setup_internal(nullptr, &t, 7, 1, 1, 1, cb, nullptr, 0, 0), 0);
    // The arguments of the next call are all valid, so its refusal comes from the failed
    // allocation alone, and the handle must stay null.
    slab_fail_nth(1);
    EXPECT_LT(ctimer_setup_internal(nullptr, &t, 2, 1, 1, 1, cb, nullptr, 0, 0), 0);
    slab_fail_nth(0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(ctimer_count(), 0u);
}

}  // namespace

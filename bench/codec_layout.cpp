// Where a base64url loop lies in the code, and what that does to its time.
//
// Each loop of plain code's base64url codec (bench_jwe_plain.cpp, and the
// support library's cbase64.cpp) is built here 16 times, each copy
// starting at a 64-byte boundary and pushed on by 0, 4, ... 60 bytes of
// no-ops, so that the loop starts at each place of a 64-byte line of code
// that the compiler gives loops (8-byte steps with GCC on x86-64). Same
// instructions, same data, same process; only the code's address differs. Prints the fastest of 41 runs over 1 MiB for each copy,
// and the slowest of those minima over the fastest.
//   nybench_codec_layout            (pin it: taskset -c N)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct PairTable {
    char pair[4096][2];
    constexpr PairTable() : pair() {
        for (int v = 0; v < 4096; ++v) {
            pair[v][0] = kAlphabet[v >> 6];
            pair[v][1] = kAlphabet[v & 0x3F];
        }
    }
};
constexpr PairTable kPairs;

constexpr uint32_t kBad = 0xFF000000u;
struct DecodeTable {
    uint32_t at[4][256];
    constexpr DecodeTable() : at() {
        for (auto &place : at)
            for (auto &v : place) v = kBad;
        for (uint32_t i = 0; i < 64; ++i)
            for (int k = 0; k < 4; ++k)
                at[k][static_cast<unsigned char>(kAlphabet[i])] = i << (18 - 6 * k);
    }
};
constexpr DecodeTable kDecode;

using Loop = size_t (*)(const unsigned char *, size_t, unsigned char *);

// Three bytes to four characters a step.
template <int Pad>
__attribute__((noinline, aligned(64))) size_t encode3(const unsigned char *in, size_t len,
                                                      unsigned char *out) {
    asm volatile(".skip %c0, 0x90" ::"i"(Pad));
    unsigned char *at = out;
    for (size_t i = 0; i + 3 <= len; i += 3, at += 4) {
        uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
        std::memcpy(at, kPairs.pair[v >> 12], 2);
        std::memcpy(at + 2, kPairs.pair[v & 0xFFF], 2);
    }
    return static_cast<size_t>(at - out);
}

// Six bytes to eight characters a step, one load and one store.
template <int Pad>
__attribute__((noinline, aligned(64))) size_t encode6(const unsigned char *in, size_t len,
                                                      unsigned char *out) {
    asm volatile(".skip %c0, 0x90" ::"i"(Pad));
    unsigned char *at = out;
    for (size_t i = 0; i + 8 <= len; i += 6, at += 8) {
        uint64_t w;
        std::memcpy(&w, in + i, 8);
        w = __builtin_bswap64(w);
        auto pair = [&](int shift) {
            uint16_t two;
            std::memcpy(&two, kPairs.pair[(w >> shift) & 0xFFF], 2);
            return uint64_t{two};
        };
        uint64_t chars = pair(52) | pair(40) << 16 | pair(28) << 32 | pair(16) << 48;
        std::memcpy(at, &chars, 8);
    }
    return static_cast<size_t>(at - out);
}

// One group of four characters to three bytes a step.
template <int Pad>
__attribute__((noinline, aligned(64))) size_t decode1(const unsigned char *in, size_t len,
                                                      unsigned char *out) {
    asm volatile(".skip %c0, 0x90" ::"i"(Pad));
    unsigned char *at = out;
    uint32_t marks = 0;
    for (size_t i = 0; i + 4 <= len; i += 4, at += 3) {
        uint32_t v = kDecode.at[0][in[i]] | kDecode.at[1][in[i + 1]] | kDecode.at[2][in[i + 2]] |
                     kDecode.at[3][in[i + 3]];
        marks |= v;
        at[0] = static_cast<unsigned char>(v >> 16);
        at[1] = static_cast<unsigned char>(v >> 8);
        at[2] = static_cast<unsigned char>(v);
    }
    return (marks & kBad) != 0 ? 0 : static_cast<size_t>(at - out);
}

// Two groups a step, their six bytes written with two stores.
template <int Pad>
__attribute__((noinline, aligned(64))) size_t decode2(const unsigned char *in, size_t len,
                                                      unsigned char *out) {
    asm volatile(".skip %c0, 0x90" ::"i"(Pad));
    unsigned char *at = out;
    uint32_t marks = 0;
    for (size_t i = 0; i + 8 <= len; i += 8, at += 6) {
        uint32_t v1 = kDecode.at[0][in[i]] | kDecode.at[1][in[i + 1]] | kDecode.at[2][in[i + 2]] |
                      kDecode.at[3][in[i + 3]];
        uint32_t v2 = kDecode.at[0][in[i + 4]] | kDecode.at[1][in[i + 5]] |
                      kDecode.at[2][in[i + 6]] | kDecode.at[3][in[i + 7]];
        marks |= v1 | v2;
        uint32_t first = __builtin_bswap32(v1 << 8 | (v2 >> 16 & 0xFFu));
        auto last = __builtin_bswap16(static_cast<uint16_t>(v2));
        std::memcpy(at, &first, 4);
        std::memcpy(at + 4, &last, 2);
    }
    return (marks & kBad) != 0 ? 0 : static_cast<size_t>(at - out);
}

template <int... Pad>
struct Copies {
    static constexpr int kPads[] = {Pad...};
    static constexpr Loop kEncode3[] = {encode3<Pad>...};
    static constexpr Loop kEncode6[] = {encode6<Pad>...};
    static constexpr Loop kDecode1[] = {decode1<Pad>...};
    static constexpr Loop kDecode2[] = {decode2<Pad>...};
};
using All = Copies<0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60>;
constexpr int kCopies = 16;

double cpu_us() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

}  // namespace

int main() {
    constexpr size_t kBytes = 1 << 20;
    constexpr int kRuns = 41;
    std::vector<unsigned char> bytes(kBytes), text(kBytes / 3 * 4 + 8), out(text.size());
    uint32_t x = 2463534242u;
    for (auto &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    size_t text_len = All::kEncode3[0](bytes.data(), kBytes, text.data());
    const std::pair<const char *, const Loop *> loops[] = {
        {"encode, 3 bytes a step", All::kEncode3},
        {"encode, 6 bytes a step", All::kEncode6},
        {"decode, 1 group a step", All::kDecode1},
        {"decode, 2 groups a step", All::kDecode2}};
    std::printf("| loop (1 MiB, µs) |");
    for (int pad : All::kPads) std::printf(" +%d |", pad);
    std::printf(" slowest / fastest |\n|---|");
    for (int k = 0; k <= kCopies; ++k) std::printf("---|");
    std::printf("\n");
    for (const auto &[name, copies] : loops) {
        bool encoder = name[0] == 'e';
        std::vector<double> best(kCopies, 1e30);
        for (int run = 0; run < kRuns; ++run)
            for (int k = 0; k < kCopies; ++k) {
                double start = cpu_us();
                if (encoder)
                    copies[k](bytes.data(), kBytes, out.data());
                else
                    copies[k](text.data(), text_len, out.data());
                best[k] = std::min(best[k], cpu_us() - start);
            }
        std::printf("| %s |", name);
        for (double t : best) std::printf(" %.0f |", t);
        auto [lo, hi] = std::minmax_element(best.begin(), best.end());
        std::printf(" %.2f |\n", *hi / *lo);
    }
    return 0;
}

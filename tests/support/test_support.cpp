/*
 * Helpers that the tests share: text and byte conversions, file access, lookups in JSON vector
 * files, and objects that tie a check or a resource to a scope. A vector file is read whole and
 * parsed into a tree that its Json object owns; the lookup functions then hand out pointers into
 * that tree, which are valid only while that object lives. A wrong or missing value is recorded as
 * a test failure and a neutral result returned, while a missing vector file or temporary folder
 * throws.
 */
#include "test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#ifndef NY_VECTORS_DIR
#error "NY_VECTORS_DIR must name the vector folder"
#endif

namespace nytest {

Bytes from_hex(const std::string &hex) {
    Bytes out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // ADD_FAILURE records the failure and goes on. With an odd length the last digit is dropped:
    // "abc" gives the single byte 0xab.
    if (hex.size() % 2 != 0) ADD_FAILURE() << "odd hex length: " << hex;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) ADD_FAILURE() << "bad hex: " << hex;
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return out;
}

std::string to_hex(const unsigned char *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

Bytes to_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

std::string b64url(const std::string &data) {
    // Base64 turns every 3 bytes, or part of them, into 4 characters, and EVP_EncodeBlock adds a
    // NUL. For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8, and without the two "=" 6
    // characters remain.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                            reinterpret_cast<const unsigned char *>(data.data()),
                            static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char &c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

std::string vector_path(const std::string &relative) {
    return std::string(NY_VECTORS_DIR) + "/" + relative;
}

// A file that cannot be opened gives an empty string, just as an empty file does; file_exists()
// tells the two apart.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// True for a folder as well. Symbolic links are followed, so a dangling one counts as missing.
bool file_exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A vector file that cannot be read or parsed ends the test with an
// exception naming the file (GoogleTest reports it as the test's failure),
// so that no test goes on over a missing document or an empty set.
Json Json::load(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open vector file " + path + ": " + std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (in.bad() || text.empty())
        throw std::runtime_error("cannot read vector file " + path + " (empty or unreadable)");
    char err[256] = {0};
    yajl_val root = yajl_tree_parse(text.c_str(), err, sizeof err);
    if (root == nullptr) throw std::runtime_error("cannot parse vector file " + path + ": " + err);
    return Json(root);
}

Json::~Json() {
    if (root_ != nullptr) yajl_tree_free(root_);
}

// The path is a list of keys ended by a null pointer, here one key long. A null object gives null,
// so lookups can be nested without a check at each level.
yajl_val get(yajl_val object, const char *key) {
    const char *path[] = {key, nullptr};
    return object != nullptr ? yajl_tree_get(object, path, yajl_t_any) : nullptr;
}

std::string get_string(yajl_val object, const char *key) {
    yajl_val v = get(object, key);
    if (v == nullptr || !YAJL_IS_STRING(v)) {
        ADD_FAILURE() << "no string member " << key;
        return {};
    }
    return YAJL_GET_STRING(v);
}

long long get_int(yajl_val object, const char *key) {
    yajl_val v = get(object, key);
    // A number with a fraction, such as 1.5, is not an integer to yajl and is reported like a
    // missing member.
    if (v == nullptr || !YAJL_IS_INTEGER(v)) {
        ADD_FAILURE() << "no integer member " << key;
        return 0;
    }
    return YAJL_GET_INTEGER(v);
}

std::vector<yajl_val> get_array(yajl_val object, const char *key) {
    yajl_val v = get(object, key);
    std::vector<yajl_val> out;
    if (v == nullptr || !YAJL_IS_ARRAY(v)) {
        ADD_FAILURE() << "no array member " << key;
        return out;
    }
    // Copies the pointers only; the elements still belong to the tree.
    for (size_t i = 0; i < v->u.array.len; ++i) out.push_back(v->u.array.values[i]);
    return out;
}

NoLeakScope::~NoLeakScope() {
    size_t now = slab_live_blocks();
    // The count must be equal, so releasing a block that was live before the scope fails as well
    // as leaving a new one.
    EXPECT_EQ(now, start_) << "support allocator blocks leaked";
    if (now != start_) slab_dump_live();
}

void Text::reset(char *text) {
    // Wipes the old text up to its NUL before the release, since the length is not stored. The new
    // pointer is then owned here.
    if (text_ != nullptr) OPENSSL_cleanse(text_, std::strlen(text_));
    slab_cbcontext_free(text_, "test_support", __LINE__);
    text_ = text;
}

// The logger is given this object's address, so the destructor must clear the sink before the
// object goes away.
LogCapture::LogCapture() { clogger_set_sink(&LogCapture::sink, this); }
LogCapture::~LogCapture() { clogger_set_sink(nullptr, nullptr); }

void LogCapture::sink(const char *file, const char *func, int line, const char *message,
                      void *ctx) {
    // A static function has no object of its own, so the capture comes back through ctx. The
    // stored order differs from the parameters: message comes before line.
    static_cast<LogCapture *>(ctx)->lines_.push_back({file, func, message, line});
}

// Without a folder of its own the test must not go on: its files would land
// in whatever folder a fallback named, and the destructor would remove them
// there. The exception fails the test (or the suite set-up) with the reason.
TempDir::TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char pattern[] = "/tmp/nytest.XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error(std::string("cannot make a temporary folder: mkdtemp failed: ") +
                                 std::strerror(errno));
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code, remove_all reports a failed removal there instead of throwing, which in
    // a destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace nytest

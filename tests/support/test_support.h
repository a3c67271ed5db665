// Helpers shared by the test programs: vector files, hex, a leak check, log
// capture and temporary folders. Allocation-failure sweeps and secret scans
// are in alloc_checks.h.
#ifndef NY_TEST_SUPPORT_H
#define NY_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yajl/yajl_tree.h>

#include "nyrelcsock.h"

namespace nytest {

using Bytes = std::vector<unsigned char>;

Bytes from_hex(const std::string &hex);
std::string to_hex(const unsigned char *data, size_t len);
inline std::string to_hex(const Bytes &b) { return to_hex(b.data(), b.size()); }
Bytes to_bytes(const std::string &s);
// base64url without padding, made with the backend rather than the support
// library, so that the library is checked against another encoder.
std::string b64url(const std::string &data);

// The path of a file in the public vector folder, e.g. "rfc/sha.json".
std::string vector_path(const std::string &relative);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool file_exists(const std::string &path);

// A parsed JSON file (yajl tree) with small accessors.
class Json {
  public:
    // Throws std::runtime_error naming the file when it cannot be read or
    // parsed; GoogleTest fails the test with that message.
    static Json load(const std::string &path);
    Json(const Json &) = delete;
    Json(Json &&other) noexcept : root_(other.root_) { other.root_ = nullptr; }
    ~Json();
    yajl_val root() const { return root_; }

  private:
    explicit Json(yajl_val root) : root_(root) {}
    yajl_val root_;
};
yajl_val get(yajl_val object, const char *key);  // nullptr when absent
std::string get_string(yajl_val object, const char *key);
long long get_int(yajl_val object, const char *key);
std::vector<yajl_val> get_array(yajl_val object, const char *key);

// Asserts that the support allocator holds as many live blocks at the end of
// the scope as at its start.
class NoLeakScope {
  public:
    NoLeakScope() : start_(slab_live_blocks()) {}
    ~NoLeakScope();

  private:
    size_t start_;
};

// A text that the library handed out, owned by the test: wiped (it may hold
// a hash or a password's derivative) and released at the end of scope.
class Text {
  public:
    explicit Text(char *text = nullptr) : text_(text) {}
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    ~Text() { reset(); }
    void reset(char *text = nullptr);
    char *get() const { return text_; }
    explicit operator bool() const { return text_ != nullptr; }
    std::string str() const { return text_ != nullptr ? text_ : ""; }

  private:
    char *text_;
};

// Captures the support library's log lines while alive.
class LogCapture {
  public:
    struct Line {
        std::string file, func, message;
        int line;
    };
    LogCapture();
    ~LogCapture();
    const std::vector<Line> &lines() const { return lines_; }
    void clear() { lines_.clear(); }

  private:
    static void sink(const char *file, const char *func, int line, const char *message, void *ctx);
    std::vector<Line> lines_;
};

// A fresh temporary folder, removed with its content at the end of scope.
// Throws std::runtime_error (which fails the test) when no folder can be made.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace nytest

#endif  // NY_TEST_SUPPORT_H

// Helpers shared by the test programs: vector files, hex, allocator checks,
// log capture and temporary folders.
#ifndef NY_TEST_SUPPORT_H
#define NY_TEST_SUPPORT_H

#include <cstdint>
#include <functional>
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

// Runs |call| with the Nth allocation made to fail, for N = 1, 2, ... until a
// run makes no failing allocation. After each failing run |check_failure|
// gets the call's result; every run must leave the live-block count where it
// was. Returns the number of allocations the successful run made.
size_t sweep_allocation_failures(const std::function<int()> &call,
                                 const std::function<void(int result, size_t n)> &check_failure);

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
    static void sink(const char *file, const char *func, int line,
                     const char *message, void *ctx);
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

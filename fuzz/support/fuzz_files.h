// A scratch folder for fuzz targets whose functions read and write files:
// made once per process in memory-backed storage where there is some, and
// removed with its files when the process ends.
#ifndef NY_FUZZ_FILES_H
#define NY_FUZZ_FILES_H

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "fuzz_support.h"

namespace nyfuzz {

class ScratchDir {
  public:
    ScratchDir() {
        std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/nyfuzz.XXXXXX";
        NY_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        dir_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    std::string path(const char *name) const { return dir_ + "/" + name; }

    // Replaces the file |name| with exactly |size| bytes of |data|.
    std::string write(const char *name, const void *data, size_t size) const {
        std::string file = path(name);
        FILE *out = std::fopen(file.c_str(), "wb");
        NY_FUZZ_CHECK(out != nullptr);
        NY_FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, out) == size);
        NY_FUZZ_CHECK(std::fclose(out) == 0);
        return file;
    }

  private:
    std::string dir_;
};

// The process's scratch folder, made on first use.
inline const ScratchDir &scratch() {
    static const ScratchDir dir;
    return dir;
}

}  // namespace nyfuzz

#endif  // NY_FUZZ_FILES_H

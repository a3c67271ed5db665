// Owners for backend objects, blocks of the support allocator and secrets:
// every function builds its objects into these and returns early on failure,
// so each path releases what it made.
#ifndef NYRELCRYPTO_HOLDERS_H
#define NYRELCRYPTO_HOLDERS_H

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "nyrelcsock.h"

// The generic owners. The deleters of the backend's objects are in
// backend_holders.h and x509_holders.h; those of the library's own records
// are beside the records (json_jwe.h, crypt_private_key.h,
// pbkdf2_challenge.h).
namespace ny {

template <typename T>
struct Deleter;

// Defines the deleter of |type| as a call of |release|; used beside each
// type the library owns (inside namespace ny).
#define NY_DEFINE_DELETER(type, release)               \
    template <>                                        \
    struct Deleter<type> {                             \
        void operator()(type *p) const { release(p); } \
    };

NY_DEFINE_DELETER(FILE, std::fclose)
NY_DEFINE_DELETER(DIR, ::closedir)

// An object with its one owner.
template <typename T>
using Ptr = std::unique_ptr<T, Deleter<T>>;

// Releases a block of the support allocator with the debug tags of the
// place that took ownership of it.
struct SlabFree {
    const char *file;
    int line;
    void operator()(void *block) const { slab_cbcontext_free(block, file, line); }
};

template <typename T>
using SlabPtr = std::unique_ptr<T, SlabFree>;

template <typename T>
SlabPtr<T> hold_slab(T *block, const char *file, int line) {
    return SlabPtr<T>(block, SlabFree{file, line});
}

// Like SlabFree, but wipes |size| bytes first: for blocks that hold keys,
// passwords, MAC values or plaintext.
struct SlabWipe {
    const char *file;
    int line;
    size_t size;
    void operator()(void *block) const {
        if (block != nullptr) OPENSSL_cleanse(block, size);
        slab_cbcontext_free(block, file, line);
    }
};

template <typename T>
using SecretSlabPtr = std::unique_ptr<T, SlabWipe>;

template <typename T>
SecretSlabPtr<T> hold_secret_slab(T *block, size_t size, const char *file, int line) {
    return SecretSlabPtr<T>(block, SlabWipe{file, line, size});
}

// Wipes a text of the support allocator up to its NUL, then releases it.
inline void release_secret_text(char *text, const char *file, int line) {
    if (text != nullptr) OPENSSL_cleanse(text, std::strlen(text));
    slab_cbcontext_free(text, file, line);
}

// Like SlabWipe for a NUL-terminated text, wiped up to its NUL.
struct SlabWipeText {
    const char *file;
    int line;
    void operator()(char *text) const { release_secret_text(text, file, line); }
};

using SecretTextPtr = std::unique_ptr<char, SlabWipeText>;

inline SecretTextPtr hold_secret_text(char *text, const char *file, int line) {
    return SecretTextPtr(text, SlabWipeText{file, line});
}

// A fixed-size secret on the stack, wiped when it goes out of scope; text()
// gives the same bytes for a NUL-terminated text (zeroed at the start).
template <size_t N>
struct SecretBytes {
    unsigned char bytes[N] = {};
    SecretBytes() = default;
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    ~SecretBytes() { OPENSSL_cleanse(bytes, N); }
    unsigned char *data() { return bytes; }
    const unsigned char *data() const { return bytes; }
    char *text() { return reinterpret_cast<char *>(bytes); }
    const char *text() const { return reinterpret_cast<const char *>(bytes); }
    static constexpr size_t size() { return N; }
};

// A string list of the support library that starts empty (or takes |l|)
// and is released with everything in it; the functions that append take
// the address of |list|.
struct ListHolder {
    stringlist *list = nullptr;
    ListHolder() = default;
    explicit ListHolder(stringlist *l) : list(l) {}
    ListHolder(const ListHolder &) = delete;
    ListHolder &operator=(const ListHolder &) = delete;
    ~ListHolder() { stringlist_free(&list); }
};

// A file descriptor with its one owner; -1 holds nothing.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// The file at |path| open for reading as a stream, or null (errno set):
// a FIFO, a device or a socket is refused without being read, and the open
// itself never waits (O_NONBLOCK: a FIFO without a writer would block it
// for good). A folder opens, and its first read fails, as before. The
// descriptor is close-on-exec, so that a program started meanwhile does not
// inherit it, and gets no controlling terminal; it is blocking again once
// it is known to be a file.
inline Ptr<FILE> open_regular_file(const char *path) {
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return nullptr;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
    Ptr<FILE> file(::fdopen(fd.get(), "rb"));
    if (file) (void)fd.release();
    return file;
}

// A new directory entry that is removed again unless kept: the name
// |name| in the folder |dir|, both borrowed.
class RemoveUnlessKept {
  public:
    RemoveUnlessKept(int dir, const char *name) : dir_(dir), name_(name) {}
    RemoveUnlessKept(const RemoveUnlessKept &) = delete;
    RemoveUnlessKept &operator=(const RemoveUnlessKept &) = delete;
    ~RemoveUnlessKept() {
        if (name_ != nullptr) ::unlinkat(dir_, name_, 0);
    }
    void keep() { name_ = nullptr; }

  private:
    int dir_;
    const char *name_;
};

}  // namespace ny

// The debug tags of an allocator call at this line; each source file
// defines its own kFileTag.
#define NY_TAGS kFileTag, __LINE__
// Holds a block of the support allocator taken at this line.
#define NY_HOLD(block) ::ny::hold_slab((block), NY_TAGS)

#endif  // NYRELCRYPTO_HOLDERS_H

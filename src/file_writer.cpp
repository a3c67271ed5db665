// Files written whole or not at all: see file_writer.h. Written here, not
// taken from a package: the library that offers it (GLib's
// g_file_set_contents_full) would bring all of GLib to the device for what
// is a page of system calls.
#include "file_writer.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "holders.h"

namespace ny {
namespace {

constexpr mode_t kOwnerOnlyMode = S_IRUSR | S_IWUSR;
constexpr mode_t kUmaskedMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// The new file's name is ".<name>.<random>": hidden, and telling whose file
// it was should a power cut leave it behind. Long names are cut so that it
// stays a valid file name.
constexpr int kKeptNameLen = 200;
constexpr int kRandomDigits = 12;
constexpr size_t kTempNameSize = 1 + kKeptNameLen + 1 + kRandomDigits + 1;
static_assert(kTempNameSize - 1 <= NAME_MAX, "the new file's name must be a valid name");
constexpr uint64_t kRandomMask = (uint64_t{1} << (4 * kRandomDigits)) - 1;
// Names already taken (by chance or by another process) are skipped.
constexpr int kNameAttempts = 8;

std::atomic<uint64_t> name_counter{0};

uint64_t name_randomness() {
    uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value) return value;
    // Before the kernel's pool is ready a unique value does: the new file
    // is created exclusively, so a guessed name costs an attempt, no more.
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<uint64_t>(now.tv_nsec) << 16) ^ static_cast<uint64_t>(now.tv_sec) ^
           (static_cast<uint64_t>(::getpid()) << 32) ^ name_counter.fetch_add(1);
}

// A new file in |dir|, created exclusively (no existing entry, a symlink
// included, is ever opened), its name in |temp|; none on failure.
UniqueFd create_new_file(int dir, const char *name, mode_t mode, char (&temp)[kTempNameSize]) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::snprintf(temp, sizeof temp, ".%.*s.%0*llx", kKeptNameLen, name, kRandomDigits,
                      static_cast<unsigned long long>(name_randomness() & kRandomMask));
        int fd = ::openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EEXIST) break;
    }
    return UniqueFd();
}

// The folder of |path| whose last part starts at |name|: "." for a bare
// name. False when it does not fit |out|.
bool folder_of(const char *path, const char *name, char (&out)[PATH_MAX]) {
    size_t len = static_cast<size_t>(name - path);
    if (len == 0) {
        std::strcpy(out, ".");
        return true;
    }
    if (len > 1) --len;  // the slash before the name, unless it is the root
    if (len >= sizeof out) return false;
    std::memcpy(out, path, len);
    out[len] = '\0';
    return true;
}

// The rename lasts a power cut only once the folder is on the disk too.
// File systems that cannot sync a folder say so with EINVAL; there is
// nothing more to do on them.
bool sync_folder(int dir) { return ::fsync(dir) == 0 || errno == EINVAL; }

}  // namespace

bool replace_file(const char *path, FileMode mode, FileFiller fill, void *context) {
    if (path == nullptr || fill == nullptr) return false;
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    if (name[0] == '\0') return false;  // "", or a path that ends in a slash: a folder
    char folder[PATH_MAX];
    if (!folder_of(path, name, folder)) return false;
    // Both names are looked up in this one folder, whatever happens to the
    // folder's path meanwhile.
    UniqueFd dir(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;

    bool owner_only = mode == FileMode::kOwnerOnly;
    char temp[kTempNameSize];
    UniqueFd fd =
        create_new_file(dir.get(), name, owner_only ? kOwnerOnlyMode : kUmaskedMode, temp);
    if (!fd) return false;
    RemoveUnlessKept pending(dir.get(), temp);
    // The umask may have taken the owner's own bits; a key file is 0600.
    if (owner_only && ::fchmod(fd.get(), kOwnerOnlyMode) != 0) return false;
    Ptr<FILE> file(::fdopen(fd.get(), "wb"));
    if (!file) return false;
    (void)fd.release();  // the stream closes it now

    if (!fill(file.get(), context)) return false;
    // Every byte is on the disk before the name points at it.
    if (std::fflush(file.get()) != 0 || ::fsync(::fileno(file.get())) != 0) return false;
    if (std::fclose(file.release()) != 0) return false;
    // Replaces what is at |name| (a file, or a link, not its target) in one
    // step; a folder there makes it fail.
    if (::renameat(dir.get(), temp, dir.get(), name) != 0) return false;
    pending.keep();
    return sync_folder(dir.get());
}

bool file_id_of(FILE *file, FileId *out_id) {
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0) return false;
    *out_id = FileId{st.st_dev, st.st_ino};
    return true;
}

bool path_names(const char *path, const FileId &id) {
    struct stat st {};
    return ::stat(path, &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

}  // namespace ny

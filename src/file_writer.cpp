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

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "holders.h"

namespace ny {
namespace {

constexpr mode_t kOwnerOnlyMode = S_IRUSR | S_IWUSR;
constexpr mode_t kUmaskedMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
constexpr mode_t kPermissionBits = S_IRWXU | S_IRWXG | S_IRWXO;

// A temporary name is ".<name>.<random>": hidden, and telling whose file it
// was should a power cut or a kill leave it behind. Long names are cut so
// that it stays a valid file name.
constexpr int kKeptNameLen = 200;
constexpr int kRandomDigits = 12;
constexpr size_t kTempNameSize = 1 + kKeptNameLen + 1 + kRandomDigits + 1;
static_assert(kTempNameSize - 1 <= NAME_MAX, "the new file's name must be a valid name");
constexpr uint64_t kRandomMask = (uint64_t{1} << (4 * kRandomDigits)) - 1;
// Names already taken (by chance or by another process) are skipped.
constexpr int kNameAttempts = 8;

using TempName = char[kTempNameSize];

std::atomic<uint32_t> name_counter{0};  // a word: no libatomic on 32-bit targets

uint64_t name_randomness() {
    uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value) return value;
    // Before the kernel's pool is ready a unique value does: a temporary
    // name is never an existing entry, so a guessed one costs an attempt.
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<uint64_t>(now.tv_nsec) << 16) ^ static_cast<uint64_t>(now.tv_sec) ^
           (static_cast<uint64_t>(::getpid()) << 32) ^ name_counter.fetch_add(1);
}

void make_temp_name(const char *name, TempName &temp) {
    std::snprintf(temp, sizeof temp, ".%.*s.%0*llx", kKeptNameLen, name, kRandomDigits,
                  static_cast<unsigned long long>(name_randomness() & kRandomMask));
}

// Whether |entry| is one of the temporary names make_temp_name() gives for
// |name|.
bool is_temp_name_of(const char *entry, const char *name) {
    size_t kept = strnlen(name, kKeptNameLen);
    if (entry[0] != '.' || std::strncmp(entry + 1, name, kept) != 0 || entry[1 + kept] != '.')
        return false;
    const char *digits = entry + 2 + kept;
    for (int i = 0; i < kRandomDigits; ++i)
        if (!((digits[i] >= '0' && digits[i] <= '9') || (digits[i] >= 'a' && digits[i] <= 'f')))
            return false;
    return digits[kRandomDigits] == '\0';
}

// What the new file is given: its mode, and what it takes over from the
// file it replaces.
struct NewFile {
    bool owner_only;  // a key: exactly 0600
    bool inherits;    // uid, gid (and mode, unless owner_only) of the old file
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

// A regular file at |name| hands on its owner, group and mode, but only in
// a folder that nobody but the writer or root owns and that nobody else may
// add entries to: anywhere else another user could have put a file there
// to be given what is written next, a private key included.
NewFile new_file_for(int dir, const char *name, FileMode mode) {
    NewFile out{mode == FileMode::kOwnerOnly, false, 0, 0, 0};
    struct stat folder {};
    struct stat old {};
    if (::fstat(dir, &folder) != 0 || (folder.st_uid != ::geteuid() && folder.st_uid != 0) ||
        (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return out;
    if (::fstatat(dir, name, &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode)) return out;
    out.inherits = true;
    out.uid = old.st_uid;
    out.gid = old.st_gid;
    out.mode = old.st_mode & kPermissionBits;
    return out;
}

// Gives the new file |fd| its mode and, where the writer may set them, the
// old file's owner and group (else the writer's stay).
bool set_mode_and_owner(int fd, const NewFile &how) {
    // The umask may have taken the owner's own bits; a key file is 0600.
    if (how.owner_only && ::fchmod(fd, kOwnerOnlyMode) != 0) return false;
    if (!how.inherits) return true;
    if (!how.owner_only && ::fchmod(fd, how.mode) != 0) return false;
    if (::fchown(fd, how.uid, how.gid) == 0) return true;
    if (errno != EPERM && errno != EINVAL) return false;
    // Not root: the group alone, where the writer belongs to it.
    return ::fchown(fd, static_cast<uid_t>(-1), how.gid) == 0 || errno == EPERM || errno == EINVAL;
}

// Writes through |fill| into |fd|'s file and syncs it; |fd| stays open.
bool fill_and_sync(int fd, FileFiller fill, void *context) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return false;
    Ptr<FILE> file(::fdopen(copy.get(), "wb"));
    if (!file) return false;
    (void)copy.release();  // the stream closes it now
    if (!fill(file.get(), context)) return false;
    // Every byte is on the disk before a name points at it.
    if (std::fflush(file.get()) != 0 || ::fsync(::fileno(file.get())) != 0) return false;
    return std::fclose(file.release()) == 0;
}

// A writer holds a lock on its file for as long as the file has a name, so
// that another write of the same path can tell a live writer's file from
// one left behind by a killed one. Where locks are not to be had, files
// left behind stay.
void mark_in_use(int fd) { (void)::flock(fd, LOCK_EX | LOCK_NB); }

enum class Outcome {
    kWritten,    // the new file is at the path
    kFailed,     // nothing changed at the path
    kNoUnnamed,  // the file system or the system cannot make unnamed files
};

// The file system has no unnamed files (or the kernel does not know them:
// it then opens the folder, which is refused for writing).
bool no_unnamed_files(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

constexpr int kCannotLink = 1;

// Names the unnamed file |fd| in |dir| under a new temporary name, which
// |temp| receives. 0; kCannotLink when this process cannot name a
// descriptor; -1 on failure. linkat() never replaces an existing entry.
int link_under_temp_name(int fd, int dir, const char *name, TempName &temp) {
    char by_proc[32];
    std::snprintf(by_proc, sizeof by_proc, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        make_temp_name(name, temp);
        if (::linkat(fd, "", dir, temp, AT_EMPTY_PATH) == 0) return 0;
        // Naming a descriptor itself takes CAP_DAC_READ_SEARCH (ENOENT
        // without it); its link in /proc needs none, where /proc is mounted.
        if (errno == ENOENT) {
            if (::linkat(AT_FDCWD, by_proc, dir, temp, AT_SYMLINK_FOLLOW) == 0) return 0;
            if (errno == ENOENT) return kCannotLink;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// The new file has no name until it is complete and synced, so that a kill
// or a power cut before then leaves nothing behind; it is then named under
// a temporary name and renamed over |name|.
Outcome write_unnamed(int dir, const char *name, const NewFile &how, FileFiller fill,
                      void *context) {
    UniqueFd fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                         how.owner_only ? kOwnerOnlyMode : kUmaskedMode));
    if (!fd) return no_unnamed_files(errno) ? Outcome::kNoUnnamed : Outcome::kFailed;
    if (!set_mode_and_owner(fd.get(), how) || !fill_and_sync(fd.get(), fill, context))
        return Outcome::kFailed;
    mark_in_use(fd.get());
    TempName temp;
    int linked = link_under_temp_name(fd.get(), dir, name, temp);
    if (linked == kCannotLink) return Outcome::kNoUnnamed;
    if (linked != 0) return Outcome::kFailed;
    RemoveUnlessKept pending(dir, temp);
    // Replaces what is at |name| (a file, or a link, not its target) in one
    // step; a folder there makes it fail.
    if (::renameat(dir, temp, dir, name) != 0) return Outcome::kFailed;
    pending.keep();
    return Outcome::kWritten;
}

// A new named file in |dir|, created exclusively (no existing entry, a
// symlink included, is ever opened), its name in |temp|; none on failure.
UniqueFd create_named_file(int dir, const char *name, mode_t mode, TempName &temp) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        make_temp_name(name, temp);
        int fd = ::openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EEXIST) break;
    }
    return UniqueFd();
}

// Where there are no unnamed files: the new file is written under its
// temporary name, then renamed over |name|.
Outcome write_named(int dir, const char *name, const NewFile &how, FileFiller fill, void *context) {
    TempName temp;
    UniqueFd fd =
        create_named_file(dir, name, how.owner_only ? kOwnerOnlyMode : kUmaskedMode, temp);
    if (!fd) return Outcome::kFailed;
    mark_in_use(fd.get());
    RemoveUnlessKept pending(dir, temp);
    if (!set_mode_and_owner(fd.get(), how) || !fill_and_sync(fd.get(), fill, context))
        return Outcome::kFailed;
    if (::renameat(dir, temp, dir, name) != 0) return Outcome::kFailed;
    pending.keep();
    return Outcome::kWritten;
}

// Removes the files that earlier writes of |name| left under temporary
// names when they were killed: regular files on which no writer holds its
// lock. Whatever cannot be checked or removed stays.
void remove_left_behind(int dir, const char *name) {
    UniqueFd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!copy) return;
    Ptr<DIR> listing(::fdopendir(copy.get()));
    if (!listing) return;
    (void)copy.release();  // the listing closes it now
    ::rewinddir(listing.get());
    while (const dirent *entry = ::readdir(listing.get())) {
        if (!is_temp_name_of(entry->d_name, name)) continue;
        UniqueFd fd(::openat(dir, entry->d_name,
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer's
        (void)::unlinkat(dir, entry->d_name, 0);
    }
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
    // Every name is looked up in this one folder, whatever happens to the
    // folder's path meanwhile.
    UniqueFd dir(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;

    NewFile how = new_file_for(dir.get(), name, mode);
    Outcome outcome = write_unnamed(dir.get(), name, how, fill, context);
    if (outcome == Outcome::kNoUnnamed) outcome = write_named(dir.get(), name, how, fill, context);
    if (outcome != Outcome::kWritten) return false;
    remove_left_behind(dir.get(), name);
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

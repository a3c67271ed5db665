// Files written whole or not at all: see file_writer.h. Written here, not
// taken from a package: the library that offers it (GLib's
// g_file_set_contents_full) would bring all of GLib to the device for what
// is a page of system calls.
#include "file_writer.h"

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
#include "writer/nyrelcrypto_file_output.h"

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

// A count that makes each fallback value of name_randomness() new. A word:
// 64-bit atomics are libatomic calls on 32-bit targets. MIPS16e has no
// LL/SC, so its atomics call libgcc_s: this one function stays MIPS32.
#if defined(__mips16)
#define NY_MIPS32_CODE __attribute__((nomips16))
#else
#define NY_MIPS32_CODE
#endif
NY_MIPS32_CODE uint32_t next_name_count() {
    static uint32_t count = 0;
    return __atomic_fetch_add(&count, 1, __ATOMIC_RELAXED);
}

uint64_t name_randomness() {
    uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value) return value;
    // Before the kernel's pool is ready a unique value does: a temporary
    // name is never an existing entry, so a guessed one costs an attempt.
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<uint64_t>(now.tv_nsec) << 16) ^ static_cast<uint64_t>(now.tv_sec) ^
           (static_cast<uint64_t>(::getpid()) << 32) ^ next_name_count();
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

// Who may have put an entry in a folder. The caller and root are trusted;
// a folder that anyone else owns, or that its group or others may write,
// takes entries from other users.
bool trusted_uid(uid_t uid) { return uid == ::geteuid() || uid == 0; }

bool others_add_to(const struct stat &folder) {
    return !trusted_uid(folder.st_uid) || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether an entry owned by |uid| in |folder| may be followed (a link) or
// written into (a FIFO or device): anywhere when nobody else adds entries
// there; else only the caller's own, or the folder's owner's where that
// owner is the caller or root.
bool owner_counts(const struct stat &folder, uid_t uid) {
    if (!others_add_to(folder)) return true;
    return uid == ::geteuid() || (uid == folder.st_uid && trusted_uid(folder.st_uid));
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
    if (::fstat(dir, &folder) != 0 || others_add_to(folder)) return out;
    if (::fstatat(dir, name, &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode)) return out;
    out.inherits = true;
    out.uid = old.st_uid;
    out.gid = old.st_gid;
    out.mode = old.st_mode & kPermissionBits;
    return out;
}

// A new file is 0600 and the caller's while it is filled under a temporary
// name (what remove_left_behind() takes for a file left behind), whatever
// the umask. |plain| receives the mode a new public file gets (0666 less
// the umask, as the creation gave it).
bool make_private(int fd, mode_t *plain) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    *plain = st.st_mode & kPermissionBits;
    return ::fchmod(fd, kOwnerOnlyMode) == 0;
}

// Gives the new file |fd| its final mode and, where the writer may set
// them, the old file's owner and group (else the writer's stay).
bool set_mode_and_owner(int fd, const NewFile &how, mode_t plain) {
    mode_t mode = how.owner_only ? kOwnerOnlyMode : how.inherits ? how.mode : plain;
    if (::fchmod(fd, mode) != 0) return false;
    if (!how.inherits || ::fchown(fd, how.uid, how.gid) == 0) return true;
    if (errno != EPERM && errno != EINVAL) return false;
    // Not root: the group alone, where the writer belongs to it.
    return ::fchown(fd, static_cast<uid_t>(-1), how.gid) == 0 || errno == EPERM || errno == EINVAL;
}

// Writes through |fill| into |fd|'s file and syncs it; |fd| stays open.
// |sync| false: a FIFO or a character device, which has nothing to sync.
bool fill_and_sync(int fd, FileFiller fill, void *context, bool sync = true) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return false;
    Ptr<FILE> file(::fdopen(copy.get(), "wb"));
    if (!file) return false;
    (void)copy.release();  // the stream closes it now
    if (!fill(file.get(), context)) return false;
    // Every byte is on the disk before a name points at it.
    if (std::fflush(file.get()) != 0) return false;
    if (sync && ::fsync(::fileno(file.get())) != 0) return false;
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
    kExists,     // created only: something is at the path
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

// Puts the file named |temp| at |name|: in the place of whatever is there
// (a file, or a link, not its target; a folder makes it fail), or, created
// only, where nothing is.
Outcome put_in_place(int dir, const char *temp, const char *name, bool replace) {
    if (replace)
        return ::renameat(dir, temp, dir, name) == 0 ? Outcome::kWritten : Outcome::kFailed;
    if (::renameat2(dir, temp, dir, name, RENAME_NOREPLACE) == 0) return Outcome::kWritten;
    if (errno == EEXIST) return Outcome::kExists;
    if (errno != EINVAL && errno != ENOSYS) return Outcome::kFailed;
    // A file system that cannot rename without replacing: a hard link
    // never replaces either.
    if (::linkat(dir, temp, dir, name, 0) != 0)
        return errno == EEXIST ? Outcome::kExists : Outcome::kFailed;
    (void)::unlinkat(dir, temp, 0);
    return Outcome::kWritten;
}

// The new file has no name until it is complete and synced, so that a kill
// or a power cut before then leaves nothing behind; it is then named under
// a temporary name and renamed over |name|.
Outcome write_unnamed(int dir, const char *name, const NewFile &how, bool replace, FileFiller fill,
                      void *context) {
    UniqueFd fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kUmaskedMode));
    if (!fd) return no_unnamed_files(errno) ? Outcome::kNoUnnamed : Outcome::kFailed;
    // Nameless until complete, it takes its final mode and owner first.
    mode_t plain = 0;
    if (!make_private(fd.get(), &plain) || !set_mode_and_owner(fd.get(), how, plain) ||
        !fill_and_sync(fd.get(), fill, context))
        return Outcome::kFailed;
    mark_in_use(fd.get());
    TempName temp;
    int linked = link_under_temp_name(fd.get(), dir, name, temp);
    if (linked == kCannotLink) return Outcome::kNoUnnamed;
    if (linked != 0) return Outcome::kFailed;
    RemoveUnlessKept pending(dir, temp);
    Outcome outcome = put_in_place(dir, temp, name, replace);
    if (outcome == Outcome::kWritten) pending.keep();
    return outcome;
}

// A new named file in |dir|, created exclusively (no existing entry, a
// symlink included, is ever opened), its name in |temp|; none on failure.
UniqueFd create_named_file(int dir, const char *name, TempName &temp) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        make_temp_name(name, temp);
        int fd =
            ::openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kUmaskedMode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EEXIST) break;
    }
    return UniqueFd();
}

// Where there are no unnamed files: the new file is written under its
// temporary name, then renamed over |name|.
Outcome write_named(int dir, const char *name, const NewFile &how, bool replace, FileFiller fill,
                    void *context) {
    TempName temp;
    UniqueFd fd = create_named_file(dir, name, temp);
    if (!fd) return Outcome::kFailed;
    RemoveUnlessKept pending(dir, temp);
    mode_t plain = 0;
    if (!make_private(fd.get(), &plain)) return Outcome::kFailed;
    mark_in_use(fd.get());
    // Named, it stays 0600 and the writer's while it is filled; its final
    // mode and owner come just before the sync.
    if (!fill_and_sync(fd.get(), fill, context, false) ||
        !set_mode_and_owner(fd.get(), how, plain) || ::fsync(fd.get()) != 0)
        return Outcome::kFailed;
    Outcome outcome = put_in_place(dir, temp, name, replace);
    if (outcome == Outcome::kWritten) pending.keep();
    return outcome;
}

// Whether a file under a temporary name has what the writer gives its
// files: mode 0600, or, from a writer killed between creating the file and
// making it private, no byte yet and the umask's mode.
bool made_by_a_writer(const struct stat &st) {
    mode_t mode = st.st_mode & 07777;
    return mode == kOwnerOnlyMode || (st.st_size == 0 && (mode & ~kPermissionBits) == 0);
}

// Removes the files that earlier writes of |name| left under temporary
// names when they were killed: what the writer makes and nothing else,
// regular files of the caller's, mode 0600 (or empty, see above), with one
// name, on which no writer holds its lock. Whatever cannot be checked or
// removed stays.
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
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || !made_by_a_writer(st) || st.st_nlink != 1)
            continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer's
        struct stat named {};
        if (::fstatat(dir, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            named.st_dev != st.st_dev || named.st_ino != st.st_ino)
            continue;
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

int fail_with(ny_output *out, int error) {
    out->error = error;
    return NY_OUTPUT_SYSTEM;
}

// Writes a new file at |out|'s name through |fill|.
int write_new_file(ny_output *out, FileMode mode, bool replace, FileFiller fill, void *context) {
    NewFile how = new_file_for(out->dir, out->name, mode);
    errno = 0;
    Outcome outcome = write_unnamed(out->dir, out->name, how, replace, fill, context);
    if (outcome == Outcome::kNoUnnamed)
        outcome = write_named(out->dir, out->name, how, replace, fill, context);
    if (outcome == Outcome::kExists) return NY_OUTPUT_EXISTS;
    if (outcome != Outcome::kWritten) return fail_with(out, errno != 0 ? errno : EIO);
    remove_left_behind(out->dir, out->name);
    return sync_folder(out->dir) ? NY_OUTPUT_OK : fail_with(out, errno);
}

// Opens the node looked at, once. |no_wait|: a FIFO without a reader
// fails (ENXIO) rather than waits.
int open_node(ny_output *out, bool no_wait) {
    if (out->fd >= 0) return NY_OUTPUT_OK;
    if (out->kind != NY_OUTPUT_NODE || out->dir < 0) return fail_with(out, EINVAL);
    // The link, where one was allowed, is followed; nothing else is.
    int fd = ::openat(out->dir, out->name,
                      O_WRONLY | O_NOCTTY | O_CLOEXEC | (out->linked ? 0 : O_NOFOLLOW) |
                          (no_wait ? O_NONBLOCK : 0));
    // A link where a node was: put there since.
    if (fd < 0) return errno == ELOOP ? NY_OUTPUT_SWAPPED : fail_with(out, errno);
    UniqueFd opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != out->dev || st.st_ino != out->ino ||
        S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        return NY_OUTPUT_SWAPPED;
    if (no_wait && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        return fail_with(out, errno);
    out->fd = opened.release();
    return NY_OUTPUT_OK;
}

// Writes into the node looked at through |fill|.
int write_into_node(ny_output *out, FileFiller fill, void *context, bool no_wait = false) {
    int status = open_node(out, no_wait);
    if (status != NY_OUTPUT_OK) return status;
    struct stat st {};
    bool sync = ::fstat(out->fd, &st) == 0 && S_ISBLK(st.st_mode);
    errno = 0;
    bool filled = fill_and_sync(out->fd, fill, context, sync);
    int error = errno != 0 ? errno : EIO;
    int closed = ::close(out->fd);
    out->fd = -1;
    if (!filled) return fail_with(out, error);
    return closed == 0 ? NY_OUTPUT_OK : fail_with(out, errno);
}

struct Memory {
    const void *data;
    size_t len;
};

bool fill_from_memory(FILE *file, void *context) {
    const auto *memory = static_cast<const Memory *>(context);
    // Unbuffered: no copy of a secret stays in a stdio buffer.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return memory->len == 0 || std::fwrite(memory->data, 1, memory->len, file) == memory->len;
}

}  // namespace

bool replace_file(const char *path, FileMode mode, FileFiller fill, void *context) {
    if (path == nullptr || fill == nullptr) return false;
    ny_output out;
    int status = ny_output_look(&out, path);
    bool written = false;
    switch (status) {
        case NY_OUTPUT_OK:
            written = out.kind == NY_OUTPUT_NODE
                          ? write_into_node(&out, fill, context, true) == NY_OUTPUT_OK
                          : write_new_file(&out, mode, true, fill, context) == NY_OUTPUT_OK;
            break;
        // A link that is not followed, and another user's node, are
        // replaced, never written into.
        case NY_OUTPUT_LINK_TO_FILE:
        case NY_OUTPUT_LINK_TO_NOTHING:
        case NY_OUTPUT_NOT_TRUSTED:
            written = write_new_file(&out, mode, true, fill, context) == NY_OUTPUT_OK;
            break;
        default:
            break;
    }
    ny_output_close(&out);
    return written;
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

using ny::owner_counts;

int ny_output_look(ny_output *out, const char *path) {
    *out = ny_output{};
    out->dir = -1;
    out->fd = -1;
    out->name = "";
    if (path == nullptr) return NY_OUTPUT_NOT_A_FILE;
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    out->name = name;
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return NY_OUTPUT_NOT_A_FILE;
    char folder_path[PATH_MAX];
    if (!ny::folder_of(path, name, folder_path)) return ny::fail_with(out, ENAMETOOLONG);
    // Every name is looked up in this one folder, whatever happens to the
    // folder's path meanwhile.
    out->dir = ::open(folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat folder {};
    if (out->dir < 0 || ::fstat(out->dir, &folder) != 0) return ny::fail_with(out, errno);
    struct stat st {};
    if (::fstatat(out->dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? NY_OUTPUT_OK : ny::fail_with(out, errno);
    if (S_ISDIR(st.st_mode)) return NY_OUTPUT_FOLDER;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->owner = st.st_uid;
    out->type = st.st_mode & S_IFMT;
    if (S_ISREG(st.st_mode)) {
        out->kind = NY_OUTPUT_REGULAR;
        return NY_OUTPUT_OK;
    }
    if (!owner_counts(folder, st.st_uid)) return NY_OUTPUT_NOT_TRUSTED;
    if (S_ISLNK(st.st_mode)) {
        out->linked = 1;
        struct stat target {};
        if (::fstatat(out->dir, name, &target, 0) != 0)
            return errno == ENOENT ? NY_OUTPUT_LINK_TO_NOTHING : ny::fail_with(out, errno);
        if (S_ISDIR(target.st_mode)) return NY_OUTPUT_FOLDER;
        out->dev = target.st_dev;
        out->ino = target.st_ino;
        if (S_ISREG(target.st_mode)) {
            out->is_link_to_file = 1;
            return NY_OUTPUT_LINK_TO_FILE;
        }
        st = target;
    }
    out->kind = NY_OUTPUT_NODE;
    out->is_fifo = S_ISFIFO(st.st_mode);
    return NY_OUTPUT_OK;
}

int ny_output_open_node(ny_output *out) { return ny::open_node(out, false); }

int ny_output_write(ny_output *out, unsigned how, const void *data, size_t len) {
    ny::Memory memory{data, len};
    if (out->kind == NY_OUTPUT_NODE) return ny::write_into_node(out, ny::fill_from_memory, &memory);
    if (out->dir < 0) return ny::fail_with(out, EBADF);
    ny::FileMode mode =
        (how & NY_OUTPUT_OWNER_ONLY) != 0 ? ny::FileMode::kOwnerOnly : ny::FileMode::kUmasked;
    return ny::write_new_file(out, mode, (how & NY_OUTPUT_REPLACE) != 0, ny::fill_from_memory,
                              &memory);
}

void ny_output_close(ny_output *out) {
    if (out->fd >= 0) ::close(out->fd);
    if (out->dir >= 0) ::close(out->dir);
    out->fd = -1;
    out->dir = -1;
}

int ny_write_all(int fd, const void *data, size_t len) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    while (len > 0) {
        ssize_t put = ::write(fd, bytes, len);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return -1;
        bytes += put;
        len -= static_cast<size_t>(put);
    }
    return 0;
}

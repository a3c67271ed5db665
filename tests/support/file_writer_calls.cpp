// This program's own versions of the file writer's system calls: see
// file_writer_calls.h. Each passes the call on to libc unless told to fail.
//
// Built without _FORTIFY_SOURCE, whose inline openat() would clash with the
// one defined here; under _FILE_OFFSET_BITS=64 the header names this one
// openat64, as it does the library's calls, and the real one is that.
#undef _FORTIFY_SOURCE
#include "file_writer_calls.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace nytest {
namespace calls {

int file_fsync_error = 0;
int folder_fsync_error = 0;
bool no_unnamed_files = false;
int unnamed_file_error = 0;
int link_fd_error = 0;
int link_proc_error = 0;
std::deque<uint64_t> random_values;

namespace {
// Gates the event notes and the lock probe in renameat(); the injected errors work whether or not
// it is set.
bool recording = false;
std::vector<std::string> events;

void note(const char *event) {
    if (recording) events.emplace_back(event);
}

template <typename Fn>
Fn real(const char *name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

void start_recording() {
    events.clear();
    recording = true;
}

// The move leaves |events| in an unspecified state, which is fine because start_recording() clears
// it before the next note.
std::vector<std::string> stop_recording() {
    recording = false;
    return std::move(events);
}

void reset() {
    recording = false;
    events.clear();
    file_fsync_error = 0;
    folder_fsync_error = 0;
    no_unnamed_files = false;
    unnamed_file_error = 0;
    link_fd_error = 0;
    link_proc_error = 0;
    random_values.clear();
}

}  // namespace calls
}  // namespace nytest

using namespace nytest::calls;

extern "C" int fsync(int fd) {
    struct stat st {};
    // A descriptor that fstat() rejects counts as a file. The note comes before the injected
    // error, so failed calls are recorded too.
    bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    note(folder ? "fsync folder" : "fsync file");
    int error = folder ? folder_fsync_error : file_fsync_error;
    if (error != 0) {
        errno = error;
        return -1;
    }
    static const auto pass_on = real<int (*)(int)>("fsync");
    return pass_on(fd);
}

extern "C" int openat(int dir, const char *path, int flags, ...) {
    mode_t mode = 0;
    // The caller passes a mode only with these flags; reading an absent variadic argument would be
    // undefined.
    if ((flags & O_CREAT) != 0 || (flags & __O_TMPFILE) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if ((flags & __O_TMPFILE) == __O_TMPFILE && (no_unnamed_files || unnamed_file_error != 0)) {
        // A specific error wins: with ENOSPC set the open fails with ENOSPC, even if
        // no_unnamed_files is set as well.
        errno = unnamed_file_error != 0 ? unnamed_file_error : EOPNOTSUPP;
        return -1;
    }
    static const auto pass_on = real<int (*)(int, const char *, int, ...)>("openat64");
    return pass_on(dir, path, flags, mode);
}

extern "C" int linkat(int from_dir, const char *from, int to_dir, const char *to,
                      int flags) noexcept {
    bool by_fd = (flags & AT_EMPTY_PATH) != 0 && from[0] == '\0';
    // 14 is the length of the prefix, so "/proc/self/fd/7" matches. Links from other paths are
    // noted but never made to fail.
    bool by_proc = __builtin_strncmp(from, "/proc/self/fd/", 14) == 0;
    note(by_fd ? "link fd" : by_proc ? "link /proc" : "link");
    int error = by_fd ? link_fd_error : by_proc ? link_proc_error : 0;
    if (error != 0) {
        errno = error;
        return -1;
    }
    static const auto pass_on = real<int (*)(int, const char *, int, const char *, int)>("linkat");
    return pass_on(from_dir, from, to_dir, to, flags);
}

extern "C" int renameat(int from_dir, const char *from, int to_dir, const char *to) noexcept {
    if (recording) {
        // Another writer's view of the file about to be put in place.
        int fd = ::openat(from_dir, from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        // flock() locks belong to the open file description, so this fresh open conflicts even
        // with a lock held by this same process. LOCK_NB keeps the probe from hanging, and closing
        // drops a lock it did get.
        bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (fd >= 0) ::close(fd);
        note(locked ? "rename locked" : "rename");
    }
    static const auto pass_on = real<int (*)(int, const char *, int, const char *)>("renameat");
    return pass_on(from_dir, from, to_dir, to);
}

extern "C" ssize_t getrandom(void *buffer, size_t len, unsigned flags) {
    // Requests of other sizes leave the queue untouched; once it is empty, 8-byte requests reach
    // libc again.
    if (len == sizeof(uint64_t) && !random_values.empty()) {
        uint64_t value = random_values.front();
        random_values.pop_front();
        __builtin_memcpy(buffer, &value, sizeof value);
        return static_cast<ssize_t>(len);
    }
    static const auto pass_on = real<ssize_t (*)(void *, size_t, unsigned)>("getrandom");
    return pass_on(buffer, len, flags);
}

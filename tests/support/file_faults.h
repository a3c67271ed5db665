// Folders in which writing fails, for the tests of the library's file
// writes: a full disk and a read-only folder, each made as well as the
// test's rights allow; and what a folder holds.
#ifndef NY_FILE_FAULTS_H
#define NY_FILE_FAULTS_H

#include <algorithm>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace nytest {

// The names in |folder|, sorted, without "." and "..". readdir64: a 32-bit
// program's readdir fails with EOVERFLOW on a folder whose position cookies
// need 64 bits, as ext4's do for a 64-bit kernel under user-mode emulation.
inline std::vector<std::string> folder_entries(const std::string &folder) {
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (dirent64 *entry = ::readdir64(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Whether this process may mount. It enters a mount namespace of its own
// (once, from the calling thread; threads it starts later share it), whose
// mounts nobody else sees and which end with the process.
inline bool private_mounts() {
    static const bool allowed = [] {
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
        // Without this the mounts would reach the namespace we came from.
        // (The kernel ignores source and type here; valgrind wants them.)
        return ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    return allowed;
}

// The folder |path|, made here, in which no file grows once fill() was
// called: a small tmpfs mounted there and filled up where the test may
// mount, else a file-size limit (RLIMIT_FSIZE, with SIGXFSZ ignored) for
// the whole process. Files written before fill() keep their content.
class FullFolder {
  public:
    explicit FullFolder(std::string path) : path_(std::move(path)) {
        EXPECT_EQ(::mkdir(path_.c_str(), 0755), 0) << path_;
        mounted_ = private_mounts() &&
                   ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0;
    }
    ~FullFolder() {
        if (limited_) {
            ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
            std::signal(SIGXFSZ, saved_handler_);
        }
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    FullFolder(const FullFolder &) = delete;
    FullFolder &operator=(const FullFolder &) = delete;

    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const char *how() const { return mounted_ ? "a full tmpfs" : "RLIMIT_FSIZE"; }

    void fill() {
        if (mounted_) {
            int fd = ::open(file(".filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0);
            const std::string block(4096, 'f');
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            ::close(fd);
            return;
        }
        saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit_), 0);
        rlimit limit = saved_limit_;
        limit.rlim_cur = kLimitBytes;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        limited_ = true;
    }

  private:
    static constexpr rlim_t kLimitBytes = 16;
    std::string path_;
    bool mounted_ = false;
    bool limited_ = false;
    rlimit saved_limit_{};
    void (*saved_handler_)(int) = SIG_DFL;
};

// Makes the existing folder |path| refuse new entries while alive: a
// read-only bind mount over it where the test may mount, else the immutable
// flag for root (who passes over mode bits, not over that flag), else mode
// 0555 for other users. works() tells whether the folder really refuses.
class ReadOnlyFolder {
  public:
    explicit ReadOnlyFolder(std::string path) : path_(std::move(path)) {
        if (bind_read_only()) {
            how_ = "a read-only bind mount";
        } else if (::geteuid() == 0 && set_immutable(true)) {
            immutable_ = true;
            how_ = "the immutable flag";
        } else if (::chmod(path_.c_str(), 0555) == 0) {
            chmodded_ = true;
            how_ = "mode 0555";
        }
        works_ = refuses_new_entries();
    }
    ~ReadOnlyFolder() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        if (immutable_) set_immutable(false);
        if (chmodded_) ::chmod(path_.c_str(), 0755);
    }
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;

    bool works() const { return works_; }
    const char *how() const { return how_; }

  private:
    bool bind_read_only() {
        if (!private_mounts()) return false;
        if (::mount(path_.c_str(), path_.c_str(), "none", MS_BIND, nullptr) != 0) return false;
        mounted_ = true;
        return ::mount("none", path_.c_str(), "none", MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) ==
               0;
    }
    bool set_immutable(bool on) {
        int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
    bool refuses_new_entries() const {
        std::string probe = path_ + "/.probe";
        int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return true;
        ::close(fd);
        ::unlink(probe.c_str());
        return false;
    }

    std::string path_;
    const char *how_ = "nothing";
    bool mounted_ = false;
    bool immutable_ = false;
    bool chmodded_ = false;
    bool works_ = false;
};

}  // namespace nytest

#endif  // NY_FILE_FAULTS_H

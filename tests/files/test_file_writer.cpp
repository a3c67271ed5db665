// Every file the library writes (key, key from the background worker,
// certificate, request) as a power cut or a hostile folder would meet it:
// each case runs over all writers, and a failure must leave what was at the
// path as it was and nothing new in the folder.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>

#include "file_faults.h"
#include "file_writer.h"
#include "file_writer_calls.h"
#include "holders.h"
#include "key_files.h"
#include "nyrelcrypto.h"
#include "writer/nyrelcrypto_file_output.h"
#include "x509_holders.h"

using namespace nytest;

namespace {

constexpr char kPassphrase[] = "file writer passphrase";
constexpr int kAsyncBits = 1024;  // quick; the size changes nothing here
const std::string kOld = "what was there before\n";

KeyFiles &keys() {
    static KeyFiles k;
    return k;
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool is_regular_file(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool key_reads_back(const std::string &path, EVP_PKEY *expected) {
    EVP_PKEY *key = nullptr;
    if (ny_read_private_key_from_file(path.c_str(), kPassphrase, &key) != 0) return false;
    bool same =
        expected == nullptr ? ny_check_private_key(key) == 0 : EVP_PKEY_eq(key, expected) == 1;
    EVP_PKEY_free(key);
    return same;
}

int write_key(const std::string &path) {
    return ny_write_private_key(path.c_str(), kPassphrase, keys().rsa);
}
bool key_made(const std::string &path) { return key_reads_back(path, keys().rsa); }

int write_key_in_background(const std::string &path) {
    int outcome = 1;  // no report yet
    int rc = ny_gen_rsa_private_key_async(
        path.c_str(), kPassphrase, kAsyncBits,
        [](int result, void *arg) { *static_cast<int *>(arg) = result; }, &outcome);
    if (rc != 0) return rc;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (outcome == 1 && std::chrono::steady_clock::now() < give_up) ctimer_loop_run_once(50);
    return outcome;
}
bool background_key_made(const std::string &path) { return key_reads_back(path, nullptr); }

int make_certificate(const std::string &key, const std::string &out) {
    ny_mkcert_context *ctx = ny_mkcert_context_alloc();
    if (ny_mkcert_set_certificatefile(ctx, out.c_str()) != 0 ||
        ny_mkcert_set_privatekeyfile(ctx, key.c_str(), nullptr) != 0 ||
        ny_mkcert_set_commonname(ctx, "device.example") != 0 ||
        ny_mkcert_set_durationdays(ctx, 30) != 0)
        ADD_FAILURE() << "context set-up";
    int rc = ny_mkcert(ctx);
    ny_mkcert_context_free(&ctx);
    return rc;
}
int write_certificate(const std::string &path) { return make_certificate(keys().plain, path); }
bool certificate_made(const std::string &path) {
    ny::Ptr<FILE> file(std::fopen(path.c_str(), "rb"));
    ny::Ptr<X509> cert(file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
    return cert && X509_verify(cert.get(), keys().rsa) == 1;
}

int make_request(const std::string &key, const std::string &out) {
    ny_mkcsr_context *ctx = ny_mkcsr_context_alloc();
    if (ny_mkcsr_set_requestfile(ctx, out.c_str(), 0) != 0 ||  // DER
        ny_mkcsr_set_privatekeyfile(ctx, key.c_str(), nullptr) != 0 ||
        ny_mkcsr_set_commonname(ctx, "device.example") != 0)
        ADD_FAILURE() << "context set-up";
    int rc = ny_mkcsr(ctx);
    ny_mkcsr_context_free(&ctx);
    return rc;
}
int write_request(const std::string &path) { return make_request(keys().plain, path); }
bool request_made(const std::string &path) {
    ny::Ptr<FILE> file(std::fopen(path.c_str(), "rb"));
    ny::Ptr<X509_REQ> req(file ? d2i_X509_REQ_fp(file.get(), nullptr) : nullptr);
    return req && X509_REQ_verify(req.get(), keys().rsa) == 1;
}

struct Writer {
    const char *name;
    int (*write)(const std::string &path);
    bool (*made)(const std::string &path);  // |path| holds what the writer writes
    int failure;                            // the result of a failed write
    mode_t mode;                            // of its files under the umask 022
    int (*make)(const std::string &key, const std::string &out);  // makers only
};

const Writer kWriters[] = {
    {"ny_write_private_key", write_key, key_made, -1, 0600, nullptr},
    {"ny_gen_rsa_private_key_async", write_key_in_background, background_key_made, -1, 0600,
     nullptr},
    {"ny_mkcert", write_certificate, certificate_made, -4, 0644, make_certificate},
    {"ny_mkcsr", write_request, request_made, -4, 0644, make_request},
};

// The key files exist before any test makes writing fail.
class FileWrites : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { (void)keys(); }
};

// Sets the umask for the scope.
class Umask {
  public:
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }

  private:
    mode_t saved_;
};

TEST_F(FileWrites, NewFileHoldsTheOutputWithTheWritersMode) {
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        std::string path = dir.file("out");
        {
            Umask mask(022);
            ASSERT_EQ(w.write(path), 0);
        }
        EXPECT_TRUE(w.made(path));
        EXPECT_EQ(mode_of(path), w.mode);
        EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"out"});

        // A key stays 0600 even where the umask takes the owner's bits; the
        // others follow the umask as any new file does.
        Umask mask(0277);
        std::string other = dir.file("other");
        ASSERT_EQ(w.write(other), 0);
        EXPECT_EQ(mode_of(other), w.mode == 0600 ? 0600u : 0400u);
    }
}

TEST_F(FileWrites, ExistingFileIsReplacedNotRewritten) {
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        std::string path = dir.file("out"), other = dir.file("other-name");
        write_file(path, kOld);
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
        Umask mask(022);
        ASSERT_EQ(w.write(path), 0);
        EXPECT_TRUE(w.made(path));
        // A key is 0600 whatever the old file's mode; the others keep it.
        EXPECT_EQ(mode_of(path), w.mode == 0600 ? 0600u : 0666u);
        // The old file itself was never opened: its other name still has it.
        EXPECT_EQ(read_file(other), kOld);
        EXPECT_EQ(mode_of(other), 0666u);
        EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"other-name", "out"}));
    }
}

TEST_F(FileWrites, SymlinkAtThePathIsReplacedNotFollowed) {
    for (const Writer &w : kWriters) {
        for (bool target_exists : {true, false}) {
            SCOPED_TRACE(std::string(w.name) +
                         (target_exists ? ", link to a file" : ", link to nothing"));
            TempDir dir;
            std::string path = dir.file("out"), target = dir.file("target");
            if (target_exists) {
                write_file(target, kOld);
                ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
            }
            ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
            ASSERT_EQ(w.write(path), 0);
            EXPECT_TRUE(is_regular_file(path));
            EXPECT_TRUE(w.made(path));
            if (target_exists) {
                EXPECT_EQ(read_file(target), kOld);
                EXPECT_EQ(mode_of(target), 0644u);
            } else {
                EXPECT_FALSE(file_exists(target));
            }
        }
    }
}

// A FIFO (or a link to one) that the writer or root made in a folder of
// theirs is written into and stays; without a reader the write fails at
// once. Another user's FIFO where others add entries is replaced, never
// written into.
TEST_F(FileWrites, OwnFifoIsWrittenIntoAnotherUsersIsReplaced) {
    auto fill = [](FILE *file) { return std::fputs("new\n", file) >= 0; };
    TempDir dir;
    std::string fifo = dir.file("fifo"), link = dir.file("link");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
    for (const std::string &path : {fifo, link}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(ny::replace_file(path.c_str(), ny::FileMode::kUmasked, fill));
        ny::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(reader);
        EXPECT_TRUE(ny::replace_file(path.c_str(), ny::FileMode::kUmasked, fill));
        char got[8] = {};
        EXPECT_EQ(::read(reader.get(), got, sizeof got), 4);
        EXPECT_STREQ(got, "new\n");
        struct stat st {};
        ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    if (::geteuid() != 0) GTEST_SKIP() << "another user's FIFO needs root to plant";
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    ASSERT_EQ(::lchown(fifo.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    for (const std::string &path : {link, fifo}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(ny::replace_file(path.c_str(), ny::FileMode::kUmasked, fill));
        EXPECT_TRUE(is_regular_file(path));
        EXPECT_EQ(read_file(path), "new\n");
    }
}

TEST_F(FileWrites, FullDiskLeavesTheOldFile) {
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        FullFolder full(dir.file("full"));
        std::string path = full.file("out");
        write_file(path, kOld);
        full.fill();
        std::vector<std::string> before = folder_entries(dir.file("full"));
        EXPECT_EQ(w.write(path), w.failure) << "with " << full.how();
        EXPECT_EQ(read_file(path), kOld) << "with " << full.how();
        EXPECT_EQ(folder_entries(dir.file("full")), before) << "with " << full.how();
    }
}

TEST_F(FileWrites, ReadOnlyFolderLeavesTheOldFile) {
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        std::string path = dir.file("out");
        write_file(path, kOld);
        ReadOnlyFolder read_only(dir.path());
        if (!read_only.works())
            GTEST_SKIP() << "cannot make a folder read-only here (tried " << read_only.how() << ")";
        EXPECT_EQ(w.write(path), w.failure) << "with " << read_only.how();
        EXPECT_EQ(read_file(path), kOld);
        EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"out"});
    }
}

TEST_F(FileWrites, FolderAtThePathOrNoFolderFails) {
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        std::string folder = dir.file("folder");
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        write_file(folder + "/inside", kOld);
        for (const std::string &path : {folder, folder + "/", dir.file("missing/out")}) {
            EXPECT_EQ(w.write(path), w.failure) << path;
            EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"folder"}) << path;
            EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"inside"}) << path;
            EXPECT_EQ(read_file(folder + "/inside"), kOld);
        }
    }
}

// Writing the output in the key's place would lose the key: refused, under
// every name of the key file, and the key file is left as it was.
TEST_F(FileWrites, MakersRefuseToWriteOverTheirKeyFile) {
    for (const Writer &w : kWriters) {
        if (w.make == nullptr) continue;
        SCOPED_TRACE(w.name);
        TempDir dir;
        std::string key = dir.file("key.pem");
        const std::string key_text = read_file(keys().plain);
        write_file(key, key_text);
        ASSERT_EQ(::symlink(key.c_str(), dir.file("symlink").c_str()), 0);
        ASSERT_EQ(::link(key.c_str(), dir.file("hardlink").c_str()), 0);
        const std::string spellings[] = {key, dir.path() + "/./key.pem", dir.path() + "//key.pem",
                                         dir.file("symlink"), dir.file("hardlink")};
        for (const std::string &out : spellings) {
            EXPECT_EQ(w.make(key, out), -4) << out;
            EXPECT_EQ(read_file(key), key_text) << out;
        }
        // The key read through a link is the same file too.
        EXPECT_EQ(w.make(dir.file("symlink"), key), -4);
        EXPECT_EQ(read_file(key), key_text);
        EXPECT_EQ(folder_entries(dir.path()),
                  (std::vector<std::string>{"hardlink", "key.pem", "symlink"}));
        struct stat st {};
        ASSERT_EQ(::lstat(dir.file("symlink").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        // A file of its own beside the key is written as ever.
        EXPECT_EQ(w.make(key, dir.file("out")), 0);
        EXPECT_TRUE(w.made(dir.file("out")));
    }
}

// ---- The writer itself ----------------------------------------------------

TEST(ReplaceFile, FailedFillLeavesTheOldFile) {
    TempDir dir;
    std::string path = dir.file("out");
    write_file(path, kOld);
    bool written = ny::replace_file(path.c_str(), ny::FileMode::kUmasked, [](FILE *file) {
        std::fputs("half of it", file);
        return false;
    });
    EXPECT_FALSE(written);
    EXPECT_EQ(read_file(path), kOld);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"out"});
}

TEST(ReplaceFile, TakesBareAndLongestNames) {
    TempDir dir;
    auto fill = [](FILE *file) { return std::fputs("new\n", file) >= 0; };
    // The longest name there is: the new file's own name is cut to fit.
    std::string longest(NAME_MAX, 'n');
    EXPECT_TRUE(ny::replace_file(dir.file(longest).c_str(), ny::FileMode::kUmasked, fill));
    EXPECT_EQ(read_file(dir.file(longest)), "new\n");

    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    bool bare = ny::replace_file("bare", ny::FileMode::kOwnerOnly, fill);
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_TRUE(bare);
    EXPECT_EQ(read_file(dir.file("bare")), "new\n");
    EXPECT_EQ(mode_of(dir.file("bare")), 0600u);
    EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"bare", longest}));

    for (const char *path : {"", "/"})
        EXPECT_FALSE(ny::replace_file(path, ny::FileMode::kUmasked, fill)) << '"' << path << '"';
    EXPECT_FALSE(ny::replace_file(nullptr, ny::FileMode::kUmasked, fill));
}

// ---- Owner, group and mode of the file replaced ---------------------------

constexpr uid_t kServiceUid = 65534;
constexpr gid_t kServiceGid = 100;

struct Owner {
    uid_t uid;
    gid_t gid;
    bool operator==(const Owner &o) const { return uid == o.uid && gid == o.gid; }
};
std::ostream &operator<<(std::ostream &out, const Owner &o) { return out << o.uid << ':' << o.gid; }

Owner owner_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid};
}

ino_t inode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// A service's key replaced by root stays the service's (still 0600); a
// certificate or request keeps its mode too.
TEST_F(FileWrites, ReplacedFileKeepsItsOwnerGroupAndMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner takes root";
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        std::string path = dir.file("out");
        write_file(path, kOld);
        ASSERT_EQ(::chown(path.c_str(), kServiceUid, kServiceGid), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        Umask mask(022);
        ASSERT_EQ(w.write(path), 0);
        EXPECT_TRUE(w.made(path));
        EXPECT_EQ(owner_of(path), (Owner{kServiceUid, kServiceGid}));
        EXPECT_EQ(mode_of(path), w.mode == 0600 ? 0600u : 0640u);
    }
}

// Where others may add files to the folder, or its owner is someone else,
// the file at the path may have been put there to be given what is written
// next: the new file is then the writer's, with the writer's mode. So is
// the file that replaces a symlink.
TEST_F(FileWrites, FileOthersCouldHavePutThereHandsNothingOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner takes root";
    const Owner writer{::geteuid(), ::getegid()};
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        Umask mask(022);
        struct Folder {
            const char *name;
            mode_t mode;
            uid_t owner;
        } const folders[] = {
            {"sticky", 01777, 0}, {"group", 0770, 0}, {"service", 0755, kServiceUid}};
        for (const Folder &f : folders) {
            std::string folder = dir.file(f.name), path = folder + "/out";
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(folder.c_str(), f.mode), 0);
            ASSERT_EQ(::chown(folder.c_str(), f.owner, 0), 0);
            write_file(path, kOld);
            ASSERT_EQ(::chown(path.c_str(), kServiceUid, kServiceGid), 0);
            ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
            ASSERT_EQ(w.write(path), 0) << f.name;
            EXPECT_EQ(owner_of(path), writer) << f.name;
            EXPECT_EQ(mode_of(path), w.mode) << f.name;
        }
        std::string target = dir.file("target"), link = dir.file("link");
        write_file(target, kOld);
        ASSERT_EQ(::chown(target.c_str(), kServiceUid, kServiceGid), 0);
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), kServiceUid, kServiceGid), 0);
        ASSERT_EQ(w.write(link), 0);
        EXPECT_EQ(owner_of(link), writer);
        EXPECT_EQ(mode_of(link), w.mode);
    }
}

// A writer that may not give the file to the old owner keeps it as its
// own, and the write succeeds.
TEST(ReplaceFile, WriterThatMayNotSetTheOwnerWritesAsItself) {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user takes root";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    std::string folder = dir.file("service"), path = folder + "/out";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), kServiceUid, kServiceGid), 0);
    write_file(path, kOld);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);  // root's, and a group the writer is not in
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(kServiceGid, kServiceGid, kServiceGid) != 0 ||
            ::setresuid(kServiceUid, kServiceUid, kServiceUid) != 0)
            ::_exit(2);
        bool written = ny::replace_file(path.c_str(), ny::FileMode::kUmasked,
                                        [](FILE *file) { return std::fputs("new\n", file) >= 0; });
        ::_exit(written ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(path), "new\n");
    EXPECT_EQ(owner_of(path), (Owner{kServiceUid, kServiceGid}));
    EXPECT_EQ(mode_of(path), 0640u);
}

// A writer that may not give the file to the old owner but belongs to the
// old file's group gives it that group.
TEST(ReplaceFile, WriterInTheOldFilesGroupGivesItThatGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "becoming another user takes root";
    constexpr gid_t kSharedGid = 101;
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    std::string folder = dir.file("service"), path = folder + "/out";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), kServiceUid, kServiceGid), 0);
    write_file(path, kOld);
    ASSERT_EQ(::chown(path.c_str(), 0, kSharedGid), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const gid_t groups[] = {kSharedGid};
        if (::setgroups(1, groups) != 0 ||
            ::setresgid(kServiceGid, kServiceGid, kServiceGid) != 0 ||
            ::setresuid(kServiceUid, kServiceUid, kServiceUid) != 0)
            ::_exit(2);
        bool written = ny::replace_file(path.c_str(), ny::FileMode::kUmasked,
                                        [](FILE *file) { return std::fputs("new\n", file) >= 0; });
        ::_exit(written ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(path), "new\n");
    EXPECT_EQ(owner_of(path), (Owner{kServiceUid, kSharedGid}));
    EXPECT_EQ(mode_of(path), 0640u);
}

// New content is not what the set-user-ID or set-group-ID bit was given
// for: the file that replaces one keeps its permission bits only. (The
// kernel itself drops set-user-ID on the owner's change, and set-group-ID
// only with group execution; 02640 shows what the writer drops.)
TEST(ReplaceFile, SetIdBitsAreNotHandedOn) {
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        calls::reset();
        calls::no_unnamed_files = named;
        TempDir dir;
        std::string path = dir.file("out");
        for (mode_t mode : {02640, 04640, 06750}) {
            write_file(path, kOld);
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
            ASSERT_TRUE(ny::replace_file(path.c_str(), ny::FileMode::kUmasked, [](FILE *file) {
                return std::fputs("new\n", file) >= 0;
            }));
            EXPECT_EQ(mode_of(path), mode & 0777) << std::oct << mode;
        }
    }
    calls::reset();
}

// A path in the root folder: its folder is "/", not "".
TEST(ReplaceFile, PathInTheRootFolderLooksInTheRoot) {
    ny_output out;
    ASSERT_EQ(ny_output_look(&out, "/.no-such-entry-of-the-writer-tests"), NY_OUTPUT_OK);
    struct stat folder {
    }, root{};
    ASSERT_EQ(::fstat(out.dir, &folder), 0);
    ASSERT_EQ(::stat("/", &root), 0);
    EXPECT_EQ(folder.st_ino, root.st_ino);
    EXPECT_EQ(folder.st_dev, root.st_dev);
    ny_output_close(&out);
}

// ---- What killed writes leave behind --------------------------------------

// Files under the writer's temporary names of the path that no live writer
// holds are what killed writes left; everything else stays.
TEST_F(FileWrites, SuccessfulWriteRemovesWhatKilledWritesLeftBehind) {
    const std::vector<std::string> left_behind = {".out.0123456789ab", ".out.fedcba987654"};
    const std::vector<std::string> others = {
        ".out.0123456789AB", ".out.0123456789a",   ".out.0123456789abc", ".other.0123456789ab",
        "out.0123456789ab",  ".out.0123456789ab~", ".out.0123456789xb",  "..out.0123456789ab"};
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        std::string path = dir.file("out");
        // What the writer makes: 0600, the writer's, one name.
        for (const std::string &name : left_behind) {
            write_file(dir.file(name), kOld);
            ASSERT_EQ(::chmod(dir.file(name).c_str(), 0600), 0);
        }
        for (const std::string &name : others) write_file(dir.file(name), kOld);
        // Under such names, but not the writer's: another mode, another
        // owner, a second name.
        write_file(dir.file(".out.dddddddddddd"), kOld);
        ASSERT_EQ(::chmod(dir.file(".out.dddddddddddd").c_str(), 0644), 0);
        write_file(dir.file(".out.eeeeeeeeeeee"), kOld);
        ASSERT_EQ(::chmod(dir.file(".out.eeeeeeeeeeee").c_str(), 0600), 0);
        if (::geteuid() == 0)
            ASSERT_EQ(::chown(dir.file(".out.eeeeeeeeeeee").c_str(), kServiceUid, kServiceGid), 0);
        else
            ASSERT_EQ(::rename(dir.file(".out.eeeeeeeeeeee").c_str(),
                               dir.file(".out.dddddddddddd").c_str()),
                      0);
        write_file(dir.file(".out.ffffffffffff"), kOld);
        ASSERT_EQ(::chmod(dir.file(".out.ffffffffffff").c_str(), 0600), 0);
        ASSERT_EQ(::link(dir.file(".out.ffffffffffff").c_str(), dir.file("second").c_str()), 0);
        // Under such names too, but no file left by a killed write: a
        // folder, a link, and the file of a writer still at work.
        ASSERT_EQ(::mkdir(dir.file(".out.aaaaaaaaaaaa").c_str(), 0700), 0);
        write_file(dir.file("victim"), kOld);
        ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file(".out.bbbbbbbbbbbb").c_str()), 0);
        // The live writer's file is as the writer makes it (0600, its own,
        // one name): only its lock keeps it.
        write_file(dir.file(".out.cccccccccccc"), kOld);
        ASSERT_EQ(::chmod(dir.file(".out.cccccccccccc").c_str(), 0600), 0);
        ny::UniqueFd busy(::open(dir.file(".out.cccccccccccc").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(busy.get(), LOCK_EX), 0);
        std::vector<std::string> all = folder_entries(dir.path());

        // A failed write removes nothing.
        EXPECT_FALSE(
            ny::replace_file(path.c_str(), ny::FileMode::kOwnerOnly, [](FILE *) { return false; }));
        EXPECT_EQ(folder_entries(dir.path()), all);

        ASSERT_EQ(w.write(path), 0);
        EXPECT_TRUE(w.made(path));
        std::vector<std::string> expected = {"out"};
        for (const std::string &name : all)
            if (std::find(left_behind.begin(), left_behind.end(), name) == left_behind.end())
                expected.push_back(name);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(folder_entries(dir.path()), expected);
        EXPECT_EQ(read_file(dir.file("victim")), kOld);
    }
    // A long name's temporary names hold its first 200 bytes.
    TempDir dir;
    std::string longest(NAME_MAX, 'n');
    std::string left = "." + longest.substr(0, 200) + ".00000000cafe";
    write_file(dir.file(left), kOld);
    ASSERT_EQ(::chmod(dir.file(left).c_str(), 0600), 0);
    EXPECT_TRUE(ny::replace_file(dir.file(longest).c_str(), ny::FileMode::kOwnerOnly,
                                 [](FILE *file) { return std::fputs("new\n", file) >= 0; }));
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{longest});
}

// Writes killed at random instants: the path holds the old key or the new
// one, and once a write succeeds nothing is left beside it. Run with
// unnamed files and as on a file system without them, where a killed write
// leaves its named file behind.
class KilledWrites : public ::testing::TestWithParam<bool> {};

TEST_P(KilledWrites, LeaveNoKeyOnceTheNextWriteSucceeds) {
    constexpr int kKills = 25;
    (void)keys();
    TempDir dir;
    std::string path = dir.file("key.pem");
    std::mt19937 rng(GetParam() ? 1u : 2u);
    size_t left_behind = 0;
    for (int i = 0; i < kKills; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            calls::no_unnamed_files = !GetParam();
            for (;;) (void)write_key(path);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (file_exists(path)) {
            EXPECT_TRUE(key_made(path)) << "after kill " << i;
        }
        left_behind = std::max(left_behind, folder_entries(dir.path()).size() - file_exists(path));
    }
    ASSERT_EQ(write_key(path), 0);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"key.pem"});
    RecordProperty("most_files_left_behind", static_cast<int>(left_behind));
}

INSTANTIATE_TEST_SUITE_P(FileWrites, KilledWrites, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             return param.param ? "Unnamed" : "Named";
                         });

// ---- The writer's system calls --------------------------------------------

// Each case runs with unnamed files and as on a file system without them.
class WriterCalls : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        calls::reset();
        calls::no_unnamed_files = !GetParam();
        write_file(path, kOld);
    }
    void TearDown() override { calls::reset(); }
    bool write_new() const {
        return ny::replace_file(path.c_str(), ny::FileMode::kOwnerOnly,
                                [](FILE *file) { return std::fputs(kNew, file) >= 0; });
    }
    static constexpr const char *kNew = "new content\n";
    TempDir dir;
    std::string path = dir.file("out");
};

TEST_P(WriterCalls, SyncTheFileBeforeItIsNamedAndTheFolderAfterTheRename) {
    calls::start_recording();
    ASSERT_TRUE(write_new());
    // The file put in place is held by its writer's lock until then.
    std::vector<std::string> expected = {"fsync file", "rename locked", "fsync folder"};
    if (GetParam()) expected.insert(expected.begin() + 1, "link fd");
    EXPECT_EQ(calls::stop_recording(), expected);
    EXPECT_EQ(read_file(path), kNew);
}

TEST_P(WriterCalls, FailedFileSyncFailsTheWriteAndKeepsTheOldFile) {
    for (int error : {EIO, ENOSPC, EINVAL}) {
        calls::file_fsync_error = error;
        EXPECT_FALSE(write_new()) << std::strerror(error);
        EXPECT_EQ(read_file(path), kOld);
        EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"out"});
    }
}

// A file system that cannot sync folders says so with EINVAL; any other
// failure means the rename may not last, although the new file is at the
// path already.
TEST_P(WriterCalls, FolderThatCannotBeSyncedIsAcceptedAFailedSyncIsNot) {
    calls::folder_fsync_error = EINVAL;
    EXPECT_TRUE(write_new());
    EXPECT_EQ(read_file(path), kNew);
    write_file(path, kOld);
    calls::folder_fsync_error = EIO;
    EXPECT_FALSE(write_new());
    EXPECT_EQ(read_file(path), kNew);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"out"});
}

// The first temporary name drawn is taken, by a file with another name too
// or by a link to a file: neither is written through, and the write goes
// through the next name drawn. (The file, being under such a name and held
// by no writer, is then removed as left behind; its other name keeps it.)
TEST_P(WriterCalls, TakenTemporaryNameIsSkippedAndWhatIsThereLeftAlone) {
    const std::string taken = dir.file(".out.0123456789ab"), other = dir.file("other-name"),
                      victim = dir.file("victim");
    for (bool as_link : {false, true}) {
        SCOPED_TRACE(as_link ? "a link" : "a file");
        write_file(victim, kOld);
        ::unlink(taken.c_str());
        ::unlink(other.c_str());
        if (as_link) {
            ASSERT_EQ(::symlink(victim.c_str(), taken.c_str()), 0);
        } else {
            write_file(taken, kOld);
            ASSERT_EQ(::link(taken.c_str(), other.c_str()), 0);
        }
        calls::random_values = {0x0123456789ab, 0x0fedcba98765};
        ASSERT_TRUE(write_new());
        EXPECT_TRUE(calls::random_values.empty()) << "the second name was never drawn";
        EXPECT_EQ(read_file(path), kNew);
        EXPECT_EQ(read_file(victim), kOld);
        if (as_link) {
            struct stat st {};
            ASSERT_EQ(::lstat(taken.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        } else {
            EXPECT_EQ(read_file(other), kOld);
            EXPECT_NE(inode_of(path), inode_of(other));
        }
    }
}

// The file being written and its stdio copy are closed on exec: a program
// that another thread starts meanwhile gets no descriptor of a key.
TEST_P(WriterCalls, FileBeingWrittenIsClosedOnExec) {
    ASSERT_TRUE(ny::replace_file(path.c_str(), ny::FileMode::kOwnerOnly, [](FILE *file) {
        struct stat written {};
        if (::fstat(::fileno(file), &written) != 0) return false;
        int open_ones = 0;
        for (int fd = 0; fd < 1024; ++fd) {
            struct stat st {};
            if (::fstat(fd, &st) != 0 || st.st_dev != written.st_dev || st.st_ino != written.st_ino)
                continue;
            ++open_ones;
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
        }
        EXPECT_EQ(open_ones, 2) << "the file and its stdio copy";
        return std::fputs(kNew, file) >= 0;
    }));
    EXPECT_EQ(read_file(path), kNew);
}

// Where the file system or the kernel has no unnamed files (EOPNOTSUPP;
// EISDIR or EINVAL from a kernel that opens the folder instead), the write
// goes through a named file; any other failure fails it.
TEST_P(WriterCalls, NoUnnamedFilesFallsBackToANamedOne) {
    if (!GetParam()) GTEST_SKIP() << "the named path runs already";
    for (int error : {EOPNOTSUPP, EISDIR, EINVAL}) {
        calls::unnamed_file_error = error;
        calls::start_recording();
        EXPECT_TRUE(write_new()) << std::strerror(error);
        EXPECT_EQ(calls::stop_recording(),
                  (std::vector<std::string>{"fsync file", "rename locked", "fsync folder"}))
            << std::strerror(error);
        EXPECT_EQ(read_file(path), kNew);
        write_file(path, kOld);
    }
    calls::unnamed_file_error = EACCES;
    EXPECT_FALSE(write_new());
    EXPECT_EQ(read_file(path), kOld);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"out"});
}

// Naming a descriptor itself takes a capability (ENOENT without it): its
// link in /proc names it then; where that fails too (no /proc), the write
// goes through a named file. Any other failure fails it.
TEST_P(WriterCalls, UnnamedFileIsNamedThroughProcOrWrittenNamed) {
    if (!GetParam()) GTEST_SKIP() << "no descriptor is named";
    calls::link_fd_error = ENOENT;
    calls::start_recording();
    EXPECT_TRUE(write_new());
    EXPECT_EQ(calls::stop_recording(),
              (std::vector<std::string>{"fsync file", "link fd", "link /proc", "rename locked",
                                        "fsync folder"}));
    EXPECT_EQ(read_file(path), kNew);

    write_file(path, kOld);
    calls::link_proc_error = ENOENT;
    calls::start_recording();
    EXPECT_TRUE(write_new());
    EXPECT_EQ(calls::stop_recording(),
              (std::vector<std::string>{"fsync file", "link fd", "link /proc", "fsync file",
                                        "rename locked", "fsync folder"}));
    EXPECT_EQ(read_file(path), kNew);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"out"});

    write_file(path, kOld);
    calls::link_proc_error = EACCES;
    EXPECT_FALSE(write_new());
    EXPECT_EQ(read_file(path), kOld);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"out"});
}

// A node under a temporary name that is no regular file (a FIFO here, the
// writer's, 0600, one name) was left by no write, and stays.
TEST_P(WriterCalls, LeftBehindThatIsNoRegularFileStays) {
    const std::string fifo = dir.file(".out.0123456789ab");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(write_new());
    EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{".out.0123456789ab", "out"}));
}

INSTANTIATE_TEST_SUITE_P(FileWrites, WriterCalls, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             return param.param ? "Unnamed" : "Named";
                         });

}  // namespace

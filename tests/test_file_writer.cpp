// Every file the library writes (key, key from the background worker,
// certificate, request) as a power cut or a hostile folder would meet it:
// each case runs over all writers, and a failure must leave what was at the
// path as it was and nothing new in the folder.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>

#include "file_faults.h"
#include "file_writer.h"
#include "holders.h"
#include "key_files.h"
#include "nyrelcrypto.h"

using namespace nytest;

namespace {

// Drives four functions that write a file through one table, kWriters, so that each property of a
// write is stated once and checked for all four. A row pairs a function that writes to a given
// path with one that reads the file back and checks it. The tests make a fresh folder for a row,
// put an obstacle at or around the path, call the writer, then compare its result, the file, its
// mode or the folder listing. The last tests call ny::replace_file directly with small fill
// callbacks.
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

// lstat() looks at the name itself, so a symlink to a regular file gives false; stat() would hide
// that a link had survived.
bool is_regular_file(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A null |expected| is for a key the test has never seen: then it only has to pass the library's
// own check. EVP_PKEY_eq() can also return negative values, so only 1 counts as the same key.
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

// Makes the background writer look like the others: starts the job, then runs the timer loop here,
// which delivers the callback, until |outcome| changes. A report that never comes gives 1 after 60
// seconds, which equals neither success (0) nor the failure the table expects (-1), so both kinds
// of test fail on it.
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

// A failed setter is reported on the spot and not returned, so a bad set-up cannot pass for the -4
// that the failure tests wait for.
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
// A file that is missing or does not parse leaves |cert| null and gives false. The signature is
// checked with the shared key, so a certificate signed by another key fails as well.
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

// One row per writer. |make| is null for the functions that create or store a key, as they read no
// key file that the output could overwrite.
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
    // umask() sets the new mask and returns the old one, which the destructor puts back. The mask
    // belongs to the process, so it also holds for files made on another thread.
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
        ASSERT_EQ(w.write(path), 0);
        // 0277 leaves only 0500 of any mode: 0666 becomes 0400, and 0600 would become 0400 too if
        // it were only passed to open(). Expecting 0600 for keys therefore requires a mode set
        // apart from the umask.
        EXPECT_EQ(mode_of(path), w.mode == 0600 ? 0600u : 0400u);
    }
}

TEST_F(FileWrites, ExistingFileIsReplacedNotRewritten) {
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        std::string path = dir.file("out"), other = dir.file("other-name");
        write_file(path, kOld);
        // 0666 is neither 0600 nor 0644, so a mode carried over from the old file would show.
        // chmod() is needed since the umask may limit what write_file() creates.
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        // A second name for the same inode. Writing in place would change what |other| shows;
        // putting a new file at |path| leaves the old inode to |other|.
        ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
        Umask mask(022);
        ASSERT_EQ(w.write(path), 0);
        EXPECT_TRUE(w.made(path));
        EXPECT_EQ(mode_of(path), w.mode) << "the mode of the old file stayed";
        // The old file itself was never opened: its other name still has it.
        EXPECT_EQ(read_file(other), kOld);
        EXPECT_EQ(mode_of(other), 0666u);
        EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"other-name", "out"}));
    }
}

TEST_F(FileWrites, SymlinkAtThePathIsReplacedNotFollowed) {
    for (const Writer &w : kWriters) {
        // The dangling link catches a writer that opens through the link and so creates the
        // target.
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
            // Reading through a surviving link would satisfy made() as well, so the type of |path|
            // and the state of the target are checked apart.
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

TEST_F(FileWrites, FullDiskLeavesTheOldFile) {
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        FullFolder full(dir.file("full"));
        std::string path = full.file("out");
        write_file(path, kOld);
        full.fill();
        // Listed after fill(), so that whatever fill() adds to the folder belongs to the state to
        // compare with. The old file has to be written earlier, while there is room.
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
        // GTEST_SKIP() returns from the whole test, so the remaining writers are not tried either.
        // Root, for one, can write in a folder whose mode forbids it.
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
        // The three paths fail in different ways: a folder stands where the file should go, the
        // trailing slash leaves no file name after it, and the parent folder does not exist.
        // Neither a stray file nor the missing parent may appear.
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
        // Five names for one file. Comparing path strings would catch only the first, and
        // resolving the symlink would still miss the hard link, so the refusal has to rest on the
        // identity of the file, such as its device and inode.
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
        // The text goes to a stream for the new file; returning false makes replace_file() give
        // that file up, so neither half the text nor an extra name may be left.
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
    // The working folder belongs to the whole process, so it is put back before the result is
    // checked; |bare| holds the result until then.
    bool bare = ny::replace_file("bare", ny::FileMode::kOwnerOnly, fill);
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_TRUE(bare);
    EXPECT_EQ(read_file(dir.file("bare")), "new\n");
    EXPECT_EQ(mode_of(dir.file("bare")), 0600u);
    EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"bare", longest}));

    // Neither path has a last component to name a file: one is empty and the other is the root
    // folder.
    for (const char *path : {"", "/"})
        EXPECT_FALSE(ny::replace_file(path, ny::FileMode::kUmasked, fill)) << '"' << path << '"';
    EXPECT_FALSE(ny::replace_file(nullptr, ny::FileMode::kUmasked, fill));
}

}  // namespace

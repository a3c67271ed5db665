// Every file the library reads (a PEM key, the makers' key file, a file
// hashed for changes): opened close-on-exec, so that a program started on
// another thread meanwhile does not inherit it, and a PEM key file read no
// further than the largest one taken.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypt_private_key.h"
#include "key_files.h"
#include "nyrelcrypto.h"

using namespace nytest;

namespace {

KeyFiles &keys() {
    static KeyFiles k;
    return k;
}

int read_key(const std::string &path) {
    EVP_PKEY *key = nullptr;
    int rc = ny_read_private_key_from_file(path.c_str(), nullptr, &key);
    EVP_PKEY_free(key);
    return rc;
}

int hash_file(const std::string &path) {
    unsigned char digest[20] = {};
    return ny_check_file_hash_sha1(path.c_str(), digest, sizeof digest);
}

int make_certificate(const std::string &key) {
    TempDir out;
    ny_mkcert_context *ctx = ny_mkcert_context_alloc();
    if (ny_mkcert_set_certificatefile(ctx, out.file("cert.pem").c_str()) != 0 ||
        ny_mkcert_set_privatekeyfile(ctx, key.c_str(), nullptr) != 0 ||
        ny_mkcert_set_commonname(ctx, "device.example") != 0)
        ADD_FAILURE() << "context set-up";
    int rc = ny_mkcert(ctx);
    ny_mkcert_context_free(&ctx);
    return rc;
}

int make_request(const std::string &key) {
    TempDir out;
    ny_mkcsr_context *ctx = ny_mkcsr_context_alloc();
    if (ny_mkcsr_set_requestfile(ctx, out.file("req.pem").c_str(), 1) != 0 ||
        ny_mkcsr_set_privatekeyfile(ctx, key.c_str(), nullptr) != 0 ||
        ny_mkcsr_set_commonname(ctx, "device.example") != 0)
        ADD_FAILURE() << "context set-up";
    int rc = ny_mkcsr(ctx);
    ny_mkcsr_context_free(&ctx);
    return rc;
}

struct Reader {
    const char *name;
    int (*read)(const std::string &path);
    int done;     // the result for the test's key file
    int refused;  // the result for a file over the limit (PEM readers)
};

const Reader kReaders[] = {
    {"ny_read_private_key_from_file", read_key, 0, -1},
    {"ny_check_file_hash_sha1", hash_file, 1, 0},
    {"ny_mkcert", make_certificate, 0, -3},
    {"ny_mkcsr", make_request, 0, -3},
};

// The descriptors of this process open on |path|, but |except|.
std::vector<int> descriptors_on(const std::string &path, int except) {
    std::vector<int> fds;
    for (int fd = 0; fd < 1024; ++fd) {
        if (fd == except) continue;
        char link[64], target[PATH_MAX + 1];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t len = ::readlink(link, target, sizeof target - 1);
        if (len <= 0) continue;
        target[len] = '\0';
        if (path == target) fds.push_back(fd);
    }
    return fds;
}

// Feeds |content| into the FIFO |fd| and closes it; notes how much went in
// before the reader closed its end.
void feed(int fd, const std::string &content, std::atomic<size_t> *fed) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
        *fed = done;
    }
    ::close(fd);
}

class FileReads : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        (void)keys();
        (void)::signal(SIGPIPE, SIG_IGN);  // a reader that stops early closes its end
    }
};

// The file is a FIFO, so that the call waits inside its read while the
// test looks at the descriptor it opened.
TEST_F(FileReads, EveryFileIsOpenedCloseOnExec) {
    const std::string key_text = read_file(keys().plain);
    for (const Reader &r : kReaders) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        std::string fifo = dir.file("key.pem");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Open for both, so that neither this nor the call's open waits.
        int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        int rc = 99;
        std::thread call([&] { rc = r.read(fifo); });
        std::vector<int> fds;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((fds = descriptors_on(fifo, writer)).empty() &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(fds.size(), 1u);
        int flags = ::fcntl(fds[0], F_GETFD);
        EXPECT_NE(flags, -1);
        EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fds[0];
        std::atomic<size_t> fed{0};
        feed(writer, key_text, &fed);
        call.join();
        EXPECT_EQ(rc, r.done);
    }
}

// Above the limit a file is refused once one byte more has been read: a
// sparse file of 300 MB, and an endless body through a FIFO.
TEST_F(FileReads, PemKeyFileOverTheLimitIsRefused) {
    const std::string key_text = read_file(keys().plain);
    const std::string begin = "-----BEGIN PRIVATE KEY-----\n";
    for (const Reader &r : kReaders) {
        if (r.read == hash_file) continue;  // read in chunks, whatever the size
        SCOPED_TRACE(r.name);
        TempDir dir;
        // The key with trailing lines, up to the limit and one byte more.
        std::string padded = key_text + std::string(kMaxPemFileLen - key_text.size(), '\n');
        write_file(dir.file("limit.pem"), padded);
        EXPECT_EQ(r.read(dir.file("limit.pem")), r.done);
        write_file(dir.file("over.pem"), padded + "\n");
        EXPECT_EQ(r.read(dir.file("over.pem")), r.refused);

        std::string huge = dir.file("huge.pem");
        write_file(huge, begin);
        ASSERT_EQ(::truncate(huge.c_str(), off_t{300} << 20), 0);
        EXPECT_EQ(r.read(huge), r.refused);

        // A body far longer than the limit through a FIFO: read no further
        // than the limit (and what the pipe holds).
        std::string fifo = dir.file("fifo.pem");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::string body = begin;
        while (body.size() < 4 * kMaxPemFileLen) body += std::string(64, 'A') + "\n";
        std::atomic<size_t> fed{0};
        // Write-only, so that the reader's close ends the feeding.
        std::thread feeder([&] { feed(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC), body, &fed); });
        EXPECT_EQ(r.read(fifo), r.refused);
        feeder.join();
        EXPECT_LT(fed.load(), 2 * kMaxPemFileLen);
    }
}

}  // namespace

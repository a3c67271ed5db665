// Every file the library reads (a PEM key, the makers' key file, a file
// hashed for changes): opened close-on-exec, so that a program started on
// another thread meanwhile does not inherit it, and without waiting; what
// is a FIFO, a device or a socket refused unread; and a PEM key file read no further than the largest one taken.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "crypt_private_key.h"
#include "key_files.h"
#include "nyrelcrypto.h"
#include "test_thread.h"

using namespace nytest;

// ---- The flags of every open in this program -----------------------------
// The C library's open under both of its names (a 32-bit program with
// 64-bit file offsets calls open64), noted and passed on.

namespace {

struct OpenCall {
    std::string path;
    int flags;
};
std::mutex g_opens_lock;
std::vector<OpenCall> g_opens;

int pass_open(const char *name, const char *path, int flags, mode_t mode) {
    using Open = int (*)(const char *, int, ...);
    auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, name));
    {
        std::lock_guard<std::mutex> hold(g_opens_lock);
        g_opens.push_back({path != nullptr ? path : "", flags});
    }
    return real(path, flags, mode);
}

mode_t mode_of(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// The flags of the opens of |path| since the last call.
std::vector<int> opens_of(const std::string &path) {
    std::lock_guard<std::mutex> hold(g_opens_lock);
    std::vector<int> flags;
    for (const OpenCall &call : g_opens)
        if (call.path == path) flags.push_back(call.flags);
    g_opens.clear();
    return flags;
}

}  // namespace

extern "C" int ny_test_open(const char *path, int flags, ...) __asm__("open");
extern "C" int ny_test_open64(const char *path, int flags, ...) __asm__("open64");

extern "C" int ny_test_open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    return pass_open("open", path, flags, mode);
}

extern "C" int ny_test_open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    return pass_open("open64", path, flags, mode);
}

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
    int no_file;  // the function's file error: what is not a regular file
};

const Reader kReaders[] = {
    {"ny_read_private_key_from_file", read_key, 0, NY_READ_PRIVATE_KEY_FAILED,
     NY_READ_PRIVATE_KEY_FAILED},
    {"ny_check_file_hash_sha1", hash_file, 1, 0, NY_CHECK_FILE_HASH_OPEN},
    {"ny_mkcert", make_certificate, 0, NY_MKCERT_KEY, NY_MKCERT_KEY},
    {"ny_mkcsr", make_request, 0, NY_MKCSR_KEY, NY_MKCSR_KEY},
};

class FileReads : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { (void)keys(); }
};

// The open of the file asks for close-on-exec and for no wait, as the
// library's calls pass it to the C library.
TEST_F(FileReads, EveryFileIsOpenedCloseOnExecAndWithoutWaiting) {
    for (const Reader &r : kReaders) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        std::string path = dir.file("key.pem");
        write_file(path, read_file(keys().plain));
        (void)opens_of(path);
        EXPECT_EQ(r.read(path), r.done);
        std::vector<int> flags = opens_of(path);
        ASSERT_EQ(flags.size(), 1u);
        EXPECT_EQ(flags[0] & O_ACCMODE, O_RDONLY);
        EXPECT_TRUE(flags[0] & O_CLOEXEC);
        EXPECT_TRUE(flags[0] & O_NONBLOCK);
    }
}

// A FIFO with no writer or a silent one, a device that never ends or is
// empty, and a socket: refused at once with the function's file error,
// nothing read. (A folder opens and fails at its first read, as before.) A
// call that still waits is let go by a writer after 30 seconds and fails
// the test.
TEST_F(FileReads, WhatIsNotARegularFileIsRefusedAtOnce) {
    for (const Reader &r : kReaders) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        std::string fifo = dir.file("fifo.pem"), held = dir.file("held.pem");
        std::string socket_path = dir.file("sock.pem");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
        int writer = ::open(held.c_str(), O_RDWR | O_CLOEXEC);  // open, writing nothing
        ASSERT_GE(writer, 0);
        int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        for (const std::string &path :
             {fifo, held, std::string("/dev/zero"), std::string("/dev/null"), socket_path}) {
            std::packaged_task<int()> task([&] { return r.read(path); });
            std::future<int> call = task.get_future();
            nytest::Thread reader([&] { task(); });
            if (call.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                ADD_FAILURE() << path << ": the call waits";
                int release = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (release >= 0) ::close(release);
            }
            EXPECT_EQ(call.get(), r.no_file) << path;
        }
        ::close(writer);
        ::close(sock);
    }
}

// Above the limit a file is refused once one byte more has been read: a
// sparse file of 300 MB. An endless stream (a FIFO, a device) is no regular
// file and not read at all.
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
    }
}

}  // namespace

// The tests' own threads, with the small stack that the support library
// gives its threads instead of the system's default. That default is the
// process's stack limit (8 MiB on Debian), reserved per thread: a dozen of
// them fill the address space of a small device (qemu-mips -R 32M in the
// mips stage), where the test would abort when it cannot make one.
#ifndef NY_TEST_THREAD_H
#define NY_TEST_THREAD_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

namespace nytest {

// The stack of every thread a test starts: what the stand-in gives its
// threads (nyrelcsock/src/cthread.cpp). The library's deepest call takes a
// small part of it (StackUse in tests/threads/test_stack_use.cpp), and a
// test's body adds little beside.
constexpr size_t kTestThreadStackBytes = size_t{256} << 10;

// A joinable thread running |body| on a stack of kTestThreadStackBytes, as
// std::thread runs it on the default one. A thread that cannot be started
// ends the program with the cause: the test cannot go on without it.
class Thread {
  public:
    explicit Thread(std::function<void()> body)
        : body_(std::make_unique<std::function<void()>>(std::move(body))) {
        pthread_attr_t attr;
        int rc = ::pthread_attr_init(&attr);
        if (rc == 0) {
            size_t size = kTestThreadStackBytes;
            long minimum = ::sysconf(_SC_THREAD_STACK_MIN);
            if (minimum > 0 && static_cast<size_t>(minimum) > size)
                size = static_cast<size_t>(minimum);
            rc = ::pthread_attr_setstacksize(&attr, size);
            if (rc == 0)
                rc = ::pthread_create(
                    &id_, &attr,
                    [](void *arg) -> void * {
                        (*static_cast<std::function<void()> *>(arg))();
                        return nullptr;
                    },
                    body_.get());
            ::pthread_attr_destroy(&attr);
        }
        if (rc != 0) {
            std::fprintf(stderr, "test thread not started: %s\n", std::strerror(rc));
            std::abort();
        }
        joinable_ = true;
    }
    Thread(Thread &&other) noexcept
        : body_(std::move(other.body_)), id_(other.id_), joinable_(other.joinable_) {
        other.joinable_ = false;
    }
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;
    Thread &operator=(Thread &&) = delete;
    // Joins a thread not joined yet, where std::thread would end the program.
    ~Thread() { join(); }

    void join() {
        if (!joinable_) return;
        ::pthread_join(id_, nullptr);
        joinable_ = false;
    }

  private:
    std::unique_ptr<std::function<void()>> body_;  // stays put while the thread runs
    pthread_t id_{};
    bool joinable_ = false;
};

}  // namespace nytest

#endif  // NY_TEST_THREAD_H

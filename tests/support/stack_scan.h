// What a call leaves on its stack, and how deep it goes: the call runs on a
// thread whose stack is a mapping of the test's own, filled before, and the
// whole mapping is read once the thread has ended. Every frame of the call,
// the backend's included, is dead memory there, and nothing else writes to
// it: a secret's bytes are searched for in it, and the lowest byte that
// lost its fill marks the deepest point the call reached.
#ifndef NY_TEST_STACK_SCAN_H
#define NY_TEST_STACK_SCAN_H

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

// Under valgrind's memcheck a thread's stack below its last frame is not
// addressable once the thread has ended; the scan reads it on purpose.
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define NY_STACK_SCAN_READABLE(memory, size) (void)VALGRIND_MAKE_MEM_DEFINED(memory, size)
#else
#define NY_STACK_SCAN_READABLE(memory, size) (void)0
#endif

// AddressSanitizer may move a frame's locals off the stack (its
// use-after-return detection) and poisons the redzones between them, so
// that the scan would miss them or be reported for reading them.
#if defined(__SANITIZE_ADDRESS__)
#define NY_STACK_SCAN_MEANINGLESS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NY_STACK_SCAN_MEANINGLESS 1
#endif
#endif

// The depth of a call is not seen under either sanitizer: AddressSanitizer
// moves frames off the stack, and under ThreadSanitizer an empty call on a
// filled stack of 1 MiB already changes some 780 KiB of it.
#if defined(NY_STACK_SCAN_MEANINGLESS) || defined(__SANITIZE_THREAD__)
#define NY_STACK_DEPTH_MEANINGLESS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NY_STACK_DEPTH_MEANINGLESS 1
#endif
#endif

namespace nytest {

constexpr size_t kScannedStackBytes = 1024 * 1024;

// Runs |call| on a stack of its own, every byte |fill| before; false when no
// thread could be started. |stack| receives the stack's bytes after it.
inline bool run_on_filled_stack(const std::function<void()> &call, unsigned char fill,
                                std::vector<unsigned char> *stack) {
    void *memory = ::mmap(nullptr, kScannedStackBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    std::memset(memory, fill, kScannedStackBytes);
    pthread_attr_t attr;
    pthread_t thread;
    bool ran = ::pthread_attr_init(&attr) == 0 &&
               ::pthread_attr_setstack(&attr, memory, kScannedStackBytes) == 0 &&
               ::pthread_create(
                   &thread, &attr,
                   [](void *arg) -> void * {
                       (*static_cast<const std::function<void()> *>(arg))();
                       return nullptr;
                   },
                   const_cast<std::function<void()> *>(&call)) == 0 &&
               ::pthread_join(thread, nullptr) == 0;
    ::pthread_attr_destroy(&attr);
    NY_STACK_SCAN_READABLE(memory, kScannedStackBytes);
    const auto *bytes = static_cast<const unsigned char *>(memory);
    stack->assign(bytes, bytes + kScannedStackBytes);
    ::munmap(memory, kScannedStackBytes);
    return ran;
}

// Runs |call| on a cleared stack of its own; false when no thread could be
// started. |stack| receives the stack's bytes after it.
inline bool run_on_scanned_stack(const std::function<void()> &call,
                                 std::vector<unsigned char> *stack) {
    return run_on_filled_stack(call, 0, stack);
}

// The bytes of stack that |call| takes on a thread of its own, counted from
// the top of the thread's stack, which holds the C library's record of the
// thread and its thread-local storage too, as every thread's stack does; 0
// when no thread could be started. The stack grows down on every target of
// the suite. Bytes that the call wrote with the fill's own value at its
// deepest point would go uncounted: a few bytes at most.
inline size_t deepest_stack_use(const std::function<void()> &call) {
    constexpr unsigned char kFill = 0x5a;
    std::vector<unsigned char> stack;
    if (!run_on_filled_stack(call, kFill, &stack)) return 0;
    size_t untouched = 0;
    while (untouched < stack.size() && stack[untouched] == kFill) ++untouched;
    return stack.size() - untouched;
}

inline bool holds(const std::vector<unsigned char> &memory, const unsigned char *secret,
                  size_t len) {
    return std::search(memory.begin(), memory.end(), secret, secret + len) != memory.end();
}

}  // namespace nytest

#endif  // NY_TEST_STACK_SCAN_H

// Runs a body on many threads that all start at the same moment, so that
// ThreadSanitizer sees their accesses overlap. The threads have the tests'
// small stacks (test_thread.h).
#ifndef NY_RUN_TOGETHER_H
#define NY_RUN_TOGETHER_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "test_thread.h"

namespace nytest {

// Calls |body|(i) for i = 0 .. |threads| - 1, each on its own thread, and
// returns when all have returned.
inline void run_together(size_t threads, const std::function<void(size_t)> &body) {
    std::atomic<size_t> waiting{threads};
    std::vector<Thread> pool;
    pool.reserve(threads);
    for (size_t i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() != 0) std::this_thread::yield();
            body(i);
        });
    for (Thread &t : pool) t.join();
}

// Calls |body|(i) for i = 0 .. |steps| - 1, each on a new thread that ends
// before the next starts: one piece of state used from different threads
// one at a time, as a caller hands a context from thread to thread.
inline void run_in_turn(size_t steps, const std::function<void(size_t)> &body) {
    for (size_t i = 0; i < steps; ++i) Thread([&, i] { body(i); }).join();
}

}  // namespace nytest

#endif  // NY_RUN_TOGETHER_H

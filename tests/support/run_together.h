// Runs a body on many threads that all start at the same moment, so that
// ThreadSanitizer sees their accesses overlap.
#ifndef NY_RUN_TOGETHER_H
#define NY_RUN_TOGETHER_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace nytest {

// Calls |body|(i) for i = 0 .. |threads| - 1, each on its own thread, and
// returns when all have returned.
inline void run_together(size_t threads, const std::function<void(size_t)> &body) {
    std::atomic<size_t> waiting{threads};
    std::vector<std::thread> pool;
    for (size_t i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() != 0) std::this_thread::yield();
            body(i);
        });
    for (std::thread &t : pool) t.join();
}

}  // namespace nytest

#endif  // NY_RUN_TOGETHER_H

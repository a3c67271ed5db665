// Named threads over pthreads, each with a stack of kStackSize bytes.
#include "nyrelcsock.h"

#include <limits.h>
#include <pthread.h>

#include <atomic>
#include <cstring>

namespace {
constexpr char kFileTag[] = "cthread";
constexpr size_t kMaxName = 15;  // what the kernel keeps of a thread name
// The stack of every thread made here. The system's default is the stack
// limit of the process (8 MiB on Debian), reserved per thread: a few
// threads fill the address space of a small device. A key generation and
// its encrypted write use some 11 KiB (test_stack_use measures it, the
// thread's own record included); the rest is room for sanitizer
// builds and for the callers' entries.
constexpr size_t kStackSize = size_t{256} << 10;
}  // namespace

struct cthread {
    cthread_entry entry;
    void *arg;
    char name[kMaxName + 1];
    pthread_t id;
    bool started;
    std::atomic<int> running;
    int result;
};

namespace {
void *trampoline(void *p) {
    auto *t = static_cast<cthread *>(p);
    if (t->name[0] != '\0') pthread_setname_np(pthread_self(), t->name);
    t->result = t->entry(t, t->arg);
    // Release order pairs with the acquire load in cthread_running: whoever reads 0 also sees the
    // result.
    t->running.store(0, std::memory_order_release);
    return nullptr;
}
}  // namespace

extern "C" {

cthread *cthread_create_with_name(cthread_entry entry, void *arg, const char *name) {
    if (entry == nullptr) return nullptr;
    auto *t = static_cast<cthread *>(slab_dcalloc(1, sizeof(cthread), kFileTag, __LINE__));
    if (t == nullptr) return nullptr;
    t->entry = entry;
    t->arg = arg;
    // Copies at most 15 bytes into a zeroed field of 16, so a longer name is cut and stays
    // terminated.
    if (name != nullptr) std::strncpy(t->name, name, kMaxName);
    t->running.store(0);
    return t;
}

int cthread_start(cthread *t) {
    if (t == nullptr || t->started) return -1;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
    size_t stack = kStackSize < minimum ? minimum : kStackSize;
    t->running.store(1, std::memory_order_relaxed);
    int rc = pthread_attr_setstacksize(&attr, stack);
    if (rc == 0) rc = pthread_create(&t->id, &attr, trampoline, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        t->running.store(0);
        return -1;
    }
    t->started = true;
    return 0;
}

int cthread_running(const cthread *t) {
    return t != nullptr && t->running.load(std::memory_order_acquire);
}

void cthread_destroy(cthread *t) {
    if (t == nullptr) return;
    if (t->started) pthread_join(t->id, nullptr);
    slab_cbcontext_free(t, kFileTag, __LINE__);
}

}  // extern "C"

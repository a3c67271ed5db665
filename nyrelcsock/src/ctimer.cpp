// A small timer service. Timers are kept in one list; a loop call waits for
// the earliest due time and fires every timer that is due, each at most once
// per pass. Callbacks run without the lock held, so they may set up and
// remove timers, their own included.
//
// 64-bit time calls on every target (clock_gettime, pthread_cond_timedwait
// with a 64-bit timespec): a 32-bit target's plain ones fail once the
// clock passes 2038. A clock that cannot be read makes a loop pass sleep
// for its longest wait and fire nothing, so that a loop never spins.
#ifndef _TIME_BITS
#define _TIME_BITS 64
#endif
#include "nyrelcsock.h"

#include <cerrno>
#include <cstdint>
#include <pthread.h>
#include <time.h>

namespace {

constexpr char kFileTag[] = "ctimer";

}  // namespace

struct ctimer {
    ctimer *next;
    ctimer_callback callback;
    void *arg;
    int kind;
    uint64_t due_ms;
    unsigned interval_ms;
    bool removed;  // no longer fires; released as soon as it is not firing
    bool firing;   // its callback runs right now
    bool pending;  // due in the pass that runs now
};

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wake;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
ctimer *g_head = nullptr;
size_t g_active = 0;  // timers set up and not removed

void init_wake() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_wake, &attr);
    pthread_condattr_destroy(&attr);
}

static_assert(sizeof(time_t) == 8, "the timers need 64-bit time calls");

// The monotonic clock in milliseconds into *|out|; false when it cannot be
// read.
[[nodiscard]] bool now_ms(uint64_t *out) {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0 || ts.tv_sec < 0) return false;
    *out = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return true;
}

// Sleeps |ms| milliseconds without the clock's help, the lock released.
void sleep_unlocked(unsigned ms) {
    pthread_mutex_unlock(&g_lock);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000u);
    ts.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    pthread_mutex_lock(&g_lock);
}

// Waits until |when_ms| or a wake-up; false when the wait failed at once
// (not by its time running out).
bool wait_until(uint64_t when_ms) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(when_ms / 1000u);
    ts.tv_nsec = static_cast<long>(when_ms % 1000u) * 1000000L;
    int rc = pthread_cond_timedwait(&g_wake, &g_lock, &ts);
    return rc == 0 || rc == ETIMEDOUT;
}

// Called with the lock held.
void unlink_and_release(ctimer *t) {
    for (ctimer **p = &g_head; *p != nullptr; p = &(*p)->next) {
        if (*p == t) {
            *p = t->next;
            break;
        }
    }
    slab_cbcontext_free(t, kFileTag, __LINE__);
}

// Called with the lock held.
void mark_removed(ctimer *t) {
    if (t->removed) return;
    t->removed = true;
    t->pending = false;
    --g_active;
}

uint64_t earliest_due() {
    uint64_t earliest = UINT64_MAX;
    for (ctimer *t = g_head; t != nullptr; t = t->next)
        if (!t->removed && t->due_ms < earliest) earliest = t->due_ms;
    return earliest;
}

ctimer *first_pending() {
    for (ctimer *t = g_head; t != nullptr; t = t->next)
        if (t->pending) return t;
    return nullptr;
}

}  // namespace

extern "C" {

int ctimer_setup_internal(void *loop, ctimer **handle, int kind, int clock, unsigned first_ms,
                          unsigned interval_ms, ctimer_callback callback, void *arg, int flags,
                          int reserved) {
    if (loop != nullptr || handle == nullptr || callback == nullptr || flags != 0 || reserved != 0)
        return -1;
    if (kind != CTIMER_ONESHOT && kind != CTIMER_PERIODIC) return -1;
    if (clock != CTIMER_CLOCK_MONOTONIC) return -1;
    pthread_once(&g_once, init_wake);
    auto *t = static_cast<ctimer *>(slab_dcalloc(1, sizeof(ctimer), kFileTag, __LINE__));
    if (t == nullptr) return -2;
    t->callback = callback;
    t->arg = arg;
    t->kind = kind;
    t->interval_ms = interval_ms == 0 ? 1 : interval_ms;

    pthread_mutex_lock(&g_lock);
    uint64_t now = 0;
    if (!now_ms(&now)) {
        pthread_mutex_unlock(&g_lock);
        slab_cbcontext_free(t, kFileTag, __LINE__);
        return -1;
    }
    t->due_ms = now + first_ms;
    t->next = g_head;
    g_head = t;
    ++g_active;
    *handle = t;
    pthread_cond_broadcast(&g_wake);
    pthread_mutex_unlock(&g_lock);
    return 0;
}

void ctimer_unsetup_internal(ctimer **handle, int /*kind*/) {
    if (handle == nullptr) return;
    pthread_mutex_lock(&g_lock);
    ctimer *t = *handle;
    *handle = nullptr;
    if (t != nullptr) {
        mark_removed(t);
        if (!t->firing) unlink_and_release(t);
    }
    pthread_mutex_unlock(&g_lock);
}

int ctimer_loop_run_once(unsigned max_wait_ms) {
    pthread_once(&g_once, init_wake);
    pthread_mutex_lock(&g_lock);
    uint64_t now = 0;
    if (!now_ms(&now)) {
        sleep_unlocked(max_wait_ms);
        pthread_mutex_unlock(&g_lock);
        return 0;
    }
    uint64_t deadline = now + max_wait_ms;
    for (;;) {
        uint64_t next = earliest_due();
        if (next <= now) break;
        if (now >= deadline) {
            pthread_mutex_unlock(&g_lock);
            return 0;
        }
        uint64_t until = next < deadline ? next : deadline;
        if (!wait_until(until)) sleep_unlocked(static_cast<unsigned>(until - now));
        if (!now_ms(&now)) {
            pthread_mutex_unlock(&g_lock);
            return 0;
        }
    }

    for (ctimer *t = g_head; t != nullptr; t = t->next)
        t->pending = !t->removed && t->due_ms <= now;

    int fired = 0;
    while (ctimer *t = first_pending()) {
        t->pending = false;
        t->firing = true;
        t->due_ms = now + t->interval_ms;
        pthread_mutex_unlock(&g_lock);
        t->callback(t, t->arg);
        pthread_mutex_lock(&g_lock);
        t->firing = false;
        ++fired;
        if (t->kind == CTIMER_ONESHOT) mark_removed(t);
        if (t->removed) unlink_and_release(t);
    }
    pthread_mutex_unlock(&g_lock);
    return fired;
}

void ctimer_loop_run(void) {
    while (ctimer_count() > 0) ctimer_loop_run_once(1000);
}

size_t ctimer_count(void) {
    pthread_mutex_lock(&g_lock);
    size_t n = g_active;
    pthread_mutex_unlock(&g_lock);
    return n;
}

}  // extern "C"

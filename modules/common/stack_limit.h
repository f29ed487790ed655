// How deep the calling thread's C stack may still grow: the bounds of the
// thread's stack as the system reports them, and the current position, so
// that a recursive walk can stop with RecursionError before it overflows a
// small thread stack (threading.stack_size() goes down to 32 KiB).
//
// Stacks grow downwards on every platform the modules build for. Where the
// system cannot tell a thread's stack bounds, they come back as 0 and
// callers fall back to counting levels.
#ifndef QUARN_STACK_LIMIT_H
#define QUARN_STACK_LIMIT_H

#include <stddef.h>
#include <stdint.h>

#include "portable.h"

#if defined(__linux__) || defined(__FreeBSD__) || defined(__NetBSD__)
#define QUARN_STACK_BOUNDS_PTHREAD 1
#include <pthread.h>
#if defined(__FreeBSD__)
#include <pthread_np.h>
#endif
QUARN_GLIBC_BASELINE(pthread_getattr_np)
QUARN_GLIBC_BASELINE(pthread_attr_getstack)
#elif defined(__APPLE__)
#define QUARN_STACK_BOUNDS_DARWIN 1
#include <pthread.h>
#elif defined(_WIN32)
#define QUARN_STACK_BOUNDS_WIN32 1
#include <windows.h>
#endif

namespace quarn {

// The address of this function's own frame, next to the caller's, near the
// stack pointer. Kept out of line and never instrumented: AddressSanitizer
// moves the locals of instrumented frames to a heap "fake stack", whose
// addresses say nothing about depth.
QUARN_NO_ASAN_FRAME inline uintptr_t stack_position() {
    return reinterpret_cast<uintptr_t>(QUARN_FRAME_ADDRESS());
}

// The calling thread's stack: addresses from `low` (its far end) up to
// `high`; both 0 when the system does not say.
struct StackBounds {
    uintptr_t low = 0;
    uintptr_t high = 0;
};

// Asks the system; slow (on Linux, the main thread's answer reads
// /proc/self/maps), so callers keep the answer.
inline StackBounds read_stack_bounds() {
    StackBounds b;
#if defined(QUARN_STACK_BOUNDS_PTHREAD)
    pthread_attr_t attr;
#if defined(__FreeBSD__)
    if (pthread_attr_init(&attr) != 0)
        return b;
    if (pthread_attr_get_np(pthread_self(), &attr) != 0) {
        pthread_attr_destroy(&attr);
        return b;
    }
#else
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return b;
#endif
    void *addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
        b.low = reinterpret_cast<uintptr_t>(addr);
        b.high = b.low + size;
    }
    pthread_attr_destroy(&attr);
#elif defined(QUARN_STACK_BOUNDS_DARWIN)
    b.high = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(pthread_self()));
    b.low = b.high - pthread_get_stacksize_np(pthread_self());
#elif defined(QUARN_STACK_BOUNDS_WIN32)
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    b.low = (uintptr_t)low;
    b.high = (uintptr_t)high;
#endif
    return b;
}

} // namespace quarn

#endif // QUARN_STACK_LIMIT_H

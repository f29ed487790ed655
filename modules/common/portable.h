/* What the sources need from the compiler beyond standard C++20, in one
 * place, for GCC, Clang (clang-cl included) and MSVC: the target
 * architecture and byte order, the export attribute, forced inlining, loop
 * unrolling, per-function instruction sets, CPUID and XGETBV, atomic access
 * to plain objects, byte swaps and little-endian loads and stores, an
 * optimisation barrier, a prefetch hint, over-aligned allocation and the
 * glibc symbol versions that the manylinux baseline needs. No other file
 * uses a compiler builtin, an attribute, a compiler-specific pragma or
 * inline assembly.
 *
 * The macro part is plain C, so that the engine's C header can take its
 * export attribute from here; the rest is C++. */
#ifndef QUARN_PORTABLE_H
#define QUARN_PORTABLE_H

#include <stdint.h> /* and with it, on glibc, __GLIBC__ for the tests below */

/* ---- architecture -----------------------------------------------------------
 * ARM64EC code defines _M_X64 too, but runs on an ARM processor: it counts
 * as neither (no x86 backend can run there, and it is not native ARM64). */
#if defined(__x86_64__) || (defined(_M_X64) && !defined(_M_ARM64EC))
#define QUARN_X86_64 1
#elif defined(__aarch64__) || defined(_M_ARM64)
#define QUARN_AARCH64 1
#endif

/* ---- byte order -------------------------------------------------------------
 * Exactly one of QUARN_LITTLE_ENDIAN and QUARN_BIG_ENDIAN is 1 where the
 * compiler says which; both are 0 where it does not, and code then takes its
 * byte-by-byte path. Every Windows target is little-endian and MSVC does not
 * say so. Each macro is tested with defined(): an unknown macro in #if is 0,
 * and "0 == 0" would claim an order nobody reported. */
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define QUARN_LITTLE_ENDIAN 1
#define QUARN_BIG_ENDIAN 0
#elif defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define QUARN_LITTLE_ENDIAN 0
#define QUARN_BIG_ENDIAN 1
#elif defined(_WIN32)
#define QUARN_LITTLE_ENDIAN 1
#define QUARN_BIG_ENDIAN 0
#else
#define QUARN_LITTLE_ENDIAN 0
#define QUARN_BIG_ENDIAN 0
#endif

/* ---- compiler attributes ------------------------------------------------- */

/* A function the shared library exports. Everything else is hidden: the
 * build sets default visibility to hidden, and a Windows DLL exports only
 * what is marked. A Windows program that links against the module's import
 * library may define QUARN_IMPORT before including the engine's header. */
#if defined(_WIN32)
#if defined(QUARN_IMPORT)
#define QUARN_EXPORT __declspec(dllimport)
#else
#define QUARN_EXPORT __declspec(dllexport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define QUARN_EXPORT __attribute__((visibility("default")))
#else
#define QUARN_EXPORT
#endif

/* An inline function that must be inlined: the cipher kernels keep their
 * blocks in registers only when every round helper disappears into them. */
#if defined(_MSC_VER) && !defined(__clang__)
#define QUARN_FORCE_INLINE __forceinline
#else
#define QUARN_FORCE_INLINE inline __attribute__((always_inline))
#endif

/* QUARN_NOINLINE keeps a helper's locals out of its (recursive) caller's
 * frame; QUARN_NO_ASAN_FRAME also keeps AddressSanitizer off the function. */
#if defined(__clang__) || defined(__GNUC__)
#define QUARN_NOINLINE __attribute__((noinline))
#define QUARN_NO_ASAN_FRAME __attribute__((no_sanitize_address, noinline))
#elif defined(_MSC_VER)
#define QUARN_NOINLINE __declspec(noinline)
#define QUARN_NO_ASAN_FRAME __declspec(no_sanitize_address) __declspec(noinline)
#else
#define QUARN_NOINLINE
#define QUARN_NO_ASAN_FRAME
#endif

/* A thread-local variable of a shared module that is read on every call:
 * the initial-exec model reaches it by one load off the thread pointer,
 * where the default model of position-independent code calls
 * __tls_get_addr. It takes a few bytes of the static TLS room that the
 * loader keeps for modules opened later; only small variables use it.
 * Elsewhere (Windows, Apple) the platform's own thread_local is as cheap. */
#if (defined(__clang__) || defined(__GNUC__)) && defined(__ELF__)
#define QUARN_TLS_FAST __attribute__((tls_model("initial-exec")))
#else
#define QUARN_TLS_FAST
#endif

/* The address of the calling function's stack frame: a measure of how deep
 * the stack is, never dereferenced. */
#if defined(__clang__) || defined(__GNUC__)
#define QUARN_FRAME_ADDRESS() __builtin_frame_address(0)
#elif defined(_MSC_VER)
#define QUARN_FRAME_ADDRESS() _AddressOfReturnAddress()
#else
#define QUARN_FRAME_ADDRESS() nullptr
#endif

/* Binds the glibc function `name` to the version that glibc's oldest
 * release on this architecture gave it (x86-64: 2.2.5, aarch64: 2.17),
 * rather than to the newest version of the glibc built against: glibc 2.34
 * moved the pthread functions into libc under new versions, and a module
 * that needs those would no longer load on the older glibc that its wheel's
 * manylinux_2_17 tag promises. Those old versions remain in every later
 * glibc. Nothing elsewhere (musl, other systems, other processors). Put
 * it at file scope, once per name, before the name's first use. */
#if defined(__GLIBC__) && (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define QUARN_GLIBC_BASELINE(name) __asm__(".symver " #name "," #name "@GLIBC_2.2.5");
#elif defined(__GLIBC__) && (defined(__GNUC__) || defined(__clang__)) && defined(__aarch64__)
#define QUARN_GLIBC_BASELINE(name) __asm__(".symver " #name "," #name "@GLIBC_2.17");
#else
#define QUARN_GLIBC_BASELINE(name)
#endif

/* A hint to start loading the cache line at p, for reading; never faults,
 * whatever p is, and changes nothing a program can see. */
#if defined(__clang__) || defined(__GNUC__)
#define QUARN_PREFETCH(p) __builtin_prefetch(p)
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#define QUARN_PREFETCH(p) _mm_prefetch(reinterpret_cast<const char *>(p), _MM_HINT_T0)
#else
#define QUARN_PREFETCH(p) ((void)(p))
#endif

/* Unroll the next loop up to n times (n a literal). MSVC has no such
 * pragma and decides by itself. */
#define QUARN_PRAGMA_(text) _Pragma(#text)
#if defined(__clang__)
#define QUARN_UNROLL(n) QUARN_PRAGMA_(unroll n)
#elif defined(__GNUC__)
#define QUARN_UNROLL(n) QUARN_PRAGMA_(GCC unroll n)
#else
#define QUARN_UNROLL(n)
#endif

/* A function compiled for AVX-512F and AVX-512VL on top of its file's
 * flags, so that the file's other functions stay free of EVEX encodings.
 * MSVC takes any intrinsic whatever its /arch and needs nothing. */
#if defined(__GNUC__) || defined(__clang__)
#define QUARN_TARGET_AVX512 __attribute__((target("avx512f,avx512vl")))
#else
#define QUARN_TARGET_AVX512
#endif

/* Silences GCC's (and Clang's) warning `w` (a string) from QUARN_WARNING_OFF
 * to QUARN_WARNING_ON; other compilers do not give these warnings. */
#if defined(__GNUC__) || defined(__clang__)
#define QUARN_WARNING_OFF(w) _Pragma("GCC diagnostic push") QUARN_PRAGMA_(GCC diagnostic ignored w)
#define QUARN_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define QUARN_WARNING_OFF(w)
#define QUARN_WARNING_ON
#endif

#ifdef __cplusplus

#include <atomic>
#include <bit>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <malloc.h> /* _aligned_malloc */
#endif

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h> /* _ReadWriteBarrier; __cpuidex and _xgetbv on x64 */
#elif defined(QUARN_X86_64)
#include <cpuid.h>
#endif

static_assert(!QUARN_LITTLE_ENDIAN || std::endian::native == std::endian::little,
              "QUARN_LITTLE_ENDIAN disagrees with std::endian");
static_assert(!QUARN_BIG_ENDIAN || std::endian::native == std::endian::big,
              "QUARN_BIG_ENDIAN disagrees with std::endian");

/* Every function below has internal linkage and is forced inline. The files
 * built with extra instruction sets (AES, VAES, AVX2) include this header
 * too, and an out-of-line copy compiled there must never be the one that
 * the linker hands to code that runs on any processor. */
namespace quarn {

/* ---- atomic access to plain objects -----------------------------------------
 * The engine's shared state lives in plain fields of C records, so these go
 * through std::atomic_ref rather than std::atomic members. The library's
 * atomic_ref members are inline functions of their own: optimised builds
 * (the package's are) inline them everywhere, but an unoptimised build may
 * leave out-of-line copies in the instruction-set files. */

template <class T> static QUARN_FORCE_INLINE T load_relaxed(T &x) {
    return std::atomic_ref<T>(x).load(std::memory_order_relaxed);
}
template <class T> static QUARN_FORCE_INLINE T load_acquire(T &x) {
    return std::atomic_ref<T>(x).load(std::memory_order_acquire);
}
template <class T> static QUARN_FORCE_INLINE void store_relaxed(T &x, T v) {
    std::atomic_ref<T>(x).store(v, std::memory_order_relaxed);
}
template <class T> static QUARN_FORCE_INLINE void store_release(T &x, T v) {
    std::atomic_ref<T>(x).store(v, std::memory_order_release);
}
/* x: expected -> desired, acquire-release on success, acquire on failure.
 * Returns whether x held `expected`. */
template <class T> static QUARN_FORCE_INLINE bool compare_exchange(T &x, T expected, T desired) {
    return std::atomic_ref<T>(x).compare_exchange_strong(
        expected, desired, std::memory_order_acq_rel, std::memory_order_acquire);
}

/* ---- bits and bytes -------------------------------------------------------- */

/* Index of the lowest set bit; v must not be 0. */
static QUARN_FORCE_INLINE unsigned lowest_bit(uint64_t v) { return (unsigned)std::countr_zero(v); }

/* Reverses the byte order. Written as shifts and masks, which GCC, Clang and
 * MSVC each compile to their byte-swap instruction. */
static constexpr uint32_t byteswap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}
static constexpr uint64_t byteswap64(uint64_t v) {
    return (uint64_t)byteswap32((uint32_t)v) << 32 | byteswap32((uint32_t)(v >> 32));
}

/* Loads and stores at any alignment, in a fixed byte order. */
static QUARN_FORCE_INLINE uint32_t load_le32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return std::endian::native == std::endian::little ? v : byteswap32(v);
}
static QUARN_FORCE_INLINE uint64_t load_le64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return std::endian::native == std::endian::little ? v : byteswap64(v);
}
static QUARN_FORCE_INLINE void store_le32(uint8_t *p, uint32_t v) {
    if (std::endian::native != std::endian::little)
        v = byteswap32(v);
    memcpy(p, &v, 4);
}
static QUARN_FORCE_INLINE void store_le64(uint8_t *p, uint64_t v) {
    if (std::endian::native != std::endian::little)
        v = byteswap64(v);
    memcpy(p, &v, 8);
}
/* Stores of whole words into an output buffer of bytes, for a writer that
 * keeps records and pointers in memory around its loop. Unlike store_le32/64
 * (a byte copy, which may alias anything), the store is typed as the
 * integer it is, so the compiler need not assume that it changed those
 * records and reload them after every word. The buffer may be read only as
 * bytes (char access, memcpy) afterwards. */
#if defined(__GNUC__) || defined(__clang__)
typedef uint32_t quarn_unaligned_u32 __attribute__((aligned(1)));
typedef uint64_t quarn_unaligned_u64 __attribute__((aligned(1)));
static QUARN_FORCE_INLINE void put_le32(uint8_t *p, uint32_t v) {
    if (std::endian::native != std::endian::little)
        v = byteswap32(v);
    *reinterpret_cast<quarn_unaligned_u32 *>(p) = v;
}
static QUARN_FORCE_INLINE void put_le64(uint8_t *p, uint64_t v) {
    if (std::endian::native != std::endian::little)
        v = byteswap64(v);
    *reinterpret_cast<quarn_unaligned_u64 *>(p) = v;
}
#else
static QUARN_FORCE_INLINE void put_le32(uint8_t *p, uint32_t v) { store_le32(p, v); }
static QUARN_FORCE_INLINE void put_le64(uint8_t *p, uint64_t v) { store_le64(p, v); }
#endif
static QUARN_FORCE_INLINE uint64_t load_be64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return std::endian::native == std::endian::big ? v : byteswap64(v);
}
static QUARN_FORCE_INLINE void store_be64(uint8_t *p, uint64_t v) {
    if (std::endian::native != std::endian::big)
        v = byteswap64(v);
    memcpy(p, &v, 8);
}

/* ---- optimisation barrier ------------------------------------------------------
 * Makes the memory at p count as read by unknown code, so that stores to it
 * just before (a wipe of a secret) are not dropped as dead. */
#if defined(_MSC_VER) && !defined(__clang__)
inline void *volatile g_escaped = nullptr;
static QUARN_FORCE_INLINE void escape(void *p) {
    g_escaped = p;
    _ReadWriteBarrier();
}
#else
static QUARN_FORCE_INLINE void escape(void *p) { __asm__ __volatile__("" : : "r"(p) : "memory"); }
#endif

/* Makes the vector v count as computed by unknown code at this point, so
 * that an xor chain split here keeps the grouping written. The one-block
 * AES rounds add their terms in the order they become ready; the compiler's
 * reassociation would otherwise move the round key behind the slowest term,
 * one more step on the critical path of every round. For a value held in a
 * vector register (SSE/AVX on x86-64, NEON on aarch64); MSVC does not
 * regroup such chains and gets nothing. */
template <class V> static QUARN_FORCE_INLINE void value_barrier(V &v) {
#if (defined(__GNUC__) || defined(__clang__)) && defined(QUARN_X86_64)
    __asm__("" : "+x"(v));
#elif (defined(__GNUC__) || defined(__clang__)) && defined(QUARN_AARCH64)
    __asm__("" : "+w"(v));
#else
    (void)v;
#endif
}

/* ---- x86 processor identification ---------------------------------------- */

#if defined(QUARN_X86_64)
/* CPUID leaf/subleaf into r[0..3] = EAX, EBX, ECX, EDX. */
static QUARN_FORCE_INLINE void cpuid(unsigned leaf, unsigned subleaf, unsigned r[4]) {
#if defined(_MSC_VER) && !defined(__clang__)
    int regs[4];
    __cpuidex(regs, (int)leaf, (int)subleaf);
    for (int i = 0; i < 4; i++)
        r[i] = (unsigned)regs[i];
#else
    __cpuid_count(leaf, subleaf, r[0], r[1], r[2], r[3]);
#endif
}

/* XCR0, the register state the operating system saves on a context switch.
 * Only to be run once CPUID has reported OSXSAVE. (GCC's _xgetbv needs the
 * XSAVE instruction set enabled for the file; the instruction does not.) */
static QUARN_FORCE_INLINE uint64_t xgetbv0() {
#if defined(_MSC_VER) && !defined(__clang__)
    return _xgetbv(0);
#else
    uint32_t lo, hi;
    __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t)hi << 32 | lo;
#endif
}
#endif

/* ---- over-aligned allocation ------------------------------------------------
 * `size` bytes aligned to `align` (a power of two, a multiple of
 * sizeof(void *)), or null when memory runs out; freed with aligned_free.
 * For records aligned to a cache line: C++17's aligned operator new would
 * do, but it is libstdc++ 7's (CXXABI_1.3.11), newer than the manylinux
 * baseline's. */
static QUARN_FORCE_INLINE void *aligned_malloc(size_t size, size_t align) {
#ifdef _WIN32
    return _aligned_malloc(size, align);
#else
    void *p = nullptr;
    return posix_memalign(&p, align, size) == 0 ? p : nullptr;
#endif
}

static QUARN_FORCE_INLINE void aligned_free(void *p) {
#ifdef _WIN32
    _aligned_free(p);
#else
    free(p);
#endif
}

} // namespace quarn

#endif /* __cplusplus */

#endif /* QUARN_PORTABLE_H */

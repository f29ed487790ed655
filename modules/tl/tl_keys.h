// Comparing a caller's str key with a key of the schema by text, as the
// lookup tables do when identity does not already settle it.
#ifndef QUARN_TL_KEYS_H
#define QUARN_TL_KEYS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../common/portable.h"

#include <bit>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if QUARN_X86_64
#include <emmintrin.h> // SSE2, which every x86-64 processor has
#elif QUARN_AARCH64
#include <arm_neon.h> // Advanced SIMD, which every AArch64 processor has
#endif

namespace tl {

// A bit for each of the eight words at `words` that equals `x`, the first
// word's bit the lowest. Reads all 32 bytes, aligned or not. No branch: a
// scan that stops at the first equal word mispredicts its end whenever the
// place of that word changes, as it does along keys in no fixed pattern.
inline unsigned equal_words8(const uint32_t *words, uint32_t x) {
#if QUARN_X86_64
    const __m128i want = _mm_set1_epi32((int)x);
    const __m128i lo = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(words)), want);
    const __m128i hi =
        _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(words + 4)), want);
    return (unsigned)_mm_movemask_ps(_mm_castsi128_ps(lo)) |
           (unsigned)_mm_movemask_ps(_mm_castsi128_ps(hi)) << 4;
#elif QUARN_AARCH64
    static const uint32_t kLaneBits[8] = {1, 2, 4, 8, 16, 32, 64, 128};
    const uint32x4_t want = vdupq_n_u32(x);
    const uint32x4_t lo = vandq_u32(vceqq_u32(vld1q_u32(words), want), vld1q_u32(kLaneBits));
    const uint32x4_t hi = vandq_u32(vceqq_u32(vld1q_u32(words + 4), want), vld1q_u32(kLaneBits + 4));
    return (unsigned)vaddvq_u32(vorrq_u32(lo, hi));
#else
    unsigned bits = 0;
    for (unsigned i = 0; i < 8; i++)
        bits |= (unsigned)(words[i] == x) << i;
    return bits;
#endif
}

// Whether the n bytes at a and at b are equal, for sizeof(Word) <= n <=
// 2 * sizeof(Word): the first and the last Word of each side, which overlap
// for lengths between the two.
template <class Word>
inline bool same_ends(const unsigned char *a, const unsigned char *b, size_t n) {
    Word a0, a1, b0, b1;
    memcpy(&a0, a, sizeof(Word));
    memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
    memcpy(&b0, b, sizeof(Word));
    memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Whether n bytes at a and at b are equal. Up to 32 bytes (nearly every
// key and name) by at most four loads from each side, so that no loop runs
// a trip per byte and mispredicts its end at every other length.
inline bool same_bytes(const unsigned char *a, const unsigned char *b, size_t n) {
    if (n > 32)
        return memcmp(a, b, n) == 0;
    if (n > 16)
        return same_ends<uint64_t>(a, b, 16) && same_ends<uint64_t>(a + n - 16, b + n - 16, 16);
    if (n >= 8)
        return same_ends<uint64_t>(a, b, n);
    if (n >= 4)
        return same_ends<uint32_t>(a, b, n);
    // 0 to 3 bytes: the first, the middle and the last cover them all.
    return n == 0 || ((a[0] ^ b[0]) | (a[n >> 1] ^ b[n >> 1]) | (a[n - 1] ^ b[n - 1])) == 0;
}

// Two str objects hold the same text. Both are ready (3.12 strings always
// are), so kind, length and data say it all.
inline bool same_text(PyObject *a, PyObject *b) {
    if (a == b)
        return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b))
        return false;
    return same_bytes(static_cast<const unsigned char *>(PyUnicode_DATA(a)),
                      static_cast<const unsigned char *>(PyUnicode_DATA(b)),
                      (size_t)n * PyUnicode_KIND(a));
}

// A text of at most 16 bytes as two words that hold nothing else: `first`
// holds its first 8 bytes and `last` its last 8 (overlapping from 9 to 15
// bytes); under 8 bytes both hold the whole text in their high bytes and
// zeros below. Comparing two texts of one length is then two word
// compares, with no branch on the length.
struct TextWords {
    uint64_t first, last;
};

// Whether TextWords are made on this machine: their bytes sit in a word as
// a little-endian load puts them. Elsewhere texts are compared bytewise.
constexpr bool kTextWords = std::endian::native == std::endian::little;

// The TextWords of the `nbytes` bytes (at most 16) at `data`. Reads the 8
// bytes before `data` as well, and keeps none of them: `data` must follow
// at least 8 bytes of the same object, as a compact str's data follows its
// header.
inline TextWords text_words(const unsigned char *data, size_t nbytes) {
    // The high `head` bytes of a word, by a load rather than a shift and a
    // test for the empty text.
    static constexpr uint64_t kKeep[9] = {
        0, 0xFF00000000000000ull, 0xFFFF000000000000ull, 0xFFFFFF0000000000ull,
        0xFFFFFFFF00000000ull, 0xFFFFFFFFFF000000ull, 0xFFFFFFFFFFFF0000ull,
        0xFFFFFFFFFFFFFF00ull, 0xFFFFFFFFFFFFFFFFull};
    const size_t head = nbytes < 8 ? nbytes : 8;
    uint64_t first, last;
    memcpy(&first, data + head - 8, 8);
    memcpy(&last, data + nbytes - 8, 8);
    const uint64_t keep = kKeep[head];
    return {first & keep, last & keep};
}

// Whether a caller's str that has just matched a schema key or name by
// text is worth remembering by identity (see TLField::alias): an interned
// str (a literal, which comes back for good), or one that at least
// `least_holders` references hold, a key shared by many of the caller's
// objects. A str that only its own message holds never comes back once
// that message is gone: swapping it in would cost a release of the str it
// replaces (a cold line, or a free) and save nothing.
inline bool worth_alias(PyObject *s, Py_ssize_t least_holders) {
    return PyUnicode_CHECK_INTERNED(s) || Py_REFCNT(s) >= least_holders;
}

// The holders worth_alias asks of a dict key: a key that a few objects of
// one message share (json.loads gives each distinct key of a text one
// str) is not; one that is shared across messages, by the dicts of every
// message a program builds from the same names, is.
constexpr Py_ssize_t kKeyAliasHolders = 8;
// And of a constructor name: any holder besides the dict (a variable, a
// table of names) brings it back; a name made for its one message, as
// json.loads or an f-string gives it, is held by its dict alone.
constexpr Py_ssize_t kNameAliasHolders = 2;

} // namespace tl

#endif // QUARN_TL_KEYS_H

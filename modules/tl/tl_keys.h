// Comparing a caller's str key with a key of the schema by text, as the
// lookup tables do when identity does not already settle it, and when the
// caller's str becomes the one matched by identity.
#ifndef QUARN_TL_KEYS_H
#define QUARN_TL_KEYS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace tl {

// Two str objects hold the same text. Both are ready (3.12 strings always
// are), so kind, length and data say it all. Keys are short: a plain loop
// beats a call to memcmp.
inline bool same_text(PyObject *a, PyObject *b) {
    if (a == b)
        return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b))
        return false;
    const size_t bytes = (size_t)n * PyUnicode_KIND(a);
    const auto *pa = static_cast<const unsigned char *>(PyUnicode_DATA(a));
    const auto *pb = static_cast<const unsigned char *>(PyUnicode_DATA(b));
    if (bytes > 32)
        return memcmp(pa, pb, bytes) == 0;
    for (size_t i = 0; i < bytes; i++)
        if (pa[i] != pb[i])
            return false;
    return true;
}

// The policy of the identity aliases (TLField::alias, the name table's
// names): when a caller's exact str matches an alias by text but is not
// that object, whether it takes the alias's place.
//
// - An interned str (what a literal in code is) takes it at once and keeps
//   it for good, being the one str of its text.
// - A str that few others hold (a key of one message, as json.loads of that
//   message makes it) never does: no later message will show that object
//   again, and a change would cost a miss on the str it drops.
// - A str that many hold (a key shared by the dicts of many messages, as a
//   generator's names or one json.loads of a batch give it) takes it on the
//   kAliasPatience-th such match since the place last changed: shared keys
//   are soon found by identity, and sources that take turns cost one change
//   per kAliasPatience matches, never one per lookup.
//
// `state` counts those matches, or is kAliasFixed once an interned str
// holds the place. The refcount read is of the str's head, which the
// lookup has just read for the hash.
constexpr uint8_t kAliasFixed = 0xFF;
constexpr uint8_t kAliasPatience = 4;
constexpr Py_ssize_t kAliasSharedRefs = 3;

inline bool alias_takes(PyObject *key, uint8_t *state) {
    if (*state == kAliasFixed)
        return false;
    if (PyUnicode_CHECK_INTERNED(key)) {
        *state = kAliasFixed;
        return true;
    }
    if (Py_REFCNT(key) < kAliasSharedRefs || ++*state < kAliasPatience)
        return false;
    *state = 0;
    return true;
}

} // namespace tl

#endif // QUARN_TL_KEYS_H

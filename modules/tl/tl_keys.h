// Comparing a caller's str key with a key of the schema, as the lookup
// tables do it: by text, with short ASCII keys held inline in the table.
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

// The text of a short ASCII key, held inline in a lookup table, so that
// matching a caller's str touches that str and the table but not the
// schema's own str objects (which a pack would otherwise pull into the
// cache one by one).
struct ShortKey {
    static constexpr size_t kMax = 22;
    uint8_t len = 0xFF; // 0xFF: not short ASCII; the str objects decide
    char text[kMax] = {};

    void set(PyObject *s) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        if (PyUnicode_IS_COMPACT_ASCII(s) && n <= (Py_ssize_t)kMax) {
            len = (uint8_t)n;
            memcpy(text, PyUnicode_DATA(s), (size_t)n);
        }
    }
    // 1 when `key` (an exact str) holds this text, 0 when it does not, -1
    // when this key is not short ASCII and the str objects must decide.
    // An exact str of ASCII characters is always compact ASCII.
    int matches(PyObject *key) const {
        if (len == 0xFF)
            return -1;
        if (!PyUnicode_IS_COMPACT_ASCII(key) || PyUnicode_GET_LENGTH(key) != len)
            return 0;
        // Short texts: words, then bytes, without a call.
        const char *data = static_cast<const char *>(PyUnicode_DATA(key));
        size_t i = 0;
        for (; i + 8 <= len; i += 8) {
            uint64_t a, b;
            memcpy(&a, data + i, 8);
            memcpy(&b, text + i, 8);
            if (a != b)
                return 0;
        }
        for (; i < len; i++)
            if (data[i] != text[i])
                return 0;
        return 1;
    }
};

} // namespace tl

#endif // QUARN_TL_KEYS_H

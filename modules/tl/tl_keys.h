// Comparing a caller's str key with a key of the schema by text, as the
// lookup tables do when identity does not already settle it.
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

} // namespace tl

#endif // QUARN_TL_KEYS_H

// A dictionary lookup that hands back a strong reference, as 3.13's
// PyDict_GetItemRef does (3.12 has only borrowed-reference lookups).
#ifndef QUARN_TL_DICT_H
#define QUARN_TL_DICT_H

#include "../common/py_helpers.h"

namespace tl {

// Looks `key` up in the dict `dict` (exact or subclass storage, never
// __getitem__). Returns 1 and stores a new reference in *out when found,
// 0 with *out empty when absent, -1 with an exception set when hashing or
// comparing raised. Any earlier content of *out is dropped.
inline int dict_get_ref(PyObject *dict, PyObject *key, quarn::Ref *out) {
    PyObject *v = PyDict_GetItemWithError(dict, key);
    if (v != nullptr) {
        out->reset(Py_NewRef(v));
        return 1;
    }
    out->reset(nullptr);
    return PyErr_Occurred() ? -1 : 0;
}

} // namespace tl

#endif // QUARN_TL_DICT_H

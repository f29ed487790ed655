// Encoding: dictionaries -> TL bytes in the working buffer.
//
// Unlike decoding, this walk runs caller code (dict subclass item access,
// __int__/__float__/__index__, truth tests, iteration), so every value it
// writes is held by a strong reference for as long as it is in use, and a
// list is re-measured before each element is taken from it.

#include "tl_parser.h"

#include <string.h>

namespace tl {

namespace {

inline void store_le32(uint8_t *p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    memcpy(p, &v, 4);
}

inline void store_le64(uint8_t *p, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    memcpy(p, &v, 8);
}

// An int, or what the value's __int__ makes of it, as a new reference.
PyObject *as_int(PyObject *value) {
    if (PyLong_Check(value))
        return Py_NewRef(value);
    PyNumberMethods *nb = Py_TYPE(value)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    PyObject *r = nb->nb_int(value);
    if (r == nullptr || PyLong_CheckExact(r))
        return r;
    if (!PyLong_Check(r)) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(r)->tp_name);
        Py_DECREF(r);
        return nullptr;
    }
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                         "__int__ returned non-int (type %.200s).  The ability to return an "
                         "instance of a strict subclass of int is deprecated, and may be "
                         "removed in a future version of Python.",
                         Py_TYPE(r)->tp_name) < 0) {
        Py_DECREF(r);
        return nullptr;
    }
    return r;
}

inline bool small_int(PyObject *value, long long *out) {
    if (PyLong_CheckExact(value) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(value))) {
        *out = (long long)PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(value));
        return true;
    }
    return false;
}

bool to_int32(PyObject *value, uint32_t *out) {
    long long v;
    if (!small_int(value, &v)) {
        PyObject *num = as_int(value);
        if (num == nullptr)
            return false;
        int overflow;
        v = PyLong_AsLongLongAndOverflow(num, &overflow);
        Py_DECREF(num);
        if (v == -1 && PyErr_Occurred())
            return false;
        if (overflow != 0)
            v = INT64_MAX;
    }
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "int32_t");
        return false;
    }
    *out = (uint32_t)(int32_t)v;
    return true;
}

bool to_uint64(PyObject *value, uint64_t *out) {
    long long v;
    if (small_int(value, &v) && v >= 0) {
        *out = (uint64_t)v;
        return true;
    }
    PyObject *num = as_int(value);
    if (num == nullptr)
        return false;
    int overflow;
    v = PyLong_AsLongLongAndOverflow(num, &overflow);
    if (v == -1 && PyErr_Occurred()) {
        Py_DECREF(num);
        return false;
    }
    if (overflow < 0 || (overflow == 0 && v < 0)) {
        Py_DECREF(num);
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", "uint64_t");
        return false;
    }
    if (overflow == 0) {
        Py_DECREF(num);
        *out = (uint64_t)v;
        return true;
    }
    unsigned long long u = PyLong_AsUnsignedLongLong(num);
    Py_DECREF(num);
    if (u == (unsigned long long)-1 && PyErr_Occurred())
        return false;
    *out = u;
    return true;
}

// The value stored under `key`, looked for in the dictionary's own storage
// and fetched by item access; a new reference, or null when the key is
// absent (`*failed` tells an absent key from an error).
inline PyObject *fetch(PyObject *dict, bool exact, PyObject *key, bool *failed) {
    if (exact) {
        PyObject *v = PyDict_GetItemWithError(dict, key);
        if (v != nullptr)
            return Py_NewRef(v);
        *failed = PyErr_Occurred() != nullptr;
        return nullptr;
    }
    const int has = PyDict_Contains(dict, key);
    if (has <= 0) {
        *failed = has < 0;
        return nullptr;
    }
    PyObject *v = PyObject_GetItem(dict, key);
    *failed = v == nullptr;
    return v;
}

} // namespace

bool TLParserObject::_ensure_buffer(size_t needed) {
    const uint64_t required = _position + needed;
    if (_buffer_alloc_size >= required)
        return true;
    uint64_t size = _buffer_alloc_size;
    do {
        size *= 2;
    } while (size < required);
    auto *grown = static_cast<uint8_t *>(PyMem_Realloc(_buffer, (size_t)size));
    if (grown == nullptr) {
        PyErr_SetString(PyExc_MemoryError, "Cannot reallocate buffer");
        return false;
    }
    _buffer = grown;
    _buffer_alloc_size = size;
    return true;
}

inline bool TLParserObject::_write_int32(uint32_t value) {
    if (_buffer_alloc_size < _position + 4 && !_ensure_buffer(4))
        return false;
    store_le32(_buffer + _position, value);
    _position += 4;
    return true;
}

inline bool TLParserObject::_write_int64(uint64_t value) {
    if (_buffer_alloc_size < _position + 8 && !_ensure_buffer(8))
        return false;
    store_le64(_buffer + _position, value);
    _position += 8;
    return true;
}

inline bool TLParserObject::_write_double(double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return _write_int64(bits);
}

namespace {

// The frame of a byte string: length, data, zero padding to four bytes.
template <typename P> bool write_frame(P *p, const char *data, size_t len) {
    if (len > kMaxFramedLength) {
        PyErr_Format(PyExc_ValueError,
                     "string or bytes value of %zu bytes is over the TL limit of 16777215 bytes",
                     len);
        return false;
    }
    if (!p->_ensure_buffer(len + 16))
        return false;
    uint8_t *out = p->_buffer + p->_position;
    size_t n;
    if (len <= 253) {
        out[0] = (uint8_t)len;
        n = 1;
    } else {
        out[0] = 254;
        out[1] = (uint8_t)len;
        out[2] = (uint8_t)(len >> 8);
        out[3] = (uint8_t)(len >> 16);
        n = 4;
    }
    memcpy(out + n, data, len);
    n += len;
    while ((p->_position + n) & 3)
        out[n++] = 0;
    p->_position += n;
    return true;
}

} // namespace

bool TLParserObject::_write_bytes(PyObject *data) {
    if (data == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return false;
    }
    if (!PyBytes_Check(data)) {
        expected_type("bytes", data);
        return false;
    }
    return write_frame(this, PyBytes_AS_STRING(data), (size_t)PyBytes_GET_SIZE(data));
}

bool TLParserObject::_write_string(PyObject *data) {
    if (data == Py_None) {
        none_attribute("encode");
        return false;
    }
    Py_ssize_t len;
    const char *utf8 = PyUnicode_AsUTF8AndSize(data, &len);
    if (utf8 == nullptr)
        return false;
    return write_frame(this, utf8, (size_t)len);
}

inline bool TLParserObject::_write_value(PyObject *value, TLType field_type, const TLVectorInfo *vec) {
    switch (field_type) {
    case TL_TYPE_INT: {
        uint32_t v;
        return to_int32(value, &v) && _write_int32(v);
    }
    case TL_TYPE_LONG: {
        uint64_t v;
        return to_uint64(value, &v) && _write_int64(v);
    }
    case TL_TYPE_DOUBLE: {
        const double d = PyFloat_AsDouble(value);
        if (d == -1.0 && PyErr_Occurred())
            return false;
        return _write_double(d);
    }
    case TL_TYPE_STRING:
        return _write_string(value);
    case TL_TYPE_BYTES:
        return _write_bytes(value);
    case TL_TYPE_BOOL: {
        int truth;
        if (value == Py_True)
            truth = 1;
        else if (value == Py_False || value == Py_None)
            truth = 0;
        else if ((truth = PyObject_IsTrue(value)) < 0)
            return false;
        return _write_int32((uint32_t)truth);
    }
    case TL_TYPE_VECTOR:
        return _write_vector(value, vec);
    case TL_TYPE_OBJECT:
        return _write_object(value);
    }
    PyErr_Format(PyExc_ValueError, "Unknown type: %d", (int)field_type);
    return false;
}

// What a required field that the dictionary lacks is written as: the zero
// of its type; an object has no zero and fails as an empty one would.
bool write_missing(TLParserObject *p, TLType field_type) {
    switch (field_type) {
    case TL_TYPE_INT:
    case TL_TYPE_BOOL:
        return p->_write_int32(0);
    case TL_TYPE_LONG:
        return p->_write_int64(0);
    case TL_TYPE_DOUBLE:
        return p->_write_double(0.0);
    case TL_TYPE_STRING:
    case TL_TYPE_BYTES:
        return write_frame(p, "", 0);
    case TL_TYPE_VECTOR:
        return p->_write_int32(kVectorId) && p->_write_int32(0);
    case TL_TYPE_OBJECT: {
        PyObject *empty = PyDict_New();
        if (empty == nullptr)
            return false;
        const bool ok = p->_write_object(empty);
        Py_DECREF(empty);
        return ok;
    }
    }
    PyErr_Format(PyExc_ValueError, "Unknown type: %d", (int)field_type);
    return false;
}

bool TLParserObject::_write_vector(PyObject *vector, const TLVectorInfo *vec) {
    PyObject *list;
    if (PyList_CheckExact(vector)) {
        list = Py_NewRef(vector);
    } else if (PyList_Check(vector)) {
        expected_type("list", vector);
        return false;
    } else if ((list = PySequence_List(vector)) == nullptr) {
        return false;
    }
    if (Py_EnterRecursiveCall(" while packing a TL vector")) {
        Py_DECREF(list);
        return false;
    }
    bool ok = false;
    const Py_ssize_t count = PyList_GET_SIZE(list);
    if (count > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "vector has too many elements for TL");
    } else if (_write_int32(kVectorId) && _write_int32((uint32_t)count)) {
        const TLType elem = vec->elem_type;
        const TLVectorInfo *inner = vec->next;
        ok = true;
        for (Py_ssize_t i = 0; i < count && ok; i++) {
            // Element conversions may run caller code that changes the list.
            if (i >= PyList_GET_SIZE(list)) {
                PyErr_SetString(PyExc_RuntimeError, "list changed size during iteration");
                ok = false;
                break;
            }
            PyObject *item = Py_NewRef(PyList_GET_ITEM(list, i));
            ok = _write_value(item, elem, inner);
            Py_DECREF(item);
        }
    }
    Py_LeaveRecursiveCall();
    Py_DECREF(list);
    return ok;
}

bool TLParserObject::_write_object(PyObject *value) {
    const bool exact = PyDict_CheckExact(value);
    PyObject *name;
    if (exact) {
        name = PyDict_GetItemWithError(value, S.underscore);
        if (name == nullptr && PyErr_Occurred())
            return false;
        name = Py_NewRef(name != nullptr ? name : Py_None);
    } else {
        name = PyObject_CallMethodOneArg(value, S.get, S.underscore);
        if (name == nullptr)
            return false;
    }
    if (name != Py_None && !PyUnicode_CheckExact(name)) {
        expected_type("str", name);
        Py_DECREF(name);
        return false;
    }
    if (name == Py_None || PyUnicode_GET_LENGTH(name) == 0) {
        Py_DECREF(name);
        PyErr_SetString(PyExc_ValueError, "Object must have '_' field");
        return false;
    }
    if (!exact && !PyDict_Check(value)) {
        expected_type("dict", value);
        Py_DECREF(name);
        return false;
    }
    Py_ssize_t name_len;
    const char *utf8 = PyUnicode_AsUTF8AndSize(name, &name_len);
    if (utf8 == nullptr) {
        Py_DECREF(name);
        return false;
    }
    const size_t key_len = strnlen(utf8, (size_t)name_len);
    TLSchemaCompilerObject *comp = compiler();
    if (comp == nullptr) {
        Py_DECREF(name);
        return false;
    }
    const TLConstructor *c = comp->_name_map.find(utf8, key_len);
    if (c == nullptr) {
        PyErr_Format(PyExc_ValueError, "Unknown constructor: %U", name);
        Py_DECREF(name);
        return false;
    }
    Py_DECREF(name);

    if (Py_EnterRecursiveCall(" while packing a TL object"))
        return false;
    bool ok = false;
    const TLField *const begin = c->fields;
    const TLField *const end = begin + c->field_count;

    // First pass: both flags words are complete before anything is written.
    uint32_t flags[2] = {0, 0};
    if (c->optional_count > 0) {
        for (const TLField *f = begin; f < end; f++) {
            if (f->role != TL_ROLE_VALUE || !f->is_optional)
                continue;
            bool failed = false;
            PyObject *v = fetch(value, exact, f->py_name, &failed);
            if (v == nullptr) {
                if (failed)
                    goto done;
                continue;
            }
            const bool met = f->type == TL_TYPE_BOOL ? v == Py_True : v != Py_None;
            Py_DECREF(v);
            if (met)
                flags[f->flag_info.flags_index != 0] |= f->flag_mask;
        }
    }

    if (!_write_int32(c->id))
        goto done;
    for (const TLField *f = begin; f < end; f++) {
        if (f->role != TL_ROLE_VALUE) {
            if (!_write_int32(flags[f->role == TL_ROLE_FLAGS2]))
                goto done;
            continue;
        }
        if (f->is_optional &&
            (f->type == TL_TYPE_BOOL || (flags[f->flag_info.flags_index != 0] & f->flag_mask) == 0))
            continue;
        bool failed = false;
        PyObject *v = fetch(value, exact, f->py_name, &failed);
        bool written;
        if (v != nullptr) {
            written = _write_value(v, f->type, f->vec);
            Py_DECREF(v);
        } else if (failed) {
            written = false;
        } else if (f->is_optional) {
            continue;
        } else {
            written = write_missing(this, f->type);
        }
        if (!written)
            goto done;
    }
    ok = true;
done:
    Py_LeaveRecursiveCall();
    return ok;
}

} // namespace tl

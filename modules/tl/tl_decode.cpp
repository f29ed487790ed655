// Decoding: TL bytes in the working buffer -> dictionaries.
//
// Running out of input is not raised where it happens: the short read sets
// `_error`, yields a fallback value, and every enclosing object stops after
// its current field, so the walk winds down and `unpack` reports the
// position. Content that cannot be right raises at once.

#include "tl_parser.h"

#include <string.h>

namespace tl {

namespace {

inline uint32_t load_le32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline uint64_t load_le64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// A new dictionary sized for `n` keys up front, so that filling it never
// resizes.
inline PyObject *new_dict(Py_ssize_t n) {
    return n > 5 ? _PyDict_NewPresized(n) : PyDict_New();
}

} // namespace

inline const uint8_t *TLParserObject::_take(size_t n) {
    if (_buffer_size < _position + n) {
        _error = 1;
        return nullptr;
    }
    const uint8_t *p = _buffer + _position;
    _position += n;
    return p;
}

inline uint32_t TLParserObject::_read_int32() {
    const uint8_t *p = _take(4);
    return p ? load_le32(p) : 0;
}

inline uint64_t TLParserObject::_read_int64() {
    const uint8_t *p = _take(8);
    return p ? load_le64(p) : 0;
}

inline double TLParserObject::_read_double() {
    const uint8_t *p = _take(8);
    if (p == nullptr)
        return 0.0;
    const uint64_t bits = load_le64(p);
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

namespace {

// Reads a length frame; false when the input ran out (position as the
// shortage left it).
template <typename P> inline bool read_frame(P *p, const uint8_t **data, size_t *len) {
    const uint64_t start = p->_position;
    if (start >= p->_buffer_size)
        return false;
    size_t n = p->_buffer[start];
    p->_position = start + 1;
    if (n == 254) {
        if (p->_buffer_size < start + 4)
            return false;
        const uint8_t *b = p->_buffer + start + 1;
        n = (size_t)b[0] | ((size_t)b[1] << 8) | ((size_t)b[2] << 16);
        p->_position = start + 4;
    }
    if (p->_buffer_size < p->_position + n)
        return false;
    *data = p->_buffer + p->_position;
    *len = n;
    // Padding is skipped unread; it need not even be present at the end.
    p->_position = (p->_position + n + 3) & ~(uint64_t)3;
    return true;
}

} // namespace

PyObject *TLParserObject::_read_bytes() {
    const uint8_t *data;
    size_t len;
    if (!read_frame(this, &data, &len)) {
        _error = 1;
        return Py_NewRef(S.empty_bytes);
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data), (Py_ssize_t)len);
}

PyObject *TLParserObject::_read_string() {
    const uint8_t *data;
    size_t len;
    if (!read_frame(this, &data, &len)) {
        _error = 1;
        return Py_NewRef(S.empty_str);
    }
    if (len == 0)
        return Py_NewRef(S.empty_str);
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(data), (Py_ssize_t)len, "strict");
}

inline PyObject *TLParserObject::_read_value(TLType field_type, const TLVectorInfo *vec) {
    switch (field_type) {
    case TL_TYPE_INT:
        return PyLong_FromLong((long)(int32_t)_read_int32());
    case TL_TYPE_LONG:
        return PyLong_FromUnsignedLongLong(_read_int64());
    case TL_TYPE_DOUBLE:
        return PyFloat_FromDouble(_read_double());
    case TL_TYPE_STRING:
        return _read_string();
    case TL_TYPE_BYTES:
        return _read_bytes();
    case TL_TYPE_BOOL:
        return Py_NewRef(_read_int32() != 0 ? Py_True : Py_False);
    case TL_TYPE_VECTOR:
        return _read_vector(vec);
    case TL_TYPE_OBJECT:
        return _read_object();
    }
    _error = 1;
    PyErr_Format(PyExc_ValueError, "Unknown type: %d", (int)field_type);
    return nullptr;
}

PyObject *TLParserObject::_read_vector(const TLVectorInfo *vec) {
    if (Py_EnterRecursiveCall(" while unpacking a TL vector"))
        return nullptr;
    PyObject *list = nullptr;
    const uint32_t vid = _read_int32();
    if (vid != kVectorId) {
        _error = 1;
        PyErr_Format(PyExc_ValueError, "Invalid vector ID: 0x%08x", (unsigned)vid);
        goto done;
    }
    {
        const int32_t count = (int32_t)_read_int32();
        if (count < 0) {
            list = PyList_New(count); // the interpreter's own refusal
            goto done;
        }
        // Every element takes at least four bytes: a count the rest of the
        // input cannot hold fails here, before anything proportional to it
        // is allocated or looped over.
        const uint64_t remaining = _buffer_size > _position ? _buffer_size - _position : 0;
        if ((uint64_t)count > remaining / 4) {
            _error = 1;
            PyErr_Format(PyExc_RuntimeError, "Parse error at position %llu",
                         (unsigned long long)_position);
            goto done;
        }
        list = PyList_New(count);
        if (list == nullptr)
            goto done;
        const TLType elem = vec->elem_type;
        const TLVectorInfo *inner = vec->next;
        // Vectors of numbers that the input holds whole: no bounds check or
        // dispatch per element.
        if ((elem == TL_TYPE_LONG || elem == TL_TYPE_INT) &&
            (uint64_t)count * (elem == TL_TYPE_LONG ? 8 : 4) <= remaining) {
            const uint8_t *src = _buffer + _position;
            for (int32_t i = 0; i < count; i++) {
                PyObject *v = elem == TL_TYPE_LONG
                                  ? PyLong_FromUnsignedLongLong(load_le64(src + 8 * (size_t)i))
                                  : PyLong_FromLong((long)(int32_t)load_le32(src + 4 * (size_t)i));
                if (v == nullptr) {
                    Py_CLEAR(list);
                    goto done;
                }
                PyList_SET_ITEM(list, i, v);
            }
            _position += (uint64_t)count * (elem == TL_TYPE_LONG ? 8 : 4);
            goto done;
        }
        for (int32_t i = 0; i < count; i++) {
            PyObject *v = _read_value(elem, inner);
            if (v == nullptr) {
                Py_CLEAR(list);
                goto done;
            }
            PyList_SET_ITEM(list, i, v);
        }
    }
done:
    Py_LeaveRecursiveCall();
    return list;
}

PyObject *TLParserObject::_read_object() {
    if (_buffer_size < _position + 4) {
        _error = 1;
        return Py_NewRef(Py_None);
    }
    TLSchemaCompilerObject *comp = compiler();
    if (comp == nullptr)
        return nullptr;
    if (Py_EnterRecursiveCall(" while unpacking a TL object"))
        return nullptr;
    PyObject *dict = nullptr;
    const uint32_t id = _read_int32();
    const TLConstructor *c = comp->_id_map.find(id);
    if (c == nullptr) {
        PyErr_Format(PyExc_ValueError, "Unknown constructor ID: 0x%08x", (unsigned)id);
        goto done;
    }
    dict = new_dict((Py_ssize_t)c->field_count + 1);
    if (dict == nullptr)
        goto done;
    if (PyDict_SetItem(dict, S.underscore, c->py_name) < 0)
        goto fail;
    {
        uint32_t flags[2] = {0, 0};
        const TLField *f = c->fields;
        const TLField *end = f + c->field_count;
        for (; f < end; f++) {
            if (f->role != TL_ROLE_VALUE) {
                flags[f->role == TL_ROLE_FLAGS2] = _read_int32();
                continue;
            }
            PyObject *v;
            if (f->is_optional) {
                const bool set = (flags[f->flag_info.flags_index != 0] & f->flag_mask) != 0;
                if (f->type == TL_TYPE_BOOL || !set) {
                    PyObject *fixed = f->type == TL_TYPE_BOOL ? (set ? Py_True : Py_False) : Py_None;
                    if (PyDict_SetItem(dict, f->py_name, fixed) < 0)
                        goto fail;
                    continue;
                }
            }
            v = _read_value(f->type, f->vec);
            if (v == nullptr)
                goto fail;
            if (_error) {
                Py_DECREF(v);
                goto done; // the dictionary so far; unpack reports the position
            }
            const int rc = PyDict_SetItem(dict, f->py_name, v);
            Py_DECREF(v);
            if (rc < 0)
                goto fail;
        }
    }
    goto done;
fail:
    Py_CLEAR(dict);
done:
    Py_LeaveRecursiveCall();
    return dict;
}

} // namespace tl

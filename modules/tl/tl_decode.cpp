// Decoding: TL bytes -> dictionaries, read in place from the caller's
// `bytes` object.
//
// Running out of input is not raised where it happens: the short read sets
// `error_`, yields a fallback value, and every enclosing object stops after
// its current field, so the walk winds down and `unpack` reports the
// position. Content that cannot be right raises at once. Either way each
// level that the failure passes through adds itself to the failure path.

#include "tl_parser.h"

#include "tl_errors.h"

#include "../common/py_compat.h"
#include "../common/py_helpers.h"

#include <string.h>

using quarn::Ref;

namespace tl {

namespace {

using quarn::load_le32;
using quarn::load_le64;

} // namespace

inline const uint8_t *Reader::_take(size_t n) {
    if (pos_ > size_ || size_ - pos_ < n) {
        error_ = true;
        return nullptr;
    }
    const uint8_t *p = buf_ + pos_;
    pos_ += n;
    return p;
}

inline uint32_t Reader::_read_int32() {
    const uint8_t *p = _take(4);
    return p ? load_le32(p) : 0;
}

inline uint64_t Reader::_read_int64() {
    const uint8_t *p = _take(8);
    return p ? load_le64(p) : 0;
}

inline double Reader::_read_double() {
    const uint8_t *p = _take(8);
    if (p == nullptr)
        return 0.0;
    const uint64_t bits = load_le64(p);
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

inline bool Reader::read_frame(const uint8_t **data, size_t *len) {
    const size_t start = pos_;
    if (start >= size_)
        return false;
    size_t n = buf_[start];
    pos_ = start + 1;
    if (n == 254) {
        if (size_ - start < 4)
            return false;
        const uint8_t *b = buf_ + start + 1;
        n = (size_t)b[0] | ((size_t)b[1] << 8) | ((size_t)b[2] << 16);
        pos_ = start + 4;
    }
    // The padding is skipped unread, but it must be there: a message whose
    // input ends inside it is cut short like any other, and a stream reader
    // that took it as whole would read the padding as the next message.
    const size_t end = (pos_ + n + 3) & ~(size_t)3;
    if (size_ - pos_ < n || end > size_)
        return false;
    *data = buf_ + pos_;
    *len = n;
    pos_ = end;
    return true;
}

PyObject *Reader::_read_bytes() {
    const uint8_t *data;
    size_t len;
    if (!read_frame(&data, &len)) {
        error_ = true;
        return Py_NewRef(S.empty_bytes);
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data), (Py_ssize_t)len);
}

PyObject *Reader::_read_string() {
    const uint8_t *data;
    size_t len;
    if (!read_frame(&data, &len)) {
        error_ = true;
        return Py_NewRef(S.empty_str);
    }
    if (len == 0)
        return Py_NewRef(S.empty_str);
    PyObject *text = PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(data), (Py_ssize_t)len, "strict");
    if (text == nullptr) {
        // The position of the first byte that is no UTF-8.
        Py_ssize_t start = 0;
        PyObject *exc = PyErr_GetRaisedException();
        if (exc == nullptr || PyUnicodeDecodeError_GetStart(exc, &start) < 0)
            PyErr_Clear();
        PyErr_SetRaisedException(exc);
        fail_at((size_t)(data - buf_) + (size_t)start);
    }
    return text;
}

// A boxed Bool: boolTrue or boolFalse, anything else refused.
QUARN_NOINLINE PyObject *Reader::read_boxed_bool() {
    const uint8_t *p = _take(4);
    if (p == nullptr)
        return Py_NewRef(Py_False);
    const uint32_t id = load_le32(p);
    if (id == kBoolTrueId || id == kBoolFalseId)
        return Py_NewRef(id == kBoolTrueId ? Py_True : Py_False);
    fail_at(pos_ - 4);
    PyErr_Format(PyExc_ValueError, "Invalid Bool ID: 0x%08x", (unsigned)id);
    return nullptr;
}

// A signed little-endian integer of `n` bytes (16 or 32).
QUARN_NOINLINE PyObject *Reader::read_wide(size_t n) {
    const uint8_t *p = _take(n);
    if (p == nullptr)
        return PyLong_FromLong(0);
    const size_t limbs = n / 8;
    const int64_t low = (int64_t)load_le64(p);
    const uint64_t sign = low < 0 ? ~uint64_t{0} : 0;
    bool fits = true;
    for (size_t i = 1; i < limbs; i++)
        fits = fits && load_le64(p + 8 * i) == sign;
    if (fits)
        return PyLong_FromLongLong((long long)low);
    // From the top limb, signed, down: exact ints only, so no caller code.
    Ref value(PyLong_FromLongLong((long long)(int64_t)load_le64(p + 8 * (limbs - 1))));
    Ref shift(PyLong_FromLong(64));
    for (size_t i = limbs - 1; value && shift && i-- > 0;) {
        Ref shifted(PyNumber_Lshift(value.get(), shift.get()));
        Ref limb(PyLong_FromUnsignedLongLong(load_le64(p + 8 * i)));
        value.reset(shifted && limb ? PyNumber_Or(shifted.get(), limb.get()) : nullptr);
    }
    return shift ? value.release() : nullptr;
}

inline PyObject *Reader::_read_value(TLType field_type, const TLVectorInfo *vec) {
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
    case TL_TYPE_SLONG:
        return PyLong_FromLongLong((long long)(int64_t)_read_int64());
    case TL_TYPE_INT128:
        return read_wide(16);
    case TL_TYPE_INT256:
        return read_wide(32);
    case TL_TYPE_BOXED_BOOL:
        return read_boxed_bool();
    case TL_TYPE_TRUE:
        return Py_NewRef(Py_True);
    case TL_TYPE_BARE_VECTOR:
        return _read_vector(vec, true);
    case TL_TYPE_BARE_OBJECT:
        return read_bare(vec->bare);
    case TL_TYPE_RAW_STRING:
        return _read_bytes();
    }
    error_ = true;
    fail_at(pos_);
    PyErr_Format(PyExc_ValueError, "Unknown type: %d", (int)field_type);
    return nullptr;
}

PyObject *Reader::_read_vector(const TLVectorInfo *vec, bool bare) {
    DepthGuard guard(&depth_, " while unpacking a TL vector");
    if (!guard.ok())
        return nullptr;
    // Input that ends before the identifier or the count is a shortage,
    // whatever the zero it leaves would say.
    const uint32_t vid = bare ? kVectorId : _read_int32();
    if (error_)
        return PyList_New(0);
    if (vid != kVectorId) {
        error_ = true;
        fail_at(pos_ - 4);
        PyErr_Format(PyExc_ValueError, "Invalid vector ID: 0x%08x", (unsigned)vid);
        return nullptr;
    }
    const size_t count_at = pos_;
    const int32_t count = (int32_t)_read_int32();
    if (error_)
        return PyList_New(0);
    if (count < 0) {
        // Malformed like any other content that cannot be right: reported
        // where the count is.
        error_ = true;
        bad_count_ = true;
        fail_at(count_at);
        PyErr_Format(PyExc_RuntimeError, "Parse error at position %zu", base_ + count_at);
        return nullptr;
    }
    // Every element takes at least four bytes: a count the rest of the input
    // cannot hold fails here, before anything proportional to it is
    // allocated or looped over.
    const size_t remaining = size_ > pos_ ? size_ - pos_ : 0;
    if ((size_t)count > remaining / 4) {
        error_ = true;
        fail_at(pos_);
        PyErr_Format(PyExc_RuntimeError, "Parse error at position %zu", base_ + pos_);
        return nullptr;
    }
    Ref list(PyList_New(count));
    if (!list)
        return nullptr;
    const TLType elem = vec->elem_type;
    const TLVectorInfo *inner = vec->next;
    // Vectors of numbers that the input holds whole: no bounds check or
    // dispatch per element.
    if ((elem == TL_TYPE_LONG || elem == TL_TYPE_INT || elem == TL_TYPE_SLONG) &&
        (size_t)count * (elem == TL_TYPE_INT ? 4 : 8) <= remaining) {
        const uint8_t *src = buf_ + pos_;
        for (int32_t i = 0; i < count; i++) {
            PyObject *v =
                elem == TL_TYPE_LONG    ? PyLong_FromUnsignedLongLong(load_le64(src + 8 * (size_t)i))
                : elem == TL_TYPE_SLONG ? PyLong_FromLongLong((long long)(int64_t)load_le64(src + 8 * (size_t)i))
                                        : PyLong_FromLong((long)(int32_t)load_le32(src + 4 * (size_t)i));
            if (v == nullptr)
                return nullptr;
            PyList_SET_ITEM(list.get(), i, v);
        }
        pos_ += (size_t)count * (elem == TL_TYPE_INT ? 4 : 8);
        return list.release();
    }
    for (int32_t i = 0; i < count; i++) {
        PyObject *v = _read_value(elem, inner);
        if (v == nullptr) {
            path_.set_index(i);
            return nullptr;
        }
        PyList_SET_ITEM(list.get(), i, v);
        // A shortage ends the walk where it happened: the rest of the input
        // is not the rest of this message, and read as elements it could
        // only give content errors in place of the shortage.
        if (error_) {
            path_.set_index(i);
            return PyList_New(0);
        }
    }
    return list.release();
}

void Reader::note_raise(const TLConstructor *ctor, const TLField *field) {
    // The innermost level that sees the exception starts its path afresh:
    // whatever a shortage recorded before is not what the caller will see.
    if (!raising_) {
        raising_ = true;
        path_.clear_segments();
    }
    path_.add(ctor, field);
}

// The dictionary of an object of `c`, from its fields on.
QUARN_FORCE_INLINE PyObject *Reader::read_fields(const TLConstructor *c) {
    // The record's second line (the field names) is wanted soon after its
    // first; asked for together.
    QUARN_PREFETCH(reinterpret_cast<const char *>(c) + 64);
    // From the template, only what the message holds needs setting: the
    // keys are in place, in order, with the values of absent fields.
    PyObject *const tmpl = c->decoded_template.get();
    Ref dict(tmpl != nullptr ? PyDict_Copy(tmpl) : quarn::dict_new_presized((Py_ssize_t)c->fields.size() + 1));
    if (!dict || (tmpl == nullptr && PyDict_SetItem(dict.get(), S.underscore, c->py_name.get()) < 0))
        return nullptr;
    // A field's value goes straight into its item of the copy, which the
    // template put at `item` ("_" is item 0, then the value fields in
    // order); PyDict_SetItem where that does not apply.
    // The field arrays, read once: the calls below could, for all the
    // compiler knows, change the record.
    const TLField *const fields = c->fields.data();
    const TLFieldName *const names = c->names.data();
    const size_t nfields = c->fields.size();
    auto set_field = [&](size_t i, Py_ssize_t item, PyObject *v) {
        PyObject *key = names[i].py_name.get();
        return (tmpl != nullptr && quarn::dict_replace_at(dict.get(), item, key, v)) ||
               PyDict_SetItem(dict.get(), key, v) == 0;
    };
    uint32_t local[FlagWords::kInline] = {0, 0};
    FlagWords more;
    uint32_t *const flags = more.words(c->nwords, local);
    if (flags == nullptr)
        return nullptr;
    Py_ssize_t item = 0;
    for (size_t i = 0; i < nfields; i++) {
        const TLField &f = fields[i];
        if (f.role != TL_ROLE_VALUE) {
            flags[f.flag_word] = _read_int32();
            if (error_) {
                path_.add(c, &f);
                return dict.release(); // as for a value field, below
            }
            continue;
        }
        item++;
        if (f.is_optional) {
            const bool set = f.flag_set(flags);
            if (f.type == TL_TYPE_BOOL || !set) {
                PyObject *fixed = f.type == TL_TYPE_BOOL ? (set ? Py_True : Py_False) : Py_None;
                if (tmpl != nullptr && fixed != Py_True)
                    continue; // the template's value
                if (!set_field(i, item, fixed)) {
                    note_raise(c, &f);
                    return nullptr;
                }
                continue;
            }
        }
        Ref v(_read_value(f.type, f.levels(names[i])));
        if (!v) {
            note_raise(c, &f);
            return nullptr;
        }
        if (error_) {
            path_.add(c, &f);
            return dict.release(); // the dictionary so far; unpack reports the position
        }
        if (!set_field(i, item, v.get())) {
            note_raise(c, &f);
            return nullptr;
        }
    }
    return dict.release();
}

PyObject *Reader::_read_object() {
    if (pos_ > size_ || size_ - pos_ < 4) {
        error_ = true;
        return Py_NewRef(Py_None);
    }
    DepthGuard guard(&depth_, " while unpacking a TL object");
    if (!guard.ok())
        return nullptr;
    const uint32_t id = _read_int32();
    const TLConstructor *c = schema_.id_map.find(id);
    if (c == nullptr) {
        fail_at(pos_ - 4);
        PyErr_Format(PyExc_ValueError, "Unknown constructor ID: 0x%08x", (unsigned)id);
        if (id == kVectorId && depth_.levels == 1)
            add_hint("a message that is a vector is read with type=, as in "
                     "unpack(data, type=\"Vector<T>\")");
        return nullptr;
    }
    return read_fields(c);
}

// A bare object: the fields of `c`, with no identifier before them.
QUARN_NOINLINE PyObject *Reader::read_bare(const TLConstructor *c) {
    DepthGuard guard(&depth_, " while unpacking a TL object");
    if (!guard.ok())
        return nullptr;
    return read_fields(c);
}

PyObject *Reader::unpack() {
    Ref result(_read_object());
    return finish(result.release());
}

PyObject *Reader::unpack_typed(TLType type, const TLVectorInfo *aux) {
    Ref result(_read_value(type, aux));
    if (!result || error_)
        path_.flush_index();
    return finish(result.release());
}

PyObject *Reader::finish(PyObject *value) {
    Ref result(value);
    if (result && error_) {
        result.reset(nullptr);
        fail_at(pos_);
        PyErr_Format(PyExc_RuntimeError, "Parse error at position %zu", base_ + pos_);
    }
    if (!result) {
        path_.annotate("unpacking");
        Ref path(path_.as_tuple());
        to_tl_error(WalkKind::Unpack, path.get(),
                    (Py_ssize_t)(fail_pos_ != SIZE_MAX ? fail_pos_ : base_ + pos_), !bad_count_);
        return nullptr;
    }
    return result.release();
}

} // namespace tl

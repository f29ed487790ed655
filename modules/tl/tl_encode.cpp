// Encoding: dictionaries -> TL bytes, built in the Writer's buffer.
//
// Unlike decoding, this walk may run caller code (dict subclass item access,
// __int__/__float__/__index__, truth tests, iteration, a key's __eq__).
// Values of the exact built-in types run none and take the fast paths; every
// other conversion is a slow path that first calls before_caller_code(), so
// that from then on every value such code could drop is held by a strong
// reference while it is in use (see ValueStack). A list is re-measured
// before each element is taken from it.

#include "tl_parser.h"

#include "tl_errors.h"

#include "../common/py_helpers.h"
#include "../common/py_compat.h"
#include "tl_dict.h"

#include <bit>
#include <limits.h>
#include <new>
#include <string.h>

using quarn::Ref;

namespace tl {

namespace {

using quarn::put_le32;
using quarn::put_le64;

// An int, or what the value's __int__ makes of it, as a new reference.
PyObject *as_int(PyObject *value) {
    if (PyLong_Check(value))
        return Py_NewRef(value);
    PyNumberMethods *nb = Py_TYPE(value)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    Ref r(nb->nb_int(value));
    if (!r || PyLong_CheckExact(r.get()))
        return r.release();
    if (!PyLong_Check(r.get())) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                     Py_TYPE(r.get())->tp_name);
        return nullptr;
    }
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                         "__int__ returned non-int (type %.200s).  The ability to return an "
                         "instance of a strict subclass of int is deprecated, and may be "
                         "removed in a future version of Python.",
                         Py_TYPE(r.get())->tp_name) < 0)
        return nullptr;
    return r.release();
}

// What as_int makes of `value`, as a signed number from `lo` to `hi`:
// OverflowError "value too large to convert to <c_type>" beyond them.
bool to_signed_slow(PyObject *value, long long lo, long long hi, const char *c_type,
                    long long *out) {
    Ref num(as_int(value));
    if (!num)
        return false;
    int overflow;
    long long v = PyLong_AsLongLongAndOverflow(num.get(), &overflow);
    if (v == -1 && PyErr_Occurred())
        return false;
    if (overflow != 0 || v < lo || v > hi) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", c_type);
        return false;
    }
    *out = v;
    return true;
}

bool to_int32_slow(PyObject *value, uint32_t *out) {
    long long v;
    if (!to_signed_slow(value, INT32_MIN, INT32_MAX, "int32_t", &v))
        return false;
    *out = (uint32_t)(int32_t)v;
    return true;
}

// An exact int that fits: no call, no exception. False sends the caller to
// to_int32_slow, which may run caller code.
inline bool to_int32_fast(PyObject *value, uint32_t *out) {
    uint64_t mag;
    bool neg;
    if (quarn::long_parts(value, &mag, &neg) && mag <= (neg ? 0x80000000ull : 0x7FFFFFFFull)) {
        *out = neg ? (uint32_t)(0u - (uint32_t)mag) : (uint32_t)mag;
        return true;
    }
    return false;
}

bool to_uint64_slow(PyObject *value, uint64_t *out) {
    Ref num(as_int(value));
    if (!num)
        return false;
    int overflow;
    long long v = PyLong_AsLongLongAndOverflow(num.get(), &overflow);
    if (v == -1 && PyErr_Occurred())
        return false;
    if (overflow < 0 || (overflow == 0 && v < 0)) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %.200s", "uint64_t");
        return false;
    }
    if (overflow == 0) {
        *out = (uint64_t)v;
        return true;
    }
    unsigned long long u = PyLong_AsUnsignedLongLong(num.get());
    if (u == (unsigned long long)-1 && PyErr_Occurred())
        return false;
    *out = u;
    return true;
}

bool to_int64_slow(PyObject *value, uint64_t *out) {
    long long v;
    if (!to_signed_slow(value, LLONG_MIN, LLONG_MAX, "int64_t", &v))
        return false;
    *out = (uint64_t)v;
    return true;
}

// As to_int32_fast, for to_int64_slow.
inline bool to_int64_fast(PyObject *value, uint64_t *out) {
    uint64_t mag;
    bool neg;
    if (quarn::long_parts(value, &mag, &neg) && mag <= (neg ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull)) {
        *out = neg ? 0 - mag : mag;
        return true;
    }
    return false;
}

// As to_int32_fast, for to_uint64_slow.
inline bool to_uint64_fast(PyObject *value, uint64_t *out) {
    uint64_t mag;
    bool neg;
    if (quarn::long_parts(value, &mag, &neg) && !neg) {
        *out = mag;
        return true;
    }
    return false;
}

// Raises the ValueError for field `missing` of `c`: optional, carrying
// bytes, without a value, while its condition bit is set by another field
// on it. `set_it(j)` tells whether field j's value set its bit; the first
// such field on the same bit is named.
template <class SetIt>
void missing_on_set_bit(const TLConstructor *c, size_t missing, bool standard, SetIt set_it) {
    const TLField &f = c->fields[missing];
    PyObject *setter = nullptr;
    for (size_t j = 0; j < c->fields.size() && setter == nullptr; j++) {
        const TLField &g = c->fields[j];
        if (j != missing && g.role == TL_ROLE_VALUE && g.is_optional &&
            g.flag_word == f.flag_word && g.flag_bit == f.flag_bit && set_it(j))
            setter = c->field_key(j);
    }
    if (setter == nullptr) // not reached: a set bit always has a setter
        setter = S.underscore;
    // The word by the name of its "#" field where those are the words (the
    // standard profile), else by its fixed name.
    PyObject *word = nullptr;
    for (size_t j = 0; standard && j < c->fields.size() && word == nullptr; j++) {
        if (c->fields[j].role != TL_ROLE_VALUE && c->fields[j].flag_word == f.flag_word)
            word = c->field_key(j);
    }
    Ref fixed;
    if (word == nullptr) {
        fixed.reset(PyUnicode_FromString(f.flag_word == 0 ? "flags" : "flags2"));
        if (!fixed)
            return;
        word = fixed.get();
    }
    PyErr_Format(PyExc_ValueError, "Field '%U' is missing, but '%U' sets its flag bit %U.%d",
                 c->field_key(missing), setter, word, (int)f.flag_bit);
}

// Raises the ValueError for field `i` of `c`, whose flags word is not
// written before it (TLField::bit_unread), given a value that would set its
// bit: a reader would not see the bit, and would read what follows as the
// next field.
void unread_bit_error(const TLConstructor *c, size_t i) {
    const TLField &f = c->fields[i];
    bool later = false;
    for (size_t j = i + 1; j < c->fields.size() && !later; j++)
        later = c->fields[j].role != TL_ROLE_VALUE && c->fields[j].flag_word == f.flag_word;
    PyErr_Format(PyExc_ValueError, "Field '%U' cannot be set: its flags word '%s' is %s",
                 c->field_key(i), f.flag_word == 0 ? "flags" : "flags2",
                 later ? "written after it" : "missing");
}

// Whether `type` is a kind that strict=True holds to True and False.
inline bool bool_kind(TLType type) {
    return type == TL_TYPE_BOOL || type == TL_TYPE_BOXED_BOOL || type == TL_TYPE_TRUE;
}

// The value stored under `key` of a dict subclass, looked for in the
// dictionary's own storage and fetched by item access. Returns 1 with the
// value in *out, 0 when absent, -1 with an exception set.
int fetch_item(PyObject *dict, PyObject *key, Ref *out) {
    out->reset(nullptr);
    const int has = PyDict_Contains(dict, key);
    if (has <= 0)
        return has;
    out->reset(PyObject_GetItem(dict, key));
    return *out ? 1 : -1;
}

} // namespace

ValueStack::~ValueStack() {
    if (slots_ != inline_)
        PyMem_Free(slots_);
}

bool ValueStack::push(size_t n, size_t *base) {
    if (cap_ - top_ < n) {
        size_t cap = cap_;
        while (cap - top_ < n) {
            if (cap > PY_SSIZE_T_MAX / (2 * sizeof(PyObject *))) {
                PyErr_NoMemory();
                return false;
            }
            cap *= 2;
        }
        PyObject **grown = static_cast<PyObject **>(PyMem_Malloc(cap * sizeof(PyObject *)));
        if (grown == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        memcpy(grown, slots_, top_ * sizeof(PyObject *));
        if (slots_ != inline_)
            PyMem_Free(slots_);
        slots_ = grown;
        cap_ = cap;
    }
    *base = top_;
    memset(slots_ + top_, 0, n * sizeof(PyObject *));
    top_ += n;
    return true;
}

void ValueStack::pop(size_t base) {
    if (!strong_) {
        top_ = base;
        return;
    }
    // Dropping a value may run its finalizer, which cannot reach this stack;
    // the slots are emptied first all the same.
    while (top_ > base) {
        PyObject *v = slots_[--top_];
        Py_XDECREF(v);
    }
}

Writer::~Writer() {
    if (buf_ != inline_)
        PyMem_Free(buf_);
}

bool Writer::grow(size_t needed) {
    size_t size = cap_;
    if (needed > (size_t)PY_SSIZE_T_MAX - pos_) {
        PyErr_SetString(PyExc_MemoryError, "Cannot reallocate buffer");
        return false;
    }
    const size_t required = pos_ + needed;
    do {
        size *= 2;
    } while (size < required);
    uint8_t *grown;
    if (buf_ == inline_) {
        grown = static_cast<uint8_t *>(PyMem_Malloc(size));
        if (grown != nullptr)
            memcpy(grown, inline_, pos_);
    } else {
        grown = static_cast<uint8_t *>(PyMem_Realloc(buf_, size));
    }
    if (grown == nullptr) {
        PyErr_SetString(PyExc_MemoryError, "Cannot reallocate buffer");
        return false;
    }
    buf_ = grown;
    cap_ = size;
    return true;
}

inline bool Writer::_write_int32(uint32_t value) {
    if (!_ensure_buffer(4))
        return false;
    put_le32(buf_ + pos_, value);
    pos_ += 4;
    return true;
}

inline bool Writer::_write_int64(uint64_t value) {
    if (!_ensure_buffer(8))
        return false;
    put_le64(buf_ + pos_, value);
    pos_ += 8;
    return true;
}

inline bool Writer::_write_double(double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return _write_int64(bits);
}

// The frame of a byte string: length, data, zero padding to four bytes.
inline bool Writer::_write_frame(const char *data, size_t len) {
    if (len > kMaxFramedLength) {
        PyErr_Format(PyExc_ValueError,
                     "string or bytes value of %zu bytes is over the TL limit of 16777215 bytes",
                     len);
        return false;
    }
    if (!_ensure_buffer(len + 16))
        return false;
    uint8_t *out = buf_ + pos_;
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
    // Zero the padding whole: up to three bytes, within the room asked for.
    memset(out + n, 0, 3);
    pos_ += (n + 3) & ~(size_t)3;
    return true;
}

bool Writer::_write_bytes(PyObject *data) {
    if (data == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return false;
    }
    if (!PyBytes_Check(data)) {
        expected_type("bytes", data);
        return false;
    }
    return _write_frame(PyBytes_AS_STRING(data), (size_t)PyBytes_GET_SIZE(data));
}

// A `string` value: a str as its UTF-8, or any bytes-like object as it is
// (a peer's schema may declare binary data as `string`, which on the wire is
// the same as `bytes`).
bool Writer::_write_string(PyObject *data) {
    if (data == Py_None) {
        none_attribute("encode");
        return false;
    }
    if (PyUnicode_CheckExact(data)) {
        if (PyUnicode_IS_COMPACT_ASCII(data))
            return _write_frame(static_cast<const char *>(PyUnicode_DATA(data)),
                                (size_t)PyUnicode_GET_LENGTH(data));
        Py_ssize_t len;
        const char *utf8 = PyUnicode_AsUTF8AndSize(data, &len);
        return utf8 != nullptr && _write_frame(utf8, (size_t)len);
    }
    if (PyBytes_Check(data))
        return _write_frame(PyBytes_AS_STRING(data), (size_t)PyBytes_GET_SIZE(data));
    if (!PyUnicode_Check(data) && PyObject_CheckBuffer(data)) {
        // The export is the object's own code.
        before_caller_code();
        quarn::BufView view;
        Py_ssize_t len = 0;
        const uint8_t *bytes = view.readonly(data, &len);
        if (bytes == nullptr && PyErr_Occurred())
            return false;
        // An empty export may give no address at all.
        return _write_frame(bytes != nullptr ? reinterpret_cast<const char *>(bytes) : "",
                            (size_t)len);
    }
    Py_ssize_t len;
    const char *utf8 = PyUnicode_AsUTF8AndSize(data, &len);
    if (utf8 == nullptr) {
        if (!PyUnicode_Check(data))
            add_hint("a string field takes a str or a bytes-like object");
        return false;
    }
    return _write_frame(utf8, (size_t)len);
}

// A signed integer of `n` bytes (16 or 32), little-endian two's complement.
QUARN_NOINLINE bool Writer::write_wide(PyObject *value, size_t n) {
    if (!PyLong_CheckExact(value))
        before_caller_code();
    Ref num(as_int(value));
    if (!num)
        return false;
    // int's own operations, whatever subclass `num` is: no caller code.
    PyNumberMethods *const ops = PyLong_Type.tp_as_number;
    Ref bits(PyLong_FromLong((long)(8 * n - 1)));
    Ref one(PyLong_FromLong(1));
    Ref top(bits && one ? ops->nb_lshift(one.get(), bits.get()) : nullptr); // 2**(8n-1)
    Ref low(top ? ops->nb_negative(top.get()) : nullptr);
    if (!low)
        return false;
    Ref below(PyLong_Type.tp_richcompare(num.get(), low.get(), Py_LT));
    Ref above(PyLong_Type.tp_richcompare(num.get(), top.get(), Py_GE));
    if (!below || !above)
        return false;
    if (below.get() == Py_True || above.get() == Py_True) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s",
                     n == 16 ? "int128" : "int256");
        return false;
    }
    if (!_ensure_buffer(n))
        return false;
    Ref sixty_four(PyLong_FromLong(64));
    if (!sixty_four)
        return false;
    uint8_t *out = buf_ + pos_;
    for (size_t i = 0; i < n / 8; i++) {
        const unsigned long long limb = PyLong_AsUnsignedLongLongMask(num.get());
        if (limb == (unsigned long long)-1 && PyErr_Occurred())
            return false;
        put_le64(out + 8 * i, (uint64_t)limb);
        if (i + 1 < n / 8) {
            num.reset(ops->nb_rshift(num.get(), sixty_four.get())); // floor: keeps the sign
            if (!num)
                return false;
        }
    }
    pos_ += n;
    return true;
}

// The common cases inline, so that a field's write costs its dispatch and
// its store: exact ints, bools, nested vectors and objects (the walk goes
// on in those); the rest out of line.
QUARN_FORCE_INLINE bool Writer::_write_value(PyObject *value, TLType field_type,
                                             const TLVectorInfo *vec) {
    // The standard profile's kinds apart: a switch over all of them is
    // compiled into a jump table, whose one indirect branch predicts the
    // default profile's run of field kinds worse than the short chain of
    // tests its five kinds get on their own.
    if (field_type > TL_TYPE_OBJECT) [[unlikely]] {
        switch (field_type) {
        case TL_TYPE_SLONG: {
            uint64_t v;
            if (to_int64_fast(value, &v))
                return _write_int64(v);
            break;
        }
        case TL_TYPE_BOXED_BOOL:
            if (value == Py_True || value == Py_False)
                return _write_int32(value == Py_True ? kBoolTrueId : kBoolFalseId);
            break;
        case TL_TYPE_BARE_VECTOR:
            return _write_vector(value, vec, true);
        case TL_TYPE_BARE_OBJECT:
            return write_bare(value, vec->bare);
        default:
            break;
        }
        return write_value_rest(value, field_type);
    }
    switch (field_type) {
    case TL_TYPE_INT: {
        uint32_t v;
        if (to_int32_fast(value, &v))
            return _write_int32(v);
        break;
    }
    case TL_TYPE_LONG: {
        uint64_t v;
        if (to_uint64_fast(value, &v))
            return _write_int64(v);
        break;
    }
    case TL_TYPE_BOOL:
        if (value == Py_True || value == Py_False)
            return _write_int32(value == Py_True);
        break;
    case TL_TYPE_VECTOR:
        return _write_vector(value, vec);
    case TL_TYPE_OBJECT:
        return _write_object(value);
    default:
        break;
    }
    return write_value_rest(value, field_type);
}

QUARN_NOINLINE bool Writer::write_value_rest(PyObject *value, TLType field_type) {
    switch (field_type) {
    case TL_TYPE_INT: {
        uint32_t v;
        before_caller_code();
        return to_int32_slow(value, &v) && _write_int32(v);
    }
    case TL_TYPE_LONG: {
        uint64_t v;
        before_caller_code();
        return to_uint64_slow(value, &v) && _write_int64(v);
    }
    case TL_TYPE_DOUBLE: {
        if (PyFloat_CheckExact(value))
            return _write_double(PyFloat_AS_DOUBLE(value));
        before_caller_code();
        const double d = PyFloat_AsDouble(value);
        if (d == -1.0 && PyErr_Occurred())
            return false;
        return _write_double(d);
    }
    case TL_TYPE_STRING:
    case TL_TYPE_RAW_STRING:
        return _write_string(value);
    case TL_TYPE_BYTES:
        return _write_bytes(value);
    case TL_TYPE_BOOL: {
        if (strict_) {
            expected_type("bool", value);
            return false;
        }
        if (value == Py_None)
            return _write_int32(0);
        before_caller_code();
        const int truth = PyObject_IsTrue(value);
        return truth >= 0 && _write_int32((uint32_t)truth);
    }
    case TL_TYPE_SLONG: {
        uint64_t v;
        before_caller_code();
        return to_int64_slow(value, &v) && _write_int64(v);
    }
    case TL_TYPE_INT128:
        return write_wide(value, 16);
    case TL_TYPE_INT256:
        return write_wide(value, 32);
    case TL_TYPE_BOXED_BOOL: {
        if (strict_) {
            expected_type("bool", value);
            return false;
        }
        int truth = 0;
        if (value != Py_None) {
            before_caller_code();
            if ((truth = PyObject_IsTrue(value)) < 0)
                return false;
        }
        return _write_int32(truth ? kBoolTrueId : kBoolFalseId);
    }
    case TL_TYPE_TRUE:
        if (strict_ && value != Py_True && value != Py_False) {
            expected_type("bool", value);
            return false;
        }
        return true; // no bytes
    case TL_TYPE_VECTOR:
    case TL_TYPE_OBJECT:
    case TL_TYPE_BARE_VECTOR:
    case TL_TYPE_BARE_OBJECT:
        break; // _write_value's own
    }
    PyErr_Format(PyExc_ValueError, "Unknown type: %d", (int)field_type);
    return false;
}

// What a required field that the dictionary lacks is written as: the zero
// of its type; an object has no zero and fails as an empty one would.
bool Writer::_write_missing(TLType field_type, const TLVectorInfo *aux) {
    switch (field_type) {
    case TL_TYPE_INT:
    case TL_TYPE_BOOL:
        return _write_int32(0);
    case TL_TYPE_LONG:
        return _write_int64(0);
    case TL_TYPE_DOUBLE:
        return _write_double(0.0);
    case TL_TYPE_STRING:
    case TL_TYPE_BYTES:
    case TL_TYPE_RAW_STRING:
        return _write_frame("", 0);
    case TL_TYPE_VECTOR:
        return _write_int32(kVectorId) && _write_int32(0);
    case TL_TYPE_OBJECT: {
        Ref empty(PyDict_New());
        if (empty && !_write_object(empty.get())) {
            add_hint("the field is required and was not given");
            return false;
        }
        return static_cast<bool>(empty);
    }
    case TL_TYPE_SLONG:
        return _write_int64(0);
    case TL_TYPE_INT128:
        return _write_int64(0) && _write_int64(0);
    case TL_TYPE_INT256:
        return _write_int64(0) && _write_int64(0) && _write_int64(0) && _write_int64(0);
    case TL_TYPE_BOXED_BOOL:
        return _write_int32(kBoolFalseId);
    case TL_TYPE_TRUE:
        return true;
    case TL_TYPE_BARE_VECTOR:
        return _write_int32(0);
    case TL_TYPE_BARE_OBJECT: {
        Ref empty(PyDict_New());
        return empty && write_bare(empty.get(), aux->bare);
    }
    }
    PyErr_Format(PyExc_ValueError, "Unknown type: %d", (int)field_type);
    return false;
}

namespace {

// Values whose conversion runs no caller code, so a borrowed reference
// from the list is safe while it is written.
inline bool plain_value(PyObject *v) {
    return PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) ||
           PyBytes_CheckExact(v);
}

} // namespace

bool Writer::_write_vector(PyObject *vector, const TLVectorInfo *vec, bool bare) {
    Ref list;
    if (PyList_CheckExact(vector)) {
        list.reset(Py_NewRef(vector));
    } else if (PyList_Check(vector)) {
        expected_type("list", vector);
        add_hint("a vector is a list, a tuple or another iterable, but not a subclass of list");
        return false;
    } else {
        before_caller_code();
        list.reset(PySequence_List(vector));
        if (!list)
            return false;
    }
    DepthGuard guard(&depth_, " while packing a TL vector");
    if (!guard.ok())
        return false;
    const Py_ssize_t count = PyList_GET_SIZE(list.get());
    if (count > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "vector has too many elements for TL");
        return false;
    }
    if ((!bare && !_write_int32(kVectorId)) || !_write_int32((uint32_t)count))
        return false;
    const TLType elem = vec->elem_type;
    const TLVectorInfo *inner = vec->next;
    // Room for fixed-size elements up front, so that their writes do not
    // grow the buffer one by one. The kinds by a mask, not a chain of
    // compares: vectors of every kind come in no order a branch could learn.
    constexpr uint32_t kFixedWidth = 1u << TL_TYPE_INT | 1u << TL_TYPE_LONG |
                                     1u << TL_TYPE_DOUBLE | 1u << TL_TYPE_SLONG;
    if (((kFixedWidth >> elem) & 1u) != 0 &&
        !_ensure_buffer((size_t)count * (elem == TL_TYPE_INT ? 4 : 8)))
        return false;
    // Each element's head is asked for sixteen elements ahead (enough to
    // cover a miss to memory at a few nanoseconds per element), an
    // object's key table one element ahead, once its head has arrived.
    constexpr Py_ssize_t kAhead = 16;
    for (Py_ssize_t j = 0; j < count && j < kAhead; j++)
        QUARN_PREFETCH(PyList_GET_ITEM(list.get(), j));
    for (Py_ssize_t i = 0; i < count; i++) {
        const Py_ssize_t now = PyList_GET_SIZE(list.get());
        if (i + kAhead < now)
            QUARN_PREFETCH(PyList_GET_ITEM(list.get(), i + kAhead));
        if (elem == TL_TYPE_OBJECT && i + 1 < now) {
            PyObject *next = PyList_GET_ITEM(list.get(), i + 1);
            if (PyDict_CheckExact(next))
                quarn::dict_prefetch_items(next);
        }
        // Element conversions may run caller code that changes the list.
        if (i >= PyList_GET_SIZE(list.get())) {
            PyErr_SetString(PyExc_RuntimeError, "list changed size during iteration");
            path_.set_index(i);
            return false;
        }
        PyObject *item = PyList_GET_ITEM(list.get(), i);
        bool ok;
        if (plain_value(item)) {
            ok = _write_value(item, elem, inner);
        } else {
            Ref hold(Py_NewRef(item));
            ok = _write_value(hold.get(), elem, inner);
        }
        if (!ok) {
            path_.set_index(i);
            if (PyDict_Check(vector))
                add_hint("a dict given for a vector is read as its keys: give a list");
            return false;
        }
    }
    return true;
}

// The record the "_" value `name` names, or null with an exception set.
// `value` is the object being written, for the error of a name given by a
// mapping that is not a dict.
const TLConstructor *Writer::constructor_named(PyObject *name, PyObject *value) {
    // A name met before is known by its identity alone: an exact, non-empty
    // str, which need not be read.
    if (PyDict_Check(value)) {
        if (const TLConstructor *c = schema_.str_map.find_seen(name))
            return c;
    }
    if (name != Py_None && !PyUnicode_CheckExact(name)) {
        expected_type("str", name);
        return nullptr;
    }
    if (name == Py_None || PyUnicode_GET_LENGTH(name) == 0) {
        PyErr_SetString(PyExc_ValueError, "Object must have '_' field");
        return nullptr;
    }
    if (!PyDict_Check(value)) {
        expected_type("dict", value);
        return nullptr;
    }
    const TLConstructor *c = schema_.find_name(name);
    if (c == nullptr && !PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "Unknown constructor: %U", name);
    return c;
}

bool Writer::_write_object(PyObject *value) {
    // `value` needs no reference of its own: whoever handed it over holds
    // one for the whole walk of it (the caller of pack, the snapshot of the
    // enclosing object, the vector's list, or the mapping walk's Ref).
    // Both are tail calls: this level adds no frame of its own.
    return PyDict_CheckExact(value) ? write_dict(value) : write_mapping(value);
}

// Any other object: a dict subclass, or an object that is no dict at all
// (which fails, after its `get` is asked for the name).
QUARN_NOINLINE bool Writer::write_mapping(PyObject *value) {
    before_caller_code();
    Ref name(PyObject_CallMethodOneArg(value, S.get, S.underscore));
    if (!name) {
        // No `get` at all (the interpreter's refusal has no traceback; one
        // that caller code raised has).
        PyObject *exc = PyErr_GetRaisedException();
        PyObject *tb = exc != nullptr ? PyException_GetTraceback(exc) : nullptr;
        const bool lookup = tb == nullptr && PyErr_GivenExceptionMatches(exc, PyExc_AttributeError);
        Py_XDECREF(tb);
        PyErr_SetRaisedException(exc);
        if (lookup)
            add_hint("a TL object is a dict whose \"_\" names its constructor");
        return false;
    }
    const TLConstructor *c = constructor_named(name.get(), value);
    if (c == nullptr)
        return false;
    DepthGuard guard(&depth_, " while packing a TL object");
    return guard.ok() && write_mapping_fields(c, value, true);
}

namespace {

// Whether the exact str `key` is "_": the interned one that literals give, or
// any other str of that text (json.loads makes its own).
inline bool is_underscore(PyObject *key) {
    return key == S.underscore ||
           (PyUnicode_GET_LENGTH(key) == 1 && PyUnicode_READ_CHAR(key, 0) == '_');
}

} // namespace

// An exact dict's object. The name is a borrowed reference, which nothing
// can drop before its last use (find_name runs no caller code).
bool Writer::write_dict(PyObject *dict) {
    // "_" usually comes first: then the first item is the name, no lookup
    // is needed, and the snapshot goes on from the second item. Elsewhere,
    // a dict whose keys are all str holds at most one "_", which a walk
    // over its items finds without running caller code; a dict with keys
    // of other types is asked by lookup, which may call their __eq__.
    quarn::DictItems items(dict);
    PyObject *key, *name = nullptr;
    bool name_first = false, all_str = true;
    for (bool first = true; items.next(&key, &name); first = false) {
        if (!PyUnicode_CheckExact(key)) {
            all_str = false;
            break;
        }
        if (is_underscore(key)) {
            name_first = first;
            break;
        }
        name = nullptr;
    }
    if (!all_str) {
        before_caller_code();
        name = PyDict_GetItemWithError(dict, S.underscore);
        if (name == nullptr && PyErr_Occurred())
            return false;
    }
    if (name == nullptr)
        name = Py_None;
    const TLConstructor *c = constructor_named(name, dict);
    if (c == nullptr)
        return false;
    DepthGuard guard(&depth_, " while packing a TL object");
    if (!guard.ok())
        return false;
    // From the first item again when "_" was not first, or is also a
    // field's key (and after a lookup, which may have changed the dict).
    if (!name_first || c->has_underscore_field)
        items.restart();
    return write_dict_fields(c, dict, &items, true);
}

// A bare object of `c`: its fields without the identifier. A name in "_"
// is not needed, but one that is given must be c's.
QUARN_NOINLINE bool Writer::write_bare(PyObject *value, const TLConstructor *c) {
    if (!PyDict_Check(value)) {
        expected_type("dict", value);
        return false;
    }
    const bool exact = PyDict_CheckExact(value);
    Ref name;
    if (exact) {
        // As write_dict: a walk over the items finds "_" without caller
        // code when every key is an exact str.
        quarn::DictItems items(value);
        PyObject *key, *v;
        bool all_str = true;
        while (items.next(&key, &v)) {
            if (!PyUnicode_CheckExact(key)) {
                all_str = false;
                break;
            }
            if (is_underscore(key)) {
                name.reset(Py_NewRef(v));
                break;
            }
        }
        if (!all_str) {
            before_caller_code();
            if (quarn::dict_get_ref(value, S.underscore, &v) < 0)
                return false;
            name.reset(v);
        }
    } else {
        before_caller_code();
        name.reset(PyObject_CallMethodOneArg(value, S.get, S.underscore));
        if (!name)
            return false;
    }
    if (name && name.get() != Py_None) {
        if (!PyUnicode_CheckExact(name.get())) {
            expected_type("str", name.get());
            return false;
        }
        Py_ssize_t len;
        const char *utf8 = PyUnicode_AsUTF8AndSize(name.get(), &len);
        if (utf8 == nullptr)
            return false;
        if (strnlen(utf8, (size_t)len) != c->name.size() ||
            memcmp(utf8, c->name.data(), c->name.size()) != 0) {
            PyErr_Format(PyExc_ValueError, "Expected '%s' for a bare object, got '%U'",
                         c->name.c_str(), name.get());
            return false;
        }
    }
    DepthGuard guard(&depth_, " while packing a TL object");
    if (!guard.ok())
        return false;
    if (!exact)
        return write_mapping_fields(c, value, false);
    quarn::DictItems items(value);
    return write_dict_fields(c, value, &items, false);
}

// The snapshot of an exact dict (see write_dict_fields): each field's value
// into `values`, both flags words from them, and in *due a bit for each of
// the first 64 fields that writes something. Out of line, so that its
// locals are not part of every level of nesting. False with an exception
// set.
QUARN_NOINLINE bool Writer::take_snapshot(const TLConstructor *c, PyObject *dict,
                                          quarn::DictItems *items, ValueFrame *values,
                                          uint32_t *flags, uint64_t *due) {
    const size_t nfields = c->fields.size();
    const TLField *const fields = c->fields.data();
    // One bit per field of the first 64, for the optional fields but Bool
    // that the dict holds a value for: those whose own value sets their
    // condition bit (written, like every field in always_written), and
    // those whose value sets none (written only when another field sets
    // the bit they share).
    uint64_t sets_bit = 0, unsure = 0;
    // The flags word and the bits of field i, given its value `v`: no
    // branch on what the value is (see TLField::condition_met).
    auto take = [&](size_t i, PyObject *v) {
        const TLField &f = fields[i];
        flags[f.flag_word] |= f.flag_from(v);
        const bool met = f.condition_met(v);
        const uint64_t bit = i < 64 ? uint64_t{1} << i : 0;
        const bool optional_value = f.is_optional & (f.type != TL_TYPE_BOOL);
        sets_bit |= bit & (0 - (uint64_t)(optional_value & met));
        unsure |= bit & (0 - (uint64_t)(optional_value & !met));
    };
    // Taken by a walk over the dict's own items when every key is an exact
    // str: matching a key runs no caller code. Keys usually come in field
    // order, so the field after the last one matched is tried first, by
    // identity; the key table settles the rest.
    bool walked = !c->key_slots.empty();
    if (walked) {
        const TLKeyText *const texts = c->key_slots.texts();
        const uint32_t *const hashes = c->key_slots.hashes(nfields);
        PyObject *k, *v;
        size_t next = 0;
        // Until a key turns up that is not its field's alias: a dict whose
        // keys are made for it (json.loads gives every message its own)
        // would miss every try by identity. The dicts of one message are
        // alike: each starts as the last one ended.
        bool by_identity = !keys_own_, asked = false;
        while (items->next(&k, &v)) {
            // The next few fields in order (optional fields the dict lacks
            // come between) by identity: a key that is a field's alias is an
            // exact str, so the key itself need not be read.
            const size_t ahead = nfields - next > kKeyWindow ? next + kKeyWindow : nfields;
            int32_t i = -1;
            for (size_t j = next; by_identity && j < ahead; j++) {
                if (fields[j].alias.get() == k) {
                    i = (int32_t)j;
                    break;
                }
            }
            if (i < 0) {
                // "_" names the constructor; it is a field's value only
                // when the constructor has a field of that name.
                if (k == S.underscore && !c->has_underscore_field)
                    continue;
                if (!PyUnicode_CheckExact(k)) {
                    walked = false;
                    values->clear();
                    memset(flags, 0, c->nwords * sizeof(uint32_t));
                    sets_bit = unsure = 0;
                    break;
                }
                // The same few fields by text, then the key table. The
                // first key matched by text asks for the rest of the dict's
                // keys: keys made for their message are in no cache, and
                // their misses then overlap instead of coming one by one.
                if (!asked) {
                    items->prefetch_keys();
                    asked = true;
                }
                const Py_hash_t h = quarn::str_hash(k);
                // The first of the same few fields whose hash agrees, by
                // its text; else (no such field, or another key of that
                // hash) the key table.
                const unsigned agree = equal_words8(hashes + next, (uint32_t)h) &
                                       ((1u << (ahead - next)) - 1);
                const size_t j = next + (size_t)std::countr_zero(agree);
                if (agree != 0 && texts[j].same_key(k, [c, j] { return c->field_key(j); }))
                    i = (int32_t)j;
                else if ((i = c->field_for_key(k, h)) < 0)
                    continue;
                if (fields[i].alias.get() == k) {
                    by_identity = true;
                    keys_own_ = false;
                } else if (worth_alias(k, kKeyAliasHolders)) {
                    fields[i].alias.set(k);
                } else {
                    by_identity = false;
                    keys_own_ = true;
                }
            }
            next = (size_t)i + 1;
            values->hold((size_t)i, v);
            // Written only after the whole dict is read: its header is
            // fetched meanwhile, alongside the other values'.
            QUARN_PREFETCH(v);
            take((size_t)i, v);
        }
    }
    if (!walked) {
        // One lookup per field. A lookup may run caller code (the __eq__ of
        // a key of another type), which may change the dict; each value is
        // still taken once, and held, and the flags come from the values
        // taken.
        before_caller_code();
        for (size_t i = 0; i < nfields; i++) {
            const TLField &f = fields[i];
            if (f.role != TL_ROLE_VALUE)
                continue;
            PyObject *v;
            const int found = quarn::dict_get_ref(dict, c->field_key(i), &v);
            if (found < 0) {
                path_.add(c, &f);
                return false;
            }
            if (found == 0)
                continue;
            values->adopt(i, v);
            take(i, v);
        }
    }
    if (c->rare & kRareUnreadBits) [[unlikely]] {
        for (size_t i = 0; i < nfields; i++) {
            PyObject *v = values->get(i);
            if (fields[i].bit_unread && v != nullptr && fields[i].condition_met(v)) {
                unread_bit_error(c, i);
                path_.add(c, &fields[i]);
                return false;
            }
        }
    }
    // Known before the write loop, so that it visits no other field and its
    // test of TLField::skipped always goes one way: optional fields the
    // dict lacks, and optional Bool fields, write nothing. A field whose
    // own value sets no bit (in `unsure`) is written only when another
    // field has set its bit, a shared one: see below.
    *due = c->always_written | sets_bit;
    // A bit that fields share, set by one of them: every other field on it
    // that carries bytes must have a value, or the reader, seeing the bit,
    // would read that field out of what follows.
    bool shared_set = false;
    if (c->has_shared_bits) [[unlikely]] {
        for (size_t w = 0; w < c->nwords; w++)
            shared_set = shared_set || (flags[w] & c->shared_bits[w]) != 0;
    }
    if (shared_set) {
        // Of the first 64 fields only those on a shared bit without a value
        // are looked at (every optional field that carries bytes and has a
        // value is in sets_bit or unsure): a test per field of which the
        // values are given and which bits are set would fail to predict.
        const uint64_t lacking = c->on_shared_bits & ~(sets_bit | unsure);
        uint64_t missing = 0;
        for (uint64_t left = lacking; left != 0; left &= left - 1) {
            const size_t i = (size_t)std::countr_zero(left);
            missing |= (uint64_t)fields[i].flag_set(flags) << i;
        }
        for (size_t i = missing != 0 ? (size_t)std::countr_zero(missing) : 64; i < nfields; i++) {
            const TLField &f = fields[i];
            if (f.role != TL_ROLE_VALUE || !f.is_optional || !f.carries_bytes() ||
                f.bit_unread || !f.flag_set(flags) || values->get(i) != nullptr)
                continue;
            missing_on_set_bit(c, i, schema_.standard, [&](size_t j) {
                PyObject *v = values->get(j);
                return v != nullptr && fields[j].condition_met(v);
            });
            path_.add(c, &f);
            return false;
        }
        // The fields on a set shared bit whose own value set nothing. Only
        // a shared bit can be set by another field: elsewhere a field that
        // carries bytes is alone on its bit.
        for (unsure &= c->on_shared_bits; unsure != 0; unsure &= unsure - 1) {
            const size_t i = (size_t)std::countr_zero(unsure);
            *due |= (uint64_t)fields[i].flag_set(flags) << i;
        }
    }
    return true;
}

// One field of an exact dict's object, from the snapshot: a flags word, or
// the field's value, or for a field the dict lacks nothing (optional) or
// the zero of its type. `due` says the field is one of take_snapshot's
// *due, which are never skipped: the test is left out, since along an
// object's fields required and optional ones come in no order a branch
// could learn.
QUARN_FORCE_INLINE bool Writer::write_snapshot_field(const TLConstructor *c, size_t i,
                                                     const ValueFrame &values,
                                                     const uint32_t *flags, bool due) {
    const TLField &f = c->fields[i];
    if (f.role != TL_ROLE_VALUE)
        return _write_int32(flags[f.flag_word]);
    if (!due && (f.skipped(flags) || f.bit_unread))
        return true;
    // Read afresh each time: a nested object may have moved the slots.
    PyObject *v = values.get(i);
    return v != nullptr ? _write_value(v, f.type, c->vector_info(i))
                        : f.is_optional || _write_missing(f.type, c->vector_info(i));
}

// The fields of an exact dict, from one snapshot: each field's value is
// taken from the dict once, as a strong reference, before anything is
// written; both flags words come from that snapshot, and every field is
// written from it. Caller code that runs while writing (a hook, an
// iterator, __index__) may change the dict, but not what is written, and
// cannot free a value still in use: the message always agrees with its
// own flags.
QUARN_FORCE_INLINE bool Writer::write_dict_fields(const TLConstructor *c, PyObject *dict,
                                                  quarn::DictItems *items, bool boxed) {
    if (c->rare & kRareManyWords) [[unlikely]]
        return write_dict_fields_many(c, dict, items, boxed);
    uint32_t flags[FlagWords::kInline] = {0, 0};
    return write_dict_fields_with(c, dict, items, boxed, flags);
}

// write_dict_fields for a record of more than two flags words, whose words
// are kept on the heap.
QUARN_NOINLINE bool Writer::write_dict_fields_many(const TLConstructor *c, PyObject *dict,
                                                   quarn::DictItems *items, bool boxed) {
    uint32_t local[FlagWords::kInline] = {0, 0};
    FlagWords more;
    uint32_t *const flags = more.words(c->nwords, local);
    return flags != nullptr && write_dict_fields_with(c, dict, items, boxed, flags);
}

// write_dict_fields with the object's flags words at `flags`, zeroed.
QUARN_FORCE_INLINE bool Writer::write_dict_fields_with(const TLConstructor *c, PyObject *dict,
                                                       quarn::DictItems *items, bool boxed,
                                                       uint32_t *flags) {
    const size_t nfields = c->fields.size();
    const TLField *const fields = c->fields.data();
    ValueFrame values(&values_, nfields);
    uint64_t due;
    if (!values.ok() || !take_snapshot(c, dict, items, &values, flags, &due))
        return false;
    if (strict_ && !check_strict(c, dict, &values))
        return false;
    if (boxed && !_write_int32(c->id)) {
        path_.add(c, nullptr);
        return false;
    }
    // The nested objects' key tables, asked for now, arrive while the
    // fields before them are written.
    for (uint64_t left = due; left != 0; left &= left - 1) {
        const size_t i = (size_t)std::countr_zero(left);
        PyObject *v = values.get(i);
        if (fields[i].type == TL_TYPE_OBJECT && v != nullptr && PyDict_CheckExact(v))
            quarn::dict_prefetch_items(v);
    }
    if (nfields <= 64) {
        // Only the fields that write something.
        for (; due != 0; due &= due - 1) {
            const size_t i = (size_t)std::countr_zero(due);
            if (!write_snapshot_field(c, i, values, flags, true)) {
                path_.add(c, &fields[i]);
                return false;
            }
        }
        return true;
    }
    for (size_t i = 0; i < nfields; i++) {
        if (!write_snapshot_field(c, i, values, flags, false)) {
            path_.add(c, &fields[i]);
            return false;
        }
    }
    return true;
}

// The fields of a dict subclass, by its own access sequence: presence from
// the dict's storage and values by item access, asked once for the flags
// and again when written, each value held while in use. A field whose value
// set a flag bit and whose key is gone by the time it is written would
// leave the bit claiming a field that is not there: that is refused.
bool Writer::write_mapping_fields(const TLConstructor *c, PyObject *mapping, bool boxed) {
    const size_t nfields = c->fields.size();
    const TLField *const fields = c->fields.data();
    if (strict_ && !check_strict(c, mapping, nullptr))
        return false;
    ValueFrame set_bits(&values_, c->has_optional ? nfields : 0);
    if (!set_bits.ok())
        return false;
    uint32_t local[FlagWords::kInline] = {0, 0};
    FlagWords more;
    uint32_t *const flags = more.words(c->nwords, local);
    if (flags == nullptr)
        return false;
    if (c->has_optional) {
        for (size_t i = 0; i < nfields; i++) {
            const TLField &f = fields[i];
            if (f.role != TL_ROLE_VALUE || !f.is_optional)
                continue;
            Ref v;
            const int found = fetch_item(mapping, c->field_key(i), &v);
            if (found < 0) {
                path_.add(c, &f);
                return false;
            }
            if (found > 0 && f.condition_met(v.get())) {
                if (f.bit_unread) {
                    unread_bit_error(c, i);
                    path_.add(c, &f);
                    return false;
                }
                f.set_flag(flags);
                set_bits.adopt(i, v.release());
            }
        }
    }
    if (boxed && !_write_int32(c->id)) {
        path_.add(c, nullptr);
        return false;
    }
    for (size_t i = 0; i < nfields; i++) {
        const TLField &f = fields[i];
        bool ok;
        if (f.role != TL_ROLE_VALUE) {
            ok = _write_int32(flags[f.flag_word]);
        } else if (f.skipped(flags) || f.bit_unread) {
            continue;
        } else {
            Ref v;
            const int found = fetch_item(mapping, c->field_key(i), &v);
            if (found == 0 && f.is_optional && set_bits.get(i) != nullptr) {
                PyErr_SetString(PyExc_RuntimeError,
                                "dictionary changed while packed: a field that set its flag "
                                "bit is gone");
                ok = false;
            } else if (found == 0 && f.is_optional) {
                // Its bit, set by another field on it, is written already.
                missing_on_set_bit(c, i, schema_.standard, [&](size_t j) { return set_bits.get(j) != nullptr; });
                ok = false;
            } else {
                ok = found >= 0 && (v ? _write_value(v.get(), f.type, c->vector_info(i))
                                      : f.is_optional ||
                                            _write_missing(f.type, c->vector_info(i)));
            }
        }
        if (!ok) {
            path_.add(c, &f);
            return false;
        }
    }
    return true;
}

// strict=True: every key of the dict's own storage is "_" or a field's
// name, and every required value field has a value: in `values` for an
// exact dict (its snapshot), by presence in the dict's storage otherwise.
// Keys are compared by text, so no caller code runs but to word the error
// for a key that is no str.
QUARN_NOINLINE bool Writer::check_strict(const TLConstructor *c, PyObject *dict,
                                         const ValueFrame *values) {
    const size_t nfields = c->fields.size();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        bool known = false;
        if (PyUnicode_Check(key)) {
            known = PyUnicode_GET_LENGTH(key) == 1 && PyUnicode_READ_CHAR(key, 0) == '_';
            for (size_t i = 0; i < nfields && !known; i++)
                known = same_text(c->field_key(i), key);
        }
        if (known)
            continue;
        before_caller_code();
        // Held: the key's __repr__ is caller code, which may drop it from
        // the dict.
        Ref held(Py_NewRef(key));
        if (PyUnicode_Check(held.get()))
            PyErr_Format(PyExc_ValueError, "%s has no field '%U'", c->name.c_str(), held.get());
        else
            PyErr_Format(PyExc_ValueError, "%s has no field %R", c->name.c_str(), held.get());
        path_.add(c, nullptr);
        return false;
    }
    for (size_t i = 0; i < nfields; i++) {
        const TLField &f = c->fields[i];
        if (f.role != TL_ROLE_VALUE || f.is_optional)
            continue;
        int present;
        if (values != nullptr) {
            present = values->get(i) != nullptr;
        } else if ((present = PyDict_Contains(dict, c->field_key(i))) < 0) {
            path_.add(c, &f);
            return false;
        }
        if (!present) {
            PyErr_Format(PyExc_ValueError, "%s requires field '%U'", c->name.c_str(),
                         c->field_key(i));
            path_.add(c, &f);
            return false;
        }
    }
    // Fields of a truth value take True and False (None where optional),
    // not whatever has a truth value: an optional `true` given 1 would set
    // nothing, a Bool given "no" would be true.
    for (size_t i = 0; i < nfields; i++) {
        const TLField &f = c->fields[i];
        if (f.role != TL_ROLE_VALUE || !bool_kind(f.type))
            continue;
        Ref fetched;
        PyObject *v;
        if (values != nullptr) {
            v = values->get(i);
        } else {
            before_caller_code();
            if (fetch_item(dict, c->field_key(i), &fetched) < 0) {
                path_.add(c, &f);
                return false;
            }
            v = fetched.get();
        }
        if (v == nullptr || v == Py_True || v == Py_False || (v == Py_None && f.is_optional))
            continue;
        PyErr_Format(PyExc_TypeError, "%s.%U must be %s, got %.200s", c->name.c_str(),
                     c->field_key(i), f.is_optional ? "True, False or None" : "True or False",
                     Py_TYPE(v)->tp_name);
        path_.add(c, &f);
        return false;
    }
    return true;
}

// The pending exception of a failed pack, noted and made one of the family
// (see tl_errors.h) where the walk raised it.
void Writer::fail() {
    path_.annotate("packing");
    Ref path(path_.as_tuple());
    to_tl_error(WalkKind::Pack, path.get(), -1, false);
}

PyObject *Writer::pack_typed(PyObject *value, TLType type, const TLVectorInfo *aux) {
    if (!_write_value(value, type, aux)) {
        path_.flush_index();
        fail();
        return nullptr;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(buf_), (Py_ssize_t)pos_);
}

PyObject *Writer::pack(PyObject *value) {
    if (!_write_object(value)) {
        fail();
        return nullptr;
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(buf_), (Py_ssize_t)pos_);
}

} // namespace tl

// One place for what differs between the CPython versions the modules build
// against (3.12 to 3.15): the public call where the version at hand has
// one, a shim where it does not, and every read of the interpreter's own
// layout behind the version check that keeps it honest.
//
// Private symbols and layouts the modules still use, each with its guard.
// A build against a version outside the guard compiles the public path.
//
//   _PyDict_NewPresized        dict_new_presized() below; up to 3.15, the
//                              versions known to have it (a dict sized up
//                              front, so that filling it never resizes);
//                              PyDict_New after them.
//   PyLongObject digits        long_parts() below; 3.12 to 3.15 (one layout
//   (lv_tag, ob_digit)         in all four), 30-bit digits only, for ints of
//                              two and three digits; the compact case goes
//                              through the public PyUnstable_Long_* calls on
//                              every version, and later versions take the
//                              rest through PyLong_AsLongLongAndOverflow
//                              (PyLong_AsNativeBytes measured several times
//                              slower for such values on 3.14).
//   PyASCIIObject.hash         str_hash() below; up to 3.15 (the cached hash
//                              of a str that is a dict key, read without a
//                              call); PyObject_Hash after them.
//   dict key table layout      DictItems and dict_replace_at below; 3.12 to
//   (ma_keys, dk_* header,     3.15 with the GIL (one layout in all four): a
//   entries)                   combined table's entries read, and a fresh
//                              dict's values replaced, in place, without a
//                              call and a lookup per item; only tables of
//                              1- and 2-byte indices, each kind of which is
//                              checked against PyDict_Next and
//                              PyDict_SetItem once per process
//                              (dict_items_check), and the public calls
//                              everywhere else. dict_prefetch_items
//                              reads ma_keys under the same guard, only to
//                              ask for the table's lines ahead of a walk.
#ifndef QUARN_PY_COMPAT_H
#define QUARN_PY_COMPAT_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "py_helpers.h"

#include <stdint.h>

namespace quarn {

// Looks `key` up in the dict `dict` (its own storage, never __getitem__).
// Returns 1 with a new reference in *out when found, 0 with *out null when
// absent, -1 with an exception set when hashing or comparing raised.
inline int dict_get_ref(PyObject *dict, PyObject *key, PyObject **out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, out);
#else
    PyObject *v = PyDict_GetItemWithError(dict, key);
    if (v != nullptr) {
        *out = Py_NewRef(v);
        return 1;
    }
    *out = nullptr;
    return PyErr_Occurred() ? -1 : 0;
#endif
}

// A new empty dict with room for `n` keys.
inline PyObject *dict_new_presized(Py_ssize_t n) {
#if PY_VERSION_HEX < 0x03100000
    return n > 5 ? _PyDict_NewPresized(n) : PyDict_New();
#else
    (void)n;
    return PyDict_New();
#endif
}

// The hash of a str that is a key of some dict (so its hash is cached).
inline Py_hash_t str_hash(PyObject *s) {
#if PY_VERSION_HEX < 0x03100000
    return reinterpret_cast<PyASCIIObject *>(s)->hash;
#else
    return PyObject_Hash(s);
#endif
}

// The magnitude and sign of an exact int of at most 64 bits, without a
// call and without raising; false sends the caller to the general
// conversion (which then also produces the right error).
inline bool long_parts(PyObject *value, uint64_t *magnitude, bool *negative) {
    if (!PyLong_CheckExact(value))
        return false;
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(value))) {
        const Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(value));
        *negative = v < 0;
        *magnitude = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
        return true;
    }
#if PY_VERSION_HEX < 0x03100000 && PyLong_SHIFT == 30
    const auto *v = reinterpret_cast<const PyLongObject *>(value);
    const uintptr_t tag = v->long_value.lv_tag;
    const digit *d = v->long_value.ob_digit;
    *negative = (tag & _PyLong_SIGN_MASK) == 2;
    switch (tag >> _PyLong_NON_SIZE_BITS) {
    case 2:
        *magnitude = (uint64_t)d[0] | ((uint64_t)d[1] << 30);
        return true;
    case 3:
        if (d[2] >> 4)
            return false;
        *magnitude = (uint64_t)d[0] | ((uint64_t)d[1] << 30) | ((uint64_t)d[2] << 60);
        return true;
    default:
        return false;
    }
#else
    // The public conversion, without its raising paths: most values fit a
    // signed 64-bit number, and 2**63 up to 2**64 - 1 needs the unsigned
    // one. (PyLong_AsNativeBytes measured several times slower on 3.14 for
    // these multi-digit values.)
    int overflow;
    const long long s = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
        if (s == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        *negative = s < 0;
        *magnitude = s < 0 ? 0 - (uint64_t)s : (uint64_t)s;
        return true;
    }
    if (overflow < 0)
        return false;
    const unsigned long long u = PyLong_AsUnsignedLongLong(value);
    if (u == (unsigned long long)-1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    *negative = false;
    *magnitude = u;
    return true;
#endif
}

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x03100000 && !defined(Py_GIL_DISABLED)
#define QUARN_DICT_ENTRIES 1
// The head of a dict's key table, as 3.12 to 3.15 lay it out; the entries
// follow the index array, whose size is 1 << log2_index_bytes.
struct DictKeysHead {
    Py_ssize_t refcnt;
    uint8_t log2_size;
    uint8_t log2_index_bytes;
    uint8_t kind; // 0: any keys (hash, key, value); 1: str keys (key, value); 2: split
    uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
    char indices[1];
};
// Whether entries read and written in place agree with PyDict_Next and
// PyDict_SetItem; set once, by dict_items_check, before any walk.
inline bool g_dict_entries_ok = false;
// The widest index array read in place: 1- and 2-byte indices (up to
// 2**15 slots), the widths that dict_items_check can build a table of at
// start-up for a few microseconds. Wider tables (4-byte indices take over
// 43,000 items to make, 8-byte ones 2**32 slots) go through the public
// calls: a dict that large costs a walk far more than the call per item.
constexpr uint8_t kDictMaxLog2IndexBytes = 16;
// Whether the key table `dk` (of a dict without split values) is of a kind
// and size that the in-place reads were checked on.
inline bool dict_keys_checked(const DictKeysHead *dk) {
    return g_dict_entries_ok && dk->kind <= 1 && dk->log2_index_bytes <= kDictMaxLog2IndexBytes;
}
#endif

// The items of an exact dict, in order, as borrowed references: those of
// PyDict_Next. Runs no caller code and never raises. The dict must not
// change while the walk is in use (no caller code may run between next()
// calls), since a combined table's entries are read in place.
class DictItems {
public:
    explicit DictItems(PyObject *dict) : dict_(dict) { restart(); }
    // The next item; false past the last.
    bool next(PyObject **key, PyObject **value) {
#ifdef QUARN_DICT_ENTRIES
        if (entries_ != nullptr) {
            while (pos_ < count_) {
                PyObject *const *e = entries_ + (size_t)pos_++ * stride_ + key_at_;
                if (e[1] != nullptr) {
                    *key = e[0];
                    *value = e[1];
                    return true;
                }
            }
            return false;
        }
#endif
        return PyDict_Next(dict_, &pos_, key, value) != 0;
    }
    // Asks for the objects of the items not yet walked (their keys' lines
    // only), so that their misses overlap instead of coming one item at a
    // time. Changes nothing a program can see.
    void prefetch_keys() const {
#ifdef QUARN_DICT_ENTRIES
        if (entries_ != nullptr) {
            for (Py_ssize_t i = pos_; i < count_; i++)
                QUARN_PREFETCH(entries_[(size_t)i * stride_ + key_at_]);
        }
#endif
    }
    // Starts again from the first item, as the dict is now.
    void restart() {
        pos_ = 0;
#ifdef QUARN_DICT_ENTRIES
        entries_ = nullptr;
        const auto *mp = reinterpret_cast<PyDictObject *>(dict_);
        if (mp->ma_values == nullptr) {
            const auto *dk = reinterpret_cast<const DictKeysHead *>(mp->ma_keys);
            if (dict_keys_checked(dk)) {
                entries_ = reinterpret_cast<PyObject *const *>(
                    dk->indices + ((size_t)1 << dk->log2_index_bytes));
                stride_ = dk->kind == 0 ? 3 : 2;
                key_at_ = dk->kind == 0 ? 1 : 0;
                count_ = dk->nentries;
            }
        }
#endif
    }

private:
    PyObject *dict_;
    Py_ssize_t pos_ = 0;
#ifdef QUARN_DICT_ENTRIES
    PyObject *const *entries_ = nullptr;
    Py_ssize_t count_ = 0;
    size_t stride_ = 2;
    size_t key_at_ = 0;
#endif
};

// Asks for the first lines of an exact dict's key table (its head, index
// and first entries), so that a walk of its items that comes soon after
// finds them in cache. The dict's own head must already be fetched (or
// about to be): it is read for the table's address. Changes nothing a
// program can see, and is a no-op where the table is not read in place.
inline void dict_prefetch_items(PyObject *dict) {
#ifdef QUARN_DICT_ENTRIES
    const char *keys = reinterpret_cast<const char *>(
        reinterpret_cast<PyDictObject *>(dict)->ma_keys);
    QUARN_PREFETCH(keys);
    QUARN_PREFETCH(keys + 64);
    QUARN_PREFETCH(keys + 128);
#else
    (void)dict;
#endif
}

// Replaces the value of item `index` (in insertion order, no item deleted
// before it) of `dict` with `value` (a new reference is taken), when that
// item's key is the very object `key`. For a dict that the caller has just
// made (PyDict_Copy of a dict with str keys) and that nothing else has seen
// yet: no watcher, no cached version, no caller code. The value replaced is
// dropped, so it must be one whose release runs no caller code (the None or
// False of a template). Returns false, having
// done nothing, where the in-place write does not apply; the caller then
// calls PyDict_SetItem. Never raises.
inline bool dict_replace_at(PyObject *dict, Py_ssize_t index, PyObject *key, PyObject *value) {
#ifdef QUARN_DICT_ENTRIES
    const auto *mp = reinterpret_cast<PyDictObject *>(dict);
    if (mp->ma_values != nullptr)
        return false;
    const auto *dk = reinterpret_cast<const DictKeysHead *>(mp->ma_keys);
    if (!dict_keys_checked(dk) || index >= dk->nentries)
        return false;
    // (hash, key, value) entries for any keys, (key, value) for str keys
    // only; a presized dict starts with the former.
    auto *entry = reinterpret_cast<PyObject **>(
                      const_cast<char *>(dk->indices) + ((size_t)1 << dk->log2_index_bytes)) +
                  (dk->kind == 0 ? 3 * (size_t)index + 1 : 2 * (size_t)index);
    if (entry[0] != key || entry[1] == nullptr)
        return false;
    // A dict that holds only atomic values may be left untracked by the
    // collector; one that holds a container must be tracked.
    if (PyType_IS_GC(Py_TYPE(value)) && !PyObject_GC_IsTracked(dict))
        PyObject_GC_Track(dict);
    PyObject *old = entry[1];
    entry[1] = Py_NewRef(value);
    Py_DECREF(old);
    return true;
#else
    (void)dict, (void)index, (void)key, (void)value;
    return false;
#endif
}

#ifdef QUARN_DICT_ENTRIES
// Whether dict_replace_at on a copy of {"k0": None, ..., "k<n-1>": None}
// (made presized, or grown from empty: the two kinds of key table) gives
// what PyDict_SetItem gives: 1 or 0; -1 with an exception set.
inline int dict_replace_agrees(bool presized, long n) {
    Ref tmpl(presized ? dict_new_presized(n) : PyDict_New());
    if (!tmpl)
        return -1;
    PyObject *key5 = nullptr; // borrowed: the template holds it
    for (long i = 0; i < n; i++) {
        Ref k(PyUnicode_FromFormat("k%ld", i));
        if (!k || PyDict_SetItem(tmpl.get(), k.get(), Py_None) < 0)
            return -1;
        if (i == 5)
            key5 = k.get();
    }
    Ref a(PyDict_Copy(tmpl.get())), b(PyDict_Copy(tmpl.get())), v(PyList_New(0));
    if (!a || !b || !v || PyDict_SetItem(b.get(), key5, v.get()) < 0)
        return -1;
    if (!dict_replace_at(a.get(), 5, key5, v.get()) || PyDict_Size(a.get()) != n ||
        !PyObject_GC_IsTracked(a.get()) || PyDict_GetItemWithError(a.get(), key5) != v.get())
        return PyErr_Occurred() ? -1 : 0;
    return PyObject_RichCompareBool(a.get(), b.get(), Py_EQ);
}

// The dicts the in-place reads are checked on, by shape.
enum class DictShape {
    kStrKeys,        // str keys only: (key, value) entries
    kOtherKeys,      // int keys: (hash, key, value) entries
    kStrInGeneral,   // str keys in a general table (an int key came first, then left)
    kWithDeletion,   // str keys, one deleted
    kEmpty,          // no items: the shared empty key table
};

// A dict of `shape` with `n` items (for kEmpty, none); null with an
// exception set.
inline PyObject *dict_for_check(DictShape shape, long n) {
    Ref d(PyDict_New());
    if (!d || shape == DictShape::kEmpty)
        return d.release();
    Ref first(PyLong_FromLong(-1));
    if (!first || (shape == DictShape::kStrInGeneral && PyDict_SetItem(d.get(), first.get(), Py_None) < 0))
        return nullptr;
    for (long i = 0; i < n; i++) {
        Ref k(shape == DictShape::kOtherKeys ? PyLong_FromLong(i) : PyUnicode_FromFormat("k%ld", i));
        Ref v(PyLong_FromLong(i * 7));
        if (!k || !v || PyDict_SetItem(d.get(), k.get(), v.get()) < 0)
            return nullptr;
    }
    if ((shape == DictShape::kStrInGeneral && PyDict_DelItem(d.get(), first.get()) < 0) ||
        (shape == DictShape::kWithDeletion && PyDict_DelItemString(d.get(), "k3") < 0))
        return nullptr;
    return d.release();
}

// Whether DictItems gives what PyDict_Next gives, item for item, on `d`.
inline bool dict_items_agree(PyObject *d) {
    DictItems walk(d);
    Py_ssize_t pos = 0;
    PyObject *k1, *v1, *k2, *v2;
    for (;;) {
        const bool more = walk.next(&k1, &v1);
        if (more != (PyDict_Next(d, &pos, &k2, &v2) != 0))
            return false;
        if (!more)
            return true;
        if (k1 != k2 || v1 != v2)
            return false;
    }
}
#endif

// Compares DictItems, reading in place, with PyDict_Next on dicts of every
// shape it reads (str keys, other keys, str keys in a general table, a
// deleted item, the shared empty table) at both index widths it reads (1
// and 2 bytes), and dict_replace_at with PyDict_SetItem at both widths, and
// allows the in-place reads and writes only when all agree. Called once, at
// module start; false with an exception set when a test dict cannot be
// made.
inline bool dict_items_check() {
#ifdef QUARN_DICT_ENTRIES
    g_dict_entries_ok = true;
    bool same = true;
    // 12 items: a table of 16 slots, 1-byte indices; 200: 512 slots,
    // 2-byte indices.
    for (const long n : {12L, 200L}) {
        for (const DictShape shape : {DictShape::kStrKeys, DictShape::kOtherKeys,
                                      DictShape::kStrInGeneral, DictShape::kWithDeletion,
                                      DictShape::kEmpty}) {
            Ref d(dict_for_check(shape, n));
            if (!d)
                return false;
            same = same && dict_items_agree(d.get());
        }
        for (const bool presized : {true, false}) {
            const int agree = same ? dict_replace_agrees(presized, n) : 1;
            if (agree < 0)
                return false;
            same = same && agree == 1;
        }
    }
    g_dict_entries_ok = same;
#endif
    return true;
}

} // namespace quarn

#endif // QUARN_PY_COMPAT_H

// Small RAII helpers for the CPython C API: owned references, pinned buffer
// views, and a fastcall argument parser that keeps the interpreter's own
// wording for argument errors. Nothing here throws.
#ifndef QUARN_PY_HELPERS_H
#define QUARN_PY_HELPERS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <string.h>

#include "portable.h"

namespace quarn {

// An owned (strong) reference, dropped on scope exit unless released.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject *owned) : p_(owned) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    PyObject *release() {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(PyObject *owned) {
        PyObject *old = p_;
        p_ = owned;
        Py_XDECREF(old);
    }

private:
    PyObject *p_ = nullptr;
};

// One pinned bytes-like argument. An exact `bytes` is read in place without
// a view (it is immutable); everything else goes through the buffer
// protocol. The view is empty while `view_.obj` is null.
class BufView {
public:
    BufView() { view_.obj = nullptr; }
    BufView(const BufView &) = delete;
    BufView &operator=(const BufView &) = delete;
    ~BufView() { release(); }

    // Read-only, contiguous bytes. Returns null with an exception set.
    const uint8_t *readonly(PyObject *obj, Py_ssize_t *len) {
        if (PyBytes_CheckExact(obj)) {
            *len = PyBytes_GET_SIZE(obj);
            return reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(obj));
        }
        if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) < 0) {
            view_.obj = nullptr;
            return nullptr;
        }
        *len = view_.len;
        return static_cast<const uint8_t *>(view_.buf);
    }

    // Writable, contiguous bytes. Returns null with an exception set.
    uint8_t *writable(PyObject *obj, Py_ssize_t *len) {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_WRITABLE) < 0) {
            view_.obj = nullptr;
            return nullptr;
        }
        *len = view_.len;
        return static_cast<uint8_t *>(view_.buf);
    }

    void release() {
        if (view_.obj != nullptr) {
            PyBuffer_Release(&view_);
            view_.obj = nullptr;
        }
    }

private:
    Py_buffer view_;
};

// Two views released in argument order (first, then second) on every path.
struct ViewPair {
    BufView first;
    BufView second;
    ~ViewPair() {
        first.release();
        second.release();
    }
};

// Positional-or-keyword parameters, the first `nrequired` without default.
// `names` are interned at module start-up.
struct Sig {
    const char *fname; // shown as "fname()" in messages
    int nparams;
    int nrequired;
    PyObject *const *names; // nparams interned str objects
    // How many of them may be given by position; the rest are keyword-only.
    // -1: all.
    int npositional = -1;
    int max_positional() const { return npositional < 0 ? nparams : npositional; }
};

namespace detail {

inline PyObject *find_keyword(PyObject *kwnames, PyObject *const *kwstack, PyObject *key) {
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < n; i++) {
        if (PyTuple_GET_ITEM(kwnames, i) == key)
            return kwstack[i];
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *k = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Check(k) && PyUnicode_Compare(k, key) == 0)
            return kwstack[i];
    }
    return nullptr;
}

inline void unexpected_keyword(const Sig &sig, PyObject *kwnames) {
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *k = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(k)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return;
        }
        bool known = false;
        for (int j = 0; j < sig.nparams && !known; j++)
            known = PyUnicode_Compare(k, sig.names[j]) == 0;
        if (!known) {
#if PY_VERSION_HEX >= 0x030D0000
            PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%S'",
                         sig.fname, k);
#else
            PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for %.200s()", k,
                         sig.fname);
#endif
            return;
        }
    }
    PyErr_Format(PyExc_TypeError, "invalid keyword argument for %.200s()", sig.fname);
}

// The general case: keywords, or a wrong count. Same checks, same order and
// same messages as the interpreter's own keyword unpacking for built-ins.
inline bool parse_args_slow(const Sig &sig, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames, PyObject **out) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject *const *kwstack = args + nargs;
    if (nargs > sig.max_positional() && sig.max_positional() < sig.nparams) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes at most %d positional argument%s (%zd given)",
                     sig.fname, sig.max_positional(), sig.max_positional() == 1 ? "" : "s", nargs);
        return false;
    }
    if (nargs + nkw > sig.nparams) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes at most %d %sargument%s (%zd given)",
                     sig.fname, sig.nparams, nargs == 0 ? "keyword " : "",
                     sig.nparams == 1 ? "" : "s", nargs + nkw);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; i++)
        out[i] = args[i];
    for (Py_ssize_t i = nargs; i < sig.nparams; i++) {
        PyObject *arg = nkw ? find_keyword(kwnames, kwstack, sig.names[i]) : nullptr;
        out[i] = arg;
        if (arg != nullptr) {
            nkw--;
        } else if (i < sig.nrequired) {
            PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%U' (pos %zd)",
                         sig.fname, sig.names[i], i + 1);
            return false;
        }
    }
    if (nkw > 0) {
        for (Py_ssize_t i = 0; i < nargs; i++) {
            if (find_keyword(kwnames, kwstack, sig.names[i]) != nullptr) {
                PyErr_Format(PyExc_TypeError,
                             "argument for %.200s() given by name ('%U') and position (%zd)",
                             sig.fname, sig.names[i], i + 1);
                return false;
            }
        }
        unexpected_keyword(sig, kwnames);
        return false;
    }
    return true;
}

} // namespace detail

// Fills out[0..nparams) (missing optional ones stay null). Returns false
// with TypeError set, worded as the interpreter words it for built-ins.
inline bool parse_args(const Sig &sig, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames, PyObject **out) {
    if (kwnames == nullptr && nargs >= sig.nrequired && nargs <= sig.max_positional()) {
        for (Py_ssize_t i = 0; i < nargs; i++)
            out[i] = args[i];
        for (Py_ssize_t i = nargs; i < sig.nparams; i++)
            out[i] = nullptr;
        return true;
    }
    return detail::parse_args_slow(sig, args, nargs, kwnames, out);
}

// ---- pieces every Quarn module frame shares -----------------------------------

// Static types: in 3.12 only they can carry a vectorcall constructor. Every
// slot not set here is zero, as for any static type.
QUARN_WARNING_OFF("-Wmissing-field-initializers")
inline PyTypeObject static_type(const char *qualified_name, Py_ssize_t basicsize,
                                destructor dealloc, unsigned long extra_flags = 0) {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = qualified_name;
    t.tp_basicsize = basicsize;
    t.tp_dealloc = dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | extra_flags;
    return t;
}
QUARN_WARNING_ON

// A METH_FASTCALL | METH_KEYWORDS function as a method-table entry.
#define QUARN_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

// Objects that wrap native state cannot be pickled or copied.
inline PyObject *refuse_reduce(PyObject *, PyObject *) {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

#define QUARN_PICKLE_REFUSAL                                                                     \
    {"__reduce__", (PyCFunction)quarn::refuse_reduce, METH_NOARGS,                                \
     "__reduce__($self, /)\n--\n\n"                                                              \
     "Always raises ``TypeError``: the object cannot be pickled or copied."},                     \
        {"__setstate__", (PyCFunction)quarn::refuse_reduce, METH_O,                              \
         "__setstate__($self, state, /)\n--\n\n"                                                 \
         "Always raises ``TypeError``: the object cannot be pickled or copied."}

// Module state lives in process-wide storage, so a module may be executed
// once, in one interpreter. `begin` refuses anything else.
class LoadOnce {
public:
    bool begin(const char *module_name) {
        PyInterpreterState *interp = PyInterpreterState_Get();
        if (owner_ != nullptr && owner_ != interp) {
            PyErr_Format(PyExc_ImportError, "%s cannot be loaded into more than one interpreter",
                         module_name);
            return false;
        }
        if (executed_) {
            PyErr_Format(PyExc_RuntimeError, "%s cannot be initialised twice", module_name);
            return false;
        }
        pending_ = interp;
        return true;
    }
    void done() {
        owner_ = pending_;
        executed_ = true;
    }

private:
    PyInterpreterState *owner_ = nullptr;
    PyInterpreterState *pending_ = nullptr;
    bool executed_ = false;
};

// Overwrites secrets in a way the optimiser may not drop as a dead store.
inline void secure_wipe(void *p, size_t n) {
    memset(p, 0, n);
    escape(p);
}

} // namespace quarn

#endif // QUARN_PY_HELPERS_H

// The exception classes of Quarn.tl and the one place that turns a walk's
// failure into one of them (see tl_errors.h).

#include "tl_errors.h"

#include "../common/py_helpers.h"
#include "tl_compiler.h"

using quarn::Ref;

namespace tl {

// Builds a family of Python exception classes and swaps a plain built-in exception, raised during
// a walk, for the matching class. add_error_classes fills the slots of E from a table, and
// to_tl_error later picks from those slots, so it has to run first: with an empty slot the
// original exception simply stays. Both to_tl_error and add_note take the pending exception out of
// the interpreter, work on it and put one back, and do nothing when none is pending.
ErrorClasses E;

namespace {


struct ClassRow {
    // Slot and family are addresses of members of E, not classes, because the table is built
    // before any class exists; they are read when the row's turn comes.
    PyObject **slot;
    const char *name;
    PyObject **family; // null: the root
    PyObject *builtin; // null: none
    const char *doc;
};

// In creation order: a family before its members.
const ClassRow *class_rows(size_t *n) {
    static const ClassRow rows[] = {
        {&E.base, "Quarn.tl.TLError", nullptr, nullptr,
         "A failure of pack or unpack caused by the data: bad or truncated input, a value of the\n"
         "wrong type or out of range, an unknown constructor, a strict-mode refusal. ``path`` is\n"
         "where, from the top of the value down: the top constructor's name, then field names\n"
         "and vector indices."},
        {&E.decode, "Quarn.tl.TLDecodeError", &E.base, nullptr,
         "A failure of unpack or unpack_from; ``position`` is the offset in the buffer where\n"
         "reading failed."},
        {&E.encode, "Quarn.tl.TLEncodeError", &E.base, nullptr, "A failure of pack."},
        {&E.truncated, "Quarn.tl.TLTruncatedError", &E.decode, PyExc_RuntimeError,
         "The input ends before the value does: wait for more bytes. Also a RuntimeError."},
        {&E.decode_value, "Quarn.tl.TLDecodeValueError", &E.decode, PyExc_ValueError,
         "Content that cannot be right: an unknown constructor id, a wrong vector or Bool id.\n"
         "Also a ValueError."},
        {&E.decode_runtime, "Quarn.tl.TLDecodeRuntimeError", &E.decode, PyExc_RuntimeError,
         "A vector count that reads as negative. Also a RuntimeError."},
        {&E.decode_unicode, "Quarn.tl.TLUnicodeDecodeError", &E.decode, PyExc_UnicodeDecodeError,
         "A string that is not UTF-8. Also a UnicodeDecodeError."},
        {&E.encode_value, "Quarn.tl.TLEncodeValueError", &E.encode, PyExc_ValueError,
         "A value that cannot be packed: no or an unknown constructor name, a string over the\n"
         "format's limit, a field missing on a set bit, a strict-mode refusal. Also a\n"
         "ValueError."},
        {&E.encode_type, "Quarn.tl.TLEncodeTypeError", &E.encode, PyExc_TypeError,
         "A value of the wrong type for its field. Also a TypeError."},
        {&E.encode_overflow, "Quarn.tl.TLEncodeOverflowError", &E.encode, PyExc_OverflowError,
         "A number outside its field's range. Also an OverflowError."},
        {&E.encode_attribute, "Quarn.tl.TLEncodeAttributeError", &E.encode, PyExc_AttributeError,
         "None, or an object that is no mapping, where an object or a string goes. Also an\n"
         "AttributeError."},
        {&E.encode_unicode, "Quarn.tl.TLUnicodeEncodeError", &E.encode, PyExc_UnicodeEncodeError,
         "A string that UTF-8 cannot carry (a lone surrogate). Also a UnicodeEncodeError."},
        {&E.encode_runtime, "Quarn.tl.TLEncodeRuntimeError", &E.encode, PyExc_RuntimeError,
         "A dict or list that caller code changed while it was packed. Also a RuntimeError."},
    };
    *n = sizeof rows / sizeof rows[0];
    return rows;
}

// Returns a new reference, or null with a Python error set. The family's slot must already be
// filled, since its class goes into the bases tuple. The truncated row, for example, gets the
// bases (E.decode, RuntimeError), so handlers for either one catch it.
PyObject *new_class(const ClassRow &row) {
    Ref bases(row.family == nullptr ? PyTuple_Pack(1, PyExc_Exception)
              : row.builtin == nullptr ? PyTuple_Pack(1, *row.family)
                                        : PyTuple_Pack(2, *row.family, row.builtin));
    if (!bases)
        return nullptr;
    return PyErr_NewExceptionWithDoc(row.name, row.doc, bases.get(), nullptr);
}

// The class of `kind`'s family that derives from exactly `type`, or null.
PyObject *mapped(WalkKind kind, PyObject *type, bool truncated) {
    // The result is borrowed from E. Types are compared by identity because UnicodeDecodeError is
    // itself a subclass of ValueError: a subclass test would send it to decode_value. Subclasses
    // defined by callers match nothing and pass through unchanged.
    if (kind == WalkKind::Unpack) {
        if (type == PyExc_RuntimeError)
            return truncated ? E.truncated : E.decode_runtime;
        if (type == PyExc_ValueError)
            return E.decode_value;
        if (type == PyExc_UnicodeDecodeError)
            return E.decode_unicode;
        return nullptr;
    }
    const struct {
        PyObject *builtin, *ours;
    } table[] = {
        {PyExc_ValueError, E.encode_value},       {PyExc_TypeError, E.encode_type},
        {PyExc_OverflowError, E.encode_overflow}, {PyExc_AttributeError, E.encode_attribute},
        {PyExc_UnicodeEncodeError, E.encode_unicode}, {PyExc_RuntimeError, E.encode_runtime},
    };
    for (const auto &row : table) {
        if (type == row.builtin)
            return row.ours;
    }
    return nullptr;
}

// Copies the attribute `name` of `from` to `to`, when `from` has it.
void copy_attr(PyObject *from, PyObject *to, PyObject *name) {
    // Best effort: a missing attribute or a failed set is cleared, so no second error is left
    // pending while the replacement is being filled in.
    Ref v(PyObject_GetAttr(from, name));
    if (!v || PyObject_SetAttr(to, name, v.get()) < 0)
        PyErr_Clear();
}

} // namespace

bool add_error_classes(PyObject *module) {
    size_t n;
    const ClassRow *rows = class_rows(&n);
    for (size_t i = 0; i < n; i++) {
        // A filled slot is reused, so a repeated call adds the same class objects and earlier
        // except clauses still match.
        if (*rows[i].slot == nullptr && (*rows[i].slot = new_class(rows[i])) == nullptr)
            return false;
        // sizeof counts the terminating NUL, hence the minus 1: skipping 9 characters turns
        // "Quarn.tl.TLError" into "TLError".
        const char *short_name = rows[i].name + sizeof "Quarn.tl." - 1;
        if (PyModule_AddObjectRef(module, short_name, *rows[i].slot) < 0)
            return false;
    }
    return true;
}

void to_tl_error(WalkKind kind, PyObject *path, Py_ssize_t position, bool truncated) {
    PyObject *exc = PyErr_GetRaisedException();
    if (exc == nullptr)
        return;
    PyObject *tb = PyException_GetTraceback(exc);
    // A traceback means the exception passed through Python code, such as a caller's property, so
    // it is left as it is. Only one raised straight from C, with no traceback yet, is converted.
    PyObject *cls = tb == nullptr ? mapped(kind, reinterpret_cast<PyObject *>(Py_TYPE(exc)), truncated)
                                  : nullptr;
    Py_XDECREF(tb);
    if (cls == nullptr) {
        PyErr_SetRaisedException(exc);
        return;
    }
    Ref old(exc);
    Ref args(PyObject_GetAttr(old.get(), S.args));
    // Reusing args keeps the message and also satisfies UnicodeDecodeError and UnicodeEncodeError,
    // whose constructors demand five arguments.
    Ref fresh(args && PyTuple_Check(args.get()) ? PyObject_Call(cls, args.get(), nullptr) : nullptr);
    if (!fresh) {
        // If the replacement cannot be built, that failure is dropped and the original is raised
        // again, so the caller still sees the real cause.
        PyErr_Clear();
        PyErr_SetRaisedException(old.release());
        return;
    }
    // AttributeError keeps these two outside args, so the constructor call above did not carry
    // them over.
    if (PyErr_GivenExceptionMatches(old.get(), PyExc_AttributeError)) {
        copy_attr(old.get(), fresh.get(), S.name);
        copy_attr(old.get(), fresh.get(), S.obj);
    }
    copy_attr(old.get(), fresh.get(), S.notes);
    // The getter returns a new reference or null and the setter steals it, so nothing needs
    // releasing here.
    PyException_SetContext(fresh.get(), PyException_GetContext(old.get()));
    PyException_SetCause(fresh.get(), PyException_GetCause(old.get()));
    if (path != nullptr && PyObject_SetAttr(fresh.get(), S.path, path) < 0)
        PyErr_Clear();
    if (kind == WalkKind::Unpack) {
        Ref pos(PyLong_FromSsize_t(position));
        if (!pos || PyObject_SetAttr(fresh.get(), S.position, pos.get()) < 0)
            PyErr_Clear();
    }
    PyErr_SetRaisedException(fresh.release());
}

void add_note(const char *text, size_t len) {
    PyObject *exc = PyErr_GetRaisedException();
    if (exc == nullptr)
        return;
    // With "replace", malformed bytes, such as a character cut off at len, become U+FFFD instead
    // of failing the decode.
    Ref note(PyUnicode_DecodeUTF8(text, (Py_ssize_t)len, "replace"));
    if (note) {
        Ref r(PyObject_CallMethodOneArg(exc, S.add_note, note.get()));
        (void)r;
    }
    PyErr_Clear();
    // The original exception goes back whether or not the note was attached; this call takes over
    // the reference obtained at the top.
    PyErr_SetRaisedException(exc);
}

} // namespace tl

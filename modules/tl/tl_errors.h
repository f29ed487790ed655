// The exceptions of Quarn.tl: one family for every failure that the data of
// a pack or an unpack causes, each class also a subclass of the built-in
// class that the same failure has always raised, so that an `except
// ValueError` that caught it still does.
//
//   TLError
//   ├── TLDecodeError            position: where reading failed
//   │   ├── TLTruncatedError         RuntimeError   the input ends first
//   │   ├── TLDecodeValueError       ValueError     an id that cannot be right
//   │   ├── TLDecodeRuntimeError     RuntimeError   a count that reads as negative
//   │   └── TLUnicodeDecodeError     UnicodeDecodeError
//   └── TLEncodeError
//       ├── TLEncodeValueError       ValueError     unknown name, shared bit, strict ...
//       ├── TLEncodeTypeError        TypeError
//       ├── TLEncodeOverflowError    OverflowError
//       ├── TLEncodeAttributeError   AttributeError
//       ├── TLUnicodeEncodeError     UnicodeEncodeError
//       └── TLEncodeRuntimeError     RuntimeError   a value changed while packed
//
// Every instance carries `path`, a tuple from the top of the value down to
// where it failed: the top constructor's name, then field names and vector
// indices (("box", "items", 1, "id")). Caller code's own exceptions (a hook
// that raises), MemoryError and RecursionError are never replaced.
#ifndef QUARN_TL_ERRORS_H
#define QUARN_TL_ERRORS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string.h>

namespace tl {

struct ErrorClasses {
    PyObject *base, *decode, *encode;
    PyObject *truncated, *decode_value, *decode_runtime, *decode_unicode;
    PyObject *encode_value, *encode_type, *encode_overflow, *encode_attribute, *encode_unicode,
        *encode_runtime;
};
extern ErrorClasses E;

// Makes the classes (once per process) and adds them to `module`. False
// with an exception set.
bool add_error_classes(PyObject *module);

enum class WalkKind { Unpack, Pack };

// Replaces the pending exception, when the walk raised it itself, by the
// class of the family of `kind` that derives from its class, with the same
// arguments, and sets `path` (a new reference is taken; may be null) and,
// for an unpack, `position`. An exception that passed through Python code
// (it has a traceback: caller code raised it) or whose class is none of the
// mapped ones exactly is left as it is. `truncated` picks TLTruncatedError
// for an unpack's RuntimeError, else TLDecodeRuntimeError. Never fails: an
// exception that cannot be replaced stays.
void to_tl_error(WalkKind kind, PyObject *path, Py_ssize_t position, bool truncated);

// Adds the UTF-8 text `note` (`len` bytes; undecodable ones replaced) as a
// note to the pending exception, which stays pending; a note that cannot
// be made leaves it as it was.
void add_note(const char *note, size_t len);
// add_note of a fixed hint.
inline void add_hint(const char *hint) { add_note(hint, strlen(hint)); }

} // namespace tl

#endif // QUARN_TL_ERRORS_H

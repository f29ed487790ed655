// TLSchemaCompiler: builds the schema object of tl.h from a JSON schema.
#ifndef QUARN_TL_COMPILER_H
#define QUARN_TL_COMPILER_H

#include "tl.h"

#include <stddef.h>
#include <string>
#include <string_view>
#include <vector>

namespace tl {

struct TLSchemaCompilerObject {
    PyObject_HEAD
    // The current schema; empty before the first compile and after one that
    // failed. Constructed in place by tp_new, destroyed by tp_dealloc.
    SchemaRef _schema;
    // Set while a compile runs: caller code that it calls (json.loads, an
    // iterable of methods, an id's __int__) must not start another one on
    // this object.
    int32_t compiling;

    // `compile`, refusing to run inside itself. Empties the compiler first;
    // publishes the new schema only when it is complete. `standard` chooses
    // the standard wire profile (TLSchema::standard); `bytes_fields`, when
    // not null, is a tuple of exact str "entry.field" naming `string`
    // fields to read as bytes (TL_TYPE_RAW_STRING). False with an
    // exception set.
    bool compile(PyObject *json_data, bool standard = false, PyObject *bytes_fields = nullptr);
    SchemaRef get_schema() const { return _schema; }
};

extern PyTypeObject TLSchemaCompilerType;

// The classification of a TL type text given as UTF-8 bytes; cannot fail.
TLType classify_type(const char *text, size_t len);

// Appends the element levels of a vector whose type text is `type_text`
// (at least one) and links them. May throw std::bad_alloc.
TLVectorLevels build_vector_info(const std::string &type_text);

// A type text resolved against a schema: the kind of the value and what
// the walks need besides (see TLVectorInfo), or nothing.
struct ResolvedType {
    TLType type = TL_TYPE_OBJECT;
    TLVectorLevels levels;
};

// Resolves a type text by the standard profile's rules: the built-ins,
// `Vector<T>` (each level boxed), `vector<T>` (bare), `%T` (the one
// constructor of T, bare), a type of the schema (boxed, any constructor)
// or a constructor name (bare). `top` allows what only a field's own type
// may be: `true` (no bytes) and `!X` (any boxed object). False with the
// reason in *why. May throw std::bad_alloc.
bool resolve_standard_type(const TLSchema &schema, std::string_view text, bool top,
                           ResolvedType *out, std::string *why);

// Resolves a top-level type text by the default profile's rules: a
// classification as for a field, whose objects must be types of the
// schema; `%T` and constructor names stand for bare objects. False with
// the reason in *why. May throw std::bad_alloc.
bool resolve_default_type(const TLSchema &schema, std::string_view text, ResolvedType *out,
                          std::string *why);

// The module's namespace, where compile finds `json`; set by the exec step.
extern PyObject *g_module_dict;

// Interned strings and fixed messages, made once by the exec step.
struct Strings {
    PyObject *underscore; // "_"
    PyObject *predicate, *method, *type, *params, *id, *name;
    PyObject *constructors, *methods;
    PyObject *json, *loads, *extend, *get;
    PyObject *add_note, *notes;
    // The attributes of the error family's exceptions (see tl_errors.h):
    // interned once, since a name made afresh for each failure and left as a
    // key of the exception's dict costs an allocation a call that the leak
    // checks see (under ASan's allocator, one that outlives the call).
    PyObject *args, *obj, *path, *position;
    PyObject *empty_str, *empty_bytes;
};
extern Strings S;

bool build_strings();
bool init_compiler_names();

// "Expected %.42s, got %.200s"
inline void expected_type(const char *expected, PyObject *found) {
    PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", expected, Py_TYPE(found)->tp_name);
}

// "'NoneType' object has no attribute '%.30s'"
inline void none_attribute(const char *attr) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", attr);
}

} // namespace tl

#endif // QUARN_TL_COMPILER_H

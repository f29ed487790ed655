// TLSchemaCompiler: builds the model of tl.h from a JSON schema and owns it.
#ifndef QUARN_TL_COMPILER_H
#define QUARN_TL_COMPILER_H

#include "tl.h"
#include "tl_maps.h"

#include <stddef.h>

namespace tl {

struct TLSchemaCompilerObject {
    PyObject_HEAD
    TLSchema *_schema;
    IdMap _id_map;
    NameMap _name_map;
    // Set while a compile runs: caller code that it calls (json.loads, an
    // iterable of methods, an id's __int__) must not start another one on
    // this object, which would free the records being filled.
    int32_t compiling;

    // `compile`, refusing to run inside itself.
    bool compile(PyObject *json_data);

    // Internal operations; none is visible to Python.
    void _free_schema();
    bool _parse_json_schema(PyObject *json_data);
    TLConstructor *_create_constructor(PyObject *entry, Py_ssize_t index);
    TLType _parse_type(PyObject *type_str);
    TLSchema *get_schema() const { return _schema; }
};

extern PyTypeObject TLSchemaCompilerType;

// The classification of a TL type text given as UTF-8 bytes; cannot fail.
TLType classify_type(const char *text, size_t len);

// Works out the element type chain of a vector whose type text is `text`.
// Returns null with MemoryError set.
TLVectorInfo *make_vector_info(const char *text);
void free_vector_info(TLVectorInfo *info);

// The module's namespace, where compile finds `json`; set by the exec step.
extern PyObject *g_module_dict;

// Interned strings and fixed messages, made once by the exec step.
struct Strings {
    PyObject *underscore; // "_"
    PyObject *predicate, *method, *type, *params, *id, *name;
    PyObject *constructors, *methods;
    PyObject *json, *loads, *extend, *get;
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

// The compiled form of a TL schema, shared by the compiler and the parser.
//
// One flat array of constructor records (constructors first, then methods),
// each with its parameters as an array of field records. Every array is
// zero-filled before it is filled, so the one release routine can free a
// model that a failed compile left half built: unfilled pointers are null.
//
// Members after the first group of each record are facts derived at compile
// time so that the serializer does not work them out again per value.
#ifndef QUARN_TL_H
#define QUARN_TL_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>

enum TLType : int32_t {
    TL_TYPE_INT = 0,
    TL_TYPE_LONG = 1,
    TL_TYPE_DOUBLE = 2,
    TL_TYPE_STRING = 3,
    TL_TYPE_BYTES = 4,
    TL_TYPE_BOOL = 5,
    TL_TYPE_VECTOR = 6,
    TL_TYPE_OBJECT = 7,
};

struct TLOptionalFlag {
    int32_t bit_position;
    int32_t flags_index;
    char *name; // reserved, always null
};

// What a field means to the walk besides its value: the two flags words are
// recognised by their exact names.
enum TLFieldRole : int32_t {
    TL_ROLE_VALUE = 0,
    TL_ROLE_FLAGS = 1,
    TL_ROLE_FLAGS2 = 2,
};

// The element type of a vector, derived from the vector's type text by
// dropping every "Vector<" and every ">". When the element is itself a
// vector, `next` describes its elements; it points back at this record when
// the text no longer changes, and is then not owned.
struct TLVectorInfo {
    TLType elem_type;
    char *elem_name;
    TLVectorInfo *next;
    int32_t owns_next;
};

struct TLField {
    char *name;
    PyObject *py_name;
    TLType type;
    char *type_name;
    int32_t is_optional;
    TLOptionalFlag flag_info;
    int32_t is_generic; // reserved, always 0

    TLFieldRole role;
    uint32_t flag_mask;  // 1 << (bit_position mod 32), for optional fields
    TLVectorInfo *vec;   // vector fields only
};

struct TLConstructor {
    uint32_t id;
    char *name;
    char *type;
    TLField *fields;
    int32_t field_count;
    int32_t has_flags;
    int32_t has_flags2;

    PyObject *py_name;      // `name` as a str, the "_" value of decoded objects
    size_t name_len;        // bytes of `name` before its NUL
    int32_t optional_count; // fields marked optional; 0 skips the flags pass
};

struct TLSchema {
    TLConstructor *constructors;
    int32_t constructor_count;
};

#endif // QUARN_TL_H

// TLSchemaCompiler: JSON schema in, the records of tl.h and their two maps
// out. Every check accepts only the exact built-in types, because that is all
// that json.loads produces; a dict handed in directly is held to the same
// shape. The caller's objects are never changed: the methods are appended to
// a copy of the constructor list.

#include "tl_compiler.h"

#include "../common/py_helpers.h"

#include <initializer_list>
#include <new>
#include <string.h>

using quarn::Sig;
using quarn::parse_args;
using quarn::Ref;

namespace tl {

namespace {

// A heap copy of a NUL-terminated text, owned by the record that stores it.
char *copy_text(const char *src) {
    const size_t n = strlen(src);
    char *p = static_cast<char *>(PyMem_Malloc(n + 1));
    if (p == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    memcpy(p, src, n + 1);
    return p;
}

// dict.get(key, default) on an exact dict, as a new reference; null with an
// exception set when the lookup itself failed.
PyObject *get_or(PyObject *dict, PyObject *key, PyObject *fallback) {
    PyObject *v = PyDict_GetItemWithError(dict, key);
    if (v != nullptr)
        return Py_NewRef(v);
    if (PyErr_Occurred())
        return nullptr;
    return Py_NewRef(fallback);
}

bool is_str_or_none(PyObject *o) { return o == Py_None || PyUnicode_CheckExact(o); }

// int(value) reduced to the unsigned 32-bit id: negative values stand for
// their two's-complement pattern.
bool reduce_id(PyObject *value, uint32_t *out) {
    Ref num(PyLong_CheckExact(value) ? Py_NewRef(value) : PyNumber_Long(value));
    if (!num)
        return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(num.get(), &overflow);
    if (v == -1 && PyErr_Occurred())
        return false;
    if (overflow == 0 && v < 0) {
        *out = (uint32_t)((unsigned long long)v & 0xFFFFFFFFull);
        return true;
    }
    if (overflow < 0) {
        Ref mask(PyLong_FromUnsignedLong(0xFFFFFFFFul));
        if (!mask)
            return false;
        num.reset(PyNumber_And(num.get(), mask.get()));
        if (!num)
            return false;
    }
    unsigned long long u = PyLong_AsUnsignedLongLong(num.get());
    if (u == (unsigned long long)-1 && PyErr_Occurred())
        return false;
    if (u > 0xFFFFFFFFull) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "uint32_t");
        return false;
    }
    *out = (uint32_t)u;
    return true;
}

// The condition of an optional field, the text before the first "?".
// A condition without "." records nothing but the optional mark.
bool parse_condition(TLConstructor *rec, TLField *f, const char *cond, size_t len) {
    const char *dot = static_cast<const char *>(memchr(cond, '.', len));
    if (dot == nullptr)
        return true;
    const size_t name_len = (size_t)(dot - cond);
    const char *bit = dot + 1;
    const size_t bit_len = len - name_len - 1;
    if (memchr(bit, '.', bit_len) != nullptr) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
        return false;
    }
    Ref bit_text(PyUnicode_DecodeUTF8(bit, (Py_ssize_t)bit_len, "strict"));
    if (!bit_text)
        return false;
    Ref num(PyLong_FromUnicodeObject(bit_text.get(), 10));
    if (!num)
        return false;
    long long v = PyLong_AsLongLong(num.get());
    if (v == -1 && PyErr_Occurred())
        return false;
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
        return false;
    }
    f->flag_info.bit_position = (int32_t)v;
    f->flag_mask = 1u << ((uint32_t)v & 31u);
    if (name_len == 6 && memcmp(cond, "flags2", 6) == 0) {
        rec->has_flags2 = 1;
        f->flag_info.flags_index = 1;
    } else {
        rec->has_flags = 1;
        f->flag_info.flags_index = 0;
    }
    return true;
}

bool fill_field(TLSchemaCompilerObject *self, TLConstructor *rec, TLField *f, PyObject *param) {
    if (!PyDict_CheckExact(param)) {
        if (param == Py_None)
            PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        else
            expected_type("dict", param);
        return false;
    }
    Ref name(PyDict_GetItemWithError(param, S.name));
    if (!name) {
        if (!PyErr_Occurred())
            PyErr_SetObject(PyExc_KeyError, S.name);
        return false;
    }
    Py_INCREF(name.get());
    Ref type(PyDict_GetItemWithError(param, S.type));
    if (!type) {
        if (!PyErr_Occurred())
            PyErr_SetObject(PyExc_KeyError, S.type);
        return false;
    }
    Py_INCREF(type.get());
    if (!is_str_or_none(name.get())) {
        expected_type("str", name.get());
        return false;
    }
    if (!is_str_or_none(type.get())) {
        expected_type("str", type.get());
        return false;
    }

    if (name.get() == Py_None) {
        none_attribute("encode");
        return false;
    }
    const char *name_utf8 = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    if (name_utf8 == nullptr || (f->name = copy_text(name_utf8)) == nullptr)
        return false;
    f->py_name = name.release();
    if (strcmp(f->name, "flags") == 0)
        f->role = TL_ROLE_FLAGS;
    else if (strcmp(f->name, "flags2") == 0)
        f->role = TL_ROLE_FLAGS2;

    f->type = self->_parse_type(type.get());
    if (PyErr_Occurred())
        return false;
    Py_ssize_t type_len;
    const char *type_utf8 = PyUnicode_AsUTF8AndSize(type.get(), &type_len);
    if (type_utf8 == nullptr || (f->type_name = copy_text(type_utf8)) == nullptr)
        return false;

    const char *q = static_cast<const char *>(memchr(type_utf8, '?', (size_t)type_len));
    if (q != nullptr) {
        // Without a flags name the condition is still bit 0 of the first word.
        f->is_optional = 1;
        f->flag_mask = 1u;
        rec->optional_count++;
        if (!parse_condition(rec, f, type_utf8, (size_t)(q - type_utf8)))
            return false;
    }
    if (f->type == TL_TYPE_VECTOR && (f->vec = make_vector_info(f->type_name)) == nullptr)
        return false;
    return true;
}

} // namespace

TLType TLSchemaCompilerObject::_parse_type(PyObject *type_str) {
    if (type_str == Py_None) {
        PyErr_SetString(PyExc_TypeError, "argument of type 'NoneType' is not iterable");
        return TL_TYPE_INT;
    }
    Py_ssize_t len;
    const char *utf8 = PyUnicode_AsUTF8AndSize(type_str, &len);
    if (utf8 == nullptr)
        return TL_TYPE_INT;
    return classify_type(utf8, (size_t)len);
}

void TLSchemaCompilerObject::_free_schema() {
    if (_schema != nullptr) {
        TLConstructor *recs = _schema->constructors;
        if (recs != nullptr) {
            for (int32_t i = 0; i < _schema->constructor_count; i++) {
                TLConstructor *c = &recs[i];
                if (c->fields != nullptr) {
                    for (int32_t j = 0; j < c->field_count; j++) {
                        TLField *f = &c->fields[j];
                        PyMem_Free(f->name);
                        PyMem_Free(f->type_name);
                        Py_CLEAR(f->py_name);
                        free_vector_info(f->vec);
                    }
                    PyMem_Free(c->fields);
                }
                PyMem_Free(c->name);
                PyMem_Free(c->type);
                Py_CLEAR(c->py_name);
            }
            PyMem_Free(recs);
        }
        PyMem_Free(_schema);
        _schema = nullptr;
    }
    _id_map.clear();
    _name_map.clear();
}

TLConstructor *TLSchemaCompilerObject::_create_constructor(PyObject *entry, Py_ssize_t index) {
    if (entry == Py_None) {
        none_attribute("get");
        return nullptr;
    }
    TLConstructor *rec = &_schema->constructors[index];

    Ref name;
    for (PyObject *key : {S.predicate, S.method, S.type}) {
        PyObject *v = PyDict_GetItemWithError(entry, key);
        if (v != nullptr) {
            name.reset(Py_NewRef(v));
            break;
        }
        if (PyErr_Occurred())
            return nullptr;
    }
    if (!name)
        name.reset(Py_NewRef(S.empty_str));
    Ref result_type(get_or(entry, S.type, S.empty_str));
    if (!result_type)
        return nullptr;
    Ref params(PyDict_GetItemWithError(entry, S.params));
    if (params) {
        Py_INCREF(params.get());
    } else if (PyErr_Occurred()) {
        return nullptr;
    }
    if (!is_str_or_none(name.get())) {
        expected_type("str", name.get());
        return nullptr;
    }
    if (!is_str_or_none(result_type.get())) {
        expected_type("str", result_type.get());
        return nullptr;
    }
    if (params && params.get() != Py_None && !PyList_CheckExact(params.get())) {
        expected_type("list", params.get());
        return nullptr;
    }

    if (name.get() == Py_None) {
        none_attribute("encode");
        return nullptr;
    }
    const char *name_utf8 = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    if (name_utf8 == nullptr || (rec->name = copy_text(name_utf8)) == nullptr)
        return nullptr;
    rec->name_len = strlen(rec->name);

    const char *type_utf8 = rec->name;
    if (result_type.get() != Py_None && PyUnicode_GET_LENGTH(result_type.get()) > 0) {
        type_utf8 = PyUnicode_AsUTF8AndSize(result_type.get(), nullptr);
        if (type_utf8 == nullptr)
            return nullptr;
    }
    if ((rec->type = copy_text(type_utf8)) == nullptr)
        return nullptr;

    // The "_" value of decoded objects: the stored name, read back.
    rec->py_name = PyUnicode_DecodeUTF8(rec->name, (Py_ssize_t)rec->name_len, "strict");
    if (rec->py_name == nullptr)
        return nullptr;

    {
        PyObject *id_obj = PyDict_GetItemWithError(entry, S.id);
        if (id_obj == nullptr && PyErr_Occurred())
            return nullptr;
        if (id_obj == nullptr) {
            rec->id = 0;
        } else {
            Ref hold(Py_NewRef(id_obj));
            if (!reduce_id(hold.get(), &rec->id))
                return nullptr;
        }
    }

    if (params.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return nullptr;
    }
    if (!params)
        return rec; // no "params": no fields
    // A private snapshot: nothing done while filling the fields can change
    // what is being walked.
    Ref items(PyList_AsTuple(params.get()));
    if (!items)
        return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    if (n > INT32_MAX) {
        PyErr_SetString(PyExc_MemoryError, "Cannot allocate memory for fields");
        return nullptr;
    }
    rec->field_count = (int32_t)n;
    if (n == 0)
        return rec;
    rec->fields = static_cast<TLField *>(PyMem_Malloc((size_t)n * sizeof(TLField)));
    if (rec->fields == nullptr) {
        PyErr_SetString(PyExc_MemoryError, "Cannot allocate memory for fields");
        return nullptr;
    }
    memset(rec->fields, 0, (size_t)n * sizeof(TLField));
    for (Py_ssize_t j = 0; j < n; j++) {
        if (!fill_field(this, rec, &rec->fields[j], PyTuple_GET_ITEM(items.get(), j)))
            return nullptr;
    }
    return rec;
}

bool TLSchemaCompilerObject::_parse_json_schema(PyObject *json_data) {
    // A compiler holds one schema at a time: nothing of an earlier compile
    // stays reachable, whatever becomes of this one.
    _free_schema();

    Ref schema;
    if (PyUnicode_Check(json_data)) {
        PyObject *json = PyDict_GetItemWithError(g_module_dict, S.json);
        if (json == nullptr) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_NameError, "name '%U' is not defined", S.json);
            return false;
        }
        Ref json_ref(Py_NewRef(json));
        schema.reset(PyObject_CallMethodOneArg(json_ref.get(), S.loads, json_data));
        if (!schema)
            return false;
    } else {
        schema.reset(Py_NewRef(json_data));
    }
    if (schema.get() != Py_None && !PyDict_CheckExact(schema.get())) {
        expected_type("dict", schema.get());
        return false;
    }
    if (schema.get() == Py_None) {
        none_attribute("get");
        return false;
    }

    Ref ctors(PyDict_GetItemWithError(schema.get(), S.constructors));
    if (ctors) {
        Py_INCREF(ctors.get());
    } else {
        if (PyErr_Occurred())
            return false;
        ctors.reset(PyList_New(0));
        if (!ctors)
            return false;
    }
    if (ctors.get() != Py_None && !PyList_CheckExact(ctors.get())) {
        expected_type("list", ctors.get());
        return false;
    }
    if (ctors.get() == Py_None) {
        none_attribute("extend");
        return false;
    }
    Ref methods(PyDict_GetItemWithError(schema.get(), S.methods));
    if (methods) {
        Py_INCREF(methods.get());
    } else {
        if (PyErr_Occurred())
            return false;
        methods.reset(PyList_New(0));
        if (!methods)
            return false;
    }
    Ref all(PyList_GetSlice(ctors.get(), 0, PyList_GET_SIZE(ctors.get())));
    if (!all)
        return false;
    if (PyList_CheckExact(methods.get())) {
        const Py_ssize_t end = PyList_GET_SIZE(all.get());
        if (PyList_SetSlice(all.get(), end, end, methods.get()) < 0)
            return false;
    } else {
        Ref r(PyObject_CallMethodOneArg(all.get(), S.extend, methods.get()));
        if (!r)
            return false;
    }

    _schema = static_cast<TLSchema *>(PyMem_Calloc(1, sizeof(TLSchema)));
    if (_schema == nullptr) {
        PyErr_SetString(PyExc_MemoryError, "Cannot allocate memory for schema");
        return false;
    }
    const Py_ssize_t n = PyList_GET_SIZE(all.get());
    TLConstructor *recs = nullptr;
    if (n <= INT32_MAX)
        recs = static_cast<TLConstructor *>(PyMem_Calloc(n > 0 ? (size_t)n : 1, sizeof(TLConstructor)));
    if (recs == nullptr) {
        PyMem_Free(_schema);
        _schema = nullptr;
        PyErr_SetString(PyExc_MemoryError, "Cannot allocate memory for constructors");
        return false;
    }
    _schema->constructors = recs;
    _schema->constructor_count = (int32_t)n;
    if (!_id_map.reserve((size_t)n) || !_name_map.reserve((size_t)n)) {
        PyErr_NoMemory();
        return false;
    }

    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *entry = PyList_GET_ITEM(all.get(), i);
        if (entry != Py_None && !PyDict_CheckExact(entry)) {
            expected_type("dict", entry);
            return false;
        }
        TLConstructor *rec = _create_constructor(entry, i);
        if (rec == nullptr)
            return false;
        if (!_id_map.assign(rec) || !_name_map.assign(rec)) {
            PyErr_NoMemory();
            return false;
        }
    }
    return true;
}

bool TLSchemaCompilerObject::compile(PyObject *json_data) {
    if (compiling) {
        PyErr_SetString(PyExc_RuntimeError, "TLSchemaCompiler.compile() is already running");
        return false;
    }
    compiling = 1;
    const bool ok = _parse_json_schema(json_data);
    compiling = 0;
    return ok;
}

namespace {

PyObject *compile_names[1];

PyObject *compiler_compile(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) {
    static const Sig sig = {"compile", 1, 1, compile_names};
    PyObject *json_data;
    if (!parse_args(sig, args, nargs, kwnames, &json_data))
        return nullptr;
    if (!reinterpret_cast<TLSchemaCompilerObject *>(self)->compile(json_data))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *compiler_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr)
        return nullptr;
    auto *c = reinterpret_cast<TLSchemaCompilerObject *>(self);
    c->_schema = nullptr;
    c->compiling = 0;
    new (&c->_id_map) IdMap();
    new (&c->_name_map) NameMap();
    return self;
}

void compiler_dealloc(PyObject *self) {
    auto *c = reinterpret_cast<TLSchemaCompilerObject *>(self);
    PyObject *exc = PyErr_GetRaisedException();
    c->_free_schema();
    c->_id_map.~RecordMap();
    c->_name_map.~RecordMap();
    PyErr_SetRaisedException(exc);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef compiler_methods[] = {
    {"compile", QUARN_FASTCALL(compiler_compile), METH_FASTCALL | METH_KEYWORDS, nullptr},
    QUARN_PICKLE_REFUSAL,
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject make_compiler_type() {
    PyTypeObject t = quarn::static_type("Quarn.tl.TLSchemaCompiler",
                                        sizeof(TLSchemaCompilerObject), compiler_dealloc);
    t.tp_methods = compiler_methods;
    t.tp_new = compiler_new;
    return t;
}

} // namespace

PyTypeObject TLSchemaCompilerType = make_compiler_type();

bool init_compiler_names() {
    compile_names[0] = PyUnicode_InternFromString("json_data");
    return compile_names[0] != nullptr;
}

} // namespace tl

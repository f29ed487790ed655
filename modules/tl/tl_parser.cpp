// TLParser: the object, its working buffer, and the `pack` / `unpack` entry
// points. A parser compiles its schema once with a compiler of its own and
// keeps that compiler alive, since the records it walks belong to it.

#include "tl_parser.h"

#include "../common/py_helpers.h"

using quarn::Sig;
using quarn::parse_args;
using quarn::Ref;

namespace tl {

TLSchemaCompilerObject *TLParserObject::compiler() {
    if (Py_TYPE(_compiler) != &TLSchemaCompilerType) {
        PyErr_SetString(PyExc_RuntimeError, "TLParser has no compiled schema");
        return nullptr;
    }
    return reinterpret_cast<TLSchemaCompilerObject *>(_compiler);
}

PyObject *TLParserObject::unpack_bytes(PyObject *data) {
    const Py_ssize_t n = PyBytes_GET_SIZE(data);
    if (_buffer_alloc_size < (uint64_t)n) {
        auto *grown = static_cast<uint8_t *>(PyMem_Realloc(_buffer, (size_t)n));
        if (grown == nullptr) {
            PyErr_SetString(PyExc_MemoryError, "Cannot allocate buffer");
            return nullptr;
        }
        _buffer = grown;
        _buffer_alloc_size = (uint64_t)n;
    }
    if (n > 0)
        memcpy(_buffer, PyBytes_AS_STRING(data), (size_t)n);
    _buffer_size = (uint64_t)n;
    _position = 0;
    _error = 0;

    PyObject *result = _read_object();
    if (result == nullptr)
        return nullptr;
    if (_error) {
        Py_DECREF(result);
        PyErr_Format(PyExc_RuntimeError, "Parse error at position %llu",
                     (unsigned long long)_position);
        return nullptr;
    }
    return result;
}

PyObject *TLParserObject::pack_value(PyObject *value) {
    if (_buffer_alloc_size < 1024) {
        auto *grown = static_cast<uint8_t *>(PyMem_Realloc(_buffer, 1024));
        if (grown == nullptr)
            return PyErr_NoMemory();
        _buffer = grown;
        _buffer_alloc_size = 1024;
    }
    _position = 0;
    _error = 0;
    if (!_write_object(value))
        return nullptr;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(_buffer),
                                     (Py_ssize_t)_position);
}

namespace {

// A call made from caller code while pack() runs on the same parser.
PyObject *refuse_overlap() {
    PyErr_SetString(PyExc_RuntimeError, "TLParser.pack() is already running");
    return nullptr;
}

PyObject *pack_names[1];
PyObject *unpack_names[1];

PyObject *parser_pack(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) {
    static const Sig sig = {"pack", 1, 1, pack_names};
    PyObject *value;
    if (!parse_args(sig, args, nargs, kwnames, &value))
        return nullptr;
    auto *parser = reinterpret_cast<TLParserObject *>(self);
    if (parser->_busy)
        return refuse_overlap();
    parser->_busy = 1;
    PyObject *packed = parser->pack_value(value);
    parser->_busy = 0;
    return packed;
}

PyObject *parser_unpack(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
    static const Sig sig = {"unpack", 1, 1, unpack_names};
    PyObject *data;
    if (!parse_args(sig, args, nargs, kwnames, &data))
        return nullptr;
    if (reinterpret_cast<TLParserObject *>(self)->_busy)
        return refuse_overlap();
    if (!PyBytes_CheckExact(data)) {
        if (data == Py_None)
            PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        else
            PyErr_Format(PyExc_TypeError,
                         "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         "data", "bytes", Py_TYPE(data)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<TLParserObject *>(self)->unpack_bytes(data);
}

PyObject *parser_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"schema_json", nullptr};
    PyObject *schema_json;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:TLParser", const_cast<char **>(kwlist),
                                     &schema_json))
        return nullptr;

    Ref compiler(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&TLSchemaCompilerType)));
    if (!compiler)
        return nullptr;
    auto *comp = reinterpret_cast<TLSchemaCompilerObject *>(compiler.get());
    if (!comp->compile(schema_json))
        return nullptr;

    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr)
        return nullptr;
    auto *p = reinterpret_cast<TLParserObject *>(self);
    p->_schema = comp->get_schema();
    p->_compiler = compiler.release();
    p->_buffer = nullptr;
    p->_buffer_alloc_size = 0;
    p->_buffer_size = 0;
    p->_position = 0;
    p->_error = 0;
    p->_busy = 0;
    return self;
}

int parser_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<TLParserObject *>(self)->_compiler);
    return 0;
}

int parser_clear(PyObject *self) {
    auto *p = reinterpret_cast<TLParserObject *>(self);
    if (p->_compiler != nullptr)
        Py_SETREF(p->_compiler, Py_NewRef(Py_None));
    p->_schema = nullptr;
    return 0;
}

void parser_dealloc(PyObject *self) {
    auto *p = reinterpret_cast<TLParserObject *>(self);
    PyObject_GC_UnTrack(self);
    PyObject *exc = PyErr_GetRaisedException();
    PyMem_Free(p->_buffer);
    p->_buffer = nullptr;
    p->_buffer_alloc_size = 0;
    p->_schema = nullptr;
    Py_CLEAR(p->_compiler);
    PyErr_SetRaisedException(exc);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef parser_methods[] = {
    {"pack", QUARN_FASTCALL(parser_pack), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"unpack", QUARN_FASTCALL(parser_unpack), METH_FASTCALL | METH_KEYWORDS, nullptr},
    QUARN_PICKLE_REFUSAL,
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject make_parser_type() {
    PyTypeObject t = quarn::static_type("Quarn.tl.TLParser", sizeof(TLParserObject),
                                        parser_dealloc, Py_TPFLAGS_HAVE_GC);
    t.tp_traverse = parser_traverse;
    t.tp_clear = parser_clear;
    t.tp_methods = parser_methods;
    t.tp_new = parser_new;
    return t;
}

} // namespace

PyTypeObject TLParserType = make_parser_type();

bool init_parser_names() {
    pack_names[0] = PyUnicode_InternFromString("value");
    unpack_names[0] = PyUnicode_InternFromString("data");
    return pack_names[0] != nullptr && unpack_names[0] != nullptr;
}

} // namespace tl

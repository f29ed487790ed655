// TLParser: the object and its `pack` / `unpack` entry points. A parser
// compiles its schema once with a compiler of its own and shares the
// resulting schema object with it; each call walks with a Reader or Writer
// of its own.

#include "tl_parser.h"

#include "../common/py_helpers.h"

#include <new>

using quarn::Sig;
using quarn::parse_args;
using quarn::Ref;

namespace tl {

namespace {

// The schema a call walks, held for the whole call: caller code run by
// `pack` may drop the last other reference to the parser.
SchemaRef schema_of(PyObject *self) {
    SchemaRef schema = reinterpret_cast<TLParserObject *>(self)->schema;
    if (!schema)
        PyErr_SetString(PyExc_RuntimeError, "TLParser has no compiled schema");
    return schema;
}

PyObject *pack_names[1];
PyObject *unpack_names[1];

PyObject *parser_pack(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) {
    static const Sig sig = {"pack", 1, 1, pack_names};
    PyObject *value;
    if (!parse_args(sig, args, nargs, kwnames, &value))
        return nullptr;
    const SchemaRef schema = schema_of(self);
    if (!schema)
        return nullptr;
    Writer writer(*schema);
    return writer.pack(value);
}

PyObject *parser_unpack(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
    static const Sig sig = {"unpack", 1, 1, unpack_names};
    PyObject *data;
    if (!parse_args(sig, args, nargs, kwnames, &data))
        return nullptr;
    if (!PyBytes_CheckExact(data)) {
        if (data == Py_None)
            PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        else
            PyErr_Format(PyExc_TypeError,
                         "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         "data", "bytes", Py_TYPE(data)->tp_name);
        return nullptr;
    }
    const SchemaRef schema = schema_of(self);
    if (!schema)
        return nullptr;
    // `data` is exact bytes, immutable, and the caller holds it for the call.
    Reader reader(*schema, reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(data)),
                  (size_t)PyBytes_GET_SIZE(data));
    return reader.unpack();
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
    new (&p->schema) SchemaRef(comp->get_schema());
    p->_compiler = compiler.release();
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
    return 0;
}

void parser_dealloc(PyObject *self) {
    auto *p = reinterpret_cast<TLParserObject *>(self);
    PyObject_GC_UnTrack(self);
    PyObject *exc = PyErr_GetRaisedException();
    p->schema.~SchemaRef();
    Py_CLEAR(p->_compiler);
    PyErr_SetRaisedException(exc);
    Py_TYPE(self)->tp_free(self);
}

// What help() shows: the text signature, then the text of the stubs.
PyDoc_STRVAR(parser_doc,
    "TLParser(schema_json)\n"
    "--\n"
    "\n"
    "Packs and unpacks TL binary messages by a schema compiled once.\n"
    "\n"
    "A parser keeps no per-call state: calls may overlap, including a call\n"
    "made from caller code that ``pack`` runs. A failed ``pack`` or\n"
    "``unpack`` leaves it usable. Every exception from either gains one note\n"
    "naming where it happened (``\"while packing box.inner -> leaf.n\"``,\n"
    "``\"while unpacking vec.items[1] -> leaf.n\"``). Instances cannot be\n"
    "pickled or copied.\n"
    "\n"
    "``TLParser(schema_json)`` compiles ``schema_json`` (see\n"
    "``TLSchemaCompiler.compile``); every error of the compile propagates and\n"
    "no parser results.");

PyDoc_STRVAR(pack_doc,
    "pack($self, /, value)\n"
    "--\n"
    "\n"
    "Encode a dictionary as a TL message.\n"
    "\n"
    "``value[\"_\"]`` names a constructor or method of the schema; each of its\n"
    "fields is taken from the key of the same name. The ``flags`` and\n"
    "``flags2`` words are computed: an optional field sets its bit when its\n"
    "value is not ``None`` (for an optional ``true`` or ``Bool`` field, only\n"
    "when it is ``True``, and then no bytes are written for it). A missing\n"
    "required field is written as 0, 0.0, an empty string, an empty vector\n"
    "or ``False``; a missing object fails. Vectors accept any iterable except\n"
    "a subclass of ``list``.\n"
    "\n"
    "Raises ``ValueError`` (\"Object must have '_' field\", \"Unknown\n"
    "constructor: NAME\", or a string or byte string over 16,777,215 bytes),\n"
    "``OverflowError`` for an int outside the signed 32-bit range or a long\n"
    "outside 0..2**64-1, ``TypeError`` for a value of the wrong kind,\n"
    "``RecursionError`` for nesting beyond the interpreter's recursion\n"
    "limit (a dictionary that contains itself, for instance), and whatever\n"
    "the value's own conversion hooks raise.");

PyDoc_STRVAR(unpack_doc,
    "unpack($self, /, data)\n"
    "--\n"
    "\n"
    "Decode a TL message into a dictionary.\n"
    "\n"
    "``data`` must be exactly ``bytes``. The result has the key ``\"_\"`` with\n"
    "the constructor's name first, then one key per field in schema order\n"
    "(the flags words excepted); an optional field whose bit is clear is\n"
    "``None``, an optional ``true`` or ``Bool`` field is ``True`` or\n"
    "``False`` by its bit. Bytes after the message are ignored.\n"
    "\n"
    "Raises ``RuntimeError`` \"Parse error at position N\" when the input runs\n"
    "out (or a vector announces more elements than the rest could hold),\n"
    "``ValueError`` for an unknown constructor id (\"Unknown constructor ID:\n"
    "0x0000abcd\") or a wrong vector id (\"Invalid vector ID: 0x...\"),\n"
    "``UnicodeDecodeError`` for a string that is not UTF-8, ``TypeError``\n"
    "for an argument other than ``bytes``, and ``RecursionError`` for\n"
    "nesting beyond the interpreter's recursion limit.");

PyMethodDef parser_methods[] = {
    {"pack", QUARN_FASTCALL(parser_pack), METH_FASTCALL | METH_KEYWORDS, pack_doc},
    {"unpack", QUARN_FASTCALL(parser_unpack), METH_FASTCALL | METH_KEYWORDS, unpack_doc},
    QUARN_PICKLE_REFUSAL,
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject make_parser_type() {
    PyTypeObject t = quarn::static_type("Quarn.tl.TLParser", sizeof(TLParserObject),
                                        parser_dealloc, Py_TPFLAGS_HAVE_GC);
    t.tp_traverse = parser_traverse;
    t.tp_clear = parser_clear;
    t.tp_doc = parser_doc;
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

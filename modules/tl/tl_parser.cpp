// TLParser: the object and its `pack` / `unpack` entry points. A parser
// compiles its schema once with a compiler of its own and shares the
// resulting schema object with it; each call walks with a Reader or Writer
// of its own.

#include "tl_parser.h"

#include "../common/py_helpers.h"

#include <new>
#include <string>
#include <string_view>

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

PyObject *pack_names[2];
PyObject *unpack_names[2];
PyObject *unpack_from_names[3];

// What a `type=` argument names, by the schema's profile. False with
// TypeError for a type that is no str, ValueError for one that does not
// resolve.
bool resolve_top_type(const TLSchema &schema, PyObject *type, ResolvedType *out) {
    if (!PyUnicode_Check(type)) {
        expected_type("str", type);
        return false;
    }
    Py_ssize_t len;
    const char *utf8 = PyUnicode_AsUTF8AndSize(type, &len);
    if (utf8 == nullptr)
        return false;
    const std::string_view text(utf8, (size_t)len);
    std::string why;
    bool ok;
    try {
        ok = schema.standard ? resolve_standard_type(schema, text, true, out, &why)
                             : resolve_default_type(schema, text, out, &why);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
    }
    if (!ok) {
        Ref reason(PyUnicode_DecodeUTF8(why.data(), (Py_ssize_t)why.size(), "replace"));
        if (reason)
            PyErr_Format(PyExc_ValueError, "Cannot resolve type '%U': %U", type, reason.get());
    }
    return ok;
}

PyObject *parser_pack(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) {
    static const Sig sig = {"pack", 2, 1, pack_names, 1};
    PyObject *a[2];
    if (!parse_args(sig, args, nargs, kwnames, a))
        return nullptr;
    const SchemaRef schema = schema_of(self);
    if (!schema)
        return nullptr;
    Writer writer(*schema, reinterpret_cast<TLParserObject *>(self)->strict);
    if (a[1] == nullptr || a[1] == Py_None)
        return writer.pack(a[0]);
    ResolvedType type;
    if (!resolve_top_type(*schema, a[1], &type))
        return nullptr;
    return writer.pack_typed(a[0], type.type, type.levels.get());
}

// The value at `offset` of `buffer` (any contiguous bytes-like object),
// read in place, the view held for the whole read (the walk runs no caller
// code, so nothing can resize the buffer meanwhile; an exporter refuses to
// while the view is held): a boxed object, or with `type` (None or absent
// for none) a value of that type. *end is set to the offset just past it.
// Null with an exception set.
PyObject *read_at(PyObject *self, PyObject *buffer, Py_ssize_t offset, PyObject *type,
                  size_t *end) {
    const SchemaRef schema = schema_of(self);
    if (!schema)
        return nullptr;
    ResolvedType resolved;
    const bool typed = type != nullptr && type != Py_None;
    if (typed && !resolve_top_type(*schema, type, &resolved))
        return nullptr;
    quarn::BufView view;
    Py_ssize_t len = 0;
    const uint8_t *data = view.readonly(buffer, &len);
    if (data == nullptr && PyErr_Occurred())
        return nullptr;
    if (offset < 0 || offset > len) {
        PyErr_Format(PyExc_ValueError, "offset %zd is outside the buffer of %zd bytes", offset,
                     len);
        return nullptr;
    }
    Reader reader(*schema, data + offset, (size_t)(len - offset), (size_t)offset);
    PyObject *value = typed ? reader.unpack_typed(resolved.type, resolved.levels.get())
                            : reader.unpack();
    *end = reader.end();
    return value;
}

// unpack_from(buffer, offset=0, *, type=None) -> (value, end).
PyObject *parser_unpack_from(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    static const Sig sig = {"unpack_from", 3, 1, unpack_from_names, 2};
    PyObject *a[3];
    if (!parse_args(sig, args, nargs, kwnames, a))
        return nullptr;
    Py_ssize_t offset = 0;
    if (a[1] != nullptr) {
        // Out of range either way, whatever its size: clamped, then refused.
        offset = PyNumber_AsSsize_t(a[1], nullptr);
        if (offset == -1 && PyErr_Occurred())
            return nullptr;
    }
    size_t at = 0;
    Ref value(read_at(self, a[0], offset, a[2], &at));
    if (!value)
        return nullptr;
    Ref end(PyLong_FromSize_t(at));
    if (!end)
        return nullptr;
    return PyTuple_Pack(2, value.get(), end.get());
}

// unpack(data, *, type=None): the value at the start of `data`.
PyObject *parser_unpack(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
    static const Sig sig = {"unpack", 2, 1, unpack_names, 1};
    PyObject *a[2];
    if (!parse_args(sig, args, nargs, kwnames, a))
        return nullptr;
    PyObject *data = a[0];
    if (data == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return nullptr;
    }
    if (!PyBytes_CheckExact(data) && !PyObject_CheckBuffer(data)) {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "data",
                     "a bytes-like object", Py_TYPE(data)->tp_name);
        return nullptr;
    }
    size_t end = 0;
    return read_at(self, data, 0, a[1], &end);
}

PyObject *parser_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"schema_json", "standard", "strict", "bytes_fields", nullptr};
    PyObject *schema_json, *bytes_fields = Py_None;
    int standard = 0, strict = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|$ppO:TLParser", const_cast<char **>(kwlist),
                                     &schema_json, &standard, &strict, &bytes_fields))
        return nullptr;
    // The names as a tuple of str of our own: a str alone would be taken
    // letter by letter.
    Ref names;
    if (bytes_fields != Py_None) {
        if (PyUnicode_Check(bytes_fields) || PyBytes_Check(bytes_fields)) {
            PyErr_Format(PyExc_TypeError, "bytes_fields must be an iterable of str, not %.200s",
                         Py_TYPE(bytes_fields)->tp_name);
            return nullptr;
        }
        names.reset(PySequence_Tuple(bytes_fields));
        if (!names)
            return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); i++) {
            PyObject *name = PyTuple_GET_ITEM(names.get(), i);
            if (!PyUnicode_Check(name)) {
                PyErr_Format(PyExc_TypeError, "bytes_fields must be an iterable of str, not of %.200s",
                             Py_TYPE(name)->tp_name);
                return nullptr;
            }
        }
    }

    Ref compiler(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&TLSchemaCompilerType)));
    if (!compiler)
        return nullptr;
    auto *comp = reinterpret_cast<TLSchemaCompilerObject *>(compiler.get());
    if (!comp->compile(schema_json, standard != 0, names.get()))
        return nullptr;

    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr)
        return nullptr;
    auto *p = reinterpret_cast<TLParserObject *>(self);
    new (&p->schema) SchemaRef(comp->get_schema());
    p->strict = strict != 0;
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
    "TLParser(schema_json, *, standard=False, strict=False, bytes_fields=None)\n"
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
    "no parser results.\n"
    "\n"
    "``standard=True`` speaks the published TL binary serialization instead\n"
    "of this module's own wire form (docs/tl-profiles.md lists every\n"
    "difference): ``Bool`` is boxed (``boolTrue``/``boolFalse``), nested\n"
    "vectors are real, ``long`` is signed, ``int128`` and ``int256`` are\n"
    "signed ints of 16 and 32 bytes, ``%T``, a constructor name and\n"
    "``vector<T>`` are bare, any field of type ``#`` is a flags word (any\n"
    "number of them) that a condition names, and an optional ``Bool``\n"
    "carries a boxed Bool when its bit is set. Such a schema is checked\n"
    "whole: a condition that names no earlier ``#`` field or a bit outside\n"
    "0..31, more than 256 ``#`` fields, or a type that is neither built in\n"
    "nor a type or constructor of the schema raises ``ValueError`` naming the\n"
    "entry and the parameter.\n"
    "\n"
    "``strict=True`` makes ``pack`` refuse, with ``ValueError`` naming the\n"
    "constructor and the key, a key that is no field of the constructor\n"
    "(``\"_\"`` aside) and a required field that is missing, and with\n"
    "``TypeError`` a ``Bool`` or ``true`` value other than ``True`` or\n"
    "``False`` (or ``None`` where the field is optional).\n"
    "\n"
    "``bytes_fields`` names ``string`` fields (or vectors of them) to unpack\n"
    "as ``bytes`` instead of ``str``, each as ``\"entry.field\"`` with the\n"
    "constructor's or method's name as the schema spells it\n"
    "(``\"messages.sendMessage.message\"``); a name that is no field of the\n"
    "schema, or no string field, raises ``ValueError`` naming it. Any\n"
    "``string`` field packs a ``str`` (as UTF-8) or any bytes-like object (as\n"
    "it is), named or not.");

PyDoc_STRVAR(pack_doc,
    "pack($self, /, value, *, type=None)\n"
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
    "``type`` packs a top-level value of that type instead of a boxed\n"
    "object: ``\"Vector<User>\"``, ``\"Vector<long>\"``, ``\"Bool\"``, ``\"long\"``,\n"
    "``\"%User\"`` (bare, without its id) and the like, resolved against the\n"
    "schema by the parser's profile; one that does not resolve raises\n"
    "``ValueError`` naming it. A failure inside a top-level vector is noted\n"
    "with its index (``\"while packing [2] -> user.id\"``).\n"
    "\n"
    "Raises ``ValueError`` (\"Object must have '_' field\", \"Unknown\n"
    "constructor: NAME\", or a string or byte string over 16,777,215 bytes),\n"
    "``OverflowError`` for an int outside the signed 32-bit range or a long\n"
    "outside its profile's range (``0..2**64-1``, or ``-2**63..2**63-1`` with\n"
    "``standard=True``), ``TypeError`` for a value of the wrong kind,\n"
    "``RecursionError`` for nesting beyond the interpreter's recursion\n"
    "limit (a dictionary that contains itself, for instance), and whatever\n"
    "the value's own conversion hooks raise.");

PyDoc_STRVAR(unpack_doc,
    "unpack($self, /, data, *, type=None)\n"
    "--\n"
    "\n"
    "Decode a TL message into a dictionary.\n"
    "\n"
    "``data`` is any bytes-like object, read in place. The result has the key\n"
    "``\"_\"`` with the constructor's name first, then one key per field in schema\n"
    "order (the flags words excepted); an optional field whose bit is clear is\n"
    "``None``, an optional ``true`` or ``Bool`` field is ``True`` or ``False`` by\n"
    "its bit. Bytes after the message are ignored. ``type`` reads a value of\n"
    "that type instead of a boxed object (see ``pack``).\n"
    "\n"
    "Raises ``TLTruncatedError`` (a ``RuntimeError``, \"Parse error at position\n"
    "N\") when the input runs out, wherever it does, or a vector announces more\n"
    "elements than the rest could hold; ``TLDecodeValueError`` (a\n"
    "``ValueError``) for an unknown constructor id (\"Unknown constructor ID:\n"
    "0x0000abcd\") or a wrong vector id (\"Invalid vector ID: 0x...\");\n"
    "``TLUnicodeDecodeError`` for a string that is not UTF-8: each a\n"
    "``TLDecodeError`` with ``position`` and ``path``. Also ``TypeError`` for an\n"
    "argument that is no bytes-like object, ``ValueError`` for a type that does\n"
    "not resolve, and ``RecursionError`` for nesting beyond the interpreter's\n"
    "recursion limit.");

PyDoc_STRVAR(unpack_from_doc,
    "unpack_from($self, /, buffer, offset=0, *, type=None)\n"
    "--\n"
    "\n"
    "Decode one value from ``buffer`` at ``offset``, in place.\n"
    "\n"
    "``buffer`` is any contiguous bytes-like object (``bytes``,\n"
    "``bytearray``, a ``memoryview`` slice, an ``mmap``); it is read\n"
    "without a copy, and held exported for the call. Returns the value\n"
    "and the offset just past it (its padding included), so that a\n"
    "container of messages can be walked.\n"
    "Without ``type`` the value is a boxed object, as ``unpack`` reads\n"
    "it; ``type`` reads a value of that type instead (see ``pack``).\n"
    "\n"
    "Raises ``ValueError`` for an offset outside the buffer or a type that\n"
    "does not resolve, and what ``unpack`` raises; positions in \"Parse\n"
    "error at position N\" count from the start of ``buffer``.");

PyMethodDef parser_methods[] = {
    {"pack", QUARN_FASTCALL(parser_pack), METH_FASTCALL | METH_KEYWORDS, pack_doc},
    {"unpack", QUARN_FASTCALL(parser_unpack), METH_FASTCALL | METH_KEYWORDS, unpack_doc},
    {"unpack_from", QUARN_FASTCALL(parser_unpack_from), METH_FASTCALL | METH_KEYWORDS,
     unpack_from_doc},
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
    struct {
        PyObject **slot;
        const char *text;
    } table[] = {
        {&pack_names[0], "value"},         {&pack_names[1], "type"},
        {&unpack_names[0], "data"},        {&unpack_names[1], "type"},
        {&unpack_from_names[0], "buffer"},
        {&unpack_from_names[1], "offset"}, {&unpack_from_names[2], "type"},
    };
    for (auto &e : table) {
        if ((*e.slot = PyUnicode_InternFromString(e.text)) == nullptr)
            return false;
    }
    return true;
}

} // namespace tl

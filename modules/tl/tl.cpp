// Quarn.tl._tl: the native part of the package Quarn.tl, and its module frame.
// Importing it imports `json` into the package's namespace (compile looks
// `json.loads` up there on every call) and publishes TLSchemaCompiler and
// TLParser, which the package re-exports under their own names.
//
// The namespace is the package's, not this module's: callers see `Quarn.tl`,
// and replacing `Quarn.tl.json` must reach compile. A submodule is always
// executed after its package has been put in sys.modules, so the package is
// found there; a module loaded under a name without a package keeps its own.
//
// Module state (interned strings, the namespace) is process-wide: the module
// loads into one interpreter, once.

#include "../common/py_helpers.h"
#include "tl_compiler.h"
#include "tl_errors.h"
#include "tl_parser.h"
#include "../common/py_compat.h"

namespace tl {

Strings S;
PyObject *g_module_dict = nullptr;

bool build_strings() {
    struct {
        PyObject **slot;
        const char *text;
    } table[] = {
        {&S.underscore, "_"},
        {&S.predicate, "predicate"},
        {&S.method, "method"},
        {&S.type, "type"},
        {&S.params, "params"},
        {&S.id, "id"},
        {&S.name, "name"},
        {&S.constructors, "constructors"},
        {&S.methods, "methods"},
        {&S.json, "json"},
        {&S.loads, "loads"},
        {&S.extend, "extend"},
        {&S.get, "get"},
        {&S.add_note, "add_note"},
        {&S.notes, "__notes__"},
        {&S.args, "args"},
        {&S.obj, "obj"},
        {&S.path, "path"},
        {&S.position, "position"},
        {&S.empty_str, ""},
    };
    for (auto &e : table) {
        if (*e.slot == nullptr && (*e.slot = PyUnicode_InternFromString(e.text)) == nullptr)
            return false;
    }
    if (S.empty_bytes == nullptr && (S.empty_bytes = PyBytes_FromStringAndSize(nullptr, 0)) == nullptr)
        return false;
    return true;
}

namespace {

quarn::LoadOnce g_load;

using quarn::Ref;

// The package this module belongs to (new reference): the module named by
// everything before the last dot of its name, when sys.modules holds one,
// else the module itself. Null with an exception set.
PyObject *package_of(PyObject *module) {
    Ref name(PyModule_GetNameObject(module));
    if (!name)
        return nullptr;
    const Py_ssize_t at =
        PyUnicode_FindChar(name.get(), '.', 0, PyUnicode_GET_LENGTH(name.get()), -1);
    if (at == -2)
        return nullptr;
    if (at > 0) {
        Ref parent_name(PyUnicode_Substring(name.get(), 0, at));
        if (!parent_name)
            return nullptr;
        PyObject *parent = PyImport_GetModule(parent_name.get());
        if (parent != nullptr && PyModule_Check(parent))
            return parent;
        Py_XDECREF(parent);
        if (PyErr_Occurred())
            return nullptr;
    }
    return Py_NewRef(module);
}

int tl_exec(PyObject *module) {
    if (!g_load.begin("Quarn.tl"))
        return -1;
    if (!build_strings() || !init_compiler_names() || !init_parser_names() ||
        !quarn::dict_items_check())
        return -1;

    Ref package(package_of(module));
    if (!package)
        return -1;
    quarn::Ref json(PyImport_ImportModule("json"));
    if (!json || PyObject_SetAttr(package.get(), S.json, json.get()) < 0)
        return -1;

    const struct {
        PyTypeObject *type;
        const char *name;
    } types[] = {
        {&TLSchemaCompilerType, "TLSchemaCompiler"},
        {&TLParserType, "TLParser"},
    };
    for (const auto &t : types) {
        if (PyType_Ready(t.type) < 0)
            return -1;
        if (PyModule_AddObjectRef(module, t.name, reinterpret_cast<PyObject *>(t.type)) < 0)
            return -1;
    }

    if (!add_error_classes(module))
        return -1;

    // Compilers may outlive the module object; the namespace stays with them.
    g_module_dict = Py_NewRef(PyModule_GetDict(package.get()));
    g_load.done();
    return 0;
}

PyModuleDef_Slot tl_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(tl_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyDoc_STRVAR(module_doc,
    "The native part of ``Quarn.tl``: its two classes, which the package\n"
    "re-exports. Import them from ``Quarn.tl``.");

PyModuleDef tl_module = {
    PyModuleDef_HEAD_INIT,
    "Quarn.tl._tl", // m_name
    module_doc,     // m_doc
    0,              // m_size: no per-module state
    nullptr,        // m_methods
    tl_slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

} // namespace tl

PyMODINIT_FUNC PyInit__tl(void) { return PyModuleDef_Init(&tl::tl_module); }

"""help() on both modules: every class, method, function and property has
the text of its stub, and every callable a signature that inspect reads and
that matches the stub's (stubtest checks the types; this checks the text)."""

import ast
import inspect
import pathlib
import pydoc

import pytest

from Quarn import qcipher
from Quarn.tl import _tl as tl_native
from Quarn.tl import TLParser


def stub_docs(module):
    """{dotted name: docstring} of the module's stub, installed beside it."""
    path = pathlib.Path(module.__file__).with_name(module.__name__.rsplit(".", 1)[-1] + ".pyi")
    tree = ast.parse(path.read_text(encoding="utf-8"))
    docs = {"": ast.get_docstring(tree)}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            docs[node.name] = ast.get_docstring(node)
        elif isinstance(node, ast.ClassDef):
            if any(isinstance(d, ast.Name) and d.id == "type_check_only" for d in node.decorator_list):
                continue
            docs[node.name] = ast.get_docstring(node)
            for f in node.body:
                if isinstance(f, ast.FunctionDef) and f.name != "__new__":
                    docs[f"{node.name}.{f.name}"] = ast.get_docstring(f)
    return docs


def runtime_object(module, dotted):
    obj = module
    for part in filter(None, dotted.split(".")):
        obj = vars(obj)[part] if isinstance(obj, type) else getattr(obj, part)
    return obj


CASES = [(m, name) for m in (qcipher, tl_native) for name in stub_docs(m)]


@pytest.mark.parametrize("module, name", CASES, ids=[f"{m.__name__}:{n}" for m, n in CASES])
def test_docstring_is_the_stubs(module, name):
    expected = stub_docs(module)[name]
    assert expected, f"{name} has no docstring in the stub"
    obj = runtime_object(module, name)
    assert inspect.cleandoc(obj.__doc__ or "") == expected


# Every callable's signature, as inspect reads it from the text signature.
SIGNATURES = [
    (qcipher.features, "()"),
    (qcipher.backend, "()"),
    (qcipher.backend_id, "()"),
    (qcipher.AesIge256, "(key)"),
    (qcipher.AesCbc256, "(key)"),
    (qcipher.AesCtr256, "(key, iv, state=0)"),
    (qcipher.AesIge256.encrypt, "(self, /, data, iv)"),
    (qcipher.AesCbc256.decrypt_into, "(self, /, data, iv)"),
    (qcipher.AesCtr256.crypt, "(self, /, data)"),
    (qcipher.AesCtr256.crypt_into, "(self, /, data)"),
    (qcipher.AesCtr256.seek, "(self, /, pos)"),
    (qcipher.AesCtr256.__reduce__, "(self, /)"),
    (qcipher.AesCtr256.__setstate__, "(self, state, /)"),
    (tl_native.TLSchemaCompiler, "()"),
    (tl_native.TLSchemaCompiler.compile, "(self, /, json_data)"),
    (tl_native.TLParser, "(schema_json, *, standard=False, strict=False, bytes_fields=None)"),
    (tl_native.TLParser.pack, "(self, /, value, *, type=None)"),
    (tl_native.TLParser.unpack, "(self, /, data, *, type=None)"),
    (tl_native.TLParser.unpack_from, "(self, /, buffer, offset=0, *, type=None)"),
]


@pytest.mark.parametrize("obj, text", SIGNATURES, ids=[s[1] + " " + repr(s[0]) for s in SIGNATURES])
def test_signature(obj, text):
    assert str(inspect.signature(obj)) == text


def test_every_public_callable_has_a_signature():
    # Nothing new may be added without one.
    for module in (qcipher, tl_native):
        for name, obj in vars(module).items():
            if name.startswith("_") or not callable(obj) or getattr(obj, "__module__", "") == "json":
                continue
            if isinstance(obj, type) and issubclass(obj, BaseException):
                continue    # exceptions take any arguments, as built-in ones do
            inspect.signature(obj)
            if isinstance(obj, type):
                for attr, member in vars(obj).items():
                    if callable(member) and (not attr.startswith("__") or attr in ("__reduce__", "__setstate__")):
                        inspect.signature(getattr(obj, attr))


def test_help_of_pack_shows_its_signature_and_text():
    text = pydoc.render_doc(TLParser.pack, renderer=pydoc.plaintext)
    assert "pack(self, /, value, *, type=None)" in text
    assert "Encode a dictionary as a TL message." in text

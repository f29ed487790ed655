"""The typed module that `python -m Quarn.tl stubs` writes: mypy --strict
accepts a correct program and reports each mistake in a message given to
`pack`, and narrows what `unpack` returns by its "_"; the module also works
at run time."""

import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

from Quarn.tl import schema_from_tl
from Quarn.tl._stubs import generate_stubs

DATA = pathlib.Path(__file__).resolve().parent / "data"

CORRECT = """
from messages import Message, Parser, geo_Point, Item

def run(parser: Parser) -> int:
    corner: geo_Point = {"_": "geo.point", "x": 0, "y": 0}
    parser.pack({"_": "geo.point", "x": 1, "y": 2})
    parser.pack({"_": "item", "sku": 1, "name": "bolt"})                 # optional left out
    parser.pack({"_": "item", "sku": 1, "name": "bolt", "weight": None,  # or None
                 "fragile": True, "tags": ["m4"]})
    parser.pack({"_": "shelf", "id": 1, "items": [{"_": "itemEmpty", "sku": 3}],
                 "area": {"_": "geo.area", "corner": corner, "width": 1, "height": 2},
                 "photo": b"\\x00"})
    parser.pack({"_": "shelves.move", "shelf": 1, "to": corner})
    parser.pack({"_": "wrapped", "token": 5, "query": {"_": "shelves.get", "ids": [1]}})
    msg: Message = parser.unpack(b"")
    if msg["_"] == "geo.point":
        return msg["x"] + msg["y"]
    if msg["_"] == "item":
        weight: float | None = msg.get("weight")
        name: str = msg["name"]
        return len(name)
    if msg["_"] == "shelf":
        first: Item = msg["items"][0]
        return first["sku"]
    return 0
"""

# Each mistake on the line marked "# error", in a program that is otherwise
# correct.
MISTAKES = {
    "misspelled key": 'parser.pack({"_": "geo.point", "x": 1, "yy": 2})  # error',
    "wrong field type": 'parser.pack({"_": "geo.point", "x": "1", "y": 2})  # error',
    "missing required field": 'parser.pack({"_": "geo.point", "x": 1})  # error',
    "unknown constructor": 'parser.pack({"_": "geo.pointe", "x": 1, "y": 2})  # error',
    "constructor of another type": (
        'parser.pack({"_": "shelves.move", "shelf": 1, "to": {"_": "itemEmpty", "sku": 1}})  # error'),
    "wrong vector element": 'parser.pack({"_": "shelves.get", "ids": ["1"]})  # error',
    "wrong optional type": 'parser.pack({"_": "item", "sku": 1, "name": "n", "weight": "heavy"})  # error',
    "a field before narrowing": 'x: int = parser.unpack(b"")["x"]  # error',
    "another constructor's field after narrowing": (
        'm = parser.unpack(b"")\n    if m["_"] == "geo.point":\n        m["sku"]  # error'),
}


@pytest.fixture(scope="module")
def mypy_results(tmp_path_factory):
    """One mypy --strict run over the correct program and one program per
    mistake: {file stem: [error line numbers]}."""
    pytest.importorskip("mypy")
    root = tmp_path_factory.mktemp("typed")
    (root / "messages.py").write_text(generate_stubs(schema_from_tl((DATA / "inventory.tl").read_text())))
    (root / "correct.py").write_text(textwrap.dedent(CORRECT))
    marked = {}
    for i, (name, line) in enumerate(MISTAKES.items()):
        body = "from messages import Parser\n\ndef run(parser: Parser) -> None:\n    " + line + "\n"
        (root / f"mistake{i}.py").write_text(body)
        marked[f"mistake{i}"] = [n for n, text in enumerate(body.splitlines(), 1) if "# error" in text]
    files = ["correct.py"] + [f"mistake{i}.py" for i in range(len(MISTAKES))]
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                        "--cache-dir", os.devnull, *files],
                       cwd=root, capture_output=True, text=True, timeout=600,
                       env=dict(os.environ, MYPYPATH=str(root)))
    errors = {}
    for m in re.finditer(r"^(\w+)\.py:(\d+): error:", r.stdout, re.M):
        errors.setdefault(m.group(1), []).append(int(m.group(2)))
    return errors, marked, r.stdout


def test_a_correct_program_passes(mypy_results):
    errors, _, out = mypy_results
    assert "correct" not in errors, out


@pytest.mark.parametrize("index, name", list(enumerate(MISTAKES)))
def test_each_mistake_is_reported_on_its_line(mypy_results, index, name):
    errors, marked, out = mypy_results
    stem = f"mistake{index}"
    assert errors.get(stem), f"{name}: mypy accepted it\n{out}"
    assert set(errors[stem]) == set(marked[stem]), out


def load_generated(tmp_path, schema):
    path = tmp_path / "generated_messages.py"
    path.write_text(generate_stubs(schema))
    sys.path.insert(0, str(tmp_path))
    try:
        import importlib
        sys.modules.pop("generated_messages", None)
        return importlib.import_module("generated_messages")
    finally:
        sys.path.remove(str(tmp_path))
        sys.modules.pop("generated_messages", None)


def test_the_module_works_at_run_time(tmp_path):
    schema = json.loads((DATA / "inventory.json").read_text())
    mod = load_generated(tmp_path, schema)
    parser = mod.Parser(schema)
    value = {"_": "item", "sku": 5, "name": "nut", "fragile": True, "weight": None, "tags": ["a"]}
    assert parser.unpack(parser.pack(value)) == parser.raw.unpack(parser.raw.pack(value))
    assert mod.Parser(parser.raw).raw is parser.raw
    assert mod.geo_point.__required_keys__ == {"_", "x", "y"}
    assert mod.item.__optional_keys__ == {"fragile", "weight", "tags"}
    assert "flags" not in mod.item.__annotations__


def test_names_that_python_cannot_take_as_they_are(tmp_path):
    ctor = lambda name, tl_type, *params: {  # noqa: E731
        "id": "1", "predicate": name, "type": tl_type,
        "params": [{"name": n, "type": t} for n, t in params]}
    schema = {"constructors": [
        ctor("class", "Message", ("from", "int"), ("_", "int")),   # keyword; the module's own name
        ctor("a.b_c", "True", ("x", "int")),                     # keyword type
        ctor("a_b.c", "True", ("y", "long")),                    # same Python name as a.b_c
        ctor("match", "Other"),                                 # soft keyword: a name
        ctor("list", "Other", ("xs", "Vector<int>")),           # a builtin the module uses
    ], "methods": []}
    mod = load_generated(tmp_path, schema)
    assert mod.class_.__annotations__.keys() == {"_", "from"}
    assert mod.a_b_c.__annotations__["_"].__args__ == ("a.b_c",)
    assert mod.a_b_c_.__annotations__["_"].__args__ == ("a_b.c",)
    assert mod.True_.__value__ == mod.a_b_c | mod.a_b_c_
    assert mod.Message_.__value__ is mod.class_
    assert mod.match.__annotations__["_"].__args__ == ("match",)
    assert mod.list_.__annotations__["xs"] == list[int]
    assert mod.Other.__value__ == mod.match | mod.list_
    assert hasattr(mod, "Message") and hasattr(mod, "Parser")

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
import typing
import zlib

import pytest

from Quarn.tl import TLParser, schema_from_tl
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
    parser.pack({"_": "crate", "items": corner, "codes": [1, 2]})    # Vector<Vector<long>>: one vector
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
    "a string field read as bytes": (
        'm = parser.unpack(b"")\n    if m["_"] == "item":\n        b: bytes = m["name"]  # error'),
    "unpack given text": 'parser.unpack("00")  # error',
}

# The inventory schema with two of its string fields named as bytes fields,
# in the standard profile.
BINARY_FIELDS = ["item.name", "shelf.note"]
BINARY_PROGRAM = """
import collections.abc
from binary_messages import Message, MessageIn, Parser, Item, item

def run(parser: Parser, data: bytearray) -> int:
    Parser("{}", standard=False, strict=True, bytes_fields=("item.name",))
    Parser(parser.raw, bytes_fields=None)
    parser.pack({"_": "item", "sku": -1, "name": b"\\xff", "tags": ["m4", b"m5"]})  # either, on pack
    parser.pack({"_": "item", "sku": 1, "name": "bolt", "tags": ("m4",)})  # any sequence
    parser.pack({"_": "shelf", "id": 1, "items": [], "note": b"n",
                 "area": {"_": "geo.area", "corner": {"_": "geo.point", "x": 0, "y": 0}, "width": 1, "height": 2}})
    msg, end = parser.unpack_from(memoryview(data), 4)
    again: MessageIn = msg                      # what unpack gives, pack takes
    parser.pack(parser.unpack(data))
    if msg["_"] == "item":
        name: bytes = msg["name"]
        tags: list[str] | None = msg.get("tags")
        msg["tags"] = ["m6"]                    # what unpack gives is a dict of its own
        return len(name) + end
    if msg["_"] == "shelf":
        note: bytes | None = msg.get("note")
        first: Item = msg["items"][0]
        parser.pack({"_": "shelf", "id": 2, "items": msg["items"], "area": msg["area"]})
        items: collections.abc.Sequence[Item] = msg["items"]
        return len(items)
    return 0
"""

BINARY_HEADER = ("from binary_messages import Parser, Message\n\n"
                 "def run(parser: Parser) -> None:\n    m = parser.unpack(b\"\")\n    ")
BINARY_MISTAKES = {
    "a bytes field read as str": 'if m["_"] == "item":\n        s: str = m["name"]  # error',
    "an unnamed string field read as bytes": (
        'if m["_"] == "item":\n        t: list[bytes] | None = m.get("tags")  # error'),
    "bytes for an int": 'parser.pack({"_": "geo.point", "x": b"1", "y": 2})  # error',
    "unpack_from's pair taken for a message": 'msg: Message = parser.unpack_from(b"")  # error',
    "a keyword Parser has not": 'Parser("{}", profile="standard")  # error',
    "a number for a string": 'parser.pack({"_": "item", "sku": 1, "name": 5})  # error',
}


# A schema whose names are the generated module's own (its typing alias, its
# TLParser, a builtin its annotations use, a name Python gives a meaning),
# and constructors that give one field name twice.
def ctor(name, tl_type, *params):
    return {"id": str(zlib.crc32(name.encode())), "predicate": name, "type": tl_type,
            "params": [{"name": n, "type": t} for n, t in params]}


OWN_NAMES = {"constructors": [
    ctor("object", "_t", ("x", "int"), ("x", "int")),
    ctor("tl", "_TLParser", ("n", "string"), ("any", "Unknown"), ("o", "_t")),
    ctor("__getattr__", "dict", ("a", "int")),
    ctor("twice", "isinstance", ("v", "int"), ("v", "string"), ("w", "flags.0?int"), ("w", "int")),
], "methods": []}

OWN_NAMES_PROGRAM = """
from names_messages import Parser, object_, tl, twice, Message

def run(parser: Parser) -> int:
    o: object_ = {"_": "object", "x": 1}
    t: tl = {"_": "tl", "n": "s", "any": o, "o": o}
    parser.pack(t)
    parser.pack({"_": "__getattr__", "a": 1})
    both: twice = {"_": "twice", "v": 1, "w": 2}
    msg: Message = parser.unpack(parser.pack(both))
    return len(str(msg))
"""

# Every kind the standard profile adds, in one constructor.
STANDARD_TL = """
point#10 x:int y:long = Point;
pair#11 a:int128 b:int256 = Pair;
holder#12 flags:# big:int128 huge:int256 ids:vector<long> nested:Vector<Vector<int>> at:%Point
    here:point points:vector<%Point> pairs:Vector<Pair> maybe:flags.0?vector<bytes> on:flags.1?Bool
    ratios:vector<double> ok:true = Holder;
"""
STANDARD_VALUE = {
    "_": "holder", "big": -2**100, "huge": 2**200, "ids": [1, -1], "nested": [[1], []],
    "at": {"_": "point", "x": 1, "y": -2}, "here": {"_": "point", "x": 0, "y": 0},
    "points": [{"_": "point", "x": 3, "y": 4}], "pairs": [{"_": "pair", "a": 5, "b": -6}],
    "maybe": [b"x", b""], "on": False, "ratios": [0.5], "ok": True,
}
STANDARD_PROGRAM = f"""
from standard_messages import Parser, point

def run(parser: Parser) -> int:
    p: point = {{"_": "point", "x": 1, "y": -2}}
    parser.pack({STANDARD_VALUE!r})
    parser.pack({{"_": "holder", "big": 1, "huge": 2, "ids": [], "nested": [], "at": p, "here": p,
                 "points": [p], "pairs": [], "ratios": [], "ok": True}})
    msg = parser.unpack(b"")
    if msg["_"] == "holder":
        return msg["big"] + msg["ids"][0] + msg["nested"][0][0] + msg["at"]["x"] + msg["points"][0]["y"]
    return 0
"""

# Mistakes that only the standard profile's types show.
STANDARD_MISTAKES = {
    "int128 given text": 'parser.pack({"_": "pair", "a": "1", "b": 2})  # error',
    "nested vector given flat": 'p["rows"] = [1, 2]  # error',
    "bare object of another constructor": 'p["at"] = {"_": "pair", "a": 1, "b": 2}  # error',
    "bare vector element": 'p["ids"] = ["1"]  # error',
}


@pytest.fixture(scope="module")
def mypy_results(tmp_path_factory):
    """One mypy --strict run over the correct programs and one program per
    mistake: {file stem: [error line numbers]}."""
    pytest.importorskip("mypy")
    root = tmp_path_factory.mktemp("typed")
    (root / "messages.py").write_text(generate_stubs(schema_from_tl((DATA / "inventory.tl").read_text())))
    (root / "names_messages.py").write_text(generate_stubs(OWN_NAMES))
    standard = schema_from_tl(STANDARD_TL + "grid#13 rows:Vector<Vector<int>> = Grid;")
    (root / "standard_messages.py").write_text(generate_stubs(standard, standard=True))
    (root / "binary_messages.py").write_text(generate_stubs(
        schema_from_tl((DATA / "inventory.tl").read_text()), standard=True, bytes_fields=BINARY_FIELDS))
    (root / "binary.py").write_text(textwrap.dedent(BINARY_PROGRAM))
    (root / "correct.py").write_text(textwrap.dedent(CORRECT))
    (root / "names.py").write_text(textwrap.dedent(OWN_NAMES_PROGRAM))
    (root / "standard.py").write_text(textwrap.dedent(STANDARD_PROGRAM))
    marked = {}
    standard_header = ("from standard_messages import Parser, holder, grid\n\n"
                       "def run(parser: Parser, p: holder, g: grid) -> None:\n    ")
    headers = (["from messages import Parser\n\ndef run(parser: Parser) -> None:\n    "] * len(MISTAKES)
               + [standard_header] * len(STANDARD_MISTAKES) + [BINARY_HEADER] * len(BINARY_MISTAKES))
    for i, line in enumerate([*MISTAKES.values(), *STANDARD_MISTAKES.values(), *BINARY_MISTAKES.values()]):
        line = line.replace('p["rows"]', 'g["rows"]')
        body = headers[i] + line + "\n"
        (root / f"mistake{i}.py").write_text(body)
        marked[f"mistake{i}"] = [n for n, text in enumerate(body.splitlines(), 1) if "# error" in text]
    files = ["correct.py", "names.py", "standard.py", "binary.py", *(f"{stem}.py" for stem in marked)]
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                        "--cache-dir", os.devnull, *files],
                       cwd=root, capture_output=True, text=True, timeout=600,
                       env=dict(os.environ, MYPYPATH=str(root)), check=False)
    errors = {}
    for m in re.finditer(r"^(\w+)\.py:(\d+): error:", r.stdout, re.MULTILINE):
        errors.setdefault(m.group(1), []).append(int(m.group(2)))
    return errors, marked, r.stdout


@pytest.mark.parametrize("stems", [
    ("correct", "messages"),
    ("names", "names_messages"),          # the module's own names, a field given twice
    ("standard", "standard_messages"),    # the standard profile's kinds
    ("binary", "binary_messages"),        # bytes fields; what pack takes beside what unpack gives
])
def test_a_correct_program_passes(mypy_results, stems):
    errors, _, out = mypy_results
    assert not set(stems) & set(errors), out


@pytest.mark.parametrize("index, name", list(enumerate([*MISTAKES, *STANDARD_MISTAKES, *BINARY_MISTAKES])))
def test_each_mistake_is_reported_on_its_line(mypy_results, index, name):
    errors, marked, out = mypy_results
    stem = f"mistake{index}"
    assert errors.get(stem), f"{name}: mypy accepted it\n{out}"
    assert set(errors[stem]) == set(marked[stem]), out


def load_generated(tmp_path, schema, standard=False, bytes_fields=None):
    path = tmp_path / "generated_messages.py"
    path.write_text(generate_stubs(schema, standard=standard, bytes_fields=bytes_fields))
    sys.path.insert(0, str(tmp_path))
    try:
        import importlib
        sys.modules.pop("generated_messages", None)
        # Left in sys.modules, as any import leaves it: the forward references
        # of its TypedDicts are looked up in their module there (3.14).
        return importlib.import_module("generated_messages")
    finally:
        sys.path.remove(str(tmp_path))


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


def test_the_module_s_own_names_are_left_to_it(tmp_path):
    mod = load_generated(tmp_path, OWN_NAMES)
    parser = mod.Parser(OWN_NAMES)
    assert isinstance(parser.raw, TLParser)
    o = {"_": "object", "x": 1}
    value = {"_": "tl", "n": "s", "any": o, "o": o}
    assert parser.unpack(parser.pack(value)) == value
    assert mod.tl.__annotations__["any"] == typing.Mapping[str, object]
    assert mod._t_.__value__ is mod.object_
    assert mod.__getattr___.__annotations__["_"].__args__ == ("__getattr__",)
    assert mod.object_.__required_keys__ == {"_", "x"}
    assert mod.twice.__required_keys__ == {"_", "v", "w"}   # "w" is required once of twice


def test_the_standard_profile_s_kinds(tmp_path):
    schema = schema_from_tl(STANDARD_TL)
    mod = load_generated(tmp_path, schema, standard=True)
    parser = mod.Parser(schema)
    assert parser.unpack(parser.pack(STANDARD_VALUE)) == STANDARD_VALUE
    hints = typing.get_type_hints(mod.holder, vars(mod))
    assert hints["big"] is int and hints["huge"] is int
    assert hints["ids"] == list[int] and hints["nested"] == list[list[int]]
    assert hints["at"] is mod.point and hints["points"] == list[mod.point]
    # The default profile reads the same texts as its own: one flat vector,
    # and types it does not have as boxed objects.
    plain = load_generated(tmp_path, schema)
    default = typing.get_type_hints(plain.holder, vars(plain))
    assert default["nested"] == list[int]
    assert default["big"] == default["ids"] == typing.Mapping[str, object]


@pytest.mark.parametrize("standard", [False, True])
def test_the_parser_s_defaults_are_those_the_module_was_made_for(tmp_path, standard):
    schema = json.loads((DATA / "inventory.json").read_text())
    mod = load_generated(tmp_path, schema, standard=standard, bytes_fields=BINARY_FIELDS)
    value = {"_": "item", "sku": 5, "name": b"\xff", "fragile": True, "weight": None, "tags": ["a"]}
    made = TLParser(schema, standard=standard, bytes_fields=BINARY_FIELDS)
    parser = mod.Parser(schema)
    data = parser.pack(value)
    assert data == made.pack(value) and parser.unpack(data) == made.unpack(data) == value
    assert parser.unpack_from(b"\0" * 4 + data, 4) == (value, 4 + len(data))
    # The keywords, given, are the parser's.
    other = mod.Parser(schema, standard=not standard, bytes_fields=None)
    assert other.pack({**value, "name": "n"}) == TLParser(schema, standard=not standard).pack(
        {**value, "name": "n"})
    with pytest.raises(ValueError, match="yy"):
        mod.Parser(schema, strict=True).pack({"_": "geo.point", "x": 1, "y": 2, "yy": 3})
    with pytest.raises(UnicodeDecodeError):
        other.unpack(data)
    assert mod.item_in.__required_keys__ == mod.item.__required_keys__ == {"_", "sku", "name"}


@pytest.mark.parametrize("names, error", [
    (["item.sku"], ValueError),         # no string field
    (["item.nope"], ValueError),
    (["item"], ValueError),
    ("item.name", TypeError),           # one name, not an iterable of them
    ([b"item.name"], TypeError),
])
def test_bytes_fields_that_name_no_string_field(names, error):
    schema = json.loads((DATA / "inventory.json").read_text())
    with pytest.raises(error):
        generate_stubs(schema, bytes_fields=names)

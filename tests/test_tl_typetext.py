"""The Python reading of TL type texts (Quarn.tl._typetext), held against the
native parser: a text the parser refuses reads as None, and a value made
from what a text reads as is one the parser packs and reads back equal,
as a field and as a type= string, in both profiles."""

import pytest

from Quarn.tl import TLParser
from Quarn.tl._typetext import (
    BARE,
    BOOL,
    BYTES,
    DOUBLE,
    INT,
    INT128,
    INT256,
    LONG,
    OBJECT,
    STRING,
    TRUE,
    VECTOR,
    TypeReader,
    entry_name,
)


def ctor(cid, name, tl_type, *params):
    return {"id": cid, "predicate": name, "type": tl_type,
            "params": [{"name": n, "type": t} for n, t in params]}


BASE = [
    ctor(1, "point", "Point", ("x", "int"), ("y", "long")),
    ctor(2, "pair", "Pair", ("a", "int")),
    ctor(3, "pairB", "Pair", ("b", "bytes")),
    ctor(4, "nothing", "Nothing"),
]

TEXTS = [
    "int", "long", "#", "byte", "bytes", "true", "Bool", "int128", "int256", "double", "string",
    "Vector<int>", "Vector<Vector<int>>", "Vector<Vector<Vector<bytes>>>", "vector<long>",
    "vector<Vector<bytes>>", "Vector<vector<double>>", "vector<vector<string>>",
    "%Point", "%Pair", "%Foo", "point", "Point", "Pair", "Foo",
    "Vector<Point>", "Vector<point>", "Vector<%Point>", "vector<%Point>", "vector<point>",
    "Vector<Pair>", "vector<%Pair>", "Vector<Foo>", "Vector<Vector<Point>>",
    "Vector", "VectorX", "Vector<VectorX>", "Vector<>", "vector<>", "Vector<int", "Vector<int>>",
    "VVector<ector<int>>", "VVector<ector<Point>>", "Vector<VVector<ector<int>>>",
    "Vector<VVector<ector<Point>>>", "Vector<true>", "Vector<#>", "vector<Bool>",
    "!X", "Vector<!X>", "Vector<nothing>", "vector<%Nothing>",
    "flags.0?int", "Vector<int>?x", "Vector<flags.0?int>",
]

# Vectors of objects that take no bytes: a type= string may name one, but
# its count is not bounded by the input, and unpacking refuses it.
EMPTY_ELEMENTS = {"Vector<nothing>", "vector<%Nothing>"}

# Condition texts, for a field after the flags words "flags" and "flags2".
CONDITIONS = [
    "flags.0?int", "flags.0?true", "flags.1?Bool", "flags.31?Vector<bytes>", "flags.2?vector<%Point>",
    "flags.3?Vector<Vector<double>>", "flags.4?point", "flags.32?int", "other.0?int", "flags.x?int",
    "flags?int", "?int", "flags.0?#", "flags2.5?long", "flags.0?Vector<int>?x",
]


def sample(t, reader, entries):
    """A value of what ``t`` reads as."""
    kind = t.kind
    if kind in (INT, LONG):
        return 5
    if kind in (INT128, INT256):
        return -3
    simple = {DOUBLE: 0.5, STRING: "s", BYTES: b"\x00\xff", BOOL: True, TRUE: True}
    if kind in simple:
        return simple[kind]
    if kind == VECTOR:
        return [[[]]] if t.elem is None else [sample(t.elem, reader, entries)]
    if kind == OBJECT:
        members = reader.types.get(t.name) or ["point"]
        return sample_object(members[0], reader, entries)
    assert kind == BARE, t
    return sample_object(t.name, reader, entries)


def sample_object(name, reader, entries):
    value = {"_": name}
    for key, field in reader.fields(entries[name]):
        if not field.flags_word:
            value[key] = sample(field.type, reader, entries)
    return value


def resolves(parser, text):
    try:
        parser.unpack_from(b"", type=text)
    except ValueError as e:
        if str(e).startswith(f"Cannot resolve type {text!r}"):
            return False
    except RuntimeError:
        pass
    return True     # resolved, then found no value there


@pytest.mark.parametrize("standard", [False, True], ids=["default", "standard"])
def test_type_strings_read_as_the_parser_reads_them(standard):
    schema = {"constructors": BASE, "methods": []}
    parser = TLParser(schema, standard=standard)
    reader = TypeReader(schema, standard)
    entries = {entry_name(e): e for e in BASE}
    for text in TEXTS:
        t = reader.top(text)
        assert (t is not None) == resolves(parser, text), (text, t)
        if t is None or text in EMPTY_ELEMENTS:
            continue
        value = sample(t, reader, entries)
        data = parser.pack(value, type=text)
        assert parser.unpack_from(data, type=text) == (value, len(data)), (text, t)


@pytest.mark.parametrize("standard", [False, True], ids=["default", "standard"])
def test_fields_read_as_the_parser_reads_them(standard):
    reader = TypeReader({"constructors": BASE}, standard)
    entries = {entry_name(e): e for e in BASE}
    compiled = 0
    for text in TEXTS + CONDITIONS:
        holder = ctor(9, "holder", "Holder", ("flags", "#"), ("flags2", "#"), ("f", text))
        schema = {"constructors": [*BASE, holder]}
        reading = TypeReader(schema, standard).field("f", text, ("flags", "flags2"))
        try:
            parser = TLParser(schema, standard=standard)
        except (ValueError, OverflowError):
            # The default profile refuses only conditions it cannot read.
            assert standard or "?" in text, text
            assert not standard or reading.type is None or text in EMPTY_ELEMENTS, text
            continue
        compiled += 1
        if reading.flags_word:      # a second flags word
            assert (standard, text) == (True, "#")
            continue
        assert reading.type is not None, text
        assert reading.optional == ("?" in text), text
        value = {"_": "holder", "f": sample(reading.type, reader, entries)}
        assert parser.unpack(parser.pack(value)) == value, (text, reading)
        if reading.optional:
            absent = parser.unpack(parser.pack({"_": "holder"}))["f"]
            assert absent in (None, False), text
    assert compiled > len(TEXTS) // 2


@pytest.mark.parametrize("standard, name, text, word", [
    (False, "flags", "int", True),
    (False, "flags2", "#", True),
    (False, "count", "#", False),       # a value of type int
    (True, "count", "#", True),
    (True, "flags", "int", False),      # a value of type int
])
def test_flags_words_by_profile(standard, name, text, word):
    schema = {"constructors": [ctor(1, "c", "C", (name, text), ("v", "int"))]}
    assert TypeReader(schema, standard).fields(schema["constructors"][0])[0][1].flags_word is word
    parser = TLParser(schema, standard=standard)
    assert (name in parser.unpack(parser.pack({"_": "c", name: 3, "v": 1}))) is not word

"""The standard wire profile (TLParser(..., standard=True)), typed top-level
values (pack(type=), unpack_from(type=)), unpack_from on buffers at an
offset, and strict packing.

Each row of PROFILE_ROWS is a message of the published TL serialization,
built here by hand, for one difference between the two profiles (the table
in docs/tl-profiles.md): it must unpack to the value and pack back to the
same bytes.
"""

import json
import mmap
import struct

import pytest

from Quarn.tl import TLParser

VEC = 0x1CB5C415
TRUE_ID, FALSE_ID = 0x997275B5, 0xBC799737


def words(*ws):
    """Little-endian 32-bit words; negative ones as two's complement."""
    return b"".join(struct.pack("<I", w & 0xFFFFFFFF) for w in ws)


def entry(cid, name, type_, *params):
    return {"id": cid, "predicate": name, "type": type_,
            "params": [{"name": n, "type": t} for n, t in params]}


SCHEMA = {
    "constructors": [
        entry(0x10, "point", "Point", ("x", "int"), ("y", "int")),
        entry(0x11, "flag", "Flag", ("on", "Bool")),
        entry(0x12, "opt", "Opt", ("flags", "#"), ("pinned", "flags.0?true"),
              ("muted", "flags.1?Bool"), ("note", "flags.2?string")),
        entry(0x13, "sure", "Sure", ("ok", "true"), ("n", "int")),
        entry(0x14, "ident", "Ident", ("id", "long")),
        entry(0x15, "nonce", "Nonce", ("a", "int128"), ("b", "int256")),
        entry(0x16, "grid", "Grid", ("rows", "Vector<Vector<int>>")),
        entry(0x17, "raw", "Raw", ("ns", "vector<int>")),
        entry(0x18, "path", "Path", ("start", "%Point"), ("stops", "vector<point>")),
        entry(0x19, "ext", "Ext", ("extra", "#"), ("a", "extra.5?int"), ("flags", "int")),
        entry(0x1A, "two", "Two", ("flags", "#"), ("flags2", "#"), ("a", "flags2.3?long")),
    ],
    "methods": [
        entry(0x20, "invoke", "X", ("query", "!X")),
        entry(0x21, "getPoints", "Vector<Point>", ("ids", "Vector<long>")),
    ],
}
TEXT = json.dumps(SCHEMA)


@pytest.fixture(scope="module")
def std():
    return TLParser(TEXT, standard=True)


@pytest.fixture(scope="module")
def default():
    return TLParser(TEXT)


# (row of the table, value, the published serialization of it)
PROFILE_ROWS = [
    ("Bool true", {"_": "flag", "on": True}, words(0x11, TRUE_ID)),
    ("Bool false", {"_": "flag", "on": False}, words(0x11, FALSE_ID)),
    ("optional Bool, bit set", {"_": "opt", "pinned": False, "muted": False, "note": None},
     words(0x12, 0b10, FALSE_ID)),
    ("optional Bool, bit clear", {"_": "opt", "pinned": True, "muted": None, "note": None},
     words(0x12, 0b01)),
    ("optional true and string", {"_": "opt", "pinned": True, "muted": True, "note": "hi"},
     words(0x12, 0b111, TRUE_ID) + b"\x02hi\x00"),
    ("required true", {"_": "sure", "ok": True, "n": 7}, words(0x13, 7)),
    ("signed long", {"_": "ident", "id": -2}, words(0x14) + struct.pack("<q", -2)),
    ("long minimum", {"_": "ident", "id": -(2**63)}, words(0x14) + struct.pack("<q", -(2**63))),
    ("int128 and int256", {"_": "nonce", "a": -1, "b": 2**255 - 1},
     words(0x15) + b"\xff" * 16 + b"\xff" * 31 + b"\x7f"),
    ("int128 limbs", {"_": "nonce", "a": 2**64 + 5, "b": -(2**255)},
     words(0x15) + (2**64 + 5).to_bytes(16, "little") + b"\x00" * 31 + b"\x80"),
    ("nested vectors", {"_": "grid", "rows": [[1, 2], [], [3]]},
     words(0x16, VEC, 3, VEC, 2, 1, 2, VEC, 0, VEC, 1, 3)),
    ("bare vector", {"_": "raw", "ns": [5, -6]}, words(0x17, 2, 5, -6)),
    ("bare objects", {"_": "path", "start": {"_": "point", "x": 1, "y": 2},
                      "stops": [{"_": "point", "x": 3, "y": 4}]},
     words(0x18, 1, 2, 1, 3, 4)),
    ("flags word by type", {"_": "ext", "a": 9, "flags": 3}, words(0x19, 1 << 5, 9, 3)),
    ("second flags word", {"_": "two", "a": -1}, words(0x1A, 0, 1 << 3) + struct.pack("<q", -1)),
    ("generic query", {"_": "invoke", "query": {"_": "getPoints", "ids": [-1]}},
     words(0x20, 0x21, VEC, 1) + struct.pack("<q", -1)),
]


@pytest.mark.parametrize("value, wire", [r[1:] for r in PROFILE_ROWS],
                         ids=[r[0] for r in PROFILE_ROWS])
def test_published_serialization_round_trips(std, value, wire):
    assert std.unpack(wire) == value
    assert std.pack(value) == wire
    assert std.unpack_from(wire) == (value, len(wire))


def test_default_profile_keeps_its_own_bytes(default):
    # The same values as the default profile has always written them.
    assert default.pack({"_": "flag", "on": True}) == words(0x11, 1)
    assert default.unpack(words(0x11, FALSE_ID)) == {"_": "flag", "on": True}
    assert default.pack({"_": "grid", "rows": [1, 2]}) == words(0x16, VEC, 2, 1, 2)
    # "extra" is an int there, and "flags" the flags word, whatever its type:
    # one that comes after the field whose bit it would carry.
    assert default.pack({"_": "ext", "flags": 3}) == words(0x19, 0, 0)
    with pytest.raises(ValueError, match="its flags word 'flags' is written after it"):
        default.pack({"_": "ext", "a": 9, "flags": 3})
    with pytest.raises(OverflowError, match="can't convert negative value to uint64_t"):
        default.pack({"_": "ident", "id": -2})


def test_bool_with_another_id_is_refused(std):
    with pytest.raises(ValueError, match="^Invalid Bool ID: 0x00000001") as info:
        std.unpack(words(0x11, 1))
    assert info.value.__notes__ == ["while unpacking flag.on"]
    with pytest.raises(RuntimeError, match="^Parse error at position 4"):
        std.unpack(words(0x11))


@pytest.mark.parametrize("field, value, message", [
    ("id", 2**63, "value too large to convert to int64_t"),
    ("id", -(2**63) - 1, "value too large to convert to int64_t"),
    ("a", 2**127, "value too large to convert to int128"),
    ("a", -(2**127) - 1, "value too large to convert to int128"),
    ("b", 2**255, "value too large to convert to int256"),
])
def test_integer_ranges_are_refused(std, field, value, message):
    ctor = "ident" if field == "id" else "nonce"
    with pytest.raises(OverflowError, match=f"^{message}"):
        std.pack({"_": ctor, field: value})


def test_bare_object_name_must_match(std):
    assert std.pack({"_": "path", "start": {"x": 1, "y": 2}}) == words(0x18, 1, 2, 0)
    with pytest.raises(ValueError, match="^Expected 'point' for a bare object, got 'flag'") as info:
        std.pack({"_": "path", "start": {"_": "flag", "x": 1}})
    assert info.value.__notes__ == ["while packing path.start"]


def one(*params, name="x", extra=()):
    return json.dumps({"constructors": [entry(1, name, "X", *params), *extra]})


@pytest.mark.parametrize("schema, message", [
    (one(("a", "flags.0?int")), "x.a: condition 'flags.0' names no earlier '#' field"),
    (one(("a", "f.0?int"), ("f", "#")), "x.a: condition 'f.0' names no earlier '#' field"),
    (one(("a", "?int")), "x.a: condition '' names no earlier '#' field"),
    (one(("f", "#"), ("a", "f.32?int")), "x.a: condition 'f.32' needs a bit 0..31"),
    (one(("f", "#"), ("a", "f.x?int")), "x.a: condition 'f.x' needs a bit 0..31"),
    (one(*[(f"w{i}", "#") for i in range(257)]), "x.w256: more than 256 '#' fields"),
    (one(("a", "Foo")), "x.a: cannot resolve type 'Foo': 'Foo' is not a type of the schema"),
    (one(("a", "Vector<Foo>")),
     "x.a: cannot resolve type 'Vector<Foo>': 'Foo' is not a type of the schema"),
    (one(("a", "byte")), "x.a: cannot resolve type 'byte': 'byte' is not a type of the schema"),
    (one(("a", "%X"), extra=[entry(2, "y", "X")]),
     "x.a: cannot resolve type '%X': '%X' needs a type with one constructor"),
    (one(("a", "vector<%E>"), extra=[entry(2, "e", "E")]),
     "x.a: cannot resolve type 'vector<%E>': a vector of 'e', which may take no bytes"),
    (one(("a", "Vector<true>")),
     "x.a: cannot resolve type 'Vector<true>': 'true' is not a type of the schema"),
])
def test_standard_compile_errors_name_entry_and_parameter(schema, message):
    with pytest.raises(ValueError) as info:
        TLParser(schema, standard=True)
    assert str(info.value) == message


def test_types_of_methods_are_not_types_of_the_schema():
    schema = json.dumps({"constructors": [entry(1, "x", "X", ("a", "Result"))],
                         "methods": [entry(2, "call", "Result")]})
    with pytest.raises(ValueError, match="'Result' is not a type of the schema"):
        TLParser(schema, standard=True)


# ---- typed top-level values ---------------------------------------------------------------

@pytest.mark.parametrize("type_, value, wire", [
    ("Vector<Point>", [{"_": "point", "x": 1, "y": 2}], words(VEC, 1, 0x10, 1, 2)),
    ("Vector<long>", [-1, 2], words(VEC, 2) + struct.pack("<qq", -1, 2)),
    ("Bool", False, words(FALSE_ID)),
    ("long", -3, struct.pack("<q", -3)),
    ("int128", 1, (1).to_bytes(16, "little")),
    ("%Point", {"_": "point", "x": 1, "y": 2}, words(1, 2)),
    ("point", {"_": "point", "x": 1, "y": 2}, words(1, 2)),
    ("vector<int>", [4], words(1, 4)),
    ("Point", {"_": "point", "x": 1, "y": 2}, words(0x10, 1, 2)),
])
def test_typed_values_round_trip(std, type_, value, wire):
    assert std.pack(value, type=type_) == wire
    assert std.unpack_from(wire, type=type_) == (value, len(wire))


def test_typed_values_in_the_default_profile(default):
    assert default.pack([1, 2], type="Vector<long>") == words(VEC, 2, 1, 0, 2, 0)
    assert default.unpack_from(words(VEC, 1, 0x10, 1, 2), type="Vector<Point>") == (
        [{"_": "point", "x": 1, "y": 2}], 20)
    assert default.unpack_from(words(2), type="Bool") == (True, 4)
    assert default.unpack_from(words(1, 2), type="%Point") == ({"_": "point", "x": 1, "y": 2}, 8)
    with pytest.raises(ValueError, match="^Cannot resolve type 'int128': 'int128' is not a type"):
        default.pack(1, type="int128")


@pytest.mark.parametrize("type_, message", [
    ("Foo", "Cannot resolve type 'Foo': 'Foo' is not a type of the schema"),
    ("Vector<Foo>", "Cannot resolve type 'Vector<Foo>': 'Foo' is not a type of the schema"),
    ("flags.0?int", "Cannot resolve type 'flags.0?int': 'flags.0?int' is not a type of the schema"),
    ("%X", "Cannot resolve type '%X': '%X' needs a type with one constructor"),
])
def test_unknown_types_are_refused(std, default, type_, message):
    for p in (std, default):
        with pytest.raises(ValueError) as info:
            p.unpack_from(b"\0" * 8, type=type_)
        assert str(info.value) == message
        with pytest.raises(ValueError):
            p.pack(1, type=type_)
    with pytest.raises(TypeError, match="^Expected str, got bytes"):
        std.pack(1, type=b"int")


def test_a_failing_vector_element_is_named(std):
    with pytest.raises(OverflowError) as info:
        std.pack([{"_": "point", "x": 1}, {"_": "point", "x": 2**40}], type="Vector<Point>")
    assert info.value.__notes__ == ["while packing [1] -> point.x"]
    with pytest.raises(UnicodeDecodeError) as info:
        std.unpack_from(words(VEC, 2, 0x12, 0b100) + b"\x01a\0\0" + words(0x12, 0b100) + b"\x01\xff\0\0",
                        type="Vector<Opt>")
    assert info.value.__notes__ == ["while unpacking [1] -> opt.note"]


# ---- unpack_from ----------------------------------------------------------------------------

def container():
    msgs = [{"_": "point", "x": i, "y": -i} for i in range(3)] + [{"_": "opt", "pinned": False,
                                                                   "muted": None, "note": "abcde"}]
    return msgs, [TLParser(TEXT, standard=True).pack(m) for m in msgs]


@pytest.mark.parametrize("make", [bytes, bytearray, memoryview, lambda b: memoryview(b"pad" + b)[3:]],
                         ids=["bytes", "bytearray", "memoryview", "slice"])
def test_unpack_from_walks_a_container(std, make):
    msgs, blobs = container()
    buffer = make(b"".join(blobs))
    offset, seen = 0, []
    while offset < len(buffer):
        value, offset = std.unpack_from(buffer, offset)
        seen.append(value)
    assert seen == msgs and offset == len(buffer)


def test_unpack_from_reads_an_mmap_in_place(std, tmp_path):
    msgs, blobs = container()
    path = tmp_path / "frames"
    path.write_bytes(b"".join(blobs))
    with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
        assert std.unpack_from(m, len(blobs[0])) == (msgs[1], 2 * len(blobs[0]))
        # The view is released when the call returns, even after a failure.
        with pytest.raises(RuntimeError):
            std.unpack_from(m, len(m) - 2)
        m.resize(len(m) + 4)


def test_unpack_from_offsets_and_positions(std):
    blob = std.pack({"_": "point", "x": 1, "y": 2})
    buffer = bytearray(b"\xaa" * 5 + blob)
    assert std.unpack_from(buffer, 5) == ({"_": "point", "x": 1, "y": 2}, 17)
    for offset in (-1, len(buffer) + 1, 2**70):
        with pytest.raises(ValueError, match="is outside the buffer of 17 bytes"):
            std.unpack_from(buffer, offset)
    # Positions count from the buffer's start; padding from the message's.
    with pytest.raises(RuntimeError, match="^Parse error at position 13"):
        std.unpack_from(buffer[:15], 5)
    note = b"\x05abcde"         # padding counted from the message's start, and required
    assert std.unpack_from(b"\0" + words(0x12, 0b100) + note + b"\0\0", 1) == (
        {"_": "opt", "pinned": False, "muted": None, "note": "abcde"}, 17)
    with pytest.raises(RuntimeError, match="^Parse error at position 10\n"):
        std.unpack_from(b"\0" + words(0x12, 0b100) + note, 1)
    buffer.extend(b"more")      # no export left behind
    with pytest.raises(TypeError, match="a bytes-like object is required, not 'str'"):
        std.unpack_from("text")
    with pytest.raises(TypeError, match="at most 2 positional arguments"):
        std.unpack_from(blob, 0, "Point")


# ---- strict packing ---------------------------------------------------------------------------

@pytest.mark.parametrize("standard", [False, True])
@pytest.mark.parametrize("value, message, note", [
    ({"_": "point", "x": 1, "y": 2, "z": 3}, "point has no field 'z'", "while packing point"),
    ({"_": "point", "x": 1, 5: 3, "y": 2}, "point has no field 5", "while packing point"),
    ({"_": "point", "x": 1}, "point requires field 'y'", "while packing point.y"),
    ({"_": "invoke", "query": {"_": "point", "x": 1, "yy": 2}}, "point has no field 'yy'",
     "while packing invoke.query -> point"),
])
def test_strict_refuses_unknown_and_missing_fields(standard, value, message, note):
    p = TLParser(TEXT, standard=standard, strict=True)
    with pytest.raises(ValueError) as info:
        p.pack(value)
    assert str(info.value) == message and info.value.__notes__ == [note]
    # Without strict the same value packs as it always has.
    TLParser(TEXT, standard=standard).pack(value)


def test_strict_allows_optional_fields_and_flags_keys():
    p = TLParser(TEXT, strict=True)
    assert p.pack({"_": "opt", "flags": 99}) == words(0x12, 0)
    assert p.pack({"_": "opt", "note": "a"}) == words(0x12, 0b100) + b"\x01a\0\0"


def test_keywords_are_keyword_only(std):
    with pytest.raises(TypeError, match="at most 1 positional argument"):
        std.pack({"_": "point"}, "Point")
    with pytest.raises(TypeError):
        TLParser(TEXT, True)
    assert TLParser(schema_json=TEXT, standard=1, strict=0).pack(
        {"_": "flag", "on": True}) == words(0x11, TRUE_ID)


def test_shared_bit_refusal_names_the_flags_field():
    p = TLParser(one(("extra", "#"), ("a", "extra.1?int"), ("b", "extra.1?Bool")), standard=True)
    with pytest.raises(ValueError) as info:
        p.pack({"_": "x", "a": 1})
    assert str(info.value) == "Field 'b' is missing, but 'a' sets its flag bit extra.1"
    # A boxed Bool carries bytes in this profile: given, the message is whole.
    assert p.pack({"_": "x", "a": 1, "b": False}) == words(1, 2, 1, FALSE_ID)


@pytest.mark.parametrize("key", ["a", "count"])
def test_a_flags_word_is_no_dict_key_whatever_its_name(key):
    # A "#" field shares its name with a value field: the dict's key is the
    # value field's, even when it is the very str the schema holds (one-letter
    # strs are shared by the interpreter).
    p = TLParser(json.dumps({"constructors": [entry(1, "o", "T", (key, "#"), (key, "int"))]}),
                 standard=True)
    assert p.pack({"_": "o", key: 5}) == words(1, 0, 5)
    assert p.pack(json.loads(json.dumps({"_": "o", key: 5}))) == words(1, 0, 5)


def test_strict_refusal_holds_a_key_whose_repr_drops_it():
    # The refusal words an unknown key by its repr, caller code that here
    # empties the dict: the key must stay alive while it is worded.
    class Key:
        def __init__(self, owner):
            self.owner = owner

        def __hash__(self):
            return 7

        def __repr__(self):
            self.owner.clear()
            return "Key()"

    d = {"_": "point", "x": 1, "y": 2}
    d[Key(d)] = 1
    with pytest.raises(ValueError) as info:
        TLParser(json.dumps(SCHEMA), strict=True).pack(d)
    assert str(info.value) == "point has no field Key()"


@pytest.mark.parametrize("nwords", [1, 2, 3, 5, 256])
def test_any_number_of_flags_words(nwords):
    # Each word conditions the fields after it; one field on each of two
    # bits of every word, and a word whose bits are all clear.
    params = []
    for w in range(nwords):
        params += [(f"w{w}", "#"), (f"a{w}", f"w{w}.0?int"), (f"b{w}", f"w{w}.31?true"),
                   (f"c{w}", f"w{w}.7?string")]
    parser = TLParser(json.dumps({"constructors": [
        {"id": 0x77, "predicate": "many", "type": "Many",
         "params": [{"name": n, "type": t} for n, t in params]}]}), standard=True)
    value = {"_": "many"}
    for w in range(nwords):
        value.update({f"a{w}": w, f"b{w}": w % 2 == 0, f"c{w}": None if w % 3 else f"s{w}"})
    packed = parser.pack(value)
    assert parser.unpack(packed) == value
    # Each word where its field is, with its own bits: the first, then its
    # int and string ("s0", four bytes), then the second.
    assert int.from_bytes(packed[4:8], "little") == 1 | 1 << 31 | 1 << 7
    if nwords > 1:
        assert int.from_bytes(packed[16:20], "little") == 1
    # Every proper prefix is cut short.
    for cut in (0, 5, len(packed) // 2, len(packed) - 1):
        with pytest.raises(RuntimeError, match="^Parse error at position "):
            parser.unpack(packed[:cut])

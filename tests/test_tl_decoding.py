"""TLParser.unpack: values, optional fields, vectors, and the exact positions
and exceptions of malformed or cut-off input."""

import json
import struct

import pytest

from Quarn.tl import TLParser

VEC = bytes.fromhex("15c4b51c")


def ctor(name, id, *params):
    return {"id": id, "predicate": name, "params": [{"name": n, "type": t} for n, t in params]}


SCHEMA = json.dumps({"constructors": [
    ctor("empty", 0x01),
    ctor("ints", 0x02, ("i", "int"), ("l", "long"), ("d", "double"), ("b", "Bool")),
    ctor("text", 0x03, ("s", "string"), ("raw", "bytes")),
    ctor("opt", 0x04, ("flags", "#"), ("a", "flags.0?int"), ("t", "flags.1?true"),
         ("bb", "flags.2?Bool"), ("flags2", "#"), ("z", "flags2.3?string"), ("last", "int")),
    ctor("vec", 0x05, ("v", "Vector<int>")),
    ctor("vlong", 0x06, ("v", "Vector<long>")),
    ctor("vobj", 0x07, ("v", "Vector<Thing>")),
    ctor("node", 0x08, ("next", "Node")),
    ctor("cutflags", 0x09, ("flags", "#"), ("a", "flags.0?int"), ("b", "flags.1?string")),
    ctor("vstr", 0x0A, ("v", "Vector<string>")),
    ctor("vvec", 0x0B, ("v", "Vector<Vector<int>>")),
]})


@pytest.fixture(scope="module")
def p():
    return TLParser(SCHEMA)


def u32(*values):
    return b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in values)


def test_identifier_only(p):
    assert p.unpack(u32(1)) == {"_": "empty"}


def test_primitive_values(p):
    msg = u32(2) + u32(0xFFFFFFFF) + b"\xff" * 8 + struct.pack("<d", -0.5) + u32(2)
    assert p.unpack(msg) == {"_": "ints", "i": -1, "l": 2**64 - 1, "d": -0.5, "b": True}
    msg = u32(2, 0x80000000) + bytes(8) + struct.pack("<d", 1e300) + u32(0)
    assert p.unpack(msg) == {"_": "ints", "i": -2147483648, "l": 0, "d": 1e300, "b": False}


def test_keys_come_in_schema_order_without_flags(p):
    out = p.unpack(u32(4, 0b111, 7, 0b1000) + b"\x02hi\x00" + u32(9))
    assert list(out) == ["_", "a", "t", "bb", "z", "last"]
    assert out == {"_": "opt", "a": 7, "t": True, "bb": True, "z": "hi", "last": 9}


def test_clear_bits_give_none_and_false(p):
    assert p.unpack(u32(4, 0, 0, 5)) == {
        "_": "opt", "a": None, "t": False, "bb": False, "z": None, "last": 5}


@pytest.mark.parametrize("frame, text", [
    (b"\x00\x00\x00\x00", ""),
    (b"\x03abc", "abc"),
    (b"\x02\xc3\xa9\x00", "é"),
    (b"\x01a\xee\xee", "a"),                               # padding need not be zero
    (b"\xff" + b"x" * 255, "x" * 255),                     # 255 read as a length
    (b"\xfe\x00\x01\x00" + b"y" * 256, "y" * 256),
    (b"\xfe\x03\x00\x00abc\x00", "abc"),                    # long form of a short text
])
def test_string_frames(p, frame, text):
    msg = u32(3) + frame + b"\x02ok\x00"
    assert p.unpack(msg) == {"_": "text", "s": text, "raw": b"ok"}


def test_missing_padding_at_the_end_is_a_shortage(p):
    # A message cut inside its last padding is cut short like any other:
    # reported just after the length, as for data that the input lacks.
    msg = u32(3) + b"\x00\x00\x00\x00" + b"\x01z\x00\x00"
    assert p.unpack(msg) == {"_": "text", "s": "", "raw": b"z"}
    for cut in (1, 2):
        with pytest.raises(RuntimeError, match="^Parse error at position 9\n"):
            p.unpack(msg[:-cut])


def test_bytes_after_the_message_are_ignored(p):
    msg = u32(5) + VEC + u32(2, 10, 20)
    assert p.unpack(msg + b"trailing junk") == p.unpack(msg) == {"_": "vec", "v": [10, 20]}


def test_vectors(p):
    assert p.unpack(u32(5) + VEC + u32(0)) == {"_": "vec", "v": []}
    assert p.unpack(u32(6) + VEC + u32(2) + struct.pack("<QQ", 1, 2**64 - 1)) == {
        "_": "vlong", "v": [1, 2**64 - 1]}
    assert p.unpack(u32(7) + VEC + u32(2, 1, 5) + VEC + u32(1, 3)) == {
        "_": "vobj", "v": [{"_": "empty"}, {"_": "vec", "v": [3]}]}
    # A vector of vectors collapses to its innermost element type.
    assert p.unpack(u32(0x0B) + VEC + u32(2, 4, 5)) == {"_": "vvec", "v": [4, 5]}


def test_invalid_utf8_raises_unicode_decode_error(p):
    with pytest.raises(UnicodeDecodeError):
        p.unpack(u32(3) + b"\x02\xc3\x28\x00" + b"\x00\x00\x00\x00")


# (message, exception, message text) for content that cannot be right.
RAISED = [
    (u32(0xABCD), ValueError, "Unknown constructor ID: 0x0000abcd"),
    (u32(0xFFFFFFFF), ValueError, "Unknown constructor ID: 0xffffffff"),
    (u32(8, 0xABCD), ValueError, "Unknown constructor ID: 0x0000abcd"),
    (u32(5, 0), ValueError, "Invalid vector ID: 0x00000000"),
    # Input that ends before the identifier is a shortage, not a zero id.
    (u32(5), RuntimeError, "Parse error at position 4"),
    (u32(5) + b"\x15\xc4", RuntimeError, "Parse error at position 4"),
    (u32(5) + VEC + b"\x01", RuntimeError, "Parse error at position 8"),    # ... or the count
    (u32(5, 0xDEADBEEF, 0), ValueError, "Invalid vector ID: 0xdeadbeef"),
    (u32(5) + VEC + u32(0xFFFFFFFF), RuntimeError, "Parse error at position 8"),  # count < 0
    (u32(5) + VEC + u32(0x80000000, 1, 2), RuntimeError, "Parse error at position 8"),
]


@pytest.mark.parametrize("msg, exc, text", RAISED)
def test_raised_errors(p, msg, exc, text):
    with pytest.raises(exc) as info:
        p.unpack(msg)
    if text is not None:
        assert str(info.value) == text


# (message, position reported by "Parse error at position ").
SHORT = [
    (b"", 0),
    (b"\x01", 0),
    (b"\x01\x00\x00", 0),
    (u32(2), 4),                                            # first field an int
    (u32(2, 1) + b"\x00" * 7, 8),                           # long cut short
    (u32(2, 1) + bytes(8) + bytes(7), 16),                  # double cut short
    (u32(2, 1) + bytes(16) + b"\x01", 24),                  # Bool cut short
    (u32(3), 4),                                            # string's first byte missing
    (u32(3) + b"\xc8" + b"x" * 10, 5),                      # length 200, 10 bytes follow
    (u32(3) + b"\xfe\x00\x01", 5),                          # long-form length incomplete
    (u32(3) + b"\xfe\x00\x01\x00" + b"x" * 10, 8),          # long form, data short
    (u32(3) + b"\x00\x00\x00\x00" + b"\x05abc", 9),         # second field short
    (u32(9) + b"\x00\x00", 4),                              # flags word cut, optional fields only
    (u32(4, 1), 8),                                         # flags says "a" is there; it is not
    (u32(8), 4),                                            # nested object missing
    (u32(8, 8, 8), 12),
    (u32(6) + VEC + u32(2, 0, 0, 0), 20),                   # second long of two missing
]


@pytest.mark.parametrize("msg, position", SHORT)
def test_parse_error_positions(p, msg, position):
    with pytest.raises(RuntimeError) as info:
        p.unpack(msg)
    assert str(info.value) == f"Parse error at position {position}"


@pytest.mark.parametrize("count", [2, 3, 1000, 0x7FFFFFFF])
def test_counts_the_input_cannot_hold_fail_at_once(p, count):
    # Four bytes remain after the count: room for one element at most.
    msg = u32(5) + VEC + u32(count) + u32(1)
    with pytest.raises(RuntimeError) as info:
        p.unpack(msg)
    assert str(info.value) == "Parse error at position 12"
    assert info.value.__notes__ == ["while unpacking vec.v"]


def test_count_bound_holds_inside_nested_vectors(p):
    # Outer vector of two objects: the first holds a vector claiming 1000
    # elements; the walk stops there instead of reading on.
    inner = u32(5) + VEC + u32(1000)
    msg = u32(7) + VEC + u32(2) + inner + bytes(8)
    with pytest.raises(RuntimeError) as info:
        p.unpack(msg)
    assert str(info.value) == f"Parse error at position {len(u32(7)) + 8 + len(inner)}"
    assert info.value.__notes__ == ["while unpacking vobj.v[0] -> vec.v"]


def test_a_vector_stops_at_a_shortage(p):
    # Two strings announced, the first longer than the input: what follows
    # its length byte is not read as the second one (an empty string there,
    # or bytes that are no UTF-8, would report something else).
    for rest in (b"\x00\x00\x00\x00", b"\x01\xff\x00\x00"):
        msg = u32(0x0A) + VEC + u32(2) + b"\x30\x00\x00\x00" + rest
        with pytest.raises(RuntimeError) as info:
            p.unpack(msg)
        assert str(info.value) == "Parse error at position 13"
        assert info.value.__notes__ == ["while unpacking vstr.v[0]"]


def test_deep_nesting_raises_recursion_error(p):
    msg = u32(8) * 100_000 + u32(1)
    with pytest.raises(RecursionError):
        p.unpack(msg)
    assert p.unpack(u32(8, 8, 1)) == {"_": "node", "next": {"_": "node", "next": {"_": "empty"}}}


def test_vector_nesting_through_untyped_vectors_raises_recursion_error():
    p = TLParser(json.dumps({"constructors": [ctor("v", 1, ("x", "Vector"))]}))
    msg = u32(1) + (VEC + u32(1)) * 100_000 + VEC + u32(0)
    with pytest.raises(RecursionError):
        p.unpack(msg)
    assert p.unpack(u32(1) + VEC + u32(1) + VEC + u32(0)) == {"_": "v", "x": [[]]}


@pytest.mark.parametrize("data, expected", [
    # The key keeps its first place; the last field of that name decides.
    (u32(1, 0, 5, 7), {"_": "dup", "a": None, "_x": 7}),
    (u32(1, 1, 5, 6, 7), {"_": "dup", "a": 6, "_x": 7}),
])
def test_two_fields_with_one_name_share_a_key(data, expected):
    p = TLParser(json.dumps({"constructors": [
        ctor("dup", 1, ("flags", "#"), ("a", "int"), ("a", "flags.0?int"), ("_x", "int")),
    ]}))
    got = p.unpack(data)
    assert got == expected and list(got) == list(expected)


WIDE = TLParser(json.dumps({"constructors": [  # enough fields for a presized dict
    ctor("wide", 0x31, *[(f"f{i}", "int") for i in range(8)], ("v", "Vector<int>"))]}))


@pytest.mark.parametrize("parser, blob, field", [
    (None, u32(0x05) + VEC + u32(1, 7), "v"),
    (None, u32(0x08) + u32(0x01), "next"),
    (WIDE, u32(0x31, *range(8)) + VEC + u32(1, 7), "v"),
], ids=["vector", "nested", "wide-vector"])
def test_decoded_objects_with_containers_are_collectable(p, parser, blob, field):
    """An object that holds a list or a nested object is seen by the cycle
    collector, so a cycle the caller makes through it is freed."""
    import gc
    import weakref

    class Holder:
        pass

    obj = (parser or p).unpack(blob)
    assert gc.is_tracked(obj)
    holder = Holder()
    holder.obj = obj
    if field == "v":
        obj["v"].append(holder)
    else:
        obj["next"]["back"] = holder
    ref = weakref.ref(holder)
    del obj, holder
    gc.collect()
    assert ref() is None

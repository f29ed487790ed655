"""The note that pack and unpack add to an exception: where it happened, from
the top constructor down to the value, with vector indexes. The exception's
class and message stay exactly as they were; there is one note at most."""

import json
import struct

import pytest

from Quarn.tl import TLParser

SCHEMA = json.dumps({"constructors": [
    {"id": 1, "predicate": "box", "params": [{"name": "inner", "type": "Leaf"}]},
    {"id": 2, "predicate": "leaf", "params": [{"name": "n", "type": "int"},
                                              {"name": "s", "type": "string"}]},
    {"id": 3, "predicate": "vec", "params": [{"name": "items", "type": "Vector<Leaf>"}]},
    {"id": 4, "predicate": "nums", "params": [{"name": "v", "type": "Vector<int>"}]},
    {"id": 5, "predicate": "opt", "params": [{"name": "flags", "type": "#"},
                                             {"name": "leaf", "type": "flags.0?Leaf"}]},
]})
LEAF = {"_": "leaf", "n": 1, "s": "x"}


class HookError(Exception):
    pass


class Hook:
    def __int__(self):
        raise HookError("from the hook")


class Refusing(dict):
    def __getitem__(self, key):
        raise HookError(f"no {key}")


@pytest.fixture(scope="module")
def p():
    return TLParser(SCHEMA)


PACK_FAILURES = [
    # (value, exception, message, note)
    ({"_": "box", "inner": {"_": "leaf", "n": 2**40}},
     OverflowError, "value too large to convert to int32_t", "while packing box.inner -> leaf.n"),
    ({"_": "vec", "items": [LEAF, {"_": "leaf", "n": 2**40}]},
     OverflowError, "value too large to convert to int32_t", "while packing vec.items[1] -> leaf.n"),
    ({"_": "nums", "v": [1, 2, "3"]},
     TypeError, "an integer is required", "while packing nums.v[2]"),
    ({"_": "box"}, ValueError, "Object must have '_' field", "while packing box.inner"),
    ({"_": "box", "inner": {"_": "nope"}}, ValueError, "Unknown constructor: nope",
     "while packing box.inner"),
    ({"_": "opt", "leaf": {"_": "leaf", "s": 5}}, TypeError, None,
     "while packing opt.leaf -> leaf.s"),
    ({"_": "vec", "items": [LEAF, LEAF, {"_": "leaf", "n": Hook()}]},
     HookError, "from the hook", "while packing vec.items[2] -> leaf.n"),
    ({"_": "box", "inner": Refusing({"_": "leaf", "n": 1})}, HookError, "no n",
     "while packing box.inner -> leaf.n"),
]


@pytest.mark.parametrize("value, exc, message, note", PACK_FAILURES)
def test_pack_failure_names_the_path(p, value, exc, message, note):
    with pytest.raises(exc) as info:
        p.pack(value)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [note]


@pytest.mark.parametrize("value, notes", [
    ({"_": "nope"}, None),             # no constructor, so no path
    ({"_": ""}, None),
    (5, None),
    ({"_": "leaf", "n": 2**40}, ["while packing leaf.n"]),
])
def test_the_path_starts_at_the_top_constructor(p, value, notes):
    with pytest.raises(Exception) as info:
        p.pack(value)
    assert getattr(info.value, "__notes__", None) == notes


def u32(*words):
    return b"".join(struct.pack("<I", w & 0xFFFFFFFF) for w in words)


VEC = u32(0x1CB5C415)

UNPACK_FAILURES = [
    # (data, exception, message, note)
    (u32(1, 2) + b"\x01\x00", RuntimeError, "Parse error at position 8",
     "while unpacking box.inner -> leaf.n"),
    (u32(1, 2, 7) + b"\x05ab", RuntimeError, "Parse error at position 13",
     "while unpacking box.inner -> leaf.s"),
    (u32(3) + VEC + u32(2, 2, 1) + b"\x00\x00\x00\x00" + u32(2), RuntimeError,
     "Parse error at position 28", "while unpacking vec.items[1] -> leaf.n"),
    (u32(1, 9), ValueError, "Unknown constructor ID: 0x00000009", "while unpacking box.inner"),
    (u32(3) + u32(0), ValueError, "Invalid vector ID: 0x00000000", "while unpacking vec.items"),
    (u32(1, 2, 7) + b"\x02\xc3\x28\x00", UnicodeDecodeError, None,
     "while unpacking box.inner -> leaf.s"),
    (u32(5, 1), RuntimeError, "Parse error at position 8", "while unpacking opt.leaf"),
    (u32(5) + b"\x01", RuntimeError, "Parse error at position 4", "while unpacking opt.flags"),
]


@pytest.mark.parametrize("data, exc, message, note", UNPACK_FAILURES)
def test_unpack_failure_names_the_field_being_read(p, data, exc, message, note):
    with pytest.raises(exc) as info:
        p.unpack(data)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [note]


def test_input_that_ends_before_the_top_identifier_has_no_note(p):
    with pytest.raises(RuntimeError) as info:
        p.unpack(b"\x01\x00")
    assert str(info.value) == "Parse error at position 0"
    assert not hasattr(info.value, "__notes__")


def test_a_caller_note_is_kept_and_ours_added_once(p):
    class Noted:
        def __int__(self):
            err = HookError("noted")
            err.add_note("from the caller")
            raise err

    for _ in range(2):
        with pytest.raises(HookError) as info:
            p.pack({"_": "box", "inner": {"_": "leaf", "n": Noted()}})
        assert info.value.__notes__ == ["from the caller", "while packing box.inner -> leaf.n"]

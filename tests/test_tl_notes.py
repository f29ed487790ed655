"""The note that pack and unpack add to an exception: where it happened, from
the top constructor down to the value, with vector indexes; one note at most.
A failure the data caused is of Quarn.tl's family, and a subclass of the
built-in class it has always been, with the same message; it carries the path
as data too, and a decode failure the position where reading failed. What
caller code raises passes through as it is."""

import json
import struct

import pytest

import Quarn.tl as tl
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
    # (value, exception, message, note, path); path None: caller code's own
    ({"_": "box", "inner": {"_": "leaf", "n": 2**40}},
     tl.TLEncodeOverflowError, "value too large to convert to int32_t",
     "while packing box.inner -> leaf.n", ("box", "inner", "n")),
    ({"_": "vec", "items": [LEAF, {"_": "leaf", "n": 2**40}]},
     tl.TLEncodeOverflowError, "value too large to convert to int32_t",
     "while packing vec.items[1] -> leaf.n", ("vec", "items", 1, "n")),
    ({"_": "nums", "v": [1, 2, "3"]},
     tl.TLEncodeTypeError, "an integer is required", "while packing nums.v[2]", ("nums", "v", 2)),
    ({"_": "box"}, tl.TLEncodeValueError, "Object must have '_' field",
     ["the field is required and was not given", "while packing box.inner"], ("box", "inner")),
    ({"_": "box", "inner": {"_": "nope"}}, tl.TLEncodeValueError, "Unknown constructor: nope",
     "while packing box.inner", ("box", "inner")),
    ({"_": "opt", "leaf": {"_": "leaf", "s": 5}}, tl.TLEncodeTypeError, None,
     ["a string field takes a str or a bytes-like object", "while packing opt.leaf -> leaf.s"],
     ("opt", "leaf", "s")),
    ({"_": "opt", "leaf": {"_": "leaf", "s": "\ud800"}}, tl.TLUnicodeEncodeError, None,
     "while packing opt.leaf -> leaf.s", ("opt", "leaf", "s")),
    ({"_": "vec", "items": [LEAF, LEAF, {"_": "leaf", "n": Hook()}]},
     HookError, "from the hook", "while packing vec.items[2] -> leaf.n", None),
    ({"_": "box", "inner": Refusing({"_": "leaf", "n": 1})}, HookError, "no n",
     "while packing box.inner -> leaf.n", None),
]
BUILTIN = {tl.TLEncodeOverflowError: OverflowError, tl.TLEncodeTypeError: TypeError,
           tl.TLEncodeValueError: ValueError, tl.TLUnicodeEncodeError: UnicodeEncodeError,
           tl.TLTruncatedError: RuntimeError, tl.TLDecodeValueError: ValueError,
           tl.TLUnicodeDecodeError: UnicodeDecodeError, tl.TLDecodeRuntimeError: RuntimeError}


@pytest.mark.parametrize("value, exc, message, note, path", PACK_FAILURES)
def test_pack_failure_names_the_path(p, value, exc, message, note, path):
    with pytest.raises(BUILTIN.get(exc, exc)) as info:     # what it has always been
        p.pack(value)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == (note if isinstance(note, list) else [note])
    if path is None:
        assert not isinstance(info.value, tl.TLError) and not hasattr(info.value, "path")
    else:
        assert isinstance(info.value, tl.TLEncodeError) and info.value.path == path


@pytest.mark.parametrize("value, notes", [
    ({"_": "nope"}, None),             # no constructor, so no path
    ({"_": ""}, None),
    (5, ['a TL object is a dict whose "_" names its constructor']),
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
    # (data, exception, message, note, path, position)
    (u32(1, 2) + b"\x01\x00", tl.TLTruncatedError, "Parse error at position 8",
     "while unpacking box.inner -> leaf.n", ("box", "inner", "n"), 8),
    (u32(1, 2, 7) + b"\x05ab", tl.TLTruncatedError, "Parse error at position 13",
     "while unpacking box.inner -> leaf.s", ("box", "inner", "s"), 13),
    (u32(3) + VEC + u32(2, 2, 1) + b"\x00\x00\x00\x00" + u32(2), tl.TLTruncatedError,
     "Parse error at position 28", "while unpacking vec.items[1] -> leaf.n",
     ("vec", "items", 1, "n"), 28),
    (u32(1, 9), tl.TLDecodeValueError, "Unknown constructor ID: 0x00000009",
     "while unpacking box.inner", ("box", "inner"), 4),
    (u32(3) + u32(0), tl.TLDecodeValueError, "Invalid vector ID: 0x00000000",
     "while unpacking vec.items", ("vec", "items"), 4),
    (u32(3) + VEC + u32(0x80000000), tl.TLDecodeRuntimeError, "Parse error at position 8",
     "while unpacking vec.items", ("vec", "items"), 8),
    (u32(1, 2, 7) + b"\x02a\x80\x00", tl.TLUnicodeDecodeError, None,
     "while unpacking box.inner -> leaf.s", ("box", "inner", "s"), 14),
    (u32(5, 1), tl.TLTruncatedError, "Parse error at position 8", "while unpacking opt.leaf",
     ("opt", "leaf"), 8),
    (u32(5) + b"\x01", tl.TLTruncatedError, "Parse error at position 4",
     "while unpacking opt.flags", ("opt", "flags"), 4),
]


@pytest.mark.parametrize("data, exc, message, note, path, position", UNPACK_FAILURES)
def test_unpack_failure_names_the_field_being_read(p, data, exc, message, note, path, position):
    with pytest.raises(BUILTIN[exc]) as info:
        p.unpack(data)
    assert type(info.value) is exc and isinstance(info.value, tl.TLDecodeError)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [note]
    assert (info.value.path, info.value.position) == (path, position)
    # unpack_from counts positions from the buffer's start.
    with pytest.raises(exc) as info:
        p.unpack_from(b"\0" * 3 + data, 3)
    assert info.value.position == position + 3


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


@pytest.mark.parametrize("cls", [ValueError, TypeError, OverflowError, RuntimeError,
                                 AttributeError, HookError])
def test_what_caller_code_raises_passes_through(p, cls):
    class Raising:
        def __int__(self):
            raise cls("the caller's")

    with pytest.raises(cls) as info:
        p.pack({"_": "vec", "items": [LEAF, {"_": "leaf", "n": Raising()}]})
    assert type(info.value) is cls and str(info.value) == "the caller's"
    assert info.value.__notes__ == ["while packing vec.items[1] -> leaf.n"]


def test_recursion_errors_pass_through(p):
    deep = LEAF
    for _ in range(5000):
        deep = {"_": "box", "inner": deep}
    with pytest.raises(RecursionError) as info:
        p.pack(deep)
    assert type(info.value) is RecursionError
    with pytest.raises(RecursionError) as info:
        p.unpack(u32(1) * 5000 + u32(2, 0, 0))
    assert type(info.value) is RecursionError


def test_a_truncated_stream_is_read_in_chunks():
    # Messages in chunks of any size: a frame cut short is kept for the
    # next chunk, and every message comes out once, in order.
    import random

    p = TLParser(SCHEMA)
    rng = random.Random(5)
    messages = [{"_": "leaf", "n": i, "s": "é" * rng.randrange(0, 300)} for i in range(200)]
    stream = b"".join(p.pack(m) for m in messages)
    got, pending, at = [], b"", 0
    while at < len(stream):
        step = rng.randrange(1, 400)
        pending += stream[at:at + step]
        at += step
        while pending:
            try:
                value, end = p.unpack_from(pending)
            except tl.TLTruncatedError:
                break
            got.append(value)
            pending = pending[end:]
    assert got == messages and pending == b""


# (call, the hint it adds as a note, keeping its message)
HINTS = [
    (lambda p: p.pack({"_": "vec", "items": {"_": "leaf"}}),
     "a dict given for a vector is read as its keys: give a list"),
    (lambda p: p.pack({"_": "vec", "items": type("L", (list,), {})()}),
     "a vector is a list, a tuple or another iterable, but not a subclass of list"),
    (lambda p: p.pack(None), 'a TL object is a dict whose "_" names its constructor'),
    (lambda p: p.pack({"_": "leaf", "s": 5}), "a string field takes a str or a bytes-like object"),
    (lambda p: p.unpack(VEC + u32(0)),
     'a message that is a vector is read with type=, as in unpack(data, type="Vector<T>")'),
    (lambda p: TLParser(SCHEMA.encode()),
     "a schema is JSON text (a str) or a dict: decode bytes first"),
    (lambda p: TLParser("leaf#2 n:int s:string = Leaf;"),
     "this is no JSON; a schema in the TL language is read by Quarn.tl.schema_from_tl(text)"),
]


@pytest.mark.parametrize("call, hint", HINTS)
def test_a_puzzling_message_comes_with_a_hint(p, call, hint):
    with pytest.raises(Exception) as info:
        call(p)
    assert hint in info.value.__notes__

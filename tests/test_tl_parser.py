"""TLParser as an object: construction, arguments, pickling, reuse after
failures, garbage collection."""

import copy
import gc
import json
import pickle
import weakref

import pytest

from Quarn.tl import TLParser

SCHEMA = json.dumps({"constructors": [
    {"id": 1, "predicate": "num", "params": [{"name": "n", "type": "int"}]},
    {"id": 2, "predicate": "txt", "params": [{"name": "s", "type": "string"}]},
]})
NUM_5 = bytes.fromhex("01000000" "05000000")


@pytest.fixture
def p():
    return TLParser(SCHEMA)


def test_construction_arguments():
    assert TLParser(schema_json=SCHEMA).pack({"_": "num", "n": 5}) == NUM_5
    with pytest.raises(TypeError):
        TLParser()
    with pytest.raises(TypeError):
        TLParser(SCHEMA, SCHEMA)
    with pytest.raises(TypeError):
        TLParser(schema=SCHEMA)
    with pytest.raises(TypeError):
        TLParser(SCHEMA, schema_json=SCHEMA)


def test_method_arguments(p):
    assert p.pack(value={"_": "num", "n": 5}) == NUM_5
    assert p.unpack(data=NUM_5) == {"_": "num", "n": 5}
    for call in (lambda: p.pack(), lambda: p.pack(1, 2), lambda: p.pack(v=1),
                 lambda: p.unpack(), lambda: p.unpack(NUM_5, NUM_5), lambda: p.unpack(d=NUM_5)):
        with pytest.raises(TypeError):
            call()


class MyBytes(bytes):
    pass


@pytest.mark.parametrize("data", [bytearray(NUM_5), memoryview(b"\0" + NUM_5)[1:], MyBytes(NUM_5)])
def test_unpack_takes_any_bytes_like_object(p, data):
    assert p.unpack(data) == p.unpack(NUM_5)


def test_unpack_reads_a_typed_value(p):
    packed = p.pack([{"_": "num", "n": 1}, {"_": "num", "n": 2}], type="Vector<num>")
    assert p.unpack(bytearray(packed), type="Vector<num>") == [{"_": "num", "n": 1},
                                                             {"_": "num", "n": 2}]
    with pytest.raises(ValueError, match="^Cannot resolve type 'Nope'"):
        p.unpack(packed, type="Nope")


@pytest.mark.parametrize("data, got", [("01000000", "str"), (5, "int")])
def test_unpack_refuses_what_is_no_bytes_like_object(p, data, got):
    with pytest.raises(TypeError) as info:
        p.unpack(data)
    assert str(info.value) == ("Argument 'data' has incorrect type "
                               f"(expected a bytes-like object, got {got})")


def test_unpack_none(p):
    with pytest.raises(TypeError, match=r"^object of type 'NoneType' has no len\(\)$"):
        p.unpack(None)


def test_parser_cannot_be_pickled_or_copied(p):
    for action in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            action(p)
    with pytest.raises(TypeError, match="non-trivial __cinit__"):
        p.__reduce__()
    with pytest.raises(TypeError, match="non-trivial __cinit__"):
        p.__setstate__(None)


FAILURES = [
    ("pack", {"_": "num", "n": 2**40}),
    ("pack", {"_": "nope"}),
    ("pack", {"_": "txt", "s": "x" * 5000 + "\ud800"}),
    ("pack", 5),
    ("unpack", b""),
    ("unpack", bytes.fromhex("02000000" "ff")),
    ("unpack", bytes.fromhex("99000000")),
    ("unpack", bytes.fromhex("02000000" "02c328")),
    ("unpack", bytearray(4)),
]


@pytest.mark.parametrize("method, arg", FAILURES)
def test_parser_is_usable_after_any_failure(p, method, arg):
    big = {"_": "txt", "s": "é" * 3000}
    packed_big = p.pack(big)
    with pytest.raises(Exception):
        getattr(p, method)(arg)
    assert p.pack({"_": "num", "n": 5}) == NUM_5
    assert p.unpack(NUM_5) == {"_": "num", "n": 5}
    assert p.unpack(packed_big) == big
    assert p.pack(big) == packed_big


def test_subclass_and_cycle_collection():
    class Mine(TLParser):
        pass

    m = Mine(SCHEMA)
    assert m.pack({"_": "num", "n": 5}) == NUM_5
    m.me = m
    ref = weakref.ref(m)
    del m
    gc.collect()
    assert ref() is None


def test_parsers_are_independent():
    a = TLParser(SCHEMA)
    b = TLParser(json.dumps({"constructors": [{"id": 1, "predicate": "other"}]}))
    assert a.unpack(NUM_5) == {"_": "num", "n": 5}
    assert b.unpack(NUM_5) == {"_": "other"}
    del a
    gc.collect()
    assert b.pack({"_": "other"}) == NUM_5[:4]


def test_decoded_keys_are_the_schema_strings(p):
    first = p.unpack(NUM_5)
    second = p.unpack(NUM_5)
    k1 = [k for k in first if k == "n"][0]
    k2 = [k for k in second if k == "n"][0]
    assert k1 is k2

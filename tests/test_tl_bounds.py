"""What a message of n bytes can make, and how one cut short fails.

- Every place that names a type (a field, `type=` of pack and unpack_from)
  resolves it by the same rules: a vector of what may take no bytes is
  refused wherever it is named, so a vector's count is always bounded by
  the input that remains.
- Unpacking n bytes makes O(n) objects, whatever the shape: checked on the
  worst shapes we know how to build, in both profiles.
- A message that ends early ends in "Parse error at position N", never in
  an error about its content: every proper prefix of a valid message is
  refused that way, in both profiles.
"""

import json
import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from Quarn.tl import TLParser

from test_tl_properties import schemas, to_json, value_of

VEC = struct.pack("<I", 0x1CB5C415)


def u32(*words):
    return struct.pack(f"<{len(words)}I", *words)


def entry(id_, name, type_, *params):
    return {"id": id_, "predicate": name, "type": type_,
            "params": [{"name": n, "type": t} for n, t in params]}


def nodes(value):
    """The objects a decoded value is made of: every dict, list and leaf,
    shared ones (None, small ints) counted each time they appear."""
    count, stack = 0, [value]
    while stack:
        v = stack.pop()
        count += 1
        if type(v) is dict:
            stack.extend(v.values())
        elif type(v) is list:
            stack.extend(v)
    return count


# ---- one resolution for every place that names a type ------------------------------------------

EMPTY_SCHEMA = {"constructors": [
    entry(1, "empty", "Empty"),
    entry(2, "unit", "Unit", ("e", "%Empty")),            # may take none: its one field may not
    entry(3, "opt", "Opt", ("f", "#"), ("x", "f.0?int")),  # a flags word: four bytes at least
    entry(4, "pair", "Pair", ("a", "int"), ("b", "%Empty")),
]}

# Type texts and whether they may be named (as a field's type and as type=).
NAMED = [
    ("Vector<%Empty>", False), ("vector<%Empty>", False), ("Vector<empty>", False),
    ("Vector<vector<%Empty>>", False), ("vector<Vector<vector<empty>>>", False),
    ("Vector<unit>", False), ("vector<%Unit>", False),
    ("Vector<Empty>", True),                  # boxed: an id per element
    ("Vector<%Opt>", True), ("vector<pair>", True), ("Vector<vector<%Pair>>", True),
    ("vector<vector<int>>", True), ("%Empty", True), ("unit", True),
]


@pytest.mark.parametrize("text, allowed", NAMED)
def test_a_type_is_refused_alike_as_field_and_as_type_argument(text, allowed):
    reason = "a vector of '{}', which may take no bytes"
    schema = dict(EMPTY_SCHEMA, methods=[entry(9, "use", "Use", ("v", text))])
    parser = TLParser(json.dumps(EMPTY_SCHEMA), standard=True)
    if allowed:
        TLParser(json.dumps(schema), standard=True)
        parser.pack([] if "ector" in text else {}, type=text)
        return
    with pytest.raises(ValueError, match=r"^use\.v: cannot resolve type '.*': " +
                       reason.format("(empty|unit)")):
        TLParser(json.dumps(schema), standard=True)
    for call in (lambda: parser.pack([], type=text),
                 lambda: parser.unpack_from(VEC + u32(0), type=text)):
        with pytest.raises(ValueError, match=rf"^Cannot resolve type '{text}': " +
                           reason.format("(empty|unit)")):
            call()


def test_a_vector_of_vectors_of_nothing_is_refused_before_reading():
    # 8 KB that would have made two million dicts.
    p = TLParser(json.dumps(EMPTY_SCHEMA), standard=True)
    n = 2000
    msg = VEC + u32(n) + b"".join(u32(n - 1 - i) for i in range(n))
    with pytest.raises(ValueError, match="which may take no bytes"):
        p.unpack_from(msg, type="Vector<vector<%Empty>>")


# ---- O(n) objects from n bytes ---------------------------------------------------------------------

WIDE = [("f%d" % i, "flags.%d?int" % i) for i in range(31)]
DEFAULT_SHAPES = {"constructors": [
    entry(0x10, "wide", "Wide", ("flags", "#"), *WIDE),
    entry(0x11, "box", "Box", ("items", "Vector<Wide>")),
    entry(0x12, "strs", "Strs", ("items", "Vector<string>")),
]}
STANDARD_SHAPES = {"constructors": [
    entry(0x10, "wide", "Wide", ("flags", "#"), *WIDE),
    entry(0x20, "empty", "Empty"),
    entry(0x21, "pair", "Pair", ("a", "%Empty"), ("b", "%Empty"), ("n", "int")),
    entry(0x23, "t", "T", ("on", "true"), ("n", "int")),
]}


def default_shape(kind, k):
    """A message of about 4k words whose decoding makes as much as we can."""
    if kind == "wide":          # a boxed object of 31 absent fields per two words
        return u32(0x11) + VEC + u32(k // 2) + u32(0x10, 0) * (k // 2), None
    return u32(0x12) + VEC + u32(k) + u32(0) * k, None       # an empty str per word


def standard_shape(kind, k):
    if kind == "lists":         # an empty list per word
        return VEC + u32(k) + u32(0) * k, "Vector<vector<int>>"
    if kind == "bare":          # three dicts and an int per word
        return u32(k) + u32(0) * k, "vector<%Pair>"
    if kind == "true":          # a dict, a True and an int per word
        return VEC + u32(k) + u32(7) * k, "Vector<%T>"
    return VEC + u32(k // 2) + u32(0x10, 0) * (k // 2), "Vector<Wide>"


@pytest.mark.parametrize("standard, kind", [
    (False, "wide"), (False, "strs"),
    (True, "lists"), (True, "bare"), (True, "true"), (True, "wide")])
def test_objects_made_grow_with_the_input(standard, kind):
    schema, shape = (STANDARD_SHAPES, standard_shape) if standard else (DEFAULT_SHAPES, default_shape)
    p = TLParser(json.dumps(schema), standard=standard)
    made = []
    for k in (1_000, 10_000, 100_000):
        msg, type_text = shape(kind, k)
        value = p.unpack(msg) if type_text is None else p.unpack_from(msg, type=type_text)[0]
        made.append(nodes(value))
        # Nothing here makes more than 32 objects a word (the 31 absent fields
        # of "wide" and its dict, for two).
        assert made[-1] <= 32 * (len(msg) // 4 + 1)
    assert made[2] <= 11 * made[1] and made[1] <= 11 * made[0]


# ---- every proper prefix is cut short ---------------------------------------------------------

@st.composite
def messages(draw, standard):
    """A schema's text and a few of its messages, packed."""
    shapes = draw(schemas())
    text = to_json(shapes)
    p = TLParser(text, standard=standard)
    packed = []
    for _ in range(10):
        index = draw(st.integers(0, len(shapes) - 1))
        value, _ = value_of(draw, shapes, index)
        packed.append(p.pack(_signed(value) if standard else value))
    return text, packed


def _signed(value):
    """The value with every long in the signed range (the standard profile's
    long)."""
    if type(value) is dict:
        return {k: _signed(v) for k, v in value.items()}
    if type(value) is list:
        return [_signed(v) for v in value]
    if type(value) is int and value >= 2**63:
        return value - 2**64
    return value


@settings(max_examples=300, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(st.booleans().flatmap(lambda standard: st.tuples(st.just(standard), messages(standard))))
def test_every_proper_prefix_is_a_parse_error(case):
    # 300 schemas of ten messages each, in either profile: some thousands.
    standard, (text, packed) = case
    p = TLParser(text, standard=standard)
    for msg in packed:
        for cut in range(len(msg)):
            with pytest.raises(RuntimeError) as failure:
                p.unpack(msg[:cut])
            assert str(failure.value).startswith("Parse error at position ")
            assert int(str(failure.value).rsplit(" ", 1)[1]) <= cut
        value = p.unpack(msg)
        assert p.unpack_from(msg) == (value, len(msg))


# (message, where it was cut) of the shapes a cut used to report as content.
CUT = [
    (bytes.fromhex("d2958ee5" "00000000"), 8),  # a vector's id: a zero is no id
    (u32(0x30) + VEC[:2], 4),                   # half a vector's id
    (u32(0x30) + VEC + b"\x02", 8),             # part of a count
    (u32(0x31, 0x32), 8),                       # where a nested object's id goes
    (u32(0x33) + b"\x01\xff", 4),               # a flags word, before a string of 0xff
    (u32(0x34) + VEC + u32(2) + b"\x30abc" + bytes(8), 13),  # the rest as the next element
]
CUT_SCHEMA = {"constructors": [
    entry(-443640366, "cut", "Cut", ("x", "int"), ("v", "Vector<int>")),
    entry(0x30, "vec", "Vec", ("v", "Vector<long>")),
    entry(0x31, "outer", "Outer", ("flags", "#"), ("inner", "Inner")),
    entry(0x32, "inner", "Inner", ("ok", "Bool")),
    entry(0x33, "flagged", "Flagged", ("flags", "#"), ("s", "string")),
    entry(0x34, "strs", "Strs", ("v", "Vector<string>")),
]}


@pytest.mark.parametrize("standard", [False, True], ids=["default", "standard"])
@pytest.mark.parametrize("msg, at", CUT)
def test_a_cut_is_reported_as_a_cut(standard, msg, at):
    p = TLParser(json.dumps(CUT_SCHEMA), standard=standard)
    with pytest.raises(RuntimeError, match=f"^Parse error at position {at}\n"):
        p.unpack(msg)


@pytest.mark.parametrize("standard", [False, True], ids=["default", "standard"])
@pytest.mark.parametrize("type_text, at", [("Vector<long>", 0), ("Bool", 0), ("Vector<Inner>", 0)])
def test_an_empty_buffer_is_a_cut_for_every_type(standard, type_text, at):
    p = TLParser(json.dumps(CUT_SCHEMA), standard=standard)
    with pytest.raises(RuntimeError, match=f"^Parse error at position {at}"):
        p.unpack_from(b"", type=type_text)
    with pytest.raises(RuntimeError, match="^Parse error at position 13"):
        p.unpack_from(b"\0" + p.pack([{"_": "inner", "ok": True}], type="Vector<Inner>")[:-1], 1,
                      type="Vector<Inner>")

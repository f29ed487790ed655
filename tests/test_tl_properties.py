"""Properties over generated schemas and values: round trips into the decoder's
normal form, cut-off and corrupted messages, and reuse after failures."""

import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from Quarn.tl import TLParser

PRIMITIVES = {
    "int": st.integers(-(2**31), 2**31 - 1),
    "long": st.integers(0, 2**64 - 1),
    "double": st.floats(allow_nan=False),
    "string": st.text(max_size=300),
    "bytes": st.binary(max_size=300),
    "Bool": st.booleans(),
}

SETTINGS = settings(max_examples=150, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


# ---- generated schemas ----------------------------------------------------------------------

@st.composite
def schemas(draw):
    """A list of constructor shapes. Object fields only name earlier
    constructors, so every value is finite; condition bits are distinct
    within a word, so every optional field round-trips on its own."""
    count = draw(st.integers(1, 5))
    shapes = []
    ids = draw(st.lists(st.integers(0, 2**32 - 1).filter(lambda i: i != 0x1CB5C415),
                        min_size=count, max_size=count, unique=True))
    for index in range(count):
        kinds = list(PRIMITIVES) + ["Vector<%s>" % k for k in PRIMITIVES]
        if index > 0:
            kinds += ["Obj", "Vector<Obj>"]
        nfields = draw(st.integers(0, 6))
        fields = []
        free_bits = {0: list(range(32)), 1: list(range(32))}
        for j in range(nfields):
            kind = draw(st.sampled_from(kinds + ["true"]))
            target = draw(st.integers(0, index - 1)) if "Obj" in kind else None
            optional = kind == "true" or draw(st.booleans())
            word = draw(st.integers(0, 1)) if optional else None
            bit = None
            if optional:
                bit = draw(st.sampled_from(free_bits[word]))
                free_bits[word].remove(bit)
            fields.append({"name": f"f{j}", "kind": kind, "target": target,
                           "word": word, "bit": bit})
        # A flags word takes effect where it is read: it goes before the
        # first field that it conditions.
        first = {w: min([j for j, f in enumerate(fields) if f["word"] == w], default=nfields)
                 for w in (0, 1)}
        shapes.append({"name": f"c{index}.x", "id": ids[index], "fields": fields,
                      "flags_at": draw(st.integers(0, first[0])),
                      "flags2_at": draw(st.integers(0, first[1]))})
    return shapes


def to_json(shapes):
    constructors = []
    for shape in shapes:
        params = []
        for j, f in enumerate(shape["fields"] + [None]):
            if shape["flags_at"] == j:
                params.append({"name": "flags", "type": "#"})
            if shape["flags2_at"] == j:
                params.append({"name": "flags2", "type": "#"})
            if f is None:
                break
            base = f["kind"]
            if f["target"] is not None:
                base = base.replace("Obj", f"T{f['target']}")
            if f["word"] is not None:
                base = f"{'flags2' if f['word'] else 'flags'}.{f['bit']}?{base}"
            params.append({"name": f["name"], "type": base})
        signed_id = shape["id"] - 2**32 if shape["id"] >= 2**31 else shape["id"]
        constructors.append({"id": signed_id, "predicate": shape["name"],
                             "type": f"T{len(constructors)}", "params": params})
    return json.dumps({"constructors": constructors})


def value_of(draw, shapes, index):
    """(value to pack, expected decode) for constructor `index`."""
    shape = shapes[index]
    value, expected = {"_": shape["name"]}, {"_": shape["name"]}

    def one(kind, target):
        if kind == "Obj":
            return value_of(draw, shapes, target)
        if kind.startswith("Vector<"):
            inner = kind[7:-1]
            pairs = draw(st.lists(st.builds(lambda: None), max_size=4))
            items = [one(inner, target) for _ in pairs]
            return [v for v, _ in items], [e for _, e in items]
        v = draw(PRIMITIVES[kind])
        return v, v

    for f in shape["fields"]:
        name, kind = f["name"], f["kind"]
        if kind == "true" or (f["word"] is not None and kind == "Bool"):
            flag = draw(st.sampled_from([True, False, None, "absent"]))
            if flag != "absent":
                value[name] = flag
            expected[name] = flag is True
            continue
        if f["word"] is not None and draw(st.booleans()):
            if draw(st.booleans()):
                value[name] = None
            expected[name] = None
            continue
        value[name], expected[name] = one(kind, f["target"])
    return value, expected


@st.composite
def schema_and_message(draw):
    shapes = draw(schemas())
    index = draw(st.integers(0, len(shapes) - 1))
    value, expected = value_of(draw, shapes, index)
    return to_json(shapes), value, expected


@SETTINGS
@given(schema_and_message())
def test_unpack_of_pack_is_the_normal_form(case):
    schema, value, expected = case
    p = TLParser(schema)
    packed = p.pack(value)
    assert len(packed) % 4 == 0
    assert p.unpack(packed) == expected
    assert p.pack(p.unpack(packed)) == packed


@SETTINGS
@given(schema_and_message())
def test_cutting_a_message_never_crashes_and_leaves_the_parser_usable(case):
    schema, value, expected = case
    p = TLParser(schema)
    packed = p.pack(value)
    for cut in range(len(packed)):
        # Cut short is cut short, even inside the last padding.
        with pytest.raises(RuntimeError, match="^Parse error at position "):
            p.unpack(packed[:cut])
    assert p.unpack(packed) == expected
    assert p.pack(value) == packed


# ---- corrupted input on a fixed, richer schema ---------------------------------------------------

RICH = json.dumps({"constructors": [
    {"id": 1, "predicate": "leaf", "params": [{"name": "s", "type": "string"},
                                              {"name": "b", "type": "bytes"}]},
    {"id": 2, "predicate": "node", "params": [
        {"name": "flags", "type": "#"}, {"name": "kid", "type": "flags.0?Node"},
        {"name": "ok", "type": "flags.1?true"}, {"name": "flags2", "type": "#"},
        {"name": "kids", "type": "Vector<Node>"}, {"name": "ns", "type": "Vector<long>"},
        {"name": "d", "type": "flags2.4?double"}, {"name": "deep", "type": "Vector<Vector<int>>"},
        {"name": "vv", "type": "Vector"}]},
]})

SAMPLE = {"_": "node", "kid": {"_": "leaf", "s": "héllo", "b": b"\x00\x01"}, "ok": True,
          "kids": [{"_": "leaf", "s": "x" * 300, "b": b""}, {"_": "node", "ns": [1, 2]}],
          "ns": [2**64 - 1], "d": 0.25, "deep": [7, 8], "vv": [[[]]]}


@SETTINGS
@given(st.data())
def test_corrupted_messages_never_crash(data):
    p = TLParser(RICH)
    packed = bytearray(p.pack(SAMPLE))
    for _ in range(data.draw(st.integers(1, 6))):
        at = data.draw(st.integers(0, len(packed) - 1))
        packed[at] = data.draw(st.integers(0, 255))
    tail = data.draw(st.binary(max_size=16))
    message = bytes(packed) + tail
    try:
        out = p.unpack(message)
    except (RuntimeError, ValueError):
        pass
    else:
        # Whatever decodes packs again, and decoding that is a fixed point.
        again = p.pack(out)
        assert p.pack(p.unpack(again)) == again
    assert p.unpack(p.pack(SAMPLE))["kids"][1]["ns"] == [1, 2]


@SETTINGS
@given(st.binary(max_size=64))
def test_arbitrary_bytes_never_crash(blob):
    p = TLParser(RICH)
    for message in (blob, b"\x02\x00\x00\x00" + blob, b"\x01\x00\x00\x00" + blob):
        try:
            p.unpack(message)
        except (RuntimeError, ValueError):
            pass

"""Fuzz target: TLParser.unpack and unpack_from on arbitrary bytes, in both
wire profiles (a rich schema for the default one, another for the standard
one). unpack_from reads at an offset into a bytearray or a memoryview slice,
as a boxed object or as a typed value. Whatever decodes must pack again and
reach a fixed point; what decodes makes objects linear in the bytes read;
every proper prefix of a message packed again ends in the parse error; a
failed call must leave the parser usable."""

import sys

import atheris

with atheris.instrument_imports():
    import harness

from Quarn.tl import TLParser

# RecursionError is a RuntimeError, UnicodeDecodeError a ValueError.
ALLOWED = (RuntimeError, ValueError)

PARSER = TLParser(harness.rich_schema_text())
STANDARD = TLParser(harness.standard_schema_text(), standard=True)
KNOWN_VALUE = {"_": "point", "x": 7, "y": 2**64 - 1}
KNOWN = PARSER.pack(KNOWN_VALUE)
STD_KNOWN_VALUE = {"_": "point", "x": 7, "y": -(2**63)}
STD_KNOWN = STANDARD.pack(STD_KNOWN_VALUE)
# Top-level types that each schema resolves.
TYPES = {
    id(PARSER): [None, "Vector<Point>", "Vector<long>", "Bool", "long", "int", "%Point", "point",
                 "Vector<Vector<int>>", "Point", "string"],
    id(STANDARD): [None, "Vector<Item>", "Vector<long>", "Bool", "long", "int128", "int256",
                   "%Point", "point", "vector<entry>", "Vector<Vector<long>>", "Item", "!X",
                   "Vector<vector<%Point>>", "true", "Box"],
}


@atheris.instrument_func
def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    parser = STANDARD if fdp.ConsumeBool() else PARSER
    mode = fdp.ConsumeIntInRange(0, 2)
    type_ = None
    if mode == 0:
        ok, value = harness.check(ALLOWED, parser.unpack, fdp.ConsumeBytes(fdp.remaining_bytes()))
    else:
        if mode == 2:
            type_ = fdp.PickValueInList(TYPES[id(parser)])
        offset = fdp.ConsumeIntInRange(0, 9)
        slice_ = fdp.ConsumeBool()
        body = fdp.ConsumeBytes(fdp.remaining_bytes())
        buffer = memoryview(b"\xa5" * 3 + body)[3:] if slice_ else bytearray(body)
        ok, result = harness.check(ALLOWED, parser.unpack_from, buffer, offset, type=type_)
        if ok:
            value, end = result
            assert offset <= end <= len(buffer), (offset, end, len(buffer))
    if not ok:
        if parser is PARSER:
            assert PARSER.unpack(KNOWN) == KNOWN_VALUE
        else:
            assert STANDARD.unpack(STD_KNOWN) == STD_KNOWN_VALUE
        return
    if type_ is None:
        assert type(value) is dict and type(value["_"]) is str
    harness.check_bounded(value, end - offset if mode else len(data))
    packed = parser.pack(value, type=type_)
    harness.check_prefixes(parser, packed, type_)
    again = parser.pack(parser.unpack_from(packed, type=type_)[0], type=type_)
    assert again == packed, (data.hex(), packed.hex(), again.hex())


if __name__ == "__main__":
    harness.main(test_one_input)

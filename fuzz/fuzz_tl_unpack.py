"""Fuzz target: TLParser.unpack on arbitrary bytes against a rich schema.
Whatever decodes must pack again and reach a fixed point; a failed call
must leave the parser usable."""

import sys

import atheris

with atheris.instrument_imports():
    import harness

from Quarn.tl import TLParser

# RecursionError is a RuntimeError, UnicodeDecodeError a ValueError.
ALLOWED = (RuntimeError, ValueError)

PARSER = TLParser(harness.rich_schema_text())
KNOWN_VALUE = {"_": "point", "x": 7, "y": 2**64 - 1}
KNOWN = PARSER.pack(KNOWN_VALUE)


@atheris.instrument_func
def test_one_input(data):
    ok, value = harness.check(ALLOWED, PARSER.unpack, data)
    if not ok:
        assert PARSER.unpack(KNOWN) == KNOWN_VALUE
        return
    assert type(value) is dict and type(value["_"]) is str
    packed = PARSER.pack(value)
    again = PARSER.pack(PARSER.unpack(packed))
    assert again == packed, (data.hex(), packed.hex(), again.hex())


if __name__ == "__main__":
    harness.main(test_one_input)

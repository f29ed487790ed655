"""Inputs found by fuzzing (make fuzz), kept so that what they once showed
stays fixed. Each case names its target and gives the input as found."""

import base64
import pathlib

import pytest

RICH_SCHEMA = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "schema_rich.json"


@pytest.fixture(scope="module")
def rich_parser():
    tl = pytest.importorskip("Quarn.tl")
    return tl.TLParser(RICH_SCHEMA.read_text(encoding="utf-8"))


# tl_unpack: a members.fetch call whose vector count word reads as a
# negative 32-bit number: a parse error at the count's position, like any
# other content that cannot be right, with nothing read or allocated for
# it. (It once reached the list constructor, whose SystemError came out.)
NEGATIVE_COUNT = base64.b64decode(
    "776t3hXEtRwDAACs3hXEtRwDAAAAEAAAAAUAAAAAAAAABgAAAAAAAAAQAAAAEAAAAAUAAAAAAAAABgAAAAAAAAAQAAAA"
)


def test_negative_vector_count_is_refused_and_parser_stays_usable(rich_parser):
    with pytest.raises(RuntimeError) as failure:
        rich_parser.unpack(NEGATIVE_COUNT)
    assert str(failure.value) == "Parse error at position 8"
    assert failure.value.__notes__ == ["while unpacking members.fetch.keys"]
    point = {"_": "point", "x": 1, "y": 2}
    assert rich_parser.unpack(rich_parser.pack(point)) == point

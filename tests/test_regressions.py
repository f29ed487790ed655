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
# negative 32-bit number. The list constructor refuses a negative size with
# SystemError; the decoder hands that refusal on, and nothing is read or
# allocated for the count.
NEGATIVE_COUNT = base64.b64decode(
    "776t3hXEtRwDAACs3hXEtRwDAAAAEAAAAAUAAAAAAAAABgAAAAAAAAAQAAAAEAAAAAUAAAAAAAAABgAAAAAAAAAQAAAA"
)


def test_negative_vector_count_is_refused_and_parser_stays_usable(rich_parser):
    with pytest.raises(SystemError, match="bad argument to internal function"):
        rich_parser.unpack(NEGATIVE_COUNT)
    point = {"_": "point", "x": 1, "y": 2}
    assert rich_parser.unpack(rich_parser.pack(point)) == point

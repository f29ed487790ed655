"""Fuzz target: TLSchemaCompiler.compile on arbitrary JSON text, then a
parser on every schema that compiles, packing each constructor by name with
no fields and unpacking what comes out."""

import sys

import atheris

with atheris.instrument_imports():
    import harness

from Quarn.tl import TLParser, TLSchemaCompiler

# json.loads raises ValueError (and RecursionError on deep nesting); int()
# of an id or a bit number ValueError or TypeError; a lone surrogate
# UnicodeEncodeError; a missing parameter key KeyError.
COMPILE_ALLOWED = (ValueError, TypeError, AttributeError, KeyError, OverflowError, RecursionError)
# Packing a bare {"_": name}: a missing object field fails with ValueError.
PACK_ALLOWED = (ValueError, TypeError, OverflowError, RecursionError)
UNPACK_ALLOWED = (RuntimeError, ValueError, SystemError)  # SystemError: negative vector count


@atheris.instrument_func
def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    text = fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 4096))
    tail = fdp.ConsumeBytes(64)
    compiler = TLSchemaCompiler()
    ok, _ = harness.check(COMPILE_ALLOWED, compiler.compile, text)
    if not ok:
        # A second compile on a compiler whose first one failed half way.
        harness.check(COMPILE_ALLOWED, compiler.compile, '{"constructors": [{"id": 1}]}')
        return
    ok, parser = harness.check(COMPILE_ALLOWED, TLParser, text)
    assert ok, "the same text compiled once and failed the second time"
    try:
        import json

        schema = json.loads(text)
        entries = list(schema.get("constructors") or []) + list(schema.get("methods") or [])
    except Exception:  # noqa: BLE001 - the compiler accepted it; names are a bonus
        entries = []
    for entry in entries[:16]:
        if not isinstance(entry, dict):
            continue
        name = entry.get("predicate", entry.get("method", entry.get("type", "")))
        if not isinstance(name, str) or not name:
            continue
        ok, packed = harness.check(PACK_ALLOWED, parser.pack, {"_": name})
        if ok:
            harness.check(UNPACK_ALLOWED, parser.unpack, packed)
            harness.check(UNPACK_ALLOWED, parser.unpack, packed[:4] + tail)
    harness.check(UNPACK_ALLOWED, parser.unpack, tail)


if __name__ == "__main__":
    harness.main(test_one_input)

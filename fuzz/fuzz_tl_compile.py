"""Fuzz target: TLSchemaCompiler.compile on JSON text, then a parser on
every schema that compiles, packing each constructor by name and unpacking
what comes out.

Half of the inputs are taken as raw text; the other half drive a generator
of schema-shaped JSON (known keys, values of every JSON kind, type strings
with and without conditions), which reaches far more of the compiler than
random text does."""

import json
import sys

import atheris

with atheris.instrument_imports():
    import harness

from Quarn.tl import TLParser, TLSchemaCompiler

# json.loads raises ValueError (and RecursionError on deep nesting); int()
# of an id or a bit number ValueError or TypeError; a lone surrogate
# UnicodeEncodeError; a missing parameter key KeyError.
COMPILE_ALLOWED = (ValueError, TypeError, AttributeError, KeyError, OverflowError, RecursionError)
# Packing: a missing object field fails with ValueError; generated values may
# not fit their field.
PACK_ALLOWED = (ValueError, TypeError, OverflowError, AttributeError, RecursionError)
UNPACK_ALLOWED = (RuntimeError, ValueError)

NAMES = ["", "a", "point", "member", "nöte", "x.y", "Vector", "flags", "flags2", "\ud800", "n\u0000ul"]
TYPES = [
    "int", "#", "long", "double", "string", "bytes", "byte", "Bool", "true", "Vector", "Vector<int>",
    "Vector<long>", "Vector<A>", "Vector<Vector<string>>", "A", "", "vector<int>", "flags.0?int",
    "flags.31?true", "flags2.0?Vector<A>", "flags.-1?long", "flags.32?string", "flags2.7?Bool",
    "a.b.c?int", "flags.x?int", "?int", "x?", "flags.0?flags.1?int", "flags.99999999999?int",
    "flags.1e3?int", "flags. 4 ?bytes", "flags.+3?double", "flags2.-2147483648?A",
]
IDS = [0, 1, -1, 2**31, -(2**31), 2**32 - 1, 2**32, -(2**40), 2**64, 10**30, "17", "-1", " 42 ", "1_000",
       "0x10", "", "abc", 1.9, -2.5, True, None, [], {}]


def pick(fdp, pool):
    return pool[fdp.ConsumeIntInRange(0, len(pool) - 1)]


def junk(fdp):
    return pick(fdp, [None, 5, -1.5, "s", [], {}, [1], {"k": 1}, True])


def gen_param(fdp):
    r = fdp.ConsumeIntInRange(0, 15)
    if r == 0:
        return junk(fdp)
    p = {}
    if r != 1:
        p["name"] = pick(fdp, NAMES) if fdp.ConsumeIntInRange(0, 9) else junk(fdp)
    if r != 2:
        p["type"] = pick(fdp, TYPES) if fdp.ConsumeIntInRange(0, 9) else junk(fdp)
    return p


def gen_entry(fdp):
    if fdp.ConsumeIntInRange(0, 15) == 0:
        return junk(fdp)
    e = {}
    for key in ("id", "predicate", "method", "type", "params", "extra"):
        if not fdp.ConsumeBool():
            continue
        if key == "id":
            e[key] = pick(fdp, IDS) if fdp.ConsumeBool() else fdp.ConsumeIntInRange(0, 40)
        elif key == "params":
            e[key] = ([gen_param(fdp) for _ in range(fdp.ConsumeIntInRange(0, 6))]
                      if fdp.ConsumeIntInRange(0, 9) else junk(fdp))
        else:
            e[key] = pick(fdp, NAMES) if fdp.ConsumeIntInRange(0, 9) else junk(fdp)
    return e


def gen_schema(fdp):
    if fdp.ConsumeIntInRange(0, 20) == 0:
        return junk(fdp)
    s = {}
    for key in ("methods", "constructors") if fdp.ConsumeBool() else ("constructors", "methods"):
        if fdp.ConsumeBool():
            s[key] = ([gen_entry(fdp) for _ in range(fdp.ConsumeIntInRange(0, 8))]
                      if fdp.ConsumeIntInRange(0, 9) else junk(fdp))
    return s


def gen_value(fdp, depth):
    r = fdp.ConsumeIntInRange(0, 9)
    if r == 0:
        return fdp.ConsumeInt(4)
    if r == 1:
        return fdp.ConsumeUnicodeNoSurrogates(8)
    if r == 2:
        return fdp.ConsumeBytes(8)
    if r == 3:
        return fdp.ConsumeBool()
    if r == 4:
        return fdp.ConsumeRegularFloat()
    if r == 5 and depth < 3:
        return [gen_value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    if r == 6 and depth < 3:
        return {"_": pick(fdp, NAMES)}
    return None


@atheris.instrument_func
def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeBool():
        text = fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 4096))
    else:
        text = json.dumps(gen_schema(fdp))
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
        value = {"_": name}
        for p in entry.get("params") or []:
            if isinstance(p, dict) and isinstance(p.get("name"), str) and fdp.ConsumeBool():
                value[p["name"]] = gen_value(fdp, 0)
        ok, packed = harness.check(PACK_ALLOWED, parser.pack, value)
        if ok:
            harness.check(UNPACK_ALLOWED, parser.unpack, packed)
            harness.check(UNPACK_ALLOWED, parser.unpack, packed[:4] + tail)
    harness.check(UNPACK_ALLOWED, parser.unpack, tail)


if __name__ == "__main__":
    harness.main(test_one_input)

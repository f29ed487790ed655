"""Fuzz target: TLParser.pack on generated dictionaries, in both wire
profiles (a rich schema for the default one, another for the standard one):
right and wrong value types, None, huge integers, nesting, iterables,
caller-supplied hooks that misbehave, bare objects and typed top-level
values. Whatever packs must unpack and pack back to the same bytes, decode
into objects linear in its size, and be refused as cut short at every
proper prefix."""

import json
import sys

import atheris

with atheris.instrument_imports():
    import harness

from Quarn.tl import TLParser

ALLOWED = (TypeError, ValueError, OverflowError, AttributeError, RecursionError, harness.HookError)
UNPACK_ALLOWED = ()

SCHEMA = json.loads(harness.rich_schema_text())
ENTRIES = SCHEMA["constructors"] + SCHEMA["methods"]
NAMES = [e.get("predicate") or e.get("method") for e in ENTRIES]
FIELDS = {n: [(p["name"], p["type"]) for p in e.get("params", [])] for n, e in zip(NAMES, ENTRIES)}
PARSER = TLParser(harness.rich_schema_text())

STD_SCHEMA = json.loads(harness.standard_schema_text())
STD_ENTRIES = STD_SCHEMA["constructors"] + STD_SCHEMA["methods"]
STD_NAMES = [e.get("predicate") or e.get("method") for e in STD_ENTRIES]
STD_FIELDS = {n: [(p["name"], p["type"]) for p in e.get("params", [])]
              for n, e in zip(STD_NAMES, STD_ENTRIES)}
STANDARD = TLParser(harness.standard_schema_text(), standard=True)
STRICT = TLParser(harness.standard_schema_text(), standard=True, strict=True)


def string_fields(fields):
    """Every "entry.field" whose type is a string or a vector of them."""
    plain = ("string", "Vector<string>", "vector<string>")
    return [f"{entry}.{name}" for entry, params in fields.items()
            for name, t in params if t.split("?")[-1] in plain]


# The same schemas with every string field read as bytes: what a string
# field given bytes that are no UTF-8 packs is read back by these.
PARSER_RAW = TLParser(harness.rich_schema_text(), bytes_fields=string_fields(FIELDS))
STANDARD_RAW = TLParser(harness.standard_schema_text(), standard=True,
                        bytes_fields=string_fields(STD_FIELDS))
# The bare types of the standard schema, by the constructor they stand for.
BARE = {"%Point": "point", "point": "point", "entry": "entry"}
STD_TOP = ["Vector<Item>", "Vector<long>", "Bool", "long", "int128", "int256", "%Point",
           "vector<entry>", "Vector<Vector<long>>", "Item", "!X", "Vector<vector<%Point>>"]


class ListSub(list):
    pass


class DictSub(dict):
    def __getitem__(self, key):
        if key == "x":
            raise harness.HookError("getitem hook")
        return super().__getitem__(key)


class IntSub(int):
    pass


class Hooks:
    """A value whose conversions misbehave in a chosen way."""

    def __init__(self, mode, value):
        self.mode, self.value = mode, value

    def __int__(self):
        if self.mode == 0:
            raise harness.HookError("int hook")
        if self.mode == 1:
            return "not an int"
        if self.mode == 2:
            return IntSub(self.value)
        if self.mode == 3:
            # A pack of the same parser, started from inside this one.
            inner = {"_": "point", "x": self.value, "y": 1}
            assert PARSER.unpack(PARSER.pack(inner)) == inner
        return self.value

    def __index__(self):
        if self.mode == 0:
            raise harness.HookError("index hook")
        return self.value

    def __float__(self):
        if self.mode == 0:
            raise harness.HookError("float hook")
        return 1.5

    def __bool__(self):
        if self.mode == 0:
            raise harness.HookError("bool hook")
        return bool(self.value)


class GetOnly:
    def get(self, key, default=None):
        return "point" if key == "_" else default


def failing_iter(n):
    yield from range(n)
    raise harness.HookError("iter hook")


def scalar(fdp, kind):
    if kind in ("int", "#"):
        return fdp.ConsumeIntInRange(-(2**31), 2**31 - 1)
    if kind == "long":
        return fdp.ConsumeIntInRange(0, 2**64 - 1)
    if kind == "double":
        return fdp.ConsumeRegularFloat()
    if kind == "string":
        return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 300))
    if kind in ("bytes", "byte"):
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 300))
    if kind in ("Bool", "true"):
        return fdp.ConsumeBool()
    return None


def wrong(fdp, depth):
    k = fdp.ConsumeIntInRange(0, 24)
    if k == 0:
        return None
    if k == 1:
        return fdp.PickValueInList([2**31, -(2**31) - 1, 2**64, -1, 2**64 - 1, 2**1000, -(2**1000)])
    if k == 2:
        return fdp.ConsumeFloat()
    if k == 3:
        return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 40))  # may hold surrogates
    if k == 4:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 40))
    if k == 5:
        return bytearray(fdp.ConsumeBytes(8))
    if k == 6:
        return [wrong(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 4))] if depth < 4 else []
    if k == 7:
        return tuple(fdp.ConsumeIntList(fdp.ConsumeIntInRange(0, 5), 4))
    if k == 8:
        return (i for i in fdp.ConsumeIntList(fdp.ConsumeIntInRange(0, 5), 2))
    if k == 9:
        return failing_iter(fdp.ConsumeIntInRange(0, 3))
    if k == 10:
        return ListSub([1, 2])
    if k == 11:
        return DictSub({"_": "point", "x": 1})
    if k == 12:
        return Hooks(fdp.ConsumeIntInRange(0, 4), fdp.ConsumeIntInRange(-5, 2**40))
    if k == 13:
        return IntSub(fdp.ConsumeInt(9))
    if k == 14:
        return GetOnly()
    if k == 15:
        return {1, 2}
    if k == 16:
        return {"_": fdp.PickValueInList(["", None, 5, "nope", "point\0x", "\ud800"])}
    if k == 17:
        return obj(fdp, depth + 1) if depth < 6 else {}
    if k == 18:
        return fdp.ConsumeBool()
    if k == 19:
        return "5"
    if k == 20:
        return object()
    if k == 21:
        return range(fdp.ConsumeIntInRange(0, 5))
    if k == 22:
        return {"_": "wrapper"}
    return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 12))


def std_value(fdp, clean, depth):
    """A value of a standard-profile type, or NotImplemented for a type
    that the default profile's rules describe as well."""
    if clean[:7] in ("Vector<", "vector<") and clean.endswith(">"):
        n = fdp.ConsumeIntInRange(0, 4 if depth < 4 else 0)
        return [value(fdp, clean[7:-1], depth + 1, True) for _ in range(n)]
    if clean in BARE:
        d = obj(fdp, depth + 1, True, BARE[clean]) if depth < 6 else {}
        if fdp.ConsumeBool():
            d.pop("_", None)
        return d
    if clean == "long":
        return fdp.ConsumeIntInRange(-(2**63), 2**63 - 1)
    if clean in ("int128", "int256"):
        half = 1 << (int(clean[3:]) - 1)
        return fdp.ConsumeIntInRange(-half, half - 1)
    if clean in ("Bool", "true"):
        return fdp.PickValueInList([True, False, None])
    if clean.startswith("!"):
        return obj(fdp, depth + 1, True) if depth < 6 else {}
    return NotImplemented


def value(fdp, type_str, depth, std=False):
    if fdp.ConsumeIntInRange(0, 7) == 0:
        return wrong(fdp, depth)
    clean = type_str.split("?")[1] if "?" in type_str else type_str
    if std:
        v = std_value(fdp, clean, depth)
        if v is not NotImplemented:
            return v
    if clean.startswith("Vector"):
        inner = clean.replace("Vector<", "").replace(">", "")
        n = fdp.ConsumeIntInRange(0, 4 if depth < 4 else 0)
        return [value(fdp, inner, depth + 1) for _ in range(n)]
    s = scalar(fdp, clean)
    if s is not None or clean in ("int", "#", "long", "double", "string", "bytes", "byte", "Bool", "true"):
        return s
    if std:
        return obj(fdp, depth + 1, True) if depth < 6 else {"_": "boxEnd"}
    return obj(fdp, depth + 1) if depth < 6 else {"_": "nothing"}


def obj(fdp, depth=0, std=False, name=None):
    if name is None:
        name = fdp.PickValueInList(STD_NAMES if std else NAMES)
    d = {"_": name}
    for fname, ftype in (STD_FIELDS if std else FIELDS)[name]:
        c = fdp.ConsumeIntInRange(0, 5)
        if c == 0:
            continue  # missing
        d[fname] = value(fdp, ftype, depth, std)
    if fdp.ConsumeIntInRange(0, 15) == 0:
        d[fdp.PickValueInList(["zz", "flags", 1])] = 0     # a key that strict refuses
    return d


def standard_input(fdp):
    """The standard profile: an object, or a typed top-level value, packed
    by a plain or a strict parser."""
    parser = STRICT if fdp.ConsumeIntInRange(0, 3) == 0 else STANDARD
    type_ = None
    if fdp.ConsumeIntInRange(0, 3) == 0:
        type_ = fdp.PickValueInList(STD_TOP)
        message = value(fdp, type_, 0, True)
    else:
        message = obj(fdp, 0, True)
    ok, packed = harness.check(ALLOWED, parser.pack, message, type=type_)
    if not ok:
        notes = getattr(packed, "__notes__", [])
        assert len([n for n in notes if n.startswith("while packing ")]) <= 1, notes
        return
    assert type(packed) is bytes and len(packed) % 4 == 0
    reader = STANDARD
    try:
        STANDARD.unpack_from(packed, type=type_)
    except UnicodeDecodeError:
        reader = STANDARD_RAW   # a string field given bytes
    decoded, end = reader.unpack_from(packed, type=type_)
    assert end == len(packed), (end, len(packed))
    harness.check_bounded(decoded, len(packed))
    harness.check_prefixes(reader, packed, type_)
    again = reader.pack(decoded, type=type_)
    assert again == packed, (repr(message)[:2000], packed.hex(), again.hex())


@atheris.instrument_func
def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeBool():
        standard_input(fdp)
        return
    top = fdp.ConsumeIntInRange(0, 15)
    if top == 0:
        message = wrong(fdp, 0)
    elif top == 1:
        message = obj(fdp)
        message["inner"] = message  # a dictionary that contains itself
        message["_"] = "wrapper"
    else:
        message = obj(fdp)
    ok, packed = harness.check(ALLOWED, PARSER.pack, message)
    if not ok:
        # At most one path note, however deep the failure or however many
        # nested packs it came through.
        notes = getattr(packed, "__notes__", [])
        assert len([n for n in notes if n.startswith("while packing ")]) <= 1, notes
        return
    assert type(packed) is bytes and len(packed) % 4 == 0
    reader = PARSER
    try:
        PARSER.unpack(packed)
    except UnicodeDecodeError:
        reader = PARSER_RAW     # a string field given bytes
    decoded = reader.unpack(packed)
    harness.check_bounded(decoded, len(packed))
    harness.check_prefixes(reader, packed)
    again = reader.pack(decoded)
    assert again == packed, (repr(message)[:2000], packed.hex(), again.hex())


if __name__ == "__main__":
    harness.main(test_one_input)

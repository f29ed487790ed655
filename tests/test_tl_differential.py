"""Quarn.tl against the plain-Python model in tl_model.py, over random
schemas and values.

Schemas come with odd names ("_", "flags" and "flags2" of any type, repeated
field names, non-ASCII, NUL), shared condition bits, bits of 32 and above,
conditions on unknown words and without a bit. Values come as exact dicts,
dict subclasses (one of which answers item access differently each time)
and other mappings, with keys that are str subclasses or not str at all,
with wrong types and with conversion hooks that delete, insert or clear
keys of the dict being packed. A pack must give the same
bytes, or the same exception class and message; so must an unpack, of
packed, cut-off, corrupted and made-up messages.

Every object a value plan builds is kept alive until the comparison is
done: a hook that drops a value then shows up as different bytes here,
not as a crash that ends the run (test_tl_soundness checks lifetimes in a
child process).
"""

from __future__ import annotations

import json
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from Quarn.tl import TLParser, TLSchemaCompiler
from tl_model import Model

# The instrumented runs (ASan, valgrind) load hypothesis' derandomized "ci"
# profile and are many times slower: fewer examples there.
# QUARN_DIFF_EXAMPLES sets another depth, for a longer run by hand.
SETTINGS = settings(max_examples=int(os.environ.get("QUARN_DIFF_EXAMPLES", 0)) or
                    (60 if settings.default.derandomize else 200), deadline=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

FIELD_NAMES = ["a", "b", "c", "_", "flags", "flags2", "Ünï", "名前", "n\x00ul", "flags\x00x"]
CTOR_NAMES = ["o", "p", "q.r", "ö", "t\x00ail", "Vector"]
BITS = [0, 1, 2, 5, 31, 32, 33, 63, -1]
BASE_TYPES = ["int", "long", "double", "string", "bytes", "Bool", "true", "#", "byte",
              "Vector<int>", "Vector<long>", "Vector<string>", "Vector<Bool>", "Vector<T>",
              "Vector<Vector<int>>", "T", "%Obj"]


def run(fn, arg):
    """What a call gives: ("ok", its result), or ("err", exception class,
    message[, position]). A SystemError's message names a source line of
    the interpreter: only its class is kept."""
    try:
        return ("ok", fn(arg))
    except SystemError:
        return ("err", "SystemError")
    except Exception as e:      # noqa: BLE001 - any exception is an outcome
        # A decode error says where reading failed.
        return (("err", type(e).__name__, str(e)) + ((e.position,) if hasattr(e, "position") else ())
                + ((e.path,) if hasattr(e, "path") else ()))


def outcome(fn, arg):
    """run(), with a result as its repr: dicts then compare in key order."""
    r = run(fn, arg)
    return ("ok", repr(r[1])) if r[0] == "ok" else r


# ---- schemas -------------------------------------------------------------------------------

@st.composite
def type_strings(draw, bits=BITS):
    base = draw(st.sampled_from(BASE_TYPES))
    kind = draw(st.sampled_from(["plain", "plain", "flags", "flags", "flags2", "other", "bare"]))
    if kind == "plain":
        return base
    if kind == "bare":
        return "?" + base
    word = {"flags": "flags", "flags2": "flags2", "other": "f"}[kind]
    return f"{word}.{draw(st.sampled_from(bits))}?{base}"


@st.composite
def schemas(draw):
    count = draw(st.integers(1, 4))
    # A few bits per schema, so that fields often share one: a field given
    # None is then written or left out by what the others hold.
    bits = draw(st.lists(st.sampled_from(BITS), min_size=1, max_size=3, unique=True))
    entries = []
    for i in range(count):
        params = [{"name": draw(st.sampled_from(FIELD_NAMES)), "type": draw(type_strings(bits))}
                  for _ in range(draw(st.integers(0, 7)))]
        # Ids mostly apart; now and then two entries share one.
        cid = draw(st.sampled_from([i + 1, i + 1, i + 1, 1, 0xFFFFFFFF]))
        entries.append({"id": cid, "predicate": draw(st.sampled_from(CTOR_NAMES)),
                        "type": "T", "params": params})
    return {"constructors": entries}


# ---- values ----------------------------------------------------------------------------------
#
# A value is drawn as a plan (plain data) and built afresh for each side, so
# that hooks with side effects act on objects of their own on each side.

class DictSub(dict):
    pass


class Flipping(dict):
    """Item access that gives the stored value, then None, then the value..."""

    def __getitem__(self, key):
        n = self._calls = getattr(self, "_calls", 0) + 1
        return dict.__getitem__(self, key) if n % 2 else None


class NotADict:
    def __init__(self, items):
        self.items = dict(items)

    def get(self, key, default=None):
        return self.items.get(key, default)


class _Hook:
    def __init__(self, value, action, owner):
        self.value, self.action, self.owner = value, action, owner

    def fire(self):
        if self.action is None or self.owner is None:
            return
        op = self.action[0]
        if op == "del":
            dict.pop(self.owner, self.action[1], None)
        elif op == "set":
            dict.__setitem__(self.owner, self.action[1], self.action[2])
        else:
            dict.clear(self.owner)


class IntHook(_Hook):
    def __int__(self):
        self.fire()
        return self.value


class IndexHook(_Hook):
    def __index__(self):
        self.fire()
        return self.value


class FloatHook(_Hook):
    def __float__(self):
        self.fire()
        return self.value


class IterHook(_Hook):
    def __iter__(self):
        self.fire()
        return iter(self.value)


class BoolHook(_Hook):
    def __bool__(self):
        self.fire()
        return self.value


class _ListSub(list):
    pass


class StrKey(str):
    """A key equal to a field name but not the schema's own str object."""


def build_key(k):
    if isinstance(k, tuple) and k[0] == "str-sub":
        return StrKey(k[1])
    if isinstance(k, tuple) and k[0] == "str-copy":
        # an equal str that is another object, as json.loads gives
        return json.loads(json.dumps(k[1]))
    return k


HOOKS = {"int": IntHook, "index": IndexHook, "float": FloatHook, "iter": IterHook,
         "bool": BoolHook}
DICTS = {"dict": dict, "sub": DictSub, "flip": Flipping}


def build(plan, owner, keep):
    kind = plan[0]
    if kind == "lit":
        return plan[1]
    if kind == "copy":
        # an equal str that is another object, never hashed: a name built
        # at run time or read by json.loads
        return json.loads(json.dumps(plan[1])) if isinstance(plan[1], str) else plan[1]
    if kind == "list":
        items = [build(p, owner, keep) for p in plan[2]]
        form = plan[1]
        out = {"list": list, "tuple": tuple, "sub": _ListSub, "iter": iter}[form](items)
    elif kind == "obj":
        if plan[1] == "other":
            out = NotADict((build_key(k), build(p, None, keep)) for k, p in plan[2])
        else:
            out = DICTS[plan[1]]()
            for k, p in plan[2]:
                dict.__setitem__(out, build_key(k), build(p, out, keep))
    else:
        _, hook, inner, action = plan
        out = HOOKS[hook](build(inner, owner, keep), action, owner)
    keep.append(out)
    return out


LIT_ANY = st.sampled_from([None, 0, -1, 1.5, "", "x", b"", True, False, 2**64, [], {}])


def lit(strategy):
    return strategy.map(lambda v: ("lit", v))


def _std_element(clean: str) -> str | None:
    """The element text of a standard-profile vector type, one level in."""
    if clean[:7] in ("Vector<", "vector<") and len(clean) > 8 and clean.endswith(">"):
        return clean[7:-1]
    return None


def value_plans(type_name: str, keys: list, schema: dict, depth: int, std: bool = False):
    clean = type_name.split("?")[1] if "?" in type_name else type_name
    strategies = [lit(LIT_ANY)]
    # Deleting a key is what most often makes a message disagree with its
    # flags: it gets the largest share.
    action = st.one_of(st.none(), st.tuples(st.just("del"), st.sampled_from(keys)),
                       st.tuples(st.just("del"), st.sampled_from(keys)),
                       st.tuples(st.just("set"), st.sampled_from(keys),
                                 st.sampled_from([None, 7, "v", True])),
                       st.just(("clear",)))
    if clean in ("int", "#", "long"):
        strategies += [lit(st.integers(-(2**31), 2**31 - 1)), lit(st.integers(0, 2**64 - 1)),
                       lit(st.sampled_from([2**31, -(2**31) - 1, -1, 2**64, 3.9, "5"])),
                       st.tuples(st.sampled_from(["int", "index"]), lit(st.integers(-5, 5)),
                                 action).map(lambda t: ("hook", t[0], t[1], t[2]))]
    elif clean in ("int128", "int256"):
        strategies += [lit(st.integers(-(2**130), 2**130)),
                       lit(st.sampled_from([2**127, -(2**127) - 1, 2**127 - 1, -(2**255), 2**255])),
                       st.tuples(st.sampled_from(["int", "index"]), lit(st.integers(-5, 5)),
                                 action).map(lambda t: ("hook", t[0], t[1], t[2]))]
    elif clean == "double":
        strategies += [lit(st.floats()), lit(st.integers(-(2**70), 2**70)),
                       st.tuples(st.sampled_from(["float", "index"]),
                                 lit(st.sampled_from([0.5, 3, "x"])), action)
                       .map(lambda t: ("hook", t[0], t[1], t[2]))]
    elif clean == "string":
        strategies += [lit(st.text(max_size=8)), lit(st.sampled_from(["\ud800", "é" * 200, "a" * 254])),
                       # Binary data in a string field, as published schemas declare it.
                       lit(st.binary(max_size=8)), lit(st.sampled_from(
                           [bytearray(b"\xff\x00"), memoryview(b"\x80abc"), memoryview(b"ab")[::2]]))]
    elif clean in ("bytes", "byte"):
        strategies += [lit(st.binary(max_size=260)), lit(st.sampled_from([bytearray(b"x"), "s"]))]
    elif clean in ("Bool", "true"):
        strategies += [lit(st.booleans()),
                       st.tuples(lit(st.sampled_from([True, False, 2])), action)
                       .map(lambda t: ("hook", "bool", t[0], t[1]))]
    elif (std and _std_element(clean) is not None) or (not std and clean.startswith("Vector")):
        elem = _std_element(clean) if std else clean.replace("Vector<", "").replace(">", "")
        if depth < 3:
            elems = st.lists(st.deferred(lambda: value_plans(elem, keys, schema, depth + 1, std)),
                             max_size=3)
            strategies += [st.tuples(st.sampled_from(["list", "list", "tuple", "sub", "iter"]), elems)
                           .map(lambda t: ("list", t[0], t[1])),
                           st.tuples(elems.map(lambda e: ("list", "list", e)), action)
                           .map(lambda t: ("hook", "iter", t[0], t[1]))]
        strategies.append(lit(st.sampled_from(["ab", 5])))
    if std and clean in ("%P", "p") and depth < 3:
        strategies.append(st.deferred(lambda: object_plans(schema, depth + 1, std, only="p")))
    elif (clean not in _PRIMITIVE and not clean.startswith("Vector") and depth < 3
          and not (std and _std_element(clean) is not None)):
        strategies.append(st.deferred(lambda: object_plans(schema, depth + 1, std)))
    return st.one_of(strategies)


_PRIMITIVE = {"int", "#", "long", "double", "string", "bytes", "byte", "Bool", "true", "int128",
              "int256"}


@st.composite
def object_plans(draw, schema: dict, depth: int = 0, std: bool = False, only: str | None = None,
                 complete: bool = False):
    """A boxed object of any entry, or with `only` a bare one of that entry
    (whose "_" may be left out); `complete`, one of its own name with every
    field and no other key, as strict packing asks."""
    entries = schema["constructors"]
    entry = draw(st.sampled_from([e for e in entries if e["predicate"] == only] if only
                                 else entries))
    form = draw(st.sampled_from(["dict", "dict", "dict", "sub", "flip", "other"] if depth < 2
                                else ["dict"]))
    names = [entry["predicate"]] * 6 + ([] if complete else ["", None, 3, "zz", "o\x00more"])
    name = draw(st.sampled_from(names + [None] * 4 if only else names))
    keys = [p["name"] for p in entry["params"]] + ["_"]
    items = []
    def key(k):
        kind = draw(st.integers(0, 9))
        return ("str-sub", k) if kind == 0 else ("str-copy", k) if kind == 1 else k

    if name is not None or draw(st.booleans()):
        items.append((key("_"), (draw(st.sampled_from(["lit", "lit", "copy"])), name)))
    for p in entry["params"]:
        if not complete and draw(st.integers(0, 4)) == 0:
            continue
        items.append((key(p["name"]), draw(value_plans(p["type"], keys, schema, depth, std))))
    if not complete and draw(st.integers(0, 5)) == 0:
        items.append((draw(st.sampled_from(["flags", "extra", "flags2", 1, b"a", (None,)])),
                      ("lit", draw(st.integers(0, 2**31 - 1)))))
    if draw(st.booleans()):
        draw(st.randoms()).shuffle(items)
    return ("obj", form, items)




# ---- the properties ---------------------------------------------------------------------

@SETTINGS
@given(st.data())
def test_pack_matches_model(data):
    schema = data.draw(schemas())
    plan = data.draw(object_plans(schema))
    strict = data.draw(st.booleans())
    model = Model(schema, strict=strict)
    parser = TLParser(json.dumps(schema), strict=strict)
    keep_model, keep_quarn = [], []
    expected = run(model.pack, build(plan, None, keep_model))
    got = run(parser.pack, build(plan, None, keep_quarn))
    assert got == expected
    if got[0] == "ok":
        assert outcome(parser.unpack, got[1]) == outcome(model.unpack, got[1])


@SETTINGS
@given(st.data())
def test_strict_pack_of_complete_objects_matches_model(data):
    # Every field given and no other key: strictness then turns on the
    # values themselves (truth values held to True and False).
    standard = data.draw(st.booleans())
    schema = data.draw(std_schemas() if standard else schemas())
    pair = compiled(schema, standard, strict=True)
    if pair is None:
        return
    model, parser = pair
    plan = data.draw(object_plans(schema, std=standard, complete=True))
    keep_model, keep_quarn = [], []
    expected = run(model.pack, build(plan, None, keep_model))
    assert run(parser.pack, build(plan, None, keep_quarn)) == expected


@SETTINGS
@given(st.data())
def test_unpack_matches_model(data):
    schema = data.draw(schemas())
    pair = compiled(schema, False, False, data.draw(bytes_field_names(schema)))
    if pair is None:
        return
    model, parser = pair
    plan = data.draw(object_plans(schema))
    packed = run(model.pack, build(plan, None, []))
    blob = packed[1] if packed[0] == "ok" else b""
    how = data.draw(st.sampled_from(["whole", "cut", "flip", "made"]))
    if how == "cut" and blob:
        blob = blob[:data.draw(st.integers(0, len(blob) - 1))]
    elif how == "flip" and blob:
        at = data.draw(st.integers(0, len(blob) - 1))
        blob = blob[:at] + bytes([data.draw(st.integers(0, 255))]) + blob[at + 1:]
    elif how == "made" or not blob:
        cid = data.draw(st.sampled_from([e["id"] for e in schema["constructors"]] + [0x1CB5C415]))
        blob = cid.to_bytes(4, "little") + data.draw(st.binary(max_size=64))
    assert outcome(parser.unpack, blob) == outcome(model.unpack, blob)


@st.composite
def hooked_cases(draw):
    """One constructor of a few plain and optional fields, and a dict whose
    values are mostly conversion hooks that delete, insert or clear keys of
    that same dict: the case where a second look at the dict would differ
    from the first."""
    names = draw(st.lists(st.sampled_from(["a", "b", "c", "d", "_"]), min_size=2, max_size=5))
    types = st.sampled_from(["int", "long", "double", "Bool", "Vector<int>", "string"])
    params = [{"name": "flags", "type": "#"}]
    for n in names:
        t = draw(types)
        if draw(st.booleans()):
            t = f"flags.{draw(st.integers(0, 3))}?{t}"
        params.append({"name": n, "type": t})
    schema = {"constructors": [{"id": 9, "predicate": "h", "type": "H", "params": params}]}
    keys = names + ["_"]
    action = st.one_of(st.tuples(st.just("del"), st.sampled_from(keys)),
                       st.tuples(st.just("set"), st.sampled_from(keys),
                                 st.sampled_from([None, 0, 7, True, [1]])),
                       st.just(("clear",)))
    hooks = {"int": ("int", 1), "long": ("index", 2), "double": ("float", 0.5),
             "Bool": ("bool", True), "Vector<int>": ("iter", ("list", "list", [("lit", 3)])),
             "string": None}
    items = [("_", ("lit", "h"))]
    for p in params[1:]:
        base = p["type"].split("?")[-1]
        hook = hooks[base]
        if hook is not None and draw(st.integers(0, 2)) > 0:
            inner = hook[1] if isinstance(hook[1], tuple) else ("lit", hook[1])
            items.append((p["name"], ("hook", hook[0], inner, draw(action))))
        else:
            items.append((p["name"], ("lit", draw(st.sampled_from([None, 5, "s", True])))))
    form = draw(st.sampled_from(["dict", "dict", "sub"]))
    return schema, ("obj", form, items)


@SETTINGS
@given(hooked_cases())
def test_pack_with_changing_dict_matches_model(case):
    schema, plan = case
    model = Model(schema)
    parser = TLParser(json.dumps(schema))
    keep_model, keep_quarn = [], []
    assert run(parser.pack, build(plan, None, keep_quarn)) == run(model.pack, build(plan, None, keep_model))


# ---- the standard profile, typed values, unpack_from -------------------------------------
#
# Entries "o" and "q" of type T (so "%T" names no single constructor), "p"
# of type P (so "%P" and "p" are bare objects of it; its fields are plain,
# so that no bare object holds itself), "e" of type E without fields, and a
# method whose type Z no constructor has.

STD_WORDS = ["flags", "flags2", "extra", "flags3"]
STD_BITS = [0, 1, 5, 31]
STD_PLAIN = ["int", "long", "double", "string", "bytes", "Bool", "int128", "int256"]
STD_TYPES = STD_PLAIN + ["true", "Vector<int>", "Vector<long>", "Vector<Bool>",
                         "Vector<Vector<int>>", "vector<int>", "Vector<vector<long>>", "Vector<T>",
                         "vector<%P>", "Vector<p>", "T", "P", "%P", "p", "!X", "%E"]
STD_BAD = ["Foo", "%T", "Vector<", "vector<true>", "Vector<#>", "byte", "Vector<!X>", "vector<%E>",
           "Z", "Vector<int>>"]


@st.composite
def std_params(draw, types, count):
    """Parameters whose conditions mostly name a "#" field declared before
    them; now and then a word or bit that does not compile, or a type
    that does not resolve."""
    params, words = [], []
    for _ in range(count):
        name = draw(st.sampled_from(["a", "b", "_", "Ünï", "n\x00ul"] + STD_WORDS))
        kind = draw(st.integers(0, 9))
        if kind < 2 and len(words) < 4:         # up to four flags words
            params.append({"name": name, "type": "#"})
            words.append(name)
            continue
        t = draw(st.sampled_from(types))
        if draw(st.integers(0, 60)) == 0:
            t = draw(st.sampled_from(STD_BAD))
        odd = draw(st.integers(0, 30)) == 0
        if kind >= 6 and (words or odd):
            word = draw(st.sampled_from(STD_WORDS + ["nope"] if odd else words))
            bit = draw(st.sampled_from([32, 7, "x", "-1", "01"] if odd else STD_BITS))
            t = f"{word}.{bit}?" + t
        params.append({"name": name, "type": t})
    return params


@st.composite
def std_schemas(draw):
    entries = [
        {"id": 1, "predicate": "o", "type": "T", "params": draw(std_params(STD_TYPES, draw(st.integers(0, 10))))},
        {"id": 2, "predicate": "q", "type": "T", "params": draw(std_params(STD_TYPES, draw(st.integers(0, 3))))},
        {"id": 3, "predicate": "p", "type": "P", "params": draw(std_params(STD_PLAIN, draw(st.integers(0, 4))))},
        {"id": 4, "predicate": "e", "type": "E", "params": []},
    ]
    return {"constructors": entries,
            "methods": [{"id": 9, "method": "m", "type": "Z", "params": [{"name": "q", "type": "!X"}]}]}


@st.composite
def bytes_field_names(draw, schema: dict):
    """Mostly None; else a few "entry.field" names of the schema (of any
    type), now and then one it lacks."""
    if draw(st.integers(0, 2)) > 0:
        return None
    names = [f"{e.get('predicate') or e.get('method')}.{p['name']}"
             for e in schema.get("constructors", []) + schema.get("methods", [])
             for p in e.get("params", [])] + ["zz.a", "o"]
    return draw(st.lists(st.sampled_from(names), max_size=3))


def compiled(schema, standard: bool, strict: bool, bytes_fields=None):
    """(model, parser) of one schema, or None when both refuse it alike."""
    m = run(lambda s: Model(s, standard=standard, strict=strict, bytes_fields=bytes_fields), schema)
    q = run(lambda s: TLParser(json.dumps(s), standard=standard, strict=strict,
                               bytes_fields=bytes_fields), schema)
    if m[0] == "err" or q[0] == "err":
        assert q == m
        return None
    return m[1], q[1]


def mangled(data, blob: bytes, schema: dict) -> bytes:
    """blob as packed, cut, with a byte changed, or made up."""
    how = data.draw(st.sampled_from(["whole", "whole", "cut", "flip", "made"]))
    if how == "cut" and blob:
        return blob[:data.draw(st.integers(0, len(blob) - 1))]
    if how == "flip" and blob:
        at = data.draw(st.integers(0, len(blob) - 1))
        return blob[:at] + bytes([data.draw(st.integers(0, 255))]) + blob[at + 1:]
    if how == "made" or not blob:
        cid = data.draw(st.sampled_from([e["id"] for e in schema["constructors"]] + [0x1CB5C415]))
        return cid.to_bytes(4, "little") + data.draw(st.binary(max_size=64))
    return blob


BUFFERS = {"bytes": bytes, "bytearray": bytearray, "memoryview": memoryview,
           "slice": lambda b: memoryview(b"\xff" * 3 + b + b"\xee")[3:-1]}


def compare_unpack_from(data, model, parser, blob: bytes, type_text):
    """unpack_from of blob behind a few bytes of another message, from a
    buffer of each kind, with the offset of blob in it."""
    lead = data.draw(st.binary(max_size=6))
    kind = data.draw(st.sampled_from(sorted(BUFFERS)))
    offset = data.draw(st.sampled_from([len(lead), len(lead), -1, len(lead) + len(blob) + 1]))
    buffer = BUFFERS[kind](lead + blob)

    def on(fn):
        return lambda b: fn(b, offset, type=type_text)

    assert outcome(on(parser.unpack_from), buffer) == outcome(on(model.unpack_from), buffer)


STD_TOP = STD_TYPES + ["Foo", "%T", "vector<%P>", "Vector<!X>", "flags.0?int", "Vector<Vector<T>>"]
DEFAULT_TOP = ["int", "long", "double", "string", "bytes", "Bool", "Vector<int>", "Vector<long>",
               "Vector<T>", "Vector<Vector<int>>", "T", "%T", "o", "Vector<Foo>", "int128", "Foo",
               "flags.0?int"]


@pytest.mark.parametrize("schemas_of", ["varied", "many flags words"])
@SETTINGS
@given(st.data())
def test_standard_profile_matches_model(schemas_of, data):
    # Schemas of every kind of field, or of three to five flags words.
    schema = data.draw(std_schemas() if schemas_of == "varied" else many_word_schemas())
    pair = compiled(schema, True, data.draw(st.booleans()), data.draw(bytes_field_names(schema)))
    if pair is None:
        return
    model, parser = pair
    plan = data.draw(object_plans(schema, std=True))
    keep_model, keep_quarn = [], []
    expected = run(model.pack, build(plan, None, keep_model))
    assert run(parser.pack, build(plan, None, keep_quarn)) == expected
    blob = mangled(data, expected[1] if expected[0] == "ok" else b"", schema)
    assert outcome(parser.unpack, blob) == outcome(model.unpack, blob)
    compare_unpack_from(data, model, parser, blob, None)


@SETTINGS
@given(st.data())
def test_typed_values_match_model(data):
    standard = data.draw(st.booleans())
    schema = data.draw(std_schemas() if standard else schemas())
    pair = compiled(schema, standard, data.draw(st.booleans()), data.draw(bytes_field_names(schema)))
    if pair is None:
        return
    model, parser = pair
    type_text = data.draw(st.sampled_from(STD_TOP if standard else DEFAULT_TOP))
    plan = data.draw(value_plans(type_text, ["_"], schema, 1, standard))
    keep_model, keep_quarn = [], []
    expected = run(lambda v: model.pack(v, type=type_text), build(plan, None, keep_model))
    assert run(lambda v: parser.pack(v, type=type_text), build(plan, None, keep_quarn)) == expected
    blob = mangled(data, expected[1] if expected[0] == "ok" else b"", schema)
    compare_unpack_from(data, model, parser, blob, type_text)
    form = BUFFERS[data.draw(st.sampled_from(sorted(BUFFERS)))]
    assert (outcome(lambda b: parser.unpack(form(b), type=type_text), blob) ==
            outcome(lambda b: model.unpack(form(b), type=type_text), blob))


# ---- compile ------------------------------------------------------------------------------

ODD = st.sampled_from([None, 1, "", "x", [], {}, 2.5, True])


@st.composite
def odd_schemas(draw):
    """Schemas with a wrong type, a null or a bad text somewhere."""
    def maybe(value):
        return draw(ODD) if draw(st.integers(0, 7)) == 0 else value

    def param():
        p = {"name": maybe(draw(st.sampled_from(FIELD_NAMES + ["\ud800"]))),
             "type": maybe(draw(st.one_of(type_strings(), st.sampled_from(
                 ["a.b.c?int", "flags.x?int", "flags.99999999999?int", "flags.-1?int",
                  "x?", "?", "flags. 3 ?int", "flags.1_0?int", "\ud800"]))))}
        for key in list(p):
            if draw(st.integers(0, 12)) == 0:
                del p[key]
        return maybe(p)

    def entry():
        e = {}
        for key in draw(st.permutations(["predicate", "method", "type", "id", "params"])):
            if draw(st.integers(0, 3)) == 0:
                continue
            if key == "params":
                e[key] = maybe([param() for _ in range(draw(st.integers(0, 3)))])
            elif key == "id":
                e[key] = maybe(draw(st.sampled_from(
                    [1, -1, "-1", " 12_3 ", "0x10", 3.9, 2**32, 2**64, -(2**70), "-2147483648"])))
            else:
                e[key] = maybe(draw(st.sampled_from(CTOR_NAMES + ["\ud800"])))
        return maybe(e)

    top = {}
    if draw(st.booleans()):
        top["constructors"] = maybe([entry() for _ in range(draw(st.integers(0, 3)))])
    if draw(st.booleans()):
        top["methods"] = maybe(draw(st.one_of(
            st.lists(st.deferred(lambda: st.just(None).map(lambda _: entry())), max_size=2),
            st.sampled_from(["ab", 5, ({},)]))))
    return draw(st.sampled_from([top, top, top, None, [top], "text"]))


def _compiled(schema):
    TLSchemaCompiler().compile(schema)


def _modelled(schema):
    Model(schema)


@SETTINGS
@given(odd_schemas())
def test_compile_matches_model(schema):
    assert outcome(_compiled, schema) == outcome(_modelled, schema)


# ---- failures the interpreter words -------------------------------------------------------

class FloatHook:
    def __init__(self, result):
        self.result = result

    def __float__(self):
        return self.result


class IntHook:
    def __int__(self):
        return 2**70


WORDED = {"_": "w", "d": 1.0, "l": 1, "s": "x"}


@pytest.mark.parametrize("field, value", [
    ("d", FloatHook(1)),            # __float__ returning an int
    ("d", FloatHook("1")),
    ("d", "1.5"),                   # no __float__
    ("d", object()),
    ("l", 2**64),
    ("l", IntHook()),
    ("s", 5),                       # not a str
    ("s", b"x"),
], ids=repr)
def test_interpreter_worded_failures_match_model(field, value):
    """Whatever wording this interpreter gives its own conversion failures,
    the model gives the same (3.15 words some differently from 3.12)."""
    schema = {"constructors": [{"id": 9, "predicate": "w", "type": "W", "params": [
        {"name": "d", "type": "double"}, {"name": "l", "type": "long"}, {"name": "s", "type": "string"}]}]}
    message = dict(WORDED, **{field: value})
    assert run(TLParser(json.dumps(schema)).pack, message) == run(Model(schema).pack, message)


@pytest.mark.parametrize("bit", ["9223372036854775808", "-9223372036854775809", "99999999999999999999"])
def test_interpreter_worded_compile_failures_match_model(bit):
    schema = {"constructors": [{"id": 9, "predicate": "w", "type": "W", "params": [
        {"name": "flags", "type": "#"}, {"name": "v", "type": f"flags.{bit}?int"}]}]}
    assert outcome(_compiled, schema) == outcome(_modelled, schema)


@st.composite
def many_word_schemas(draw):
    """A standard-profile entry of three to five flags words, each with
    fields conditioned on it (and now and then on an earlier word)."""
    params, words = [], []
    for w in range(draw(st.integers(3, 5))):
        words.append(f"w{w}")
        params.append({"name": f"w{w}", "type": "#"})
        for j in range(draw(st.integers(0, 3))):
            word = draw(st.sampled_from(words[-1:] * 3 + words))
            t = draw(st.sampled_from(STD_PLAIN + ["true"]))
            params.append({"name": f"f{w}_{j}", "type": f"{word}.{draw(st.sampled_from(STD_BITS))}?{t}"})
    return {"constructors": [{"id": 5, "predicate": "o", "type": "T", "params": params}]}

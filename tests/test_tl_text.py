"""schema_from_tl: TL schema text to the JSON form, against JSON forms
written by hand (tests/data), and its errors."""

import json
import pathlib
import subprocess
import sys
import zlib

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from Quarn.tl import TLParser, schema_from_tl

DATA = pathlib.Path(__file__).resolve().parent / "data"


# A message of each test schema, packed through both forms.
MESSAGES = {
    "inventory": {"_": "item", "sku": 7, "name": "bolt", "fragile": True, "weight": 0.5,
                  "tags": ["m4"]},
    "notes": {"_": "error", "code": 404, "text": "gone"},
    "core": {"_": "shelf.slot", "label": "top", "items": [1, 2]},
}


@pytest.mark.parametrize("name", list(MESSAGES))
def test_matches_the_json_form_entry_for_entry(name):
    got = schema_from_tl((DATA / f"{name}.tl").read_text(encoding="utf-8"))
    want = json.loads((DATA / f"{name}.json").read_text(encoding="utf-8"))
    assert list(got) == ["constructors", "methods"]
    for section in ("constructors", "methods"):
        assert len(got[section]) == len(want[section])
        for g, w in zip(got[section], want[section]):
            assert g == w
            assert list(g) == list(w)  # key order as published JSON writes it
    # Both forms compile to the same parser.
    text_parser, json_parser = TLParser(got), TLParser(want)
    assert text_parser.pack(MESSAGES[name]) == json_parser.pack(MESSAGES[name])


# Declarations without an id, each with its normal form written out: the id is
# the CRC32 of that form. The first three are the published ids of the
# standard boolean and error declarations.
NORMAL_FORMS = [
    ("boolFalse = Bool;", "boolFalse = Bool", 0xBC799737),
    ("boolTrue   =\n Bool ;", "boolTrue = Bool", 0x997275B5),
    ("error code:int text:string = Error;", "error code:int text:string = Error", 0xC4B9F9BB),
    ("a.b {X:Type} q:!X = X;", "a.b X:Type q:!X = X", None),
    ("pair x:Vector<Vector<int>> = Pair;", "pair x:Vector Vector int = Pair", None),
    ("bare xs:vector<%a.Elem> = Bare;", "bare xs:vector %a.Elem = Bare", None),
    ("blob flags:# b:bytes c:flags.2?bytes = Blob;", "blob flags:# b:string c:flags.2?string = Blob", None),
    ("flag flags:# on:flags.0?true n:flags.1?int = Flag;", "flag flags:# n:flags.1?int = Flag", None),
    ("opt flags:# on:flags.0?Bool = Opt;", "opt flags:# on:flags.0?Bool = Opt", None),
    ("list /* c */ n:int // c\n = List;", "list n:int = List", None),
]


@pytest.mark.parametrize("text, normal, published", NORMAL_FORMS)
def test_id_is_the_crc32_of_the_normal_form(text, normal, published):
    (entry,) = schema_from_tl(text)["constructors"]
    crc = zlib.crc32(normal.encode())
    if published is not None:
        assert crc == published
    assert int(entry["id"]) & 0xFFFFFFFF == crc
    assert -(2**31) <= int(entry["id"]) < 2**31


@pytest.mark.parametrize("text, want", [
    ("x#ffffffff = X;", "-1"),
    ("x#80000000 = X;", "-2147483648"),
    ("x#7fffffff = X;", "2147483647"),
    ("x#1 = X;", "1"),
    ("x#0000000A = X;", "10"),
])
def test_explicit_ids_are_signed_decimal_strings(text, want):
    assert schema_from_tl(text)["constructors"][0]["id"] == want


def test_builtins_are_skipped_and_sections_switch():
    text = """
        int ? = Int; long ? = Long; string ? = String;
        int128 4*[ int ] = Int128; int256 8 * [int] = Int256;
        ---functions---
        get#00000001 = Int;
        ---types---
        one#00000002 = One;
    """
    got = schema_from_tl(text)
    assert [e["predicate"] for e in got["constructors"]] == ["one"]
    assert [e["method"] for e in got["methods"]] == ["get"]
    assert schema_from_tl("") == {"constructors": [], "methods": []}


# The boxed vector's constructor is in the JSON form, as published JSON
# schemas have it: without params, since its count and elements are no
# named fields. Without an id, the CRC32 of its normal form is the same id.
VECTOR = {"id": "481674261", "predicate": "vector", "params": [], "type": "Vector t"}


@pytest.mark.parametrize("text", [
    "vector#1cb5c415 {t:Type} # [ t ] = Vector t;",
    "vector {t:Type} # [ t ] = Vector t;",
    "vector\t{ t : Type }#[t]=Vector t ;",
])
def test_the_vector_constructor_is_kept(text):
    assert schema_from_tl(text) == {"constructors": [VECTOR], "methods": []}
    assert schema_from_tl("int ? = Int;\n" + text + "\nb#2 = B;")["constructors"][0] == VECTOR


def test_convert_gives_the_json_form_entry_for_entry(tmp_path):
    out = tmp_path / "core.json"
    run = subprocess.run([sys.executable, "-m", "Quarn.tl", "convert", str(DATA / "core.tl"),
                          "-o", str(out)], check=False, capture_output=True, text=True,
                         timeout=120, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert json.loads(out.read_text()) == json.loads((DATA / "core.json").read_text())


@pytest.mark.parametrize("text, line, column, expected", [
    ("a x:int", 1, 8, "a field 'name:type' or '='"),
    ("a x int = A;", 1, 5, "':' after the field name 'x'"),
    ("a = A", 1, 6, "';' to end the declaration"),
    ("ok = Ok;\n\n  Bad = B;", 3, 3, "a combinator name starting with a lowercase letter"),
    ("a x:flags?int = A;", 1, 10, "'.' and a bit number after 'flags'"),
    ("a x:flags.z?int = A;", 1, 12, "'.' and a bit number after 'flags.z'"),
    ("a x:Vector<int = A;", 1, 16, "'>' or ',' in the type arguments"),
    ("a#123456789 = A;", 1, 2, "an id of at most 8 hex digits"),
    ("---methods---", 1, 1, "'---types---' or '---functions---'"),
    ("a = A;\n/* open", 2, 1, "'*/' to close the comment"),
    ("a x:int = A;\nb y:in$t = B;", 2, 7, "a name, a number or one of"),
    ("a {X Type} = A;", 1, 6, "':' after the type parameter name"),
    ("a x: = A;", 1, 6, "a type"),
    # White space is ASCII's, wherever the declaration is.
    ("a\xa0x:int = A;", 1, 2, "a name, a number or one of"),
    ("b = B;\na\xa0x:int = A;", 2, 2, "a name, a number or one of"),
    ("a = A;\u2003", 1, 7, "a name, a number or one of"),
    ("a\u3000= A;\nb = B;", 1, 2, "a name, a number or one of"),
    ("int ? = Int.;", 1, 12, "';' to end the declaration"),
    ("b = B;\nint ? = Int.;", 2, 12, "';' to end the declaration"),
    # Repetitions.
    ("a 4*[ ] = A;", 1, 7, "the repeated type"),
    ("a [ int = A;", 1, 9, "']' to close the repetition"),
    ("a 4 [int] = A;", 1, 3, "a field 'name:type' or '='"),
    # Deep nesting, broken at the far end.
    ("a x:" + "Vector<" * 1000 + "int = A;", 1, 7009, "'>' or ',' in the type arguments"),
    ("a x:" + "Vector<" * 1000 + "> = A;", 1, 7005, "a type"),
])
def test_errors_name_line_column_and_what_was_expected(text, line, column, expected):
    with pytest.raises(ValueError) as info:
        schema_from_tl(text)
    message = str(info.value)
    assert f"line {line}, column {column}: expected {expected}" in message


def test_only_text_is_accepted():
    with pytest.raises(TypeError):
        schema_from_tl(b"a = A;")  # type: ignore[arg-type]


# ---- shapes that are slow for a backtracking reader -----------------------------------
#
# Each is read in a fresh interpreter, so that a reader that takes minutes
# over them fails on the child's time limit instead of holding up the run;
# how the time grows with the text is measured in bench_tl_tools.py.

# Each text is given as the expression that builds it, evaluated in the
# child: the texts are too long for a command line.
WORST_SHAPES = {
    # Many conditional fields, then a type with spaces inside.
    "conditions": (
        ('"a flags:# " + " ".join(f"f{i}:flags.{i % 32}?int" for i in range(40))'
         ' + " v:Vector< int > = A;"'),
        [{"name": "flags", "type": "#"}]
        + [{"name": f"f{i}", "type": f"flags.{i % 32}?int"} for i in range(40)]
        + [{"name": "v", "type": "Vector<int>"}],
        "A",
    ),
    # White space inside a result type.
    "spaces": ('"a = Vector" + " " * 400_000 + "t;"', [], "Vector t"),
    # Nesting far past the interpreter's recursion limit.
    "nesting": (
        '"a x:" + "Vector<" * 100_000 + "int" + ">" * 100_000 + " = A;"',
        [{"name": "x", "type": "Vector<" * 100_000 + "int" + ">" * 100_000}],
        "A",
    ),
}


@pytest.mark.parametrize("shape", list(WORST_SHAPES))
def test_worst_shapes_are_read(shape):
    from qctest import run_fresh

    text, params, result = WORST_SHAPES[shape]
    got = run_fresh(
        "import json\n"
        "from Quarn.tl import schema_from_tl\n"
        f"print(json.dumps(schema_from_tl({text})))"
    )
    (entry,) = got["constructors"]
    assert entry["params"] == params and entry["type"] == result


def test_nesting_is_read_past_the_recursion_limit():
    deep = "Vector<" * 1000 + "int" + ">" * 1000
    (entry,) = schema_from_tl(f"a x:{deep} y:{deep} = {deep};")["constructors"]
    assert entry["params"] == [{"name": "x", "type": deep}, {"name": "y", "type": deep}]
    assert entry["type"] == deep
    normal = f"a x:{'Vector ' * 1000}int y:{'Vector ' * 1000}int = {'Vector ' * 1000}int"
    assert int(entry["id"]) & 0xFFFFFFFF == zlib.crc32(normal.encode())


# ---- generated schemas ----------------------------------------------------------------
#
# Schemas built from pieces, each piece with the JSON entry it must give,
# worked out from the pieces as the module's docstring states the rules;
# the pieces are written out with odd white space and comments between
# their tokens. Now and then one broken piece goes in somewhere, and then
# the text must be refused.

# Between two tokens: ASCII white space and comments, or nothing where the
# tokens stay apart without it.
GAP = st.sampled_from(["", "", " ", "  ", "\n", "\t", "\r\n", "\f", "\v", " /* c */ ",
                       " // c\n", "/**/", "/* // */", "/*\n*/", "\t//\n "])
WORD_CHARS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_")


class Piece:
    """Tokens with what they read as: the JSON text and the normal-form words."""

    def __init__(self, tokens, text, words):
        self.tokens, self.text, self.words = tokens, text, words


def name_type(name):
    return Piece([name], name, "string" if name == "bytes" else name)


def prefixed_type(prefix, name):
    return Piece([prefix, name], prefix + name, prefix + ("string" if name == "bytes" else name))


def applied_type(head, args):
    tokens = [head, "<"]
    for k, a in enumerate(args):
        tokens += ([","] if k else []) + a.tokens
    return Piece(tokens + [">"], head + "<" + ",".join(a.text for a in args) + ">",
                 head + " " + " ".join(a.words for a in args))


NAMES = st.sampled_from(["int", "long", "string", "bytes", "Bool", "double", "Obj", "ns.Obj",
                         "X", "t"])
TYPE = st.recursive(
    st.one_of(NAMES.map(name_type), st.just(Piece(["#"], "#", "#")),
              st.builds(prefixed_type, st.sampled_from(["%", "!"]), NAMES)),
    lambda inner: st.builds(applied_type, st.sampled_from(["Vector", "vector", "ns.Pair"]),
                            st.lists(inner, min_size=1, max_size=2)),
    max_leaves=6,
)
RESULT = st.one_of(
    TYPE,
    st.builds(lambda head, arg: Piece([head, arg], f"{head} {arg}", f"{head} {arg}"),
              st.sampled_from(["Vector", "ns.Box"]), st.sampled_from(["t", "X"])),
)
FIELD_NAME = st.sampled_from(["a", "x", "flags", "flags2", "_z", "bytes", "true", "t9", "A"])
CONDITION = st.sampled_from([None, None, ("flags", "0"), ("flags2", "31"), ("flags", "07")])


@st.composite
def field(draw):
    name = draw(FIELD_NAME)
    cond = draw(CONDITION)
    t = draw(st.one_of(TYPE, st.just(name_type("true"))) if cond else TYPE)
    if cond is None:
        return [name, ":"] + t.tokens, {"name": name, "type": t.text}, f"{name}:{t.words}"
    flag, bit = cond
    c = f"{flag}.{int(bit)}?"
    word = None if t.text == "true" else f"{name}:{c}{t.words}"
    return [name, ":", flag, ".", bit, "?"] + t.tokens, {"name": name, "type": c + t.text}, word


@st.composite
def declaration(draw):
    """A declaration's tokens and its entry, but for the key of its name."""
    name = draw(st.sampled_from(["a", "ns.b", "a.b.c", "x_1", "true", "Ns.lower"]))
    hex_id = draw(st.sampled_from([None, None, "1", "deadbeef", "0000000A", "7FFFFFFF"]))
    tokens = [name] + ([f"#{hex_id}"] if hex_id else [])
    words = [name]
    if draw(st.booleans()):
        tokens += ["{", "X", ":", "Type", "}"]
        words.append("X:Type")
    params = []
    for field_tokens, param, word in draw(st.lists(field(), max_size=5)):
        tokens += field_tokens
        params.append(param)
        if word is not None:
            words.append(word)
    result = draw(RESULT)
    tokens += ["="] + result.tokens + [";"]
    words += ["=", result.words]
    ident = int(hex_id, 16) if hex_id else zlib.crc32(" ".join(words).encode())
    ident -= (1 << 32) if ident >= 1 << 31 else 0
    return tokens, {"id": str(ident), "params": params, "type": result.text}


BUILTINS = [
    "int ? = Int ;", "long ? = Long ;", "int128 4 * [ int ] = Int128 ;",
    "int256 8 * [ int ] = Int256 ;",
]
ITEM = st.one_of(
    declaration(), declaration(), declaration(),
    st.sampled_from(["---functions---", "---types---"]).map(lambda s: ([s], None)),
    st.sampled_from(BUILTINS).map(lambda s: (s.split(), None)),
    st.just((["vector", "{", "t", ":", "Type", "}", "#", "[", "t", "]", "=", "Vector", "t", ";"],
             dict(VECTOR))),
)
BROKEN = st.sampled_from([
    "---x---", "/* open", "B = B;", "a#123456789 = A;", "a x:f?int = A;", "a x:flags.x?int = A;",
    "a x:int", "a x:int = A<;", "=", "a x:int y = A;", "a x:Vector<int = A;", "a 4*[] = A;",
    "a\xa0x:int = A;", "a = A;\u2003", "int ? = Int.;", "a x:int = A ;;", "a x : = A;", "a $ = A;",
])


def write_out(draw, tokens):
    out = []
    for k, tok in enumerate(tokens):
        gap = draw(GAP)
        if k and not gap and (out[-1][-1] in WORD_CHARS or out[-1][-1] == "#") \
                and tok[0] in WORD_CHARS:
            gap = " "
        out += [gap if k else "", tok]
    return "".join(out)


@st.composite
def schema_case(draw):
    items = draw(st.lists(ITEM, max_size=7))
    want = {"constructors": [], "methods": []}
    into, key = want["constructors"], "predicate"
    texts = []
    for tokens, entry in items:
        if tokens == ["---functions---"]:
            into, key = want["methods"], "method"
        elif tokens == ["---types---"]:
            into, key = want["constructors"], "predicate"
        elif entry is not None:
            name = tokens[0]
            into.append({"id": entry["id"], key: name, "params": entry["params"],
                         "type": entry["type"]})
        texts.append(write_out(draw, tokens))
    broken = draw(st.one_of(st.none(), st.none(), BROKEN))
    if broken is not None:
        texts.insert(draw(st.integers(0, len(texts))), broken)
    return "\n".join(texts) + draw(GAP), (None if broken else want)


@settings(max_examples=500, deadline=None, derandomize=True)
@given(schema_case())
def test_generated_schemas_read_as_their_pieces_say(case):
    text, want = case
    if want is None:
        with pytest.raises(ValueError, match=r"^TL schema, line \d+, column \d+: expected "):
            schema_from_tl(text)
    else:
        got = schema_from_tl(text)
        assert got == want
        for entry in got["constructors"] + got["methods"]:
            assert list(entry)[1] in ("predicate", "method")


def test_importing_quarn_tl_leaves_the_reader_unloaded():
    from qctest import run_fresh

    loaded = run_fresh(
        "import json, sys\n"
        "import Quarn.tl\n"
        "before = 'Quarn.tl._text' in sys.modules\n"
        "Quarn.tl.schema_from_tl('a = A;')\n"
        "print(json.dumps([before, 'Quarn.tl._text' in sys.modules]))"
    )
    assert loaded == [False, True]

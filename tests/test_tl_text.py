"""schema_from_tl: TL schema text to the JSON form, against JSON forms
written by hand (tests/data), and its errors."""

import json
import pathlib
import zlib

import pytest

from Quarn.tl import TLParser, schema_from_tl

DATA = pathlib.Path(__file__).resolve().parent / "data"


@pytest.mark.parametrize("name", ["inventory", "notes"])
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
    message = {"_": "error", "code": 404, "text": "gone"} if name == "notes" else {
        "_": "item", "sku": 7, "name": "bolt", "fragile": True, "weight": 0.5, "tags": ["m4"]}
    assert text_parser.pack(message) == json_parser.pack(message)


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
        vector {t:Type} # [ t ] = Vector t;
        ---functions---
        get#00000001 = Int;
        ---types---
        one#00000002 = One;
    """
    got = schema_from_tl(text)
    assert [e["predicate"] for e in got["constructors"]] == ["one"]
    assert [e["method"] for e in got["methods"]] == ["get"]
    assert schema_from_tl("") == {"constructors": [], "methods": []}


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
])
def test_errors_name_line_column_and_what_was_expected(text, line, column, expected):
    with pytest.raises(ValueError) as info:
        schema_from_tl(text)
    message = str(info.value)
    assert f"line {line}, column {column}: expected {expected}" in message


def test_only_text_is_accepted():
    with pytest.raises(TypeError):
        schema_from_tl(b"a = A;")  # type: ignore[arg-type]


# ---- the fast reader against the token parser ------------------------------------------
#
# schema_from_tl reads usual schemas by whole declarations and falls back to
# the token parser for anything else; both must give the same schema, and
# the fast reader must never accept what the token parser rejects.

from hypothesis import given, settings, strategies as st  # noqa: E402

from Quarn.tl import _text  # noqa: E402


@pytest.mark.parametrize("name", ["inventory", "notes"])
def test_the_test_schemas_take_the_fast_reader(name):
    text = (DATA / f"{name}.tl").read_text(encoding="utf-8")
    fast = _text._schema_fast(text)
    assert fast is not None
    assert fast == _text._Parser(text).schema()


# Declarations built from valid pieces, each schema with now and then one
# piece that is wrong (or only unusual) put somewhere in it.
SPACE = st.sampled_from([" ", "  ", "\n", "\t", " /* c */ ", " // c\n", "/**/"])
IDENT = st.sampled_from(["a", "x", "ns.b", "flags", "flags2", "A", "_z", "bytes", "true", "t9"])
TYPE = st.recursive(
    st.sampled_from(["int", "long", "string", "bytes", "Bool", "true", "#", "Obj", "ns.Obj",
                     "%Obj", "!X", "X", "double"]),
    lambda inner: st.builds(lambda a, v: f"{v}<{a}>", inner, st.sampled_from(["Vector", "vector"])),
    max_leaves=3,
)
FIELD = st.builds(lambda name, cond, t: f"{name}:{cond}{t}", IDENT,
                  st.sampled_from(["", "", "flags.0?", "flags2.31?", "flags.07?"]),
                  st.one_of(TYPE, st.just("true")))
DECL = st.builds(
    lambda name, hid, opt, fields, sp1, sp2, result: (
        f"{name}{hid}{sp1}{opt}{sp1.join(fields)}{sp2}={sp1}{result};"),
    st.sampled_from(["a", "ns.b", "a.b.c", "x_1", "true"]),
    st.sampled_from(["", "", "#1", "#deadbeef", "#0000000A"]),
    st.sampled_from(["", "", "{X:Type} ", "{X : Type}"]),
    st.lists(FIELD, max_size=4),
    SPACE, SPACE,
    st.sampled_from(["A", "X", "Vector<A>", "ns.A", "Vector t"]),
)
NOISE = st.sampled_from([
    "---x---", "/* open", "B = B;", "a#123456789 = A;", "a x:f?int = A;", "a x:flags.x?int = A;",
    "a x:int", "a x : int = A;", "a x:Vector< int > = A;", "a x:int = A<;", "vector {t:Type} # [ t ] = Vector t;",
    "int ? = Int;", "a {t:Type} # [ t ] = A;", "a x:int=A;", "a x:int = A ;;", "=", "a x:int y = A;",
])
SCHEMA = st.builds(
    lambda parts, noise, at: "\n".join(parts[:at] + ([noise] if noise else []) + parts[at:]),
    st.lists(st.one_of(DECL, DECL, DECL, st.sampled_from(["---functions---", "---types---"])),
             max_size=6),
    st.one_of(st.none(), st.none(), NOISE),
    st.integers(0, 6),
)


@settings(max_examples=400, deadline=None)
@given(SCHEMA)
def test_fast_reader_agrees_with_the_token_parser(text):
    fast = _text._schema_fast(text)
    try:
        slow = _text._Parser(text).schema()
    except ValueError:
        assert fast is None
    else:
        assert fast is None or fast == slow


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

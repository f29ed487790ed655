"""TLSchemaCompiler: the JSON schema format, id reduction, conditions, the
lookup maps, type classification and every compile failure.

The compiled tables are native-only, so what they hold is observed through a
TLParser built on the same schema.
"""

import copy
import json
import pickle
import sys

import pytest

from Quarn.tl import TLParser, TLSchemaCompiler

VEC = "15c4b51c"


def ctor(name, id, *params, key="predicate", type=None):
    e = {"id": id, key: name, "params": [{"name": n, "type": t} for n, t in params]}
    if type is not None:
        e["type"] = type
    return e


def parser(*constructors, methods=()):
    return TLParser(json.dumps({"constructors": list(constructors), "methods": list(methods)}))


def compile_error(json_data):
    with pytest.raises(Exception) as info:
        TLSchemaCompiler().compile(json_data)
    return info


# ---- the failure table ----------------------------------------------------------------

def entry_schema(entry):
    return {"constructors": [entry]}


def param_schema(*params):
    return {"constructors": [{"predicate": "c", "params": list(params)}]}


FAILURES = [
    # (json_data, exception, message or None when the interpreter's wording is not pinned)
    ("{not json", json.JSONDecodeError, None),
    ("[]", TypeError, "Expected dict, got list"),
    ("5", TypeError, "Expected dict, got int"),
    (b"{}", TypeError, "Expected dict, got bytes"),
    ([], TypeError, "Expected dict, got list"),
    ("null", AttributeError, "'NoneType' object has no attribute 'get'"),
    (None, AttributeError, "'NoneType' object has no attribute 'get'"),
    ({"constructors": {}}, TypeError, "Expected list, got dict"),
    ({"constructors": "abc"}, TypeError, "Expected list, got str"),
    ({"constructors": None}, AttributeError, "'NoneType' object has no attribute 'extend'"),
    ({"methods": None}, TypeError, "'NoneType' object is not iterable"),
    ({"methods": 5}, TypeError, "'int' object is not iterable"),
    ({"constructors": [5]}, TypeError, "Expected dict, got int"),
    ({"methods": [[]]}, TypeError, "Expected dict, got list"),
    ({"constructors": [None]}, AttributeError, "'NoneType' object has no attribute 'get'"),
    (entry_schema({"predicate": 5}), TypeError, "Expected str, got int"),
    (entry_schema({"type": 5}), TypeError, "Expected str, got int"),
    (entry_schema({"predicate": "a", "type": ["x"]}), TypeError, "Expected str, got list"),
    (entry_schema({"predicate": "a", "params": {}}), TypeError, "Expected list, got dict"),
    (entry_schema({"predicate": None, "method": "m"}), AttributeError,
     "'NoneType' object has no attribute 'encode'"),
    (entry_schema({"predicate": "\ud800"}), UnicodeEncodeError, None),
    (entry_schema({"predicate": "a", "type": "\udc80"}), UnicodeEncodeError, None),
    (entry_schema({"id": "0x10"}), ValueError, "invalid literal for int() with base 10: '0x10'"),
    (entry_schema({"id": "1.5"}), ValueError, "invalid literal for int() with base 10: '1.5'"),
    (entry_schema({"id": [1]}), TypeError, None),
    (entry_schema({"id": None}), TypeError, None),
    (entry_schema({"id": 4294967296}), OverflowError, "value too large to convert to uint32_t"),
    (entry_schema({"id": "18446744073709551615"}), OverflowError,
     "value too large to convert to uint32_t"),
    (entry_schema({"id": 2**64}), OverflowError, None),
    (entry_schema({"predicate": "a", "params": None}), TypeError,
     "object of type 'NoneType' has no len()"),
    (param_schema(5), TypeError, "Expected dict, got int"),
    (param_schema(None), TypeError, "'NoneType' object is not subscriptable"),
    (param_schema({"type": "int"}), KeyError, "'name'"),
    (param_schema({"name": "a"}), KeyError, "'type'"),
    (param_schema({"name": 1, "type": "int"}), TypeError, "Expected str, got int"),
    (param_schema({"name": "a", "type": 1.5}), TypeError, "Expected str, got float"),
    (param_schema({"name": None, "type": "int"}), AttributeError,
     "'NoneType' object has no attribute 'encode'"),
    (param_schema({"name": "a", "type": None}), TypeError,
     "argument of type 'NoneType' is not iterable"),
    (param_schema({"name": "\ud800", "type": "int"}), UnicodeEncodeError, None),
    (param_schema({"name": "a", "type": "a.b.c?int"}), ValueError,
     "too many values to unpack (expected 2)"),
    (param_schema({"name": "a", "type": "flags.x?int"}), ValueError,
     "invalid literal for int() with base 10: 'x'"),
    (param_schema({"name": "a", "type": "flags.?int"}), ValueError,
     "invalid literal for int() with base 10: ''"),
    (param_schema({"name": "a", "type": "flags.2147483648?int"}), OverflowError,
     "value too large to convert to int"),
    (param_schema({"name": "a", "type": "flags.-2147483649?int"}), OverflowError,
     "value too large to convert to int"),
    (param_schema({"name": "a", "type": "flags.99999999999999999999?int"}), OverflowError, None),
]


@pytest.mark.parametrize("json_data, exc, message", FAILURES)
def test_compile_failures(json_data, exc, message):
    info = compile_error(json_data)
    assert info.type is exc
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("json_data, exc, message", FAILURES)
def test_parser_construction_raises_what_compile_raises(json_data, exc, message):
    with pytest.raises(exc):
        TLParser(json_data)


def test_json_text_and_dict_fail_alike():
    bad = param_schema({"name": "a", "type": "a.b.c?int"})
    for data in (bad, json.dumps(bad)):
        with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
            TLSchemaCompiler().compile(data)


class D(dict):
    pass


class L(list):
    pass


class S(str):
    pass


@pytest.mark.parametrize("schema, message", [
    (D(constructors=[]), "Expected dict, got D"),
    ({"constructors": L()}, "Expected list, got L"),
    ({"constructors": [D(predicate="x")]}, "Expected dict, got D"),
    ({"constructors": [{"predicate": S("x")}]}, "Expected str, got S"),
    ({"constructors": [{"predicate": "x", "params": L()}]}, "Expected list, got L"),
    ({"constructors": [{"predicate": "x", "params": [D(name="a", type="int")]}]},
     "Expected dict, got D"),
    ({"constructors": [{"predicate": "x", "params": [{"name": S("a"), "type": "int"}]}]},
     "Expected str, got S"),
])
def test_subclasses_of_builtins_are_refused_in_a_parsed_schema(schema, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        TLSchemaCompiler().compile(schema)


def test_str_subclass_is_accepted_as_json_text():
    class Text(str):
        pass

    p = TLParser(Text(json.dumps({"constructors": [ctor("a", 1)]})))
    assert p.unpack(bytes.fromhex("01000000")) == {"_": "a"}


# ---- successful compiles and the maps ----------------------------------------------------

@pytest.mark.parametrize("text", ["{}", '{"constructors": [], "methods": []}',
                                  '{"other": 1, "constructors": []}'])
def test_empty_schemas_compile(text):
    assert TLSchemaCompiler().compile(text) is None
    p = TLParser(text)
    with pytest.raises(ValueError, match="^Unknown constructor ID: 0x00000000$"):
        p.unpack(bytes(4))
    with pytest.raises(ValueError, match="^Unknown constructor: x$"):
        p.pack({"_": "x"})


def test_empty_entry_is_registered_under_id_0_and_the_empty_name():
    p = TLParser('{"constructors": [{}]}')
    assert p.unpack(bytes(4)) == {"_": ""}


@pytest.mark.parametrize("id_value, wire", [
    ("-1", "ffffffff"),
    (-1, "ffffffff"),
    (4294967295, "ffffffff"),
    ("-2147483648", "00000080"),
    ("1234", "d2040000"),
    (" 1_234 ", "d2040000"),
    ("+7", "07000000"),
    (3.9, "03000000"),
    (-3.9, "fdffffff"),
    (True, "01000000"),
    (-(2**32) - 1, "ffffffff"),          # below -2**32: the low 32 bits
    (-(2**70) - 5, "fbffffff"),          # beyond 64 bits, too
])
def test_id_reduction(id_value, wire):
    p = TLParser({"constructors": [{"id": id_value, "predicate": "x"}]})
    assert p.pack({"_": "x"}).hex() == wire
    assert p.unpack(bytes.fromhex(wire)) == {"_": "x"}


def test_missing_id_is_0():
    p = TLParser({"constructors": [{"predicate": "x"}]})
    assert p.pack({"_": "x"}) == bytes(4)


@pytest.mark.parametrize("entry, name", [
    ({"predicate": "p", "method": "m", "type": "T"}, "p"),
    ({"method": "m", "type": "T"}, "m"),
    ({"type": "T"}, "T"),
    ({}, ""),
])
def test_name_is_the_first_present_key(entry, name):
    p = TLParser({"constructors": [dict(entry, id=9)]})
    assert p.unpack(bytes.fromhex("09000000")) == {"_": name}


def test_later_entry_wins_by_id_and_by_name_and_methods_come_last():
    # "methods" first in the text: the methods still follow the constructors.
    text = json.dumps({
        "methods": [ctor("m", 1, ("x", "int"), key="method")],
        "constructors": [ctor("a", 1, ("s", "string")), ctor("b", 2), ctor("b", 3)],
    })
    p = TLParser(text)
    assert p.unpack(bytes.fromhex("01000000" "05000000")) == {"_": "m", "x": 5}
    assert p.pack({"_": "b"}).hex() == "03000000"
    assert p.unpack(bytes.fromhex("02000000")) == {"_": "b"}   # earlier record, by id
    assert p.pack({"_": "a", "s": "z"}).hex() == "01000000" "017a0000"


def test_names_are_case_sensitive():
    p = parser(ctor("abc", 1), ctor("ABC", 2))
    assert p.pack({"_": "ABC"}).hex() == "02000000"
    with pytest.raises(ValueError, match="^Unknown constructor: Abc$"):
        p.pack({"_": "Abc"})


def test_name_with_nul_is_kept_up_to_the_nul():
    p = parser(ctor("ab\x00cd", 1))
    assert p.unpack(bytes.fromhex("01000000")) == {"_": "ab"}
    assert p.pack({"_": "ab"}) == p.pack({"_": "ab\x00zz"}) == bytes.fromhex("01000000")


def test_a_dict_given_to_compile_is_left_unchanged():
    schema = {"constructors": [ctor("a", 1)], "methods": [ctor("m", 2, key="method")]}
    before = copy.deepcopy(schema)
    c = TLSchemaCompiler()
    c.compile(schema)
    c.compile(schema)
    assert schema == before
    p = TLParser(schema)
    assert p.pack({"_": "m"}).hex() == "02000000"
    assert schema == before


def test_methods_may_be_any_iterable():
    schema = {"constructors": [ctor("a", 1)], "methods": (e for e in [ctor("m", 2, key="method")])}
    assert TLParser(schema).unpack(bytes.fromhex("02000000")) == {"_": "m"}


def test_recompiling_releases_the_previous_schema():
    field = "".join(["fi", "eld_name_only_here"])   # a str object of our own
    schema = {"constructors": [ctor("a", 1, (field, "int"))]}
    schema["constructors"][0]["params"][0]["name"] = field
    base = sys.getrefcount(field)
    c = TLSchemaCompiler()
    c.compile(schema)
    assert sys.getrefcount(field) > base            # held as the field's key
    c.compile("{}")
    assert sys.getrefcount(field) == base
    c.compile(schema)
    del c
    assert sys.getrefcount(field) == base


def test_a_failed_compile_releases_what_it_built():
    # A compile that fails keeps nothing of what it had built, and nothing
    # of the schema compiled before it either.
    field = "".join(["part", "ly_built"])
    good = {"predicate": "a", "params": [{"name": field, "type": "int"}]}
    bad = {"predicate": "b", "params": [{"name": field, "type": "int"},
                                         {"name": "x", "type": "a.b.c?int"}]}
    base = sys.getrefcount(field)
    c = TLSchemaCompiler()
    c.compile({"constructors": [good]})
    assert sys.getrefcount(field) > base
    with pytest.raises(ValueError):
        c.compile({"constructors": [good, bad]})
    assert sys.getrefcount(field) == base
    del c
    assert sys.getrefcount(field) == base


def test_compiler_arguments():
    TLSchemaCompiler(1, 2, x=3)       # ignored
    c = TLSchemaCompiler()
    assert c.compile(json_data="{}") is None
    with pytest.raises(TypeError):
        c.compile()
    with pytest.raises(TypeError):
        c.compile("{}", "{}")
    with pytest.raises(TypeError):
        c.compile(text="{}")


def test_compiler_cannot_be_pickled_or_copied():
    c = TLSchemaCompiler()
    for action in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            action(c)
    with pytest.raises(TypeError, match="non-trivial __cinit__"):
        c.__setstate__({})


def test_compiler_can_be_subclassed_and_has_no_instance_dict():
    class Mine(TLSchemaCompiler):
        pass

    Mine().compile("{}")
    with pytest.raises(AttributeError):
        TLSchemaCompiler().anything = 1


def test_module_imports_json():
    import Quarn.tl as tl

    assert tl.json is json


# ---- classification of type strings ----------------------------------------------------

# (parameter type, value, encoded value). Object values name the field-less
# constructor "e" (id 0x0e), so an OBJECT classification shows as 0e000000.
CLASSIFY = [
    ("int", 5, "05000000"),
    ("#", 5, "05000000"),
    ("long", 5, "0500000000000000"),
    ("double", 1.0, "000000000000f03f"),
    ("string", "a", "01610000"),
    ("bytes", b"a", "01610000"),
    ("byte", b"a", "01610000"),
    ("Bool", True, "01000000"),
    ("true", True, "01000000"),
    ("Vector<int>", [1], VEC + "01000000" "01000000"),
    ("Vector<Item>", [{"_": "e"}], VEC + "01000000" "0e000000"),
    ("Vector", [], VEC + "00000000"),
    ("Vectorial", [], VEC + "00000000"),
    ("vector<int>", {"_": "e"}, "0e000000"),
    ("bool", {"_": "e"}, "0e000000"),
    ("Int", {"_": "e"}, "0e000000"),
    ("int128", {"_": "e"}, "0e000000"),
    ("!X", {"_": "e"}, "0e000000"),
    ("", {"_": "e"}, "0e000000"),
    ("Peer", {"_": "e"}, "0e000000"),
    # Conditional types: classified by the text after the first "?".
    ("flags2.1?Vector<long>", [7], VEC + "01000000" "0700000000000000"),
    ("flags.0?flags.1?int", {"_": "e"}, "0e000000"),
    ("?int", 5, "05000000"),
    ("x?", {"_": "e"}, "0e000000"),
    ("flags.2?long", 5, "0500000000000000"),
]


@pytest.mark.parametrize("type_str, value, wire", CLASSIFY)
def test_classification(type_str, value, wire):
    # A conditional field follows both flags words, so that its bit is read
    # before it.
    words = (("flags", "#"), ("flags2", "#")) if "?" in type_str else ()
    p = parser(ctor("t", 1, *words, ("f", type_str)), ctor("e", 0x0E))
    packed = p.pack({"_": "t", "f": value}).hex()
    assert packed[:8] == "01000000" and packed[8 + 8 * len(words):] == wire
    assert p.unpack(bytes.fromhex(packed))["f"] == value


@pytest.mark.parametrize("type_str", ["flags.3?true", "flags.0?Bool"])
def test_optional_bool_types_have_no_bytes(type_str):
    p = parser(ctor("t", 1, ("flags", "#"), ("f", type_str)))
    bit = 1 << int(type_str.split(".")[1].split("?")[0])
    assert p.pack({"_": "t", "f": True}) == bytes.fromhex("01000000") + bit.to_bytes(4, "little")


# ---- conditions ---------------------------------------------------------------------------

@pytest.mark.parametrize("type_str, flags, flags2", [
    ("flags.31?int", 1 << 31, 0),
    ("flags.0?int", 1, 0),
    ("flags2.0?int", 0, 1),
    ("flags2.17?int", 0, 1 << 17),
    ("other.4?int", 1 << 4, 0),      # any name but "flags2" is the first word
    ("flags.-1?int", 1 << 31, 0),    # reduced modulo 32
    ("flags.33?int", 1 << 1, 0),
    ("flags. 3 ?int", 1 << 3, 0),    # int() reads the bit text
    ("?int", 1, 0),                  # no flags name: bit 0 of the first word
    ("x?int", 1, 0),
])
def test_condition_bits(type_str, flags, flags2):
    p = parser(ctor("t", 1, ("flags", "#"), ("flags2", "#"), ("f", type_str)))
    packed = p.pack({"_": "t", "f": 9})
    assert packed == (bytes.fromhex("01000000") + flags.to_bytes(4, "little")
                      + flags2.to_bytes(4, "little") + (9).to_bytes(4, "little"))
    assert p.unpack(packed) == {"_": "t", "f": 9}
    assert p.unpack(bytes.fromhex("01000000") + bytes(8)) == {"_": "t", "f": None}


def test_a_hash_typed_field_not_named_flags_is_a_plain_int():
    p = parser(ctor("t", 1, ("mask", "#"), ("f", "flags.0?int")))
    assert p.pack({"_": "t", "mask": 7}).hex() == "01000000" "07000000"
    # "mask" is no flags word: f's bit has no word to go in.
    with pytest.raises(ValueError, match="its flags word 'flags' is missing"):
        p.pack({"_": "t", "mask": 7, "f": 1})


def test_compile_uses_the_modules_json_at_each_call(monkeypatch):
    import Quarn.tl as tl

    class FakeJson:
        @staticmethod
        def loads(text):
            return {"constructors": [{"id": 7, "predicate": text}]}

    monkeypatch.setattr(tl, "json", FakeJson)
    assert TLParser("from-fake").unpack(bytes.fromhex("07000000")) == {"_": "from-fake"}
    monkeypatch.setattr(tl, "json", None)
    with pytest.raises(AttributeError):
        TLParser("{}")


def test_compile_cannot_be_reentered_from_caller_code():
    c = TLSchemaCompiler()
    seen = []

    class SneakyId:
        def __int__(self):
            with pytest.raises(RuntimeError):
                c.compile("{}")
            seen.append(True)
            return 5

    schema = {"constructors": [ctor("a", 1, ("x", "int")), {"id": SneakyId(), "predicate": "b"}]}
    c.compile(schema)
    assert seen == [True]

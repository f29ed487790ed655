"""TLParser.pack: the byte format, the flags words, values for missing
fields, the integer, Bool and vector rules, and every encoding error."""

import json
import sys

import pytest

from Quarn.tl import TLParser

from qctest import load_stress

VEC = "15c4b51c"
T = "01000000"  # id of the one-field constructor "t"


def ctor(name, id, *params):
    return {"id": id, "predicate": name, "params": [{"name": n, "type": t} for n, t in params]}


def parser(*constructors):
    return TLParser(json.dumps({"constructors": list(constructors)}))


def one_field(type_str):
    """A parser whose constructor "t" (id 1) has the one field "f"."""
    return parser(ctor("t", 1, ("f", type_str)), ctor("e", 0x0E), ctor("pair", 0x0F,
                                                                       ("a", "int"), ("b", "int")))


def pack_field(type_str, value):
    return one_field(type_str).pack({"_": "t", "f": value})


class IntLike:
    def __init__(self, v):
        self.v = v

    def __int__(self):
        return self.v


class FloatLike:
    def __float__(self):
        return 2.5


class IndexOnly:
    def __index__(self):
        return 3


class Falsy:
    def __bool__(self):
        return False


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class MyBytes(bytes):
    pass


class MyStr(str):
    pass


class MyList(list):
    pass


ENCODED = [
    # (field type, value, encoded field)
    ("int", 0, "00000000"),
    ("int", -1, "ffffffff"),
    ("int", 2147483647, "ffffff7f"),
    ("int", -2147483648, "00000080"),
    ("int", 3.9, "03000000"),
    ("int", -3.9, "fdffffff"),
    ("int", True, "01000000"),
    ("int", IntLike(7), "07000000"),
    ("long", 18446744073709551615, "ff" * 8),
    ("long", 2**63, "0000000000000080"),
    ("long", 1, "0100000000000000"),
    ("long", IntLike(2**40), "0000000000010000"),
    ("double", 1.0, "000000000000f03f"),
    ("double", 1, "000000000000f03f"),
    ("double", FloatLike(), "0000000000000440"),
    ("double", IndexOnly(), "0000000000000840"),
    ("double", float("-inf"), "000000000000f0ff"),
    ("string", "abc", "03616263"),
    ("string", "", "00000000"),
    ("string", "é", "02c3a900"),
    ("string", MyStr("ab"), "02616200"),
    ("string", "a" * 253, "fd" + "61" * 253 + "0000"),
    ("string", "a" * 254, "fefe0000" + "61" * 254 + "0000"),
    ("string", "a" * 255, "feff0000" + "61" * 255 + "00"),
    ("string", "a" * 0x10203, "fe030201" + "61" * 0x10203 + "00"),
    ("bytes", b"", "00000000"),
    ("bytes", b"\x00\xff", "0200ff00"),
    ("bytes", MyBytes(b"xyz"), "0378797a"),
    ("bytes", bytes(3), "03000000"),
    ("bytes", bytes(4), "04000000" "00000000"),
    ("Bool", True, "01000000"),
    ("Bool", False, "00000000"),
    ("Bool", None, "00000000"),
    ("Bool", 2, "01000000"),
    ("Bool", "", "00000000"),
    ("Bool", [0], "01000000"),
    ("Bool", Falsy(), "00000000"),
    ("Vector<int>", [], VEC + "00000000"),
    ("Vector<int>", [1, 2], VEC + "02000000" "01000000" "02000000"),
    ("Vector<int>", (1, 2), VEC + "02000000" "01000000" "02000000"),
    ("Vector<int>", (i for i in (1, 2)), VEC + "02000000" "01000000" "02000000"),
    ("Vector<int>", range(1, 3), VEC + "02000000" "01000000" "02000000"),
    ("Vector<string>", "ab", VEC + "02000000" "01610000" "01620000"),
    ("Vector<long>", [5], VEC + "01000000" "0500000000000000"),
    ("Vector<Bool>", [True, 0], VEC + "02000000" "01000000" "00000000"),
    ("Vector<e>", [{"_": "e"}], VEC + "01000000" "0e000000"),
    ("Vector<Vector<int>>", [1, 2], VEC + "02000000" "01000000" "02000000"),
    ("e", {"_": "pair", "a": 1, "b": 2}, "0f000000" "01000000" "02000000"),  # any constructor
]


@pytest.mark.parametrize("type_str, value, wire", ENCODED)
def test_encoded_values(type_str, value, wire):
    assert pack_field(type_str, value).hex() == T + wire


ERRORS = [
    # (field type, value, exception, message or None for the interpreter's wording)
    ("int", 2147483648, OverflowError, "value too large to convert to int32_t"),
    ("int", -2147483649, OverflowError, "value too large to convert to int32_t"),
    ("int", 2**100, OverflowError, "value too large to convert to int32_t"),
    ("int", "5", TypeError, "an integer is required"),
    ("int", None, TypeError, "an integer is required"),
    ("int", IndexOnly(), TypeError, "an integer is required"),
    ("int", IntLike("x"), TypeError, "__int__ returned non-int (type str)"),
    ("int", IntLike(None), TypeError, "__int__ returned non-int (type NoneType)"),
    ("long", -1, OverflowError, "can't convert negative value to uint64_t"),
    ("long", -(2**80), OverflowError, "can't convert negative value to uint64_t"),
    ("long", 2**64, OverflowError, None),
    ("long", 1.5j, TypeError, "an integer is required"),
    ("double", "1.0", TypeError, None),
    ("double", None, TypeError, None),
    ("double", 2**2000, OverflowError, None),
    ("string", None, AttributeError, "'NoneType' object has no attribute 'encode'"),
    ("string", 5, TypeError, None),
    ("string", 5, TypeError, None),
    ("string", "\ud800", UnicodeEncodeError, None),
    ("bytes", None, TypeError, "object of type 'NoneType' has no len()"),
    ("bytes", "abc", TypeError, None),
    ("bytes", bytearray(b"a"), TypeError, None),
    ("bytes", memoryview(b"a"), TypeError, None),
    ("Bool", BadBool(), ZeroDivisionError, "no truth"),
    ("Vector<int>", MyList([1]), TypeError, "Expected list, got MyList"),
    ("Vector<int>", 5, TypeError, "'int' object is not iterable"),
    ("Vector<int>", None, TypeError, "'NoneType' object is not iterable"),
    ("Vector<int>", [1, "x"], TypeError, "an integer is required"),
    ("e", 5, AttributeError, "'int' object has no attribute 'get'"),
    ("e", None, AttributeError, "'NoneType' object has no attribute 'get'"),
    ("e", {}, ValueError, "Object must have '_' field"),
    ("e", {"_": None}, ValueError, "Object must have '_' field"),
    ("e", {"_": ""}, ValueError, "Object must have '_' field"),
    ("e", {"_": 5}, TypeError, "Expected str, got int"),
    ("e", {"_": MyStr("e")}, TypeError, "Expected str, got MyStr"),
    ("e", {"_": "zz"}, ValueError, "Unknown constructor: zz"),
    ("e", {"_": "\ud800"}, UnicodeEncodeError, None),
]


@pytest.mark.parametrize("type_str, value, exc, message", ERRORS)
def test_encoding_errors(type_str, value, exc, message):
    p = one_field(type_str)
    with pytest.raises(exc) as info:
        p.pack({"_": "t", "f": value})
    if message is not None:
        assert str(info.value) == message
    assert p.pack({"_": "e"}).hex() == "0e000000"  # still usable


def test_int_subclass_from_int_hook_is_accepted_with_a_warning():
    class Sub(int):
        pass

    with pytest.warns(DeprecationWarning, match="__int__ returned non-int"):
        assert pack_field("int", IntLike(Sub(6))).hex() == T + "06000000"


def test_top_level_refusals():
    p = one_field("int")

    class HasGet:
        def get(self, key):
            return "t"

    with pytest.raises(TypeError):
        p.pack(HasGet())
    with pytest.raises(AttributeError, match="'list' object has no attribute 'get'"):
        p.pack([])
    with pytest.raises(ValueError, match="^Unknown constructor: nope$"):
        p.pack({"_": "nope"})
    with pytest.raises(ValueError, match="^Object must have '_' field$"):
        p.pack({"f": 1})


@pytest.mark.parametrize("length", [16_777_215, 16_777_216])
def test_byte_strings_are_limited_to_three_length_bytes(length):
    p = one_field("bytes")
    data = bytes(length)
    if length <= 16_777_215:
        packed = p.pack({"_": "t", "f": data})
        assert packed[4:8] == bytes.fromhex("feffffff") and len(packed) == 8 + length + 1
    else:
        with pytest.raises(ValueError, match="16777215"):
            p.pack({"_": "t", "f": data})
        s = one_field("string")
        with pytest.raises(ValueError, match="16777215"):
            s.pack({"_": "t", "f": "a" * length})


# ---- flags words and optional fields ----------------------------------------------------------

X = ctor("X", 0xABCD, ("flags", "#"), ("a", "flags.0?int"), ("b", "flags.1?true"), ("s", "string"))
XID = "cdab0000"


@pytest.mark.parametrize("value, wire", [
    ({"_": "X", "a": 5, "b": True, "s": "hi"}, "03000000" "05000000" "02686900"),
    ({"_": "X", "s": "hi"}, "00000000" "02686900"),
    ({"_": "X", "s": "hi", "flags": 255}, "00000000" "02686900"),   # computed, never taken
    ({"_": "X", "s": "hi", "a": None, "b": None}, "00000000" "02686900"),
    ({"_": "X", "s": "hi", "b": 1}, "00000000" "02686900"),
    ({"_": "X", "s": "hi", "b": False}, "00000000" "02686900"),
    ({"_": "X", "s": "hi", "a": 0}, "01000000" "00000000" "02686900"),
    ({"_": "X", "s": "hi", "a": False}, "01000000" "00000000" "02686900"),
    ({"_": "X"}, "00000000" "00000000"),
    ({"_": "X", "unrelated": object()}, "00000000" "00000000"),
])
def test_flags_word(value, wire):
    assert parser(X).pack(value).hex() == XID + wire


def test_optional_fields_other_than_bool_are_present_for_every_value_but_none():
    p = parser(ctor("o", 2, ("flags", "#"), ("s", "flags.3?string"), ("v", "flags.4?Vector<int>")))
    assert p.pack({"_": "o", "s": "", "v": []}).hex() == (
        "02000000" "18000000" "00000000" + VEC + "00000000")


def test_two_flags_words_are_written_at_their_own_places():
    p = parser(ctor("f", 3, ("flags", "#"), ("x", "int"), ("flags2", "#"), ("y", "flags2.0?int"),
                    ("z", "flags.2?long")))
    assert p.pack({"_": "f", "x": 1}).hex() == "03000000" "00000000" "01000000" "00000000"
    assert p.pack({"_": "f", "x": 1, "y": 2, "z": 3}).hex() == (
        "03000000" "04000000" "01000000" "01000000" "02000000" "0300000000000000")


# Fields that share a condition bit travel together: once one sets the bit,
# the reader reads every field on it, so each one that carries bytes must
# be written. An optional true or Bool is carried by the bit alone.
SHARED = ctor("s", 4, ("flags", "#"), ("a", "flags.0?int"), ("b", "flags.0?int"),
              ("t", "flags.0?true"), ("o", "flags.1?Bool"), ("n", "flags.1?string"), ("c", "int"))


@pytest.mark.parametrize("given, wire, decoded", [
    ({"a": 1, "b": 2}, "01000000" "01000000" "02000000", {"t": True}),
    ({"a": 1, "b": 2, "t": False}, "01000000" "01000000" "02000000", {"t": True}),
    ({"n": "x"}, "02000000" "01780000", {"o": True}),
    ({"n": "x", "o": False}, "02000000" "01780000", {"o": True}),
    ({"a": None, "b": None, "t": False, "o": None}, "00000000", {"t": False, "o": False}),
], ids=["both", "bit-only False", "Bool implied", "Bool False", "none set"])
def test_fields_sharing_a_bit_are_written_together(given, wire, decoded):
    p = parser(SHARED)
    blob = p.pack({"_": "s", "c": 9, **given})
    assert blob.hex() == "04000000" + wire + "09000000"
    out = p.unpack(blob)
    assert {k: out[k] for k in decoded} == decoded and out["c"] == 9


@pytest.mark.parametrize("given, missing, setter, bit", [
    ({"a": 1}, "b", "a", "flags.0"),
    ({"b": 2}, "a", "b", "flags.0"),
    ({"t": True}, "a", "t", "flags.0"),
    ({"t": True, "a": 1}, "b", "a", "flags.0"),   # the first setter in field order
    ({"o": True}, "n", "o", "flags.1"),
])
@pytest.mark.parametrize("form", [dict, type("DictSub", (dict,), {})], ids=["dict", "subclass"])
def test_a_set_bit_needs_every_field_on_it(given, missing, setter, bit, form):
    with pytest.raises(ValueError) as failure:
        parser(SHARED).pack(form({"_": "s", "c": 9, **given}))
    assert str(failure.value) == f"Field '{missing}' is missing, but '{setter}' sets its flag bit {bit}"
    assert failure.value.__notes__ == [f"while packing s.{missing}"]


def test_a_set_bit_with_a_sibling_given_none():
    # None is a value: on a set bit it is written, and fails as its type does.
    with pytest.raises(TypeError, match="an integer is required"):
        parser(SHARED).pack({"_": "s", "a": 1, "b": None})


def test_a_set_bit_needs_every_field_on_it_when_nested():
    outer = ctor("v", 5, ("items", "Vector<S>"))
    p = parser(SHARED, outer)
    with pytest.raises(ValueError) as failure:
        p.pack({"_": "v", "items": [{"_": "s", "a": 1, "b": 2}, {"_": "s", "a": 1}]})
    assert failure.value.__notes__ == ["while packing v.items[1] -> s.b"]


# ---- a condition whose flags word the reader has not read yet -------------------------------

# (fields, the field to set, why its bit cannot be set). A reader reads a
# field's bit from the word read so far: a word that comes later, or is not
# there, leaves it clear, and the field's bytes would be read as what follows.
UNREAD = [
    ((("a", "flags.0?int"), ("flags", "#"), ("b", "int")), "a", "written after it"),
    ((("a", "flags.0?int"), ("b", "int")), "a", "missing"),
    ((("flags", "#"), ("a", "flags2.3?string"), ("b", "int")), "a", "missing"),
    ((("flags", "#"), ("a", "flags2.3?int"), ("flags2", "#"), ("b", "int")), "a", "written after it"),
    ((("a", "flags.1?true"), ("flags", "#"), ("b", "int")), "a", "written after it"),
    ((("a", "x?int"), ("flags", "#"), ("b", "int")), "a", "written after it"),
]


@pytest.mark.parametrize("fields, name, why", UNREAD)
@pytest.mark.parametrize("form", [dict, type("DictSub", (dict,), {})], ids=["dict", "subclass"])
def test_a_bit_the_reader_cannot_see_is_refused(fields, name, why, form):
    p = parser(ctor("m", 1, *fields), ctor("v", 2, ("items", "Vector<M>")))
    type_str = dict(fields)[name]
    word = "flags2" if "flags2." in type_str else "flags"
    setting = True if "true" in type_str else "x" if "string" in type_str else 5
    with pytest.raises(ValueError) as failure:
        p.pack(form({"_": "m", name: setting, "b": 7}))
    assert str(failure.value) == f"Field '{name}' cannot be set: its flags word '{word}' is {why}"
    assert failure.value.__notes__ == [f"while packing m.{name}"]
    with pytest.raises(ValueError) as failure:
        p.pack({"_": "v", "items": [{"_": "m", "b": 1}, {"_": "m", name: setting}]})
    assert failure.value.__notes__ == [f"while packing v.items[1] -> m.{name}"]
    # Without a value that sets its bit, the message is what a reader reads back.
    unset = ({}, {name: None}) + (({name: False},) if "true" in type_str else ())
    for absent in unset:
        packed = p.pack(form({"_": "m", "b": 7, **absent}))
        assert p.unpack(packed)["b"] == 7 and p.unpack(packed)[name] in (None, False)


def test_a_bit_the_reader_cannot_see_claims_no_shared_bit():
    # "late" shares bit 0 with "on", but is read before the word: a message
    # that sets the bit through "on" is complete without it.
    p = parser(ctor("m", 1, ("late", "flags.0?int"), ("flags", "#"), ("on", "flags.0?int")))
    packed = p.pack({"_": "m", "on": 3})
    assert packed.hex() == "01000000" "01000000" "03000000"
    assert p.unpack(packed) == {"_": "m", "late": None, "on": 3}


# ---- strict=True and fields of a truth value --------------------------------------------------

STRICT_TRUTH = ctor("b", 9, ("flags", "#"), ("on", "flags.0?true"), ("ok", "Bool"),
                    ("bits", "Vector<Bool>"))


@pytest.mark.parametrize("given, message", [
    ({"on": 1}, "b.on must be True, False or None, got int"),
    ({"on": "yes"}, "b.on must be True, False or None, got str"),
    ({"on": 2.0}, "b.on must be True, False or None, got float"),
    ({"ok": "no"}, "b.ok must be True or False, got str"),
    ({"ok": None}, "b.ok must be True or False, got NoneType"),
    ({"ok": 0}, "b.ok must be True or False, got int"),
    ({"bits": [True, 1]}, "Expected bool, got int"),
])
@pytest.mark.parametrize("form", [dict, type("DictSub", (dict,), {})], ids=["dict", "subclass"])
def test_strict_truth_values_are_true_or_false(given, message, form):
    value = form({"_": "b", "ok": True, "bits": [], **given})
    strict = TLParser(json.dumps({"constructors": [STRICT_TRUTH]}), strict=True)
    with pytest.raises(TypeError) as failure:
        strict.pack(value)
    assert str(failure.value) == message
    assert failure.value.__notes__[0].startswith(f"while packing b.{next(iter(given))}")
    # Without strict, as always: the value's truth (an optional true only by True).
    assert parser(STRICT_TRUTH).pack(value)


def test_strict_truth_values_accept_bools_and_none():
    strict = TLParser(json.dumps({"constructors": [STRICT_TRUTH]}), strict=True)
    for on in (True, False, None):
        packed = strict.pack({"_": "b", "on": on, "ok": False, "bits": [True, False]})
        assert strict.unpack(packed) == {"_": "b", "on": on is True, "ok": False,
                                         "bits": [True, False]}


@pytest.mark.parametrize("type_str, wire", [
    ("int", "00000000"),
    ("#", "00000000"),
    ("long", "00" * 8),
    ("double", "00" * 8),
    ("string", "00000000"),
    ("bytes", "00000000"),
    ("Bool", "00000000"),
    ("Vector<int>", VEC + "00000000"),
    ("Vector<e>", VEC + "00000000"),
])
def test_missing_required_fields(type_str, wire):
    assert one_field(type_str).pack({"_": "t"}).hex() == T + wire


def test_missing_required_object_fails():
    with pytest.raises(ValueError) as info:
        one_field("e").pack({"_": "t"})
    assert str(info.value) == "Object must have '_' field"
    assert info.value.__notes__ == ["the field is required and was not given", "while packing t.f"]


def test_present_none_in_required_field_is_converted_and_fails():
    with pytest.raises(AttributeError, match="encode"):
        one_field("string").pack({"_": "t", "f": None})


# ---- dictionaries other than dict ---------------------------------------------------------------

def test_dict_subclass_uses_get_and_item_access_but_not_contains():
    class Doubling(dict):
        def __getitem__(self, key):
            value = super().__getitem__(key)
            return value * 2 if isinstance(value, int) else value

        def __contains__(self, key):
            raise AssertionError("presence is tested on the dict's storage")

        def get(self, key, default=None):
            return "pair" if key == "_" else default

    p = one_field("int")
    assert p.pack(Doubling(a=1, b=5)).hex() == "0f000000" "02000000" "0a000000"


def test_dict_subclass_missing_is_not_consulted():
    class Defaults(dict):
        def __missing__(self, key):
            return 99

    assert one_field("int").pack(Defaults({"_": "pair", "a": 1})).hex() == (
        "0f000000" "01000000" "00000000")


def test_errors_from_item_access_propagate():
    class Broken(dict):
        def __getitem__(self, key):
            raise LookupError(key)

    with pytest.raises(LookupError):
        one_field("int").pack(Broken({"_": "pair", "a": 1}))


# ---- nesting, recursion and caller code that fights back ------------------------------------------

def test_self_containing_values_raise_recursion_error():
    p = parser(ctor("node", 5, ("next", "Node")), ctor("list", 6, ("items", "Vector<Node>")))
    d = {"_": "node"}
    d["next"] = d
    with pytest.raises(RecursionError):
        p.pack(d)
    lst = {"_": "list"}
    lst["items"] = [lst]
    with pytest.raises(RecursionError):
        p.pack(lst)
    vec_only = parser(ctor("v", 7, ("x", "Vector")))
    inner = []
    inner.append(inner)
    with pytest.raises(RecursionError):
        vec_only.pack({"_": "v", "x": inner})
    assert p.pack({"_": "node", "next": {"_": "list"}}).hex() == (
        "05000000" "06000000" + VEC + "00000000")


def test_deep_nesting_raises_recursion_error():
    p = parser(ctor("node", 5, ("next", "Node")), ctor("leaf", 6))
    value = {"_": "leaf"}
    for _ in range(100_000):
        value = {"_": "node", "next": value}
    with pytest.raises(RecursionError):
        p.pack(value)
    shallow = {"_": "node", "next": {"_": "leaf"}}
    assert p.pack(shallow).hex() == "05000000" "06000000"


def test_list_shrinking_under_the_encoder_does_not_crash():
    items = [0, 1, 2, 3]

    class Shrinker:
        def __int__(self):
            items.clear()
            return 1

    items[0] = Shrinker()
    p = one_field("Vector<int>")
    with pytest.raises(RuntimeError):
        p.pack({"_": "t", "f": items})


def test_dict_mutated_by_a_conversion_hook_does_not_change_the_message():
    # Every field's value is taken before the first is written: clearing the
    # dict from a hook changes nothing that is written.
    value = {"_": "pair", "a": None, "b": 2}

    class Mutator:
        def __int__(self):
            value.clear()
            value["junk"] = "x" * 100
            return 1

    value["a"] = Mutator()
    assert one_field("int").pack(value).hex() == "0f000000" "01000000" "02000000"
    # The same through one lookup per field (a key that is not a str).
    value = {"_": "pair", "a": Mutator(), "b": 2, 7: "other"}
    assert one_field("int").pack(value).hex() == "0f000000" "01000000" "02000000"


# Keys of every length around the word sizes the text match reads (the empty
# one too), of each str kind, and one past what a key slot carries.
MATCHED_KEYS = ["", "a", "ab", "abc", "abcd", "abcde", "abcdefg", "abcdefgh", "abcdefghi",
                "abcdefghijklmno", "abcdefghijklmnop", "abcdefghijklmnopq",
                "a_key_of_some_thirty_bytes_len", "Ünï", "名前", "名前のキー長め", "𝔣", "𝔣𝔦𝔢𝔩𝔡"]


@pytest.mark.parametrize("key", MATCHED_KEYS)
def test_a_key_of_its_own_is_matched_by_its_whole_text(key):
    """A key that is the caller's own str, as json.loads makes it, is the
    field's only when every code point is the same: one changed at any
    place leaves the field missing (an int's zero), and the same text
    packs the value."""
    p = parser(ctor("t", 1, ("pad", "int"), (key, "int")))
    fresh = json.loads(json.dumps({"_": "t", key: 7}))
    assert p.pack(fresh) == bytes([1, 0, 0, 0]) + bytes(4) + bytes([7, 0, 0, 0])
    for i in range(len(key)):
        other = key[:i] + chr(ord(key[i]) ^ 1) + key[i + 1:]
        fresh = json.loads(json.dumps({"_": "t", other: 7}))
        assert p.pack(fresh) == bytes([1, 0, 0, 0]) + bytes(8), other


# Names of every length around the word sizes the text match reads and
# what a name slot carries (28 bytes), of each str kind, and longer ones
# matched against the schema's own str.
MATCHED_NAMES = ["a", "abcdefgh", "ns.abcdefghijklmno", "ns.abcdefghijklmnop",
                 "ns.abcdefghijklmnopq", "ns.abcdefghijklmnopqrstuvwxy",
                 "ns.abcdefghijklmnopqrstuvwxyz", "ns.aLongerConstructorNameOfSomeLength", "名前",
                 "名前の長めのコンストラクタ", "Ünïcödé", "𝔣𝔦𝔢𝔩𝔡", "𝔣𝔦𝔢𝔩𝔡𝔰"]


@pytest.mark.parametrize("name", MATCHED_NAMES)
def test_a_name_of_its_own_is_matched_by_its_whole_text(name):
    """A name that is the caller's own str, as json.loads makes it, names
    the constructor only when every code point is the same."""
    p = parser(ctor(name, 0x2A), ctor(name[:-1] + "_", 0x2B))
    for _ in range(2):  # and again, once the first str is dropped
        assert p.pack(json.loads(json.dumps({"_": name}))) == bytes([0x2A, 0, 0, 0])
    for i in range(len(name)):
        other = name[:i] + chr(ord(name[i]) ^ 1) + name[i + 1:]
        with pytest.raises(ValueError, match="Unknown constructor"):
            p.pack(json.loads(json.dumps({"_": other})))


def test_names_given_as_new_str_objects_pack_the_constructor_they_name():
    # Each name is a str object of its own, dropped after its pack, as
    # json.loads makes them: the next name's object often takes the freed
    # one's memory, and must still be known by its text, not its address.
    p = parser(ctor("aa", 0xA), ctor("bb", 0xB), ctor("cc", 0xC))
    texts = [b"aa", b"bb", b"cc"]
    for i in range(3000):
        k = (i * 7 + i // 5) % 3
        assert p.pack({"_": str(texts[k], "ascii")}) == bytes([0xA + k, 0, 0, 0]), i


def test_packed_bytes_do_not_change_when_the_parser_is_reused():
    p = one_field("string")
    first = p.pack({"_": "t", "f": "first"})
    copy_ = bytes(first)
    p.pack({"_": "t", "f": "x" * 5000})
    p.unpack(first)
    assert first == copy_


def test_buffer_grows_for_large_messages():
    p = one_field("Vector<long>")
    values = list(range(10_000))
    message = {"_": "t", "f": values}
    packed = p.pack(message)
    assert len(packed) == 4 + 8 + 8 * 10_000
    assert p.unpack(packed)["f"] == values
    # The parser keeps no reference to the message it returned: that is held
    # exactly as often as a bytes object made here and held the same way
    # (the count itself is the interpreter's: 3.14 stopped counting the
    # reference it lends to the call).
    ours = bytes(bytearray(packed))
    assert sys.getrefcount(packed) == sys.getrefcount(ours)
    # Growing the buffer call after call leaves nothing behind either.
    leakcheck = load_stress("leakcheck")
    case = load_stress("cases").Case("pack a large vector", lambda: p.pack(message),
                                     probes=[message, values])
    assert leakcheck.check_case(case, 300, use_rss=False, warm=20) == []


# ---- binary data in string fields ------------------------------------------------------------

# Published schemas declare some binary fields as `string`, which is `bytes`
# on the wire: any bytes-like object packs as it is, a str as its UTF-8.
BINARY = json.dumps({"constructors": [
    ctor("auth.key", 0x51, ("nonce", "long"), ("encrypted", "string"), ("hint", "string"),
         ("parts", "Vector<string>")),
]})


@pytest.mark.parametrize("standard", [False, True], ids=["default", "standard"])
@pytest.mark.parametrize("given, wire", [
    (b"\xff\x00\x80", "03ff0080"),
    (bytearray(b"\xfe"), "01fe0000"),
    (memoryview(b"\x00abc\x00")[1:4], "03616263"),
    (type("Blob", (bytes,), {})(b"z"), "017a0000"),
    (bytearray(), "00000000"),
    ("é", "02c3a900"),
    (b"x" * 254, "fefe0000" + "78" * 254 + "0000"),
])
def test_a_string_field_packs_any_bytes_like_object(standard, given, wire):
    p = TLParser(BINARY, standard=standard)
    packed = p.pack({"_": "auth.key", "encrypted": given})
    assert packed.hex()[24:24 + len(wire)] == wire      # after the id and the nonce


def test_a_string_field_refuses_what_exports_no_plain_bytes():
    with pytest.raises(BufferError) as failure:
        TLParser(BINARY).pack({"_": "auth.key", "encrypted": memoryview(b"abcd")[::2]})
    assert failure.value.__notes__ == ["while packing auth.key.encrypted"]


@pytest.mark.parametrize("standard", [False, True], ids=["default", "standard"])
def test_bytes_fields_come_back_as_bytes(standard):
    p = TLParser(BINARY, standard=standard, bytes_fields=["auth.key.encrypted", "auth.key.parts"])
    value = {"_": "auth.key", "nonce": 9, "encrypted": b"\x8f\xff", "hint": "ключ",
             "parts": [b"\xc3", "é", bytearray(b"")]}
    assert p.unpack(p.pack(value)) == {"_": "auth.key", "nonce": 9, "encrypted": b"\x8f\xff",
                                      "hint": "ключ", "parts": [b"\xc3", "é".encode(), b""]}
    # A field not named is text, as always: bytes that are no UTF-8 fail there.
    plain = TLParser(BINARY, standard=standard)
    with pytest.raises(UnicodeDecodeError) as failure:
        plain.unpack(p.pack(value))
    assert failure.value.__notes__ == ["while unpacking auth.key.encrypted"]


@pytest.mark.parametrize("names, exc, message", [
    (["auth.key.nonce"], ValueError, "bytes_fields: 'auth.key.nonce' is not a string field"),
    (["auth.key.nope"], ValueError, "bytes_fields: 'auth.key.nope' names no field of the schema"),
    (["key.encrypted"], ValueError, "bytes_fields: 'key.encrypted' names no field of the schema"),
    (["encrypted"], ValueError, "bytes_fields: 'encrypted' names no field of the schema"),
    ("auth.key.hint", TypeError, "bytes_fields must be an iterable of str, not str"),
    ([b"auth.key.hint"], TypeError, "bytes_fields must be an iterable of str, not of bytes"),
    (5, TypeError, None),
])
def test_bytes_fields_must_name_string_fields(names, exc, message):
    with pytest.raises(exc) as failure:
        TLParser(BINARY, bytes_fields=names)
    if message is not None:
        assert str(failure.value) == message

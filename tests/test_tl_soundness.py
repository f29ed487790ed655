"""pack stays sound whatever caller code does while it runs.

- A hook that drops the value being written from its dict must not free it
  while the walk still uses it (checked in a child process, so that a crash
  fails one test instead of ending the run).
- A hook that deletes, inserts or clears keys while a dict is packed must
  not make the message disagree with its own flags: an exact dict is read
  once, and both flags words and the written fields come from that look.
- A field named "_" is read from the dict like any other field.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

from Quarn.tl import TLParser

VECTOR = "15c4b51c"


def words(*hex_words: str) -> bytes:
    return bytes.fromhex("".join(hex_words))


# ---- 1. a hook that drops the value in use --------------------------------------------

DROP_SCRIPT = textwrap.dedent("""
    import json, sys
    from Quarn.tl import TLParser

    schema = {"constructors": [{"id": "1", "predicate": "o", "type": "O",
                                "params": [{"name": "v", "type": "Vector<int>"}]}]}
    parser = TLParser(json.dumps(schema))

    class DictSub(dict):
        pass

    class Dropper:
        def __init__(self, owner):
            self.owner = owner
        def __iter__(self):
            self.owner.pop("v")
            return iter([1, 2, 3])

    make = {"dict": dict, "subclass": DictSub}[sys.argv[1]]
    out = set()
    for _ in range(50):
        d = make(_="o")
        d["v"] = Dropper(d)
        out.add(parser.pack(d).hex())
    print(" ".join(sorted(out)))
""")


@pytest.mark.parametrize("form", ["dict", "subclass"])
def test_value_dropped_by_its_own_iterator(form):
    """d["v"] is the only owner of an object whose __iter__ pops d["v"]:
    the walk must hold it. -X dev makes a freed object fail fast."""
    proc = subprocess.run([sys.executable, "-X", "dev", "-c", DROP_SCRIPT, form],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == [words("01000000", VECTOR, "03000000",
                                         "01000000", "02000000", "03000000").hex()]


# Every kind of caller code the walk can run, each from a place where values
# of the enclosing dict are still to be written. The hook empties that dict
# (its values had no other owner) and then allocates, so that freed memory
# is reused. Run with -X dev in a child: a value freed too early then either
# crashes the child or shows in the message.
CALLER_CODE_SCRIPT = textwrap.dedent("""
    import json, sys
    from Quarn.tl import TLParser

    schema = {"constructors": [
        {"id": "1", "predicate": "outer", "type": "Outer", "params": [
            {"name": "first", "type": sys.argv[2]},
            {"name": "s", "type": "string"}, {"name": "n", "type": "long"},
            {"name": "o", "type": "Inner"}, {"name": "v", "type": "Vector<string>"}]},
        {"id": "2", "predicate": "inner", "type": "Inner", "params": [
            {"name": "t", "type": "string"}, {"name": "i", "type": "int"}]}]}
    parser = TLParser(json.dumps(schema))
    keep = []
    armed = False  # building the dicts compares keys too

    def fresh(i):
        return "value-" + str(i) * 40

    def empty(owner):
        if not armed:
            return
        owner.clear()
        keep.append([fresh(i) + "!" for i in range(2000)] + [{"x": i} for i in range(500)])

    class Hook:
        def __init__(self, owner, result):
            self.owner, self.result = owner, result
        def fire(self):
            empty(self.owner)
            return self.result
        def __int__(self): return self.fire()
        def __float__(self): return self.fire()
        def __bool__(self): return self.fire()
        def __iter__(self): return iter(self.fire())

    class Key:  # compares equal to "_" or "t" (same hash), emptying the owner
        def __init__(self, owner, text):
            self.owner, self.text = owner, text
        def __hash__(self): return hash(self.text)
        def __eq__(self, other):
            empty(self.owner)
            return False

    class Getter(dict):
        def get(self, key, default=None):
            empty(self.owner)
            return dict.get(self, key, default)

    def inner(outer, how):
        if how == "plain":
            return {"_": "inner", "t": fresh(7), "i": 3}
        if how == "key-underscore":      # the lookup of "_" meets a foreign key
            d = {Key(outer, "_"): 0}
            d.update({"_": "inner", "t": fresh(7), "i": 3})
            return d
        if how == "key-field":           # a foreign key among the fields
            return {"_": "inner", Key(outer, "t"): 0, "t": fresh(7), "i": 3}
        if how == "subclass-get":
            d = Getter(_="inner", t=fresh(7), i=3)
            d.owner = outer
            return d
        if how == "nested-int":          # caller code one level down
            return {"_": "inner", "t": fresh(7), "i": Hook(outer, 3)}

    def build(how, hooked):
        d = {"_": "outer"}
        first = {"int": 5, "long": 5, "double": 0.5, "Bool": True, "Vector<int>": [5],
                 "Inner": None}[sys.argv[2]]
        d["first"] = Hook(d, first) if hooked and sys.argv[2] != "Inner" else first
        d.update(s=fresh(1), n=(1 << 40) + 12345, o=inner(d, how if hooked else "plain"),
                 v=[fresh(2), fresh(3)])
        if sys.argv[2] == "Inner":
            d["first"] = inner(d, how if hooked else "plain")
        return d

    how = sys.argv[1]
    expected = parser.pack(build(how, False))
    hooked = build(how, True)
    armed = True
    got = parser.pack(hooked)
    print("same" if got == expected else "differs " + got.hex())
""")


@pytest.mark.parametrize("how, first_type", [
    ("plain", "int"), ("plain", "long"), ("plain", "double"), ("plain", "Bool"),
    ("plain", "Vector<int>"),
    ("key-underscore", "Inner"), ("key-field", "Inner"), ("subclass-get", "Inner"),
    ("nested-int", "Inner"),
], ids=["__int__", "__int__-long", "__float__", "__bool__", "__iter__", "key-eq-underscore",
        "key-eq-field", "subclass-get", "nested-__int__"])
def test_caller_code_cannot_free_values_still_to_be_written(how, first_type):
    proc = subprocess.run([sys.executable, "-X", "dev", "-c", CALLER_CODE_SCRIPT, how, first_type],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["same"]


# ---- 2. hooks that change the dict while it is packed ---------------------------------

# id 7: flags:# a:<hooked> b:flags.0?int c:int
def schema_with(a_type: str) -> str:
    return json.dumps({"constructors": [{"id": 7, "predicate": "x", "type": "X", "params": [
        {"name": "flags", "type": "#"}, {"name": "a", "type": a_type},
        {"name": "b", "type": "flags.0?int"}, {"name": "c", "type": "int"}]}]})


class Hook:
    """Runs `change(owner)` from whichever conversion the walk asks for."""

    def __init__(self, owner, change, value):
        self.owner, self.change, self.value = owner, change, value

    def _run(self):
        self.change(self.owner)
        return self.value

    def __int__(self):
        return self._run()

    def __float__(self):
        return self._run()

    def __bool__(self):
        return self._run()

    def __iter__(self):
        return iter(self._run())


def drop_b(d):
    d.pop("b", None)


def add_b(d):
    d["b"] = 5


def clear(d):
    d.clear()


A_WORDS = {"int": "01000000", "double": "000000000000f03f", "Bool": "01000000",
           "Vector<int>": VECTOR + "01000000" + "01000000"}
A_VALUES = {"int": 1, "double": 1.0, "Bool": True, "Vector<int>": [1]}


@pytest.mark.parametrize("a_type", list(A_WORDS))
@pytest.mark.parametrize("change, b_given, flags, b_written", [
    # b was there when the dict was read: it is written, as its bit says
    (drop_b, 2, "01000000", "02000000"),
    (clear, 2, "01000000", "02000000"),
    # b was absent when the dict was read: neither bit nor value
    (add_b, None, "00000000", ""),
], ids=["delete", "clear", "insert"])
def test_message_agrees_with_its_flags(a_type, change, b_given, flags, b_written):
    parser = TLParser(schema_with(a_type))
    d = {"_": "x", "c": 9}
    d["a"] = Hook(d, change, A_VALUES[a_type])
    if b_given is not None:
        d["b"] = b_given
    blob = parser.pack(d)
    assert blob == words("07000000", flags, A_WORDS[a_type], b_written, "09000000")
    decoded = parser.unpack(blob)
    assert (decoded["b"], decoded["c"]) == (b_given, 9)


@pytest.mark.parametrize("change", [drop_b, clear], ids=["delete", "clear"])
def test_dict_subclass_losing_a_flagged_field_is_refused(change):
    """A dict subclass is asked again when its fields are written: an
    optional field whose value set the bit but whose key is gone by then
    would leave the flags claiming a field that is not written."""
    class DictSub(dict):
        pass

    d = DictSub(_="x", b=2, c=9)
    d["a"] = Hook(d, change, 1)
    with pytest.raises(RuntimeError) as failure:
        TLParser(schema_with("int")).pack(d)
    assert str(failure.value) == ("dictionary changed while packed: a field that set its "
                                  "flag bit is gone")


def test_dict_subclass_keeps_asking_the_mapping():
    """A dict subclass is asked once for the flags and again when written;
    a value fetched at write time is what is written."""
    class Counting(dict):
        def __getitem__(self, key):
            self.asked.append(key)
            return dict.__getitem__(self, key)

    d = Counting(_="x", a=1, b=2, c=9)
    d.asked = []
    assert TLParser(schema_with("int")).pack(d) == words(
        "07000000", "01000000", "01000000", "02000000", "09000000")
    assert d.asked == ["b", "a", "b", "c"]


# ---- 3. a field named "_" -------------------------------------------------------------

@pytest.mark.parametrize("field_type, expected", [
    ("string", ("ok", words("03000000", "01750000"))),
    # No flags field: a bit that no word carries cannot be set.
    ("flags.0?string", ("err", ValueError,
                        "Field '_' cannot be set: its flags word 'flags' is missing")),
    ("flags.0?true", ("ok", words("03000000"))),                 # "u" is not True
    ("int", ("err", TypeError, "an integer is required")),
    ("bytes", ("err", TypeError, "Expected bytes, got str")),
])
@pytest.mark.parametrize("form", [dict, type("DictSub", (dict,), {})])
def test_field_named_underscore_is_read(field_type, expected, form):
    schema = {"constructors": [{"id": "3", "predicate": "u",
                                "params": [{"name": "_", "type": field_type}]}]}
    parser = TLParser(json.dumps(schema))
    value = form(_="u")
    if expected[0] == "ok":
        assert parser.pack(value) == expected[1]
    else:
        with pytest.raises(expected[1]) as failure:
            parser.pack(value)
        assert str(failure.value) == expected[2]


def test_field_named_underscore_sets_the_flags_word():
    schema = {"constructors": [{"id": 4, "predicate": "w", "params": [
        {"name": "flags", "type": "#"}, {"name": "_", "type": "flags.3?string"}]}]}
    assert TLParser(json.dumps(schema)).pack({"_": "w"}) == words("04000000", "08000000",
                                                                   "01770000")


# ---- 4. the same object, whatever shape its dict has inside ---------------------------

def _with_deletions():
    d = {"_": "x", "junk1": 0, "c": 9, "junk2": 0, "a": 1, "b": 2}
    del d["junk1"], d["junk2"]
    return d


def _from_instance():
    class Obj:
        def __init__(self):
            self._ = "x"
            self.c = 9
            self.a = 1
            self.b = 2
    return Obj().__dict__          # a split table: keys shared by the class


def _name_deleted_and_readded():
    d = {"_": "x", "a": 1, "b": 2, "c": 9}
    del d["_"]
    d["_"] = "x"                   # "_" now last, after a hole
    return d


def _other_key_kinds():
    return {"_": "x", "a": 1, "b": 2, "c": 9, 1: "one"}   # a table for any keys


def _grown_and_shrunk():
    d = {"_": "x"}
    for i in range(100):
        d[f"k{i}"] = i
    for i in range(100):
        del d[f"k{i}"]
    d.update(a=1, b=2, c=9)
    return d


@pytest.mark.parametrize("make", [_with_deletions, _from_instance, _name_deleted_and_readded,
                                  _other_key_kinds, _grown_and_shrunk])
def test_dict_layouts_pack_alike(make):
    d = make()
    assert type(d) is dict
    assert TLParser(schema_with("int")).pack(d) == words(
        "07000000", "01000000", "01000000", "02000000", "09000000")


# ---- 5. names and keys matched by identity -------------------------------------------

def test_fresh_names_and_keys_are_never_taken_for_others():
    """Fresh strs (json.loads makes one per name and key) come and go by the
    thousand, and the allocator hands a freed one's address to the next: a
    str the parser once matched must never stand for its text after it is
    freed, whoever gets its address."""
    p = TLParser(json.dumps({"constructors": [
        {"id": 1, "predicate": "aa", "type": "T", "params": [
            {"name": "kx", "type": "int"}, {"name": "ky", "type": "int"}]},
        {"id": 2, "predicate": "bb", "type": "T", "params": [
            {"name": "ky", "type": "int"}, {"name": "kx", "type": "int"}]}]}))
    for i in range(3000):
        name = "aa" if i % 3 else "bb"
        message = json.loads(f'{{"_": "{name}", "kx": {i}, "ky": 7}}')
        blob = p.pack(message)
        expected = (1, i, 7) if name == "aa" else (2, 7, i)
        assert blob == b"".join(n.to_bytes(4, "little") for n in expected), (i, blob.hex())
        del message


def test_names_and_keys_only_their_message_holds_are_not_kept():
    """A str that only its own message holds (json.loads makes every name
    and key so) never comes back once the message is gone: the parser
    keeps no reference to it, so that none is swapped in and out of its
    caches per object. A literal, or a str many objects share, may be
    kept."""
    p = TLParser(json.dumps({"constructors": [
        {"id": 1, "predicate": "aa", "type": "T", "params": [
            {"name": "kx", "type": "int"}, {"name": "some_longer_key_name", "type": "int"}]}]}))
    text = '{"_": "aa", "kx": 1, "some_longer_key_name": 2}'

    def counts(message):
        return [sys.getrefcount(k) for k in message] + [sys.getrefcount(message["_"])]

    packed = json.loads(text)
    for _ in range(3):
        assert p.pack(packed) == b"".join(n.to_bytes(4, "little") for n in (1, 1, 2))
    assert counts(packed) == counts(json.loads(text))


# Pairs of keys of one length and kind whose hashes agree in the low 32 bits
# that the key table and the name table compare first, so that only their
# text tells them apart. Found by the birthday bound among a few hundred
# thousand keys, in a child with a fixed hash seed, so that every run finds
# the same pairs.
COLLIDING_KEYS_SCRIPT = textwrap.dedent("""
    import json, sys
    from Quarn.tl import TLParser

    def pair(make):
        seen = {}
        for i in range(600_000):
            k = make(i)
            low = hash(k) & 0xFFFFFFFF
            if low in seen:
                return seen[low], k
            seen[low] = k
        raise AssertionError("no pair")

    def b36(i, width):
        digits = ""
        for _ in range(width):
            i, d = divmod(i, 36)
            digits += "0123456789abcdefghijklmnopqrstuvwxyz"[d]
        return digits

    makers = {
        5: lambda i: b36(i, 5),
        8: lambda i: f"k{i:07d}",
        12: lambda i: f"key_{i:08d}",
        16: lambda i: f"field_nr_{i:07d}",
        17: lambda i: f"field_nr_{i:08d}",
        24: lambda i: f"a_longer_field_{i:09d}",
        "kind2": lambda i: "名" + "".join(chr(0x4E00 + int(d)) for d in f"{i:06d}"),
    }
    for label, make in makers.items():
        mine, other = pair(make)
        assert mine != other and len(mine) == len(other)
        p = TLParser(json.dumps({"constructors": [{"id": 1, "predicate": "t", "type": "T",
                                                  "params": [{"name": "pad", "type": "int"},
                                                             {"name": mine, "type": "int"}]}]}))
        for key, want in ((other, 0), (mine, 7)):
            for _ in range(2):  # and again, once anything was cached
                message = json.loads(json.dumps({"_": "t", key: 7}))
                blob = p.pack(message)
                assert blob == bytes([1, 0, 0, 0, 0, 0, 0, 0, want, 0, 0, 0]), (label, key, blob)
        # And as constructor names, by the name table.
        p = TLParser(json.dumps({"constructors": [{"id": 5, "predicate": mine, "type": "T",
                                                  "params": []}]}))
        for _ in range(2):
            assert p.pack(json.loads(json.dumps({"_": mine}))) == bytes([5, 0, 0, 0]), label
            try:
                p.pack(json.loads(json.dumps({"_": other})))
            except ValueError as e:
                assert "Unknown constructor" in str(e), (label, e)
            else:
                raise AssertionError((label, other))
    print("ok")
""")


def test_keys_and_names_whose_hashes_collide_are_told_apart_by_text():
    proc = subprocess.run([sys.executable, "-c", COLLIDING_KEYS_SCRIPT],
                          env={**os.environ, "PYTHONHASHSEED": "0"},
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["ok"]

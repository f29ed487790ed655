"""A plain-Python model of Quarn.tl: compile, pack and unpack, written to be
read next to the rules rather than to be fast.

`Model(schema_json)` compiles like `TLSchemaCompiler` and then packs and
unpacks like `TLParser`, with the same results and the same exception
classes and messages (path notes aside). The differential tests run both
on random schemas and values and compare them, so that every change to the
native walks is checked against this one description.

Where the native module makes a choice of its own (the limit of 16,777,215
bytes per string, a vector count that the input cannot hold, a list that
shrinks while it is written), the model makes the same one.

Packing an exact dict takes each field's value once, before the flags words
are worked out, and both flags words and the written fields come from that
one snapshot: caller code run while writing (conversion hooks, iterators,
truth tests) cannot make the message disagree with its own flags. A dict
subclass is asked twice, as the walk over a mapping always was: presence
from the dict's own storage and the value by item access, once for the
flags and once when written; an optional field whose own value set its bit
and whose key is gone by the time it is written is refused with
RuntimeError rather than written as a message that its flags contradict.
A field named "_" is a field like any other.
"""

from __future__ import annotations

import builtins
import collections.abc
import ctypes
import json
import operator
import struct
import sys
import warnings
import zlib

import Quarn.tl as _tl

INT, LONG, DOUBLE, STRING, BYTES, BOOL, VECTOR, OBJECT = range(8)
# The standard profile's own kinds.
SLONG, INT128, INT256, BOXED_BOOL, TRUE, BARE_VECTOR, BARE_OBJECT = range(8, 15)
# A string field named in bytes_fields: written as a string, read as bytes.
RAW_STRING = 15
VECTOR_ID = 0x1CB5C415
BOOL_TRUE_ID, BOOL_FALSE_ID = 0x997275B5, 0xBC799737
_STD_BUILTINS = {"int": INT, "long": SLONG, "double": DOUBLE, "string": STRING, "bytes": BYTES,
                 "int128": INT128, "int256": INT256, "Bool": BOXED_BOOL}
_WIDE = {INT128: 16, INT256: 32}
MAX_FRAMED = 16_777_215
_MISSING = object()

_EXACT = {"int": INT, "#": INT, "long": LONG, "double": DOUBLE, "string": STRING,
          "bytes": BYTES, "byte": BYTES, "Bool": BOOL, "true": BOOL}


def _c_function(name: str, restype, *argtypes):
    """The running interpreter's own C function `name`. Where the module
    hands a value to one of the interpreter's conversions, the model calls
    the same one, so that a failure comes with that interpreter's exception
    and wording (which differ between versions), never a copy of one
    version's text."""
    api = ctypes.PyDLL(ctypes.pythonapi._name, handle=ctypes.pythonapi._handle)
    fn = getattr(api, name)
    fn.restype = restype
    fn.argtypes = list(argtypes)
    return fn


_as_double = _c_function("PyFloat_AsDouble", ctypes.c_double, ctypes.py_object)
_as_uint64 = _c_function("PyLong_AsUnsignedLongLong", ctypes.c_ulonglong, ctypes.py_object)
_as_int64 = _c_function("PyLong_AsLongLong", ctypes.c_longlong, ctypes.py_object)
_as_utf8 = _c_function("PyUnicode_AsUTF8AndSize", ctypes.c_void_p, ctypes.py_object,
                       ctypes.c_void_p)


def tp_name(obj) -> str:
    """The interpreter's name of obj's type, as messages spell it."""
    t = type(obj)
    if t.__flags__ & (1 << 9) or t.__module__ == "builtins":    # a heap type
        return t.__name__
    return f"{t.__module__}.{t.__qualname__}"


def expected(what: str, found) -> TypeError:
    return TypeError(f"Expected {what}, got {tp_name(found)}")


def none_attribute(attr: str) -> AttributeError:
    return AttributeError(f"'NoneType' object has no attribute '{attr}'")


def classify(type_str) -> int:
    if type_str is None:
        raise TypeError("argument of type 'NoneType' is not iterable")
    clean = type_str.split("?")[1] if "?" in type_str else type_str
    if clean in _EXACT:
        return _EXACT[clean]
    return VECTOR if clean.startswith("Vector") else OBJECT


def element_type(type_name: str) -> tuple[int, str]:
    text = type_name.replace("Vector<", "").replace(">", "")
    return classify(text), text


def _c_text(text: str) -> bytes:
    """The UTF-8 of text as far as its first NUL: what a stored name keeps."""
    return text.encode("utf-8").split(b"\0", 1)[0]


class Field:
    def __init__(self, key: str, type_name: str, standard: bool = False) -> None:
        self.key = key                      # the dict key of the field
        self.type_name = type_name
        # What the kind alone does not say: the type text of a vector in the
        # default profile; in the standard one a vector's element (kind,
        # aux) and a bare object's constructor.
        self.aux = type_name
        self.type = INT
        self.optional = False
        self.index = 0                      # which flags word holds the bit
        self.mask = 1                       # bit 0 unless a condition says otherwise
        name = _c_text(key)
        # A flags word, or None: by name here, by type "#" in the standard
        # profile.
        self.role = None if standard else {b"flags": 0, b"flags2": 1}.get(name)
        # An optional field met before any field of its word: no reader sees
        # its bit, so no value may set it.
        self.unread = False

    def skipped(self, flags: list[int]) -> bool:
        """An optional field writes nothing when its bit is clear, and a
        Bool one never does."""
        return self.optional and (self.type == BOOL or not flags[self.index] & self.mask)

    def met_by(self, value) -> bool:
        return value is True if self.type == BOOL else value is not None

    def carries_bytes(self) -> bool:
        """An optional Bool is carried by its bit alone."""
        return self.type != BOOL

    def same_bit(self, other: Field) -> bool:
        return self.index == other.index and self.mask == other.mask


def _unread_bit_error(c: Constructor, f: Field) -> ValueError:
    after = c.fields[c.fields.index(f) + 1:]
    where = "written after it" if any(g.role == f.index for g in after) else "missing"
    word = "flags" if f.index == 0 else "flags2"
    return ValueError(f"Field '{f.key}' cannot be set: its flags word '{word}' is {where}")


def _missing_on_set_bit(c: Constructor, f: Field, set_it, standard: bool = False) -> ValueError:
    """The refusal of optional field f, which carries bytes but has no value
    while its bit is set by `setter`, the first field on the bit whose value
    (by set_it) set it. The word is named by its "#" field in the standard
    profile."""
    setter = next(g for g in c.fields
                  if g is not f and g.role is None and g.optional and g.same_bit(f) and set_it(g))
    word = "flags" if f.index == 0 else "flags2"
    if standard:
        word = next(g.key for g in c.fields if g.role == f.index)
    return ValueError(f"Field '{f.key}' is missing, but '{setter.key}' sets its flag bit "
                      f"{word}.{f.mask.bit_length() - 1}")


class Constructor:
    def __init__(self) -> None:
        self.id = 0
        self.name = ""
        self.fields: list[Field] = []

    def nwords(self) -> int:
        """Two flags words at least (a default-profile condition may name
        "flags2" without such a field), one per "#" field in the standard
        profile."""
        return max([2] + [f.role + 1 for f in self.fields if f.role is not None])


def _reduce_id(value) -> int:
    n = value if type(value) is int else int(value)
    if n < 0:
        n &= 0xFFFFFFFF
    if n >= 1 << 64:
        _as_uint64(n)                       # raises, in the interpreter's words
    if n > 0xFFFFFFFF:
        raise OverflowError("value too large to convert to uint32_t")
    return n


def _str_or_none(v) -> bool:
    return v is None or type(v) is str


class _Unresolved(Exception):
    """A type text that does not resolve, and why."""


def _field_error(c: Constructor, f: Field, text: str) -> ValueError:
    return ValueError(f"{c.name}.{f.key}: {text}")


def _fill_standard_type(c: Constructor, f: Field, earlier: list[Field], text: str,
                        pending: list) -> None:
    """The standard profile's reading of a field's type: "#" is a flags
    word, a condition names an earlier "#" field and a bit 0..31, an
    optional `true` is its bit, and every other type is resolved once all
    entries are read."""
    if "?" not in text:
        if text == "#":
            words = sum(g.role is not None for g in earlier)
            if words >= 256:
                raise _field_error(c, f, "more than 256 '#' fields")
            f.role = words
            f.type = INT
            return
        f.type = OBJECT
        pending.append((c, f, text))
        return
    f.optional = True
    cond, rest = text.split("?", 1)
    word = None
    if "." in cond:
        word_name, bit = cond.split(".", 1)
        for g in earlier:
            if g.role is not None and g.key == word_name:
                word = g
    if word is None:
        raise _field_error(c, f, f"condition '{cond}' names no earlier '#' field")
    if not (1 <= len(bit) <= 2 and all(ch in "0123456789" for ch in bit) and int(bit) <= 31):
        raise _field_error(c, f, f"condition '{cond}' needs a bit 0..31")
    f.mask = 1 << int(bit)
    f.index = word.role
    if rest == "true":
        f.type = BOOL
        return
    f.type = OBJECT
    pending.append((c, f, rest))


def _fill_field(param, c: Constructor | None = None, earlier: list[Field] | None = None,
                pending: list | None = None) -> Field:
    if type(param) is not dict:
        if param is None:
            raise TypeError("'NoneType' object is not subscriptable")
        raise expected("dict", param)
    name = param["name"]
    type_str = param["type"]
    if not _str_or_none(name):
        raise expected("str", name)
    if not _str_or_none(type_str):
        raise expected("str", type_str)
    if name is None:
        raise none_attribute("encode")
    name.encode("utf-8")
    f = Field(name, type_str, pending is not None)
    f.type = classify(type_str)
    type_str.encode("utf-8")
    if pending is not None:
        _fill_standard_type(c, f, earlier, type_str, pending)
        return f
    if "?" in type_str:
        f.optional = True
        cond = type_str.split("?", 1)[0]
        if "." in cond:
            flags_name, bit_text = cond.split(".", 1)
            if "." in bit_text:
                raise ValueError("too many values to unpack (expected 2)")
            bit = int(bit_text, 10)
            if not -(1 << 63) <= bit < 1 << 63:
                _as_int64(bit)              # raises, in the interpreter's words
            if not -(1 << 31) <= bit < 1 << 31:
                raise OverflowError("value too large to convert to int")
            f.mask = 1 << (bit % 32)
            f.index = 1 if flags_name == "flags2" else 0
    return f


def _fill_constructor(entry, pending: list | None = None) -> Constructor:
    if entry is None:
        raise none_attribute("get")
    name = ""
    for key in ("predicate", "method", "type"):
        if key in entry:
            name = entry[key]
            break
    result_type = entry.get("type", "")
    params = entry.get("params", _MISSING)
    if not _str_or_none(name):
        raise expected("str", name)
    if not _str_or_none(result_type):
        raise expected("str", result_type)
    if params is not _MISSING and params is not None and type(params) is not list:
        raise expected("list", params)
    if name is None:
        raise none_attribute("encode")
    c = Constructor()
    c.name = _c_text(name).decode("utf-8")
    c.result_type = _c_text(result_type).decode("utf-8") if result_type else c.name
    if "id" in entry:
        c.id = _reduce_id(entry["id"])
    if params is None:
        raise TypeError("object of type 'NoneType' has no len()")
    if params is not _MISSING:
        for p in tuple(params):
            c.fields.append(_fill_field(p, c, c.fields, pending))
    words_before = set()
    for f in c.fields:
        if f.role is not None:
            words_before.add(f.role)
        elif f.optional and f.index not in words_before:
            f.unread = True
    return c


def _may_be_empty(c: Constructor) -> bool:
    return all(f.role is None and (f.optional or f.type in (TRUE, BARE_OBJECT)) for f in c.fields)


class Model:
    """Compiles `schema_json` (JSON text or an exact dict), then packs and
    unpacks as a parser of that schema does."""

    def __init__(self, schema_json, standard: bool = False, strict: bool = False,
                 bytes_fields=None) -> None:
        self.standard = standard
        self.strict = strict
        if bytes_fields is not None:
            if isinstance(bytes_fields, (str, bytes)):
                raise TypeError("bytes_fields must be an iterable of str, not "
                                f"{tp_name(bytes_fields)}")
            bytes_fields = tuple(bytes_fields)
            for name in bytes_fields:
                if not isinstance(name, str):
                    raise TypeError(f"bytes_fields must be an iterable of str, not of {tp_name(name)}")
        schema = json.loads(schema_json) if isinstance(schema_json, str) else schema_json
        if schema is not None and type(schema) is not dict:
            raise expected("dict", schema)
        if schema is None:
            raise none_attribute("get")
        ctors = schema.get("constructors", [])
        if ctors is not None and type(ctors) is not list:
            raise expected("list", ctors)
        if ctors is None:
            raise none_attribute("extend")
        entries = list(ctors)
        constructor_count = len(entries)
        entries.extend(schema.get("methods", []))
        self.by_id: dict[int, Constructor] = {}
        self.by_name: dict[bytes, Constructor] = {}
        records = []
        pending = [] if standard else None
        for entry in entries:
            if entry is not None and type(entry) is not dict:
                raise expected("dict", entry)
            c = _fill_constructor(entry, pending)
            records.append(c)
            self.by_id[c.id] = c
            self.by_name[c.name.encode("utf-8")] = c
        # What type texts resolve against: the constructors' types and names.
        self.types: dict[str, list] = {}
        self.constructor_names: dict[str, Constructor] = {}
        for c in records[:constructor_count]:
            entry = self.types.setdefault(c.result_type, [0, None])
            entry[0] += 1
            entry[1] = c
            self.constructor_names[c.name] = c
        for c, f, text in pending or ():
            try:
                f.type, f.aux = self._resolve_standard(text, True)
            except _Unresolved as e:
                raise _field_error(c, f, f"cannot resolve type '{text}': {e}") from None
        for c, f, text in pending or ():
            try:
                self._check_counted(f.type, f.aux)
            except _Unresolved as e:
                raise _field_error(c, f, f"cannot resolve type '{text}': {e}") from None
        for name in bytes_fields or ():
            self._read_as_bytes(records, name)

    @staticmethod
    def _read_as_bytes(records: list, name: str) -> None:
        """bytes_fields: the string fields called `name` ("entry.field") are
        read as bytes."""
        name.encode("utf-8")
        entry, dot, field = name.rpartition(".")
        found = [f for c in records if dot and _c_text(c.name) == entry.encode("utf-8")
                 for f in c.fields if f.role is None and f.key == field]
        if not found:
            raise ValueError(f"bytes_fields: '{name}' names no field of the schema")
        strings = True
        for f in found:
            if f.type in (STRING, RAW_STRING):
                f.type = RAW_STRING
            elif f.type in (VECTOR, BARE_VECTOR):
                # The innermost elements: a default-profile vector collapses
                # to them, a standard one nests (kind, aux) pairs.
                levels, aux = [], f.aux if not isinstance(f.aux, str) else element_type(f.aux)
                while aux[0] in (VECTOR, BARE_VECTOR) and not isinstance(aux[1], str):
                    levels.append(aux[0])
                    aux = aux[1]
                if aux[0] != STRING:
                    strings = False
                    continue
                aux = (RAW_STRING, None)
                for kind in reversed(levels):
                    aux = (kind, aux)
                f.aux = aux
            else:
                strings = False
        if not strings:
            raise ValueError(f"bytes_fields: '{name}' is not a string field")

    def _check_counted(self, kind, aux) -> None:
        """Refuses vectors, at any level, of elements that may take no bytes."""
        while kind in (VECTOR, BARE_VECTOR):
            kind, aux = aux
            if kind == BARE_OBJECT and _may_be_empty(aux):
                raise _Unresolved(f"a vector of '{aux.name}', which may take no bytes")

    # ---- type texts ---------------------------------------------------------------------

    def _resolve_named(self, text: str):
        if text.startswith("%"):
            entry = self.types.get(text[1:])
            if entry is None or entry[0] != 1:
                raise _Unresolved(f"'{text}' needs a type with one constructor")
            return BARE_OBJECT, entry[1]
        if text in self.types:
            return OBJECT, None
        if text in self.constructor_names:
            return BARE_OBJECT, self.constructor_names[text]
        raise _Unresolved(f"'{text}' is not a type of the schema")

    def _resolve_standard(self, text: str, top: bool):
        """(kind, aux) of a type text by the standard profile's rules."""
        if top and text == "true":
            return TRUE, None
        if top and len(text) > 1 and text[0] == "!":
            return OBJECT, None
        if text in _STD_BUILTINS:
            return _STD_BUILTINS[text], None
        if text[:7] in ("Vector<", "vector<") and len(text) > 8 and text.endswith(">"):
            return (VECTOR if text[0] == "V" else BARE_VECTOR), \
                self._resolve_standard(text[7:-1], False)
        return self._resolve_named(text)

    def _resolve_default(self, text: str):
        if "?" in text:
            raise _Unresolved(f"'{text}' is not a type of the schema")
        t = classify(text)
        if t == OBJECT:
            return self._resolve_named(text)
        if t != VECTOR:
            return t, None
        kind, inner = element_type(text)
        while kind == VECTOR:
            again_kind, again = element_type(inner)
            if again == inner:
                break
            kind, inner = again_kind, again
        if kind == OBJECT and element_type(text)[1] not in self.types:
            raise _Unresolved(f"'{element_type(text)[1]}' is not a type of the schema")
        return VECTOR, text

    def _resolve_top(self, type_text):
        if not isinstance(type_text, str):
            raise expected("str", type_text)
        type_text.encode("utf-8")
        try:
            if self.standard:
                kind, aux = self._resolve_standard(type_text, True)
                self._check_counted(kind, aux)
                return kind, aux
            return self._resolve_default(type_text)
        except _Unresolved as e:
            raise ValueError(f"Cannot resolve type '{type_text}': {e}") from None

    # ---- pack ---------------------------------------------------------------------------

    def pack(self, value, type=None) -> bytes:      # noqa: A002 - the module's keyword
        out = bytearray()
        if type is not None:
            kind, aux = self._resolve_top(type)
        try:
            if type is None:
                self._write_object(out, value)
            else:
                self._write_value(out, value, kind, aux)
        except Exception as e:
            path = _path_of(e)
            if path.pending is not None:        # a top-level vector's index
                _add_segment(path, None, None)
            raise _family(e, "pack", path=path) from None
        return bytes(out)

    def _write_bare(self, out: bytearray, value, c: Constructor) -> None:
        if not isinstance(value, dict):
            raise expected("dict", value)
        exact = type(value) is dict
        name = dict.get(value, "_") if exact else value.get("_")
        if name is not None:
            if type(name) is not str:
                raise expected("str", name)
            if _c_text(name) != c.name.encode("utf-8"):
                raise ValueError(f"Expected '{c.name}' for a bare object, got '{name}'")
        if exact:
            self._write_dict_fields(out, c, value, boxed=False)
        else:
            self._write_mapping_fields(out, c, value, boxed=False)

    def _check_strict(self, c: Constructor, d: dict, present, value_of) -> None:
        """strict=True: every key is "_" or a field's name, compared by
        text, every required value field is present, and every field of a
        truth value given is True or False (or None where optional)."""
        for k in list(dict.keys(d)):
            if isinstance(k, str) and (str.__eq__(k, "_") or
                                       any(str.__eq__(k, f.key) for f in c.fields)):
                continue
            with _At(_path_of, c, None):
                if isinstance(k, str):
                    raise ValueError(f"{c.name} has no field '{str.__str__(k)}'")
                raise ValueError(f"{c.name} has no field {k!r}")
        for f in c.fields:
            if f.role is None and not f.optional and not present(f):
                with _At(_path_of, c, f):
                    raise ValueError(f"{c.name} requires field '{f.key}'")
        for f in c.fields:
            if f.role is not None or f.type not in (BOOL, BOXED_BOOL, TRUE):
                continue
            with _At(_path_of, c, f):
                v = value_of(f)
                if v is _MISSING or v is True or v is False or (v is None and f.optional):
                    continue
                allowed = "True, False or None" if f.optional else "True or False"
                raise TypeError(f"{c.name}.{f.key} must be {allowed}, got {tp_name(v)}")

    def _write_object(self, out: bytearray, value) -> None:
        exact = type(value) is dict
        name = dict.get(value, "_") if exact else value.get("_")
        if name is not None and type(name) is not str:
            raise expected("str", name)
        if name is None or name == "":
            raise ValueError("Object must have '_' field")
        if not isinstance(value, dict):
            raise expected("dict", value)
        c = self.by_name.get(_c_text(name))
        if c is None:
            raise ValueError(f"Unknown constructor: {name}")
        if exact:
            self._write_dict_fields(out, c, value)
        else:
            self._write_mapping_fields(out, c, value)

    def _write_dict_fields(self, out: bytearray, c: Constructor, d: dict,
                           boxed: bool = True) -> None:
        # One look at the dict: every field's value, held from here on.
        snapshot = []
        for f in c.fields:
            with _At(_path_of, c, f):
                snapshot.append(_MISSING if f.role is not None else dict.get(d, f.key, _MISSING))
        flags = [0] * c.nwords()
        for f, v in zip(c.fields, snapshot):
            if f.role is None and f.optional and v is not _MISSING and f.met_by(v):
                flags[f.index] |= f.mask
        for f, v in zip(c.fields, snapshot):
            if f.unread and v is not _MISSING and f.met_by(v):
                with _At(_path_of, c, f):
                    raise _unread_bit_error(c, f)
        # A bit set by one field requires every other field on it that
        # carries bytes: the reader reads them all once it sees the bit.
        for f, v in zip(c.fields, snapshot):
            if (f.role is None and f.optional and f.carries_bytes() and v is _MISSING
                    and not f.unread and flags[f.index] & f.mask):
                given = {id(g): w for g, w in zip(c.fields, snapshot)}
                with _At(_path_of, c, f):
                    raise _missing_on_set_bit(
                        c, f, lambda g: given[id(g)] is not _MISSING and g.met_by(given[id(g)]),
                        self.standard)
        if self.strict:
            given = {id(g): w for g, w in zip(c.fields, snapshot)}
            self._check_strict(c, d, lambda g: given[id(g)] is not _MISSING,
                               lambda g: given[id(g)])
        if boxed:
            out += struct.pack("<I", c.id)
        for f, v in zip(c.fields, snapshot):
            if f.role is not None:
                out += struct.pack("<I", flags[f.role])
            elif not f.skipped(flags) and not f.unread:
                with _At(_path_of, c, f):
                    self._write_field(out, f, v)

    def _write_mapping_fields(self, out: bytearray, c: Constructor, d: dict,
                              boxed: bool = True) -> None:
        def fetch(f: Field):
            return d[f.key] if dict.__contains__(d, f.key) else _MISSING

        if self.strict:
            self._check_strict(c, d, lambda g: dict.__contains__(d, g.key), fetch)
        flags = [0] * c.nwords()
        set_bit = set()             # the fields whose own value set their bit
        for i, f in enumerate(c.fields):
            if f.role is None and f.optional:
                with _At(_path_of, c, f):
                    v = fetch(f)
                    if v is not _MISSING and f.met_by(v):
                        if f.unread:
                            raise _unread_bit_error(c, f)
                        flags[f.index] |= f.mask
                        set_bit.add(i)
        if boxed:
            out += struct.pack("<I", c.id)
        for i, f in enumerate(c.fields):
            if f.role is not None:
                out += struct.pack("<I", flags[f.role])
            elif not f.skipped(flags) and not f.unread:
                with _At(_path_of, c, f):
                    v = fetch(f)
                    if v is _MISSING and i in set_bit:
                        # Its bit is written already; without the field the
                        # message would not match its own flags.
                        raise RuntimeError("dictionary changed while packed: a field that "
                                           "set its flag bit is gone")
                    if v is _MISSING and f.optional:
                        raise _missing_on_set_bit(c, f, lambda g: c.fields.index(g) in set_bit,
                                                  self.standard)
                    self._write_field(out, f, v)

    def _write_field(self, out: bytearray, f: Field, v) -> None:
        if v is not _MISSING:
            self._write_value(out, v, f.type, f.aux)
        elif not f.optional:
            self._write_missing(out, f.type, f.aux)

    def _write_missing(self, out: bytearray, t: int, aux) -> None:
        if t in (INT, BOOL):
            out += bytes(4)
        elif t in (LONG, DOUBLE, SLONG):
            out += bytes(8)
        elif t in (STRING, BYTES, RAW_STRING):
            out += bytes(4)
        elif t in _WIDE:
            out += bytes(_WIDE[t])
        elif t == BOXED_BOOL:
            out += struct.pack("<I", BOOL_FALSE_ID)
        elif t == TRUE:
            pass
        elif t == VECTOR:
            out += struct.pack("<II", VECTOR_ID, 0)
        elif t == BARE_VECTOR:
            out += bytes(4)
        elif t == BARE_OBJECT:
            self._write_bare(out, {}, aux)
        else:
            self._write_object(out, {})

    def _write_value(self, out: bytearray, v, t: int, type_name) -> None:
        if t == SLONG:
            n = _as_int(v)
            if not -(1 << 63) <= n < 1 << 63:
                raise OverflowError("value too large to convert to int64_t")
            out += struct.pack("<q", n)
        elif t in _WIDE:
            n = _as_int(v)
            size = _WIDE[t]
            if not -(1 << (8 * size - 1)) <= n < 1 << (8 * size - 1):
                raise OverflowError(f"value too large to convert to int{8 * size}")
            out += n.to_bytes(size, "little", signed=True)
        elif t in (BOOL, BOXED_BOOL, TRUE) and self.strict and v is not True and v is not False:
            raise expected("bool", v)
        elif t == BOXED_BOOL:
            truth = v is True or (v is not False and v is not None and bool(v))
            out += struct.pack("<I", BOOL_TRUE_ID if truth else BOOL_FALSE_ID)
        elif t == TRUE:
            pass
        elif t == BARE_VECTOR:
            self._write_vector(out, v, type_name, bare=True)
        elif t == BARE_OBJECT:
            self._write_bare(out, v, type_name)
        elif t == INT:
            n = _as_int(v)
            if not -(1 << 31) <= n < 1 << 31:
                raise OverflowError("value too large to convert to int32_t")
            out += struct.pack("<i", n)
        elif t == LONG:
            n = _as_int(v)
            if n < 0:
                raise OverflowError("can't convert negative value to uint64_t")
            if n >= 1 << 64:
                _as_uint64(n)               # raises, in the interpreter's words
            out += struct.pack("<Q", n)
        elif t == DOUBLE:
            out += struct.pack("<d", _as_double(v))
        elif t in (STRING, RAW_STRING):
            if v is None:
                raise none_attribute("encode")
            if isinstance(v, bytes):
                _write_frame(out, bytes(v))
            elif not isinstance(v, str) and isinstance(v, collections.abc.Buffer):
                zlib.crc32(v)               # a plain export's refusal, in its own words
                _write_frame(out, bytes(memoryview(v)))
            else:
                if not isinstance(v, str):
                    _as_utf8(v, None)       # raises, in the interpreter's words
                _write_frame(out, str.encode(v, "utf-8"))
        elif t == BYTES:
            if v is None:
                raise TypeError("object of type 'NoneType' has no len()")
            if not isinstance(v, bytes):
                raise expected("bytes", v)
            _write_frame(out, bytes(v))
        elif t == BOOL:
            truth = 1 if v is True else 0 if v is False or v is None else int(bool(v))
            out += struct.pack("<I", truth)
        elif t == VECTOR:
            self._write_vector(out, v, type_name)
        else:
            self._write_object(out, v)

    def _write_vector(self, out: bytearray, v, type_name, bare: bool = False) -> None:
        if type(v) is list:
            items = v
        elif isinstance(v, list):
            raise expected("list", v)
        else:
            items = list(v)
        elem, elem_name = element_type(type_name) if isinstance(type_name, str) else type_name
        count = len(items)
        if not bare:
            out += struct.pack("<I", VECTOR_ID)
        out += struct.pack("<I", count)
        for i in range(count):
            try:
                # Conversions of earlier elements may have shortened the list.
                if i >= len(items):
                    raise RuntimeError("list changed size during iteration")
                self._write_value(out, items[i], elem, elem_name)
            except Exception as e:
                _path_of(e).pending = i
                raise

    # ---- unpack -------------------------------------------------------------------------

    def unpack(self, data, type=None):      # noqa: A002 - the module's keyword
        if data is None:
            raise TypeError("object of type 'NoneType' has no len()")
        if builtins.type(data) is not bytes and not isinstance(data, collections.abc.Buffer):
            raise TypeError("Argument 'data' has incorrect type "
                            f"(expected a bytes-like object, got {tp_name(data)})")
        kind = None
        if type is not None:
            kind, aux = self._resolve_top(type)
        if builtins.type(data) is not bytes:
            zlib.crc32(data)            # the buffer protocol's refusal, in its own words
            data = memoryview(data).tobytes()
        r = _Reader(self, data)
        return r.walk(r.read_object if kind is None else lambda: r.read_value(kind, aux),
                      kind is not None)

    def unpack_from(self, buffer, offset=0, type=None):   # noqa: A002 - the module's keyword
        offset = max(min(operator.index(offset), sys.maxsize), -sys.maxsize - 1)
        kind = None
        if type is not None:
            kind, aux = self._resolve_top(type)
        if builtins.type(buffer) is not bytes:
            zlib.crc32(buffer)          # the buffer protocol's refusal, in its own words
        data = memoryview(buffer).tobytes() if builtins.type(buffer) is not bytes else buffer
        if not 0 <= offset <= len(data):
            raise ValueError(f"offset {offset} is outside the buffer of {len(data)} bytes")
        r = _Reader(self, data[offset:], offset)
        result = r.walk(r.read_object if kind is None else lambda: r.read_value(kind, aux),
                        kind is not None)
        return result, offset + min(r.pos, r.size)


# The class of each family for the built-in class a failure has always had.
_FAMILY = {
    "unpack": {ValueError: _tl.TLDecodeValueError, UnicodeDecodeError: _tl.TLUnicodeDecodeError},
    "pack": {ValueError: _tl.TLEncodeValueError, TypeError: _tl.TLEncodeTypeError,
             OverflowError: _tl.TLEncodeOverflowError, AttributeError: _tl.TLEncodeAttributeError,
             UnicodeEncodeError: _tl.TLUnicodeEncodeError, RuntimeError: _tl.TLEncodeRuntimeError},
}


class _At:
    """Records, on an exception that leaves the block, the field of the
    object it failed in (its `field` None: in the object itself), taking
    the vector index pending from inside: the path pack and unpack give."""

    def __init__(self, segs_of, c: Constructor, f: Field | None) -> None:
        self.segs_of, self.c, self.f = segs_of, c, f

    def __enter__(self):
        return self

    def __exit__(self, kind, e, tb) -> bool:
        if isinstance(e, Exception):
            _add_segment(self.segs_of(e), self.c.name, None if self.f is None else self.f.key)
        return False


class _Path:
    """Segments (constructor, field, index), innermost first, and the index
    a vector left pending for the segment of the field that holds it."""

    def __init__(self) -> None:
        self.segs: list = []
        self.pending = None

    def as_tuple(self) -> tuple:
        parts: list = []
        for k, (ctor, field, index) in enumerate(reversed(self.segs)):
            if ctor is not None and k == 0:
                parts.append(ctor)
            if field is not None:
                parts.append(field)
            if index is not None:
                parts.append(index)
        return tuple(parts)


def _add_segment(path: _Path, ctor, field) -> None:
    path.segs.append((ctor, field, path.pending))
    path.pending = None


def _path_of(e: BaseException) -> _Path:
    """The path a pack records on its exception."""
    if "_tl_path" not in e.__dict__:
        e.__dict__["_tl_path"] = _Path()
    return e.__dict__["_tl_path"]


def _from_caller(e: BaseException) -> bool:
    """Whether e was raised in code of the caller's (a hook): its traceback
    passes through a frame that is not this model's."""
    tb = e.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename != __file__:
            return True
        tb = tb.tb_next
    return False


def _family(e: Exception, walk: str, truncated: bool = True, position: int = 0,
            path: _Path | None = None) -> Exception:
    """The exception a failed walk raises for e: of Quarn.tl's family for
    the walk and e's exact class, unless caller code raised it."""
    classes = dict(_FAMILY[walk])
    if walk == "unpack":
        classes[RuntimeError] = _tl.TLTruncatedError if truncated else _tl.TLDecodeRuntimeError
    cls = classes.get(type(e))
    if cls is None or _from_caller(e):
        return e
    fresh = cls(*e.args)
    if isinstance(e, AttributeError):
        fresh.name, fresh.obj = e.name, e.obj
    if walk == "unpack":
        fresh.position = position
    fresh.path = (path or _Path()).as_tuple()
    return fresh


def _as_int(v) -> int:
    if isinstance(v, int):
        return int.__index__(v) if type(v) is not int else v
    conv = getattr(type(v), "__int__", None)
    if conv is None:
        raise TypeError("an integer is required")
    r = conv(v)
    if type(r) is int:
        return r
    if not isinstance(r, int):
        raise TypeError(f"__int__ returned non-int (type {tp_name(r)})")
    warnings.warn(f"__int__ returned non-int (type {tp_name(r)}).  The ability to return an "
                  "instance of a strict subclass of int is deprecated, and may be removed "
                  "in a future version of Python.", DeprecationWarning, stacklevel=2)
    return int.__index__(r)


def _write_frame(out: bytearray, data: bytes) -> None:
    n = len(data)
    if n > MAX_FRAMED:
        raise ValueError(f"string or bytes value of {n} bytes is over the TL limit of "
                         "16777215 bytes")
    out += bytes([n]) if n <= 253 else bytes([254]) + n.to_bytes(3, "little")
    out += data
    out += bytes(-len(out) % 4)


class _Reader:
    """One unpack: the input, the position and the sticky shortage flag."""

    def __init__(self, model: Model, data: bytes, base: int = 0) -> None:
        self.model = model
        self.buf = data
        self.size = len(data)
        self.base = base        # where `data` starts in the caller's buffer
        self.pos = 0
        self.error = False
        self.fail_pos = None    # where content that cannot be right was found
        self.bad_count = False  # a count that reads as negative: no shortage
        self.data_at = 0        # where the last frame's data starts
        self.path = _Path()     # where the walk failed

    def walk(self, read, typed: bool = False):
        """read(), or its failure as the family's exception."""
        try:
            try:
                result = read()
            finally:
                # A top-level vector's index, where one failed.
                if typed and self.path.pending is not None:
                    _add_segment(self.path, None, None)
            if self.error:
                self.fail_pos = self.base + self.pos
                raise RuntimeError(f"Parse error at position {self.base + self.pos}")
            return result
        except Exception as e:
            at = self.fail_pos if self.fail_pos is not None else self.base + self.pos
            raise _family(e, "unpack", not self.bad_count, at, self.path) from None

    def fail_at(self, offset: int) -> None:
        self.fail_pos = self.base + offset

    def take(self, n: int) -> bytes | None:
        if self.size - self.pos < n:
            self.error = True
            return None
        b = self.buf[self.pos:self.pos + n]
        self.pos += n
        return b

    def u32(self) -> int:
        b = self.take(4)
        return int.from_bytes(b, "little") if b else 0

    def frame(self) -> bytes | None:
        start = self.pos
        if start >= self.size:
            return None
        n = self.buf[start]
        self.pos = start + 1
        if n == 254:
            if self.size - start < 4:
                return None
            n = int.from_bytes(self.buf[start + 1:start + 4], "little")
            self.pos = start + 4
        end = self.pos + n + -(self.pos + n) % 4        # padding included
        if end > self.size:
            return None
        self.data_at = self.pos
        data = self.buf[self.pos:self.pos + n]
        self.pos = end
        return data

    def read_value(self, t: int, type_name):
        if t == SLONG:
            b = self.take(8)
            return int.from_bytes(b, "little", signed=True) if b else 0
        if t in _WIDE:
            b = self.take(_WIDE[t])
            return int.from_bytes(b, "little", signed=True) if b else 0
        if t == BOXED_BOOL:
            b = self.take(4)
            if b is None:
                return False
            bid = int.from_bytes(b, "little")
            if bid not in (BOOL_TRUE_ID, BOOL_FALSE_ID):
                self.fail_at(self.pos - 4)
                raise ValueError(f"Invalid Bool ID: 0x{bid:08x}")
            return bid == BOOL_TRUE_ID
        if t == TRUE:
            return True
        if t == BARE_VECTOR:
            return self.read_vector(type_name, bare=True)
        if t == BARE_OBJECT:
            return self.read_fields(type_name)
        if t == INT:
            return struct.unpack("<i", struct.pack("<I", self.u32()))[0]
        if t == LONG:
            b = self.take(8)
            return int.from_bytes(b, "little") if b else 0
        if t == DOUBLE:
            b = self.take(8)
            return struct.unpack("<d", b)[0] if b else 0.0
        if t in (STRING, BYTES, RAW_STRING):
            data = self.frame()
            if data is None:
                self.error = True
                data = b""
            if t != STRING:
                return data
            try:
                return data.decode("utf-8")
            except UnicodeDecodeError as e:
                self.fail_at(self.data_at + e.start)
                raise
        if t == BOOL:
            return self.u32() != 0
        if t == VECTOR:
            return self.read_vector(type_name)
        return self.read_object()

    def read_vector(self, type_name, bare: bool = False) -> list:
        vid = VECTOR_ID if bare else self.u32()
        if self.error:
            return []
        if vid != VECTOR_ID:
            self.error = True
            self.fail_at(self.pos - 4)
            raise ValueError(f"Invalid vector ID: 0x{vid:08x}")
        count_at = self.pos
        count = struct.unpack("<i", struct.pack("<I", self.u32()))[0]
        if self.error:
            return []
        if count < 0:
            self.error = True
            self.bad_count = True
            self.fail_at(count_at)
            raise RuntimeError(f"Parse error at position {self.base + count_at}")
        if count > max(self.size - self.pos, 0) // 4:
            self.error = True
            self.fail_at(self.pos)
            raise RuntimeError(f"Parse error at position {self.base + self.pos}")
        elem, elem_name = element_type(type_name) if isinstance(type_name, str) else type_name
        items = []
        for i in range(count):
            try:
                items.append(self.read_value(elem, elem_name))
            except Exception:
                self.path.pending = i
                raise
            if self.error:          # the walk ends at the first shortage
                self.path.pending = i
                break
        return items

    def read_object(self):
        if self.size - self.pos < 4:
            self.error = True
            return None
        cid = self.u32()
        c = self.model.by_id.get(cid)
        if c is None:
            self.fail_at(self.pos - 4)
            raise ValueError(f"Unknown constructor ID: 0x{cid:08x}")
        return self.read_fields(c)

    def read_fields(self, c: Constructor) -> dict:
        d = {"_": c.name}
        flags = [0] * c.nwords()
        for f in c.fields:
            if f.role is not None:
                flags[f.role] = self.u32()
                if self.error:
                    _add_segment(self.path, c.name, f.key)
                    return d
                continue
            if f.optional:
                bit = bool(flags[f.index] & f.mask)
                if f.type == BOOL or not bit:
                    d[f.key] = bit if f.type == BOOL else None
                    continue
            with _At(lambda e: self.path, c, f):
                v = self.read_value(f.type, f.aux)
            if self.error:
                _add_segment(self.path, c.name, f.key)
                return d
            d[f.key] = v
        return d

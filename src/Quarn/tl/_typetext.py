"""TL type texts read the way the native parser reads them, for the Python
tools: the command line turns JSON back into the values a field or a
``type=`` string takes, and the stub generator writes their Python types.

``TypeReader(schema, standard)`` knows a schema's type names and
constructor names as the compiler indexes them. ``reader.field(name, text)``
reads one parameter of an entry and ``reader.top(text)`` a ``type=`` string;
both give ``TLType`` trees, or ``None`` where the native parser would refuse
the text. What each profile means is in docs/tl-profiles.md.

The default profile classifies a text by name (after its first ``?``): a
vector's elements are the text with every ``Vector<`` and every ``>``
removed, classified again, so that ``Vector<Vector<int>>`` is one vector of
ints. The standard profile resolves ``Vector<T>`` (boxed) and ``vector<T>``
(bare) level by level, and ``%T`` or a constructor name as a bare object.
"""

from dataclasses import dataclass
from typing import Any

__all__ = ["TLField", "TLType", "TypeReader", "entry_name"]

# The kinds of value a type text stands for.
INT = "int"          # int, #: a 32-bit word
LONG = "long"        # 64 bits, unsigned in the default profile, signed in the standard one
INT128 = "int128"
INT256 = "int256"
DOUBLE = "double"
STRING = "string"
BYTES = "bytes"
BOOL = "bool"        # Bool, and true where it is a word or a flag bit
TRUE = "true"        # a required true of the standard profile: no bytes, reads as True
VECTOR = "vector"
OBJECT = "object"    # a boxed object; its name the TL type, or "" for any
BARE = "bare"        # a bare object; its name the constructor


@dataclass(frozen=True)
class TLType:
    """One level of a type. A vector has ``elem``, the type of its elements;
    an ``elem`` of ``None`` is a vector of such vectors, level after level
    (the default profile's reading of ``Vector`` and of texts whose
    elements never stop being vectors)."""

    kind: str
    name: str = ""
    elem: "TLType | None" = None


@dataclass(frozen=True)
class TLField:
    """One parameter of an entry. A flags word is computed by ``pack`` and is
    no key of the dictionaries (``type`` is then ``None``). ``type`` is also
    ``None`` for a text the parser refuses."""

    flags_word: bool
    optional: bool
    type: TLType | None


_DEFAULT_NAMES = {
    "#": INT, "int": INT, "long": LONG, "byte": BYTES, "bytes": BYTES, "Bool": BOOL,
    "true": BOOL, "double": DOUBLE, "string": STRING,
}
_STANDARD_NAMES = {
    "int": INT, "long": LONG, "double": DOUBLE, "string": STRING, "bytes": BYTES,
    "int128": INT128, "int256": INT256, "Bool": BOOL,
}


def _to_nul(text: str) -> str:
    """A name as the compiler keeps it: up to its first NUL."""
    return text.split("\0", 1)[0] if "\0" in text else text


def entry_name(entry: dict[str, Any]) -> Any:
    """An entry's name: the first of "predicate", "method" and "type" that it
    has, whatever its value, else ``""``; names are kept up to a NUL."""
    for key in ("predicate", "method", "type"):
        if key in entry:
            name = entry[key]
            return _to_nul(name) if isinstance(name, str) else name
    return ""


def _classify(text: str) -> str:
    """The default profile's kind of a text: by the piece after its first
    "?" (up to the next one), else by the whole text."""
    if "?" in text:
        text = text.split("?", 2)[1]
    kind = _DEFAULT_NAMES.get(text)
    if kind is not None:
        return kind
    return VECTOR if text.startswith("Vector") else OBJECT


def _piece(text: str) -> str:
    """The part of a text that ``_classify`` reads."""
    return text.split("?", 2)[1] if "?" in text else text


def _strip_vector(text: str) -> str:
    """Every "Vector<" (leftmost first, without overlaps) and then every ">"
    removed."""
    return "".join(part.replace(">", "") for part in text.split("Vector<"))


class TypeReader:
    """The type texts of one schema, read by one profile."""

    def __init__(self, schema: dict[str, Any], standard: bool = False) -> None:
        self.standard = standard
        # Each result type's constructors, and each constructor by its name;
        # of two with one name, the later is the one that counts. Methods
        # are neither.
        self.types: dict[str, list[str]] = {}
        self.constructors: set[str] = set()
        self._entries: dict[str, dict[str, Any]] = {}
        # Readings of whole type texts: a schema names few types many times.
        self._seen: dict[str, TLType | None] = {}
        ctors = schema.get("constructors") if isinstance(schema, dict) else None
        for entry in ctors if isinstance(ctors, list) else ():
            if not isinstance(entry, dict):
                continue
            name = entry_name(entry)
            if not isinstance(name, str):
                continue
            result = entry.get("type")
            result = _to_nul(result) if isinstance(result, str) and result else name
            self.types.setdefault(result, []).append(name)
            self.constructors.add(name)
            self._entries[name] = entry

    # ---- a parameter of an entry -------------------------------------------------------

    def field(self, name: str, text: str, earlier_words: tuple[str, ...] = ()) -> TLField:
        """Parameter ``name`` of type ``text``; ``earlier_words`` are the names
        of the flags words before it (what a standard condition may name)."""
        if self.standard:
            return self._standard_field(text, earlier_words)
        if _to_nul(name) in ("flags", "flags2"):
            return TLField(flags_word=True, optional="?" in text, type=None)
        try:
            t = self._seen[text]
        except KeyError:
            t = self._seen[text] = self._default_type(text, _to_nul(text))
        return TLField(flags_word=False, optional="?" in text, type=t)

    def _standard_field(self, text: str, earlier_words: tuple[str, ...]) -> TLField:
        cond, q, rest = text.partition("?")
        if not q:
            if text == "#":
                return TLField(flags_word=True, optional=False, type=None)
            return TLField(flags_word=False, optional=False, type=self._standard(text, True))
        word, dot, bit = cond.partition(".")
        valid = (bool(dot) and word in earlier_words and 1 <= len(bit) <= 2
                 and bit.isascii() and bit.isdigit() and int(bit) <= 31)
        if not valid:
            return TLField(flags_word=False, optional=True, type=None)
        if rest == "true":
            return TLField(flags_word=False, optional=True, type=TLType(BOOL))
        return TLField(flags_word=False, optional=True, type=self._standard(rest, True))

    def fields(self, entry: dict[str, Any]) -> list[tuple[str, TLField]]:
        """(name, reading) of each parameter of an entry whose name and type
        are text, in order."""
        out = []
        words: list[str] = []
        for param in entry.get("params") or ():
            if not isinstance(param, dict):
                continue
            name, text = param.get("name"), param.get("type")
            if not isinstance(name, str) or not isinstance(text, str):
                continue
            reading = self.field(name, text, tuple(words))
            if reading.flags_word:
                words.append(name)
            out.append((name, reading))
        return out

    # ---- a type= string ------------------------------------------------------------------

    def top(self, text: str) -> TLType | None:
        """What ``pack(value, type=text)`` and ``unpack_from(..., type=text)``
        take and give; ``None`` where they refuse the text."""
        if self.standard:
            return self._standard(text, True)
        if "?" in text:
            return None
        kind = _classify(text)
        if kind == OBJECT:
            return self._named(text)
        if kind != VECTOR:
            return TLType(kind)
        t = self._default_type(text, text)
        # Elements that are objects are boxed objects of a type of the schema.
        inner: TLType | None = t
        while inner is not None and inner.kind == VECTOR:
            inner = inner.elem
        if inner is not None and inner.kind == OBJECT and _strip_vector(text) not in self.types:
            return None
        return t

    # ---- the profiles ----------------------------------------------------------------------

    def _default_type(self, text: str, vector_text: str) -> TLType:
        """The default profile's reading of a field's whole text; a vector's
        levels come from ``vector_text``."""
        kind = _classify(text)
        if kind != VECTOR:
            return TLType(kind, name=_piece(text) if kind == OBJECT else "")
        # Each further level strips the text again, until it stops changing.
        levels = []
        elem = _strip_vector(vector_text)
        while True:
            kind = _classify(elem)
            levels.append((kind, elem))
            if kind != VECTOR:
                break
            again = _strip_vector(elem)
            if again == elem:
                break
            elem = again
        kind, elem = levels.pop()
        t: TLType | None
        if kind == VECTOR:
            t = None        # vectors all the way down
        else:
            t = TLType(kind, name=_piece(elem) if kind == OBJECT else "")
        for _ in levels:
            t = TLType(VECTOR, elem=t)
        return TLType(VECTOR, elem=t)

    def _standard(self, text: str, outer: bool) -> TLType | None:
        if outer:
            try:
                return self._seen[text]
            except KeyError:
                t = self._seen[text] = self._standard_level(text, True)
                return t
        return self._standard_level(text, False)

    def _standard_level(self, text: str, outer: bool) -> TLType | None:
        if outer and text == "true":
            return TLType(TRUE)
        if outer and len(text) > 1 and text[0] == "!":
            return TLType(OBJECT)       # a generic query's argument: any boxed object
        kind = _STANDARD_NAMES.get(text)
        if kind is not None:
            return TLType(kind)
        if text[:7] in ("Vector<", "vector<") and len(text) > 8 and text[-1] == ">":
            elem = self._standard(text[7:-1], False)
            # A vector's count is bounded by its input only when every
            # element takes some bytes.
            if elem is None or (elem.kind == BARE and self._may_take_no_bytes(elem.name)):
                return None
            return TLType(VECTOR, elem=elem)
        return self._named(text)

    def _may_take_no_bytes(self, name: str) -> bool:
        """Whether an object of constructor ``name`` may take no bytes: no
        flags word, and every field optional, a ``true`` or a bare object
        (which may itself take none)."""
        for param in self._entries[name].get("params") or ():
            text = param.get("type") if isinstance(param, dict) else None
            if not isinstance(text, str) or "?" in text or text == "true":
                continue
            bare = (text not in _STANDARD_NAMES and text[:7] not in ("Vector<", "vector<")
                    and text[:1] != "!" and text != "#")
            if not bare or getattr(self._named(text), "kind", None) != BARE:
                return False
        return True

    def _named(self, text: str) -> TLType | None:
        """``%T`` (the one constructor of T, bare), a type of the schema
        (boxed) or a constructor name (bare)."""
        if text.startswith("%"):
            members = self.types.get(text[1:])
            if members is None or len(members) != 1:
                return None
            return TLType(BARE, name=members[0])
        if text in self.types:
            return TLType(OBJECT, name=text)
        if text in self.constructors:
            return TLType(BARE, name=text)
        return None

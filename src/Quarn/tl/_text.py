"""TL schema text to the JSON form that ``TLSchemaCompiler.compile`` takes.

A schema is a list of combinator declarations, each ended by ``;``::

    // comments run to the end of the line, /* or between these */
    point#5a1d0c44 x:int y:int = Point;
    ---functions---
    shape.move {X:Type} flags:# dx:flags.0?double what:!X = X;

Constructors come before ``---functions---`` (or after ``---types---``),
methods after it. A declaration may span lines. Its fields are
``name:type``, with a condition ``flags.N?`` in front of the type where the
field is optional; a type is a name, possibly namespaced, with ``<...>``
arguments (``Vector<int>``), a ``%`` in front for a bare type, or ``!X``
for a generic parameter declared in braces (``{X:Type}``), which the JSON
form leaves out. Built-in declarations (``int ? = Int;`` and
``vector {t:Type} # [ t ] = Vector t;``) describe what the serializer
already knows and are skipped.

An id written as ``name#hex`` is taken as written. Without one, the id is
the CRC32 of the declaration in its normal form: comments, the braces, the
``;`` and every field ``name:flags.N?true`` left out, ``<``, ``>`` and
``,`` read as spaces, ``bytes`` as ``string``, ``[`` and ``]`` apart from
their neighbours, and every run of white space one space. Ids are written
as signed decimal strings, as published JSON schemas write them.
"""

import re
import zlib
from typing import Any

__all__ = ["schema_from_tl"]

# One token per match; the first alternative that matches wins. "#hex" is one
# token only when hex digits follow the "#" at once (a combinator's id); a "#"
# on its own is the natural-number type.
_TOKEN = re.compile(
    r"""
    (?P<space>[ \t\r\n\f\v]+)
  | (?P<line_comment>//[^\n]*)
  | (?P<block_comment>/\*)
  | (?P<section>---[A-Za-z]*---)
  | (?P<hash_id>\#[0-9A-Fa-f]+)
  | (?P<ident>[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*)
  | (?P<number>[0-9]+)
  | (?P<punct>[:;=?.!%<>,{}\[\]#])
    """,
    re.VERBOSE,
)

_KIND_WORDS = {
    "section": "a section marker",
    "hash_id": "an id",
    "ident": "a name",
    "number": "a number",
    "end": "the end of the text",
}


class _Token:
    __slots__ = ("kind", "text", "pos")

    def __init__(self, kind: str, text: str, pos: int) -> None:
        self.kind = kind
        self.text = text
        self.pos = pos


class _Parser:
    """Reads declarations from the token list; every error names the line and
    column of the token where something else was expected."""

    def __init__(self, text: str) -> None:
        self.text = text
        self.tokens = _tokenize(text, self)
        self.i = 0

    # ---- errors -----------------------------------------------------------

    def where(self, pos: int) -> str:
        line = self.text.count("\n", 0, pos) + 1
        column = pos - (self.text.rfind("\n", 0, pos) + 1) + 1
        return f"line {line}, column {column}"

    def fail_at(self, pos: int, expected: str, found: str) -> ValueError:
        return ValueError(f"TL schema, {self.where(pos)}: expected {expected}, found {found}")

    def fail(self, expected: str) -> ValueError:
        tok = self.tokens[self.i]
        if tok.kind == "end":
            found = "the end of the text"
        else:
            found = repr(tok.text)
        return self.fail_at(tok.pos, expected, found)

    # ---- token access -----------------------------------------------------

    def peek(self) -> _Token:
        return self.tokens[self.i]

    def at(self, text: str) -> bool:
        tok = self.tokens[self.i]
        return tok.kind == "punct" and tok.text == text

    def take(self, text: str, expected: str | None = None) -> _Token:
        tok = self.tokens[self.i]
        if tok.kind != "punct" or tok.text != text:
            raise self.fail(expected or repr(text))
        self.i += 1
        return tok

    def take_kind(self, kind: str, expected: str | None = None) -> _Token:
        tok = self.tokens[self.i]
        if tok.kind != kind:
            raise self.fail(expected or _KIND_WORDS[kind])
        self.i += 1
        return tok

    # ---- grammar ----------------------------------------------------------

    def schema(self) -> dict[str, list[dict[str, Any]]]:
        constructors: list[dict[str, Any]] = []
        methods: list[dict[str, Any]] = []
        into = constructors
        while True:
            tok = self.peek()
            if tok.kind == "end":
                break
            if tok.kind == "section":
                if tok.text == "---types---":
                    into = constructors
                elif tok.text == "---functions---":
                    into = methods
                else:
                    raise self.fail("'---types---' or '---functions---'")
                self.i += 1
                continue
            entry = self.declaration(into is methods)
            if entry is not None:
                into.append(entry)
        return {"constructors": constructors, "methods": methods}

    def declaration(self, is_method: bool) -> dict[str, Any] | None:
        name_tok = self.take_kind("ident", "a combinator name or a section marker")
        name = name_tok.text
        if not ("a" <= name.rsplit(".", 1)[-1][:1] <= "z"):
            raise self.fail_at(
                name_tok.pos, "a combinator name starting with a lowercase letter", repr(name)
            )
        explicit_id: int | None = None
        if self.peek().kind == "hash_id":
            tok = self.peek()
            if len(tok.text) > 9:
                raise self.fail_at(tok.pos, "an id of at most 8 hex digits", repr(tok.text))
            explicit_id = int(tok.text[1:], 16)
            self.i += 1

        # Built-in: "name ? = Type;".
        if self.at("?"):
            self.i += 1
            self.take("=")
            self.type_expr()
            self.take(";", "';' to end the declaration")
            return None

        words = [name]
        builtin = False
        while self.at("{"):
            self.i += 1
            var = self.take_kind("ident", "a type parameter name").text
            self.take(":", "':' after the type parameter name")
            _, kind_words = self.type_expr()
            self.take("}", "'}' to close the type parameter")
            words.append(f"{var}:{kind_words}")

        params: list[dict[str, str]] = []
        while not self.at("="):
            tok = self.peek()
            if tok.kind == "punct" and tok.text == "#":
                # An anonymous count: only the built-in vector has one.
                self.i += 1
                words.append("#")
                builtin = True
                continue
            if tok.kind == "punct" and tok.text == "[":
                self.i += 1
                elem = self.take_kind("ident", "the repeated type").text
                self.take("]", "']' to close the repetition")
                words += ["[", elem, "]"]
                builtin = True
                continue
            if tok.kind != "ident":
                raise self.fail("a field 'name:type' or '='")
            self.i += 1
            field = tok.text
            self.take(":", f"':' after the field name {field!r}")
            cond = ""
            # "flags.N?" (or "flags2.N?") before the type. A name followed by
            # "." and a number is a condition; anything else is the type.
            nxt = self.peek()
            after = self.tokens[self.i + 1]
            if nxt.kind == "ident" and after.kind == "punct" and after.text in ".?":
                self.i += 1
                self.take(".", f"'.' and a bit number after {nxt.text!r}")
                bit = self.take_kind("number", "a bit number").text
                self.take("?", "'?' after the condition")
                cond = f"{nxt.text}.{int(bit)}?"
            type_text, type_words = self.type_expr()
            if cond and type_text == "true":
                # A flag without a value is no part of the normal form.
                pass
            else:
                words.append(f"{field}:{cond}{type_words}")
            params.append({"name": field, "type": cond + type_text})

        self.take("=")
        result_text, result_words = self.type_expr(result=True)
        words += ["=", result_words]
        self.take(";", "';' to end the declaration")
        if builtin:
            return None

        return _entry(name, explicit_id, words, params, result_text, is_method)

    def type_expr(self, result: bool = False) -> tuple[str, str]:
        """One type: its text as JSON writes it, and its words in the normal
        form."""
        tok = self.peek()
        if tok.kind == "punct" and tok.text == "#":
            self.i += 1
            return "#", "#"
        prefix = ""
        if tok.kind == "punct" and tok.text in "!%":
            prefix = tok.text
            self.i += 1
        name = self.take_kind("ident", "a type").text
        text = prefix + name
        word_name = "string" if name == "bytes" else name
        words = prefix + word_name
        if self.at("<"):
            self.i += 1
            args_text: list[str] = []
            args_words: list[str] = []
            while True:
                t, w = self.type_expr()
                args_text.append(t)
                args_words.append(w)
                if self.at(","):
                    self.i += 1
                    continue
                self.take(">", "'>' or ',' in the type arguments")
                break
            text += "<" + ",".join(args_text) + ">"
            words += " " + " ".join(args_words)
        elif result:
            # A result type may apply its arguments by juxtaposition:
            # "= Vector t;".
            while self.peek().kind == "ident":
                arg = self.peek().text
                self.i += 1
                text += " " + arg
                words += " " + arg
        return text, words


def _entry(
    name: str,
    explicit_id: int | None,
    words: list[str],
    params: list[dict[str, str]],
    result_text: str,
    is_method: bool,
) -> dict[str, Any]:
    """One entry of the JSON form; without an explicit id, the id is the
    CRC32 of the normal form's words joined by single spaces."""
    if explicit_id is None:
        explicit_id = zlib.crc32(" ".join(words).encode())
    signed = explicit_id - (1 << 32) if explicit_id >= 1 << 31 else explicit_id
    entry: dict[str, Any] = {"id": str(signed)}
    entry["method" if is_method else "predicate"] = name
    entry["params"] = params
    entry["type"] = result_text
    return entry


def _tokenize(text: str, parser: _Parser) -> list[_Token]:
    tokens: list[_Token] = []
    pos = 0
    n = len(text)
    match = _TOKEN.match
    while pos < n:
        m = match(text, pos)
        if m is None:
            raise parser.fail_at(pos, "a name, a number or one of :;=?.!%<>,{}[]#", repr(text[pos]))
        kind = m.lastgroup
        assert kind is not None
        if kind == "space" or kind == "line_comment":
            pos = m.end()
            continue
        if kind == "block_comment":
            close = text.find("*/", m.end())
            if close < 0:
                raise parser.fail_at(pos, "'*/' to close the comment", "the end of the text")
            pos = close + 2
            continue
        tokens.append(_Token(kind, m.group(), pos))
        pos = m.end()
    tokens.append(_Token("end", "", n))
    # Two of them: the field parser looks one token past the next.
    tokens.append(_Token("end", "", n))
    return tokens


def schema_from_tl(text: str) -> dict[str, list[dict[str, Any]]]:
    """Read a schema written in the TL language into its JSON form.

    The result is ``{"constructors": [...], "methods": [...]}``, entries in
    the text's order, each ``{"id", "predicate" or "method", "params",
    "type"}`` with the id as a signed decimal string; ``TLParser`` and
    ``TLSchemaCompiler.compile`` take it as it is. Raises ``TypeError`` for
    anything but a ``str`` and ``ValueError`` naming the line, the column and
    what was expected where the text is not TL.
    """
    if not isinstance(text, str):
        raise TypeError(f"schema_from_tl() argument must be str, not {type(text).__name__}")
    fast = _schema_fast(text)
    if fast is not None:
        return fast
    # Something the fast reader does not take: the token parser reads it,
    # or says where it is wrong.
    return _Parser(text).schema()


# ---- the fast reader ----------------------------------------------------------------------
#
# Schemas as they are published, a declaration of plain fields per line, read
# by whole declarations and whole fields with regular expressions instead of
# token by token: some twenty times fewer steps in Python. It gives exactly
# what the token parser gives, or None wherever the text leaves the forms
# below (a comment left open, a type with spaces inside, a built-in other than
# the two usual shapes, anything wrong), and the token parser takes over.

_COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.DOTALL)
_SECTIONS = re.compile(r"\s*(---[A-Za-z]*---)")
_NAME = r"(?:[A-Za-z_][A-Za-z0-9_]*\.)*[a-z][A-Za-z0-9_]*"
# A field: its name, the condition's word and bit, and its type.
_FIELD = r"([A-Za-z_][A-Za-z0-9_]*):(?:([A-Za-z_][A-Za-z0-9_]*)\.([0-9]+)\?)?([^\s=;{}:]+)"
_FIELD_SHAPE = r"[A-Za-z_][A-Za-z0-9_]*:(?:[A-Za-z_][A-Za-z0-9_]*\.[0-9]+\?)?[^\s=;{}:]+"
_DECLARATION = re.compile(
    rf"\s*({_NAME})(?:#([0-9A-Fa-f]{{1,8}}))?"
    r"((?:\s*\{\s*[A-Za-z_][A-Za-z0-9_]*\s*:\s*[^{}\s]+\s*\})*)"
    # Fields apart from what comes before, by white space or a closing brace.
    rf"((?:(?:\s+|(?<=\}})\s*){_FIELD_SHAPE})*)"
    r"\s*=\s*([^=;{}]*?)\s*"
)
_OPT_ARG = re.compile(r"\{\s*([A-Za-z_][A-Za-z0-9_]*)\s*:\s*([^{}\s]+)\s*\}")
_FIELDS = re.compile(_FIELD)
_BUILTIN = re.compile(
    rf"\s*{_NAME}\s*\?\s*=\s*[A-Za-z_][A-Za-z0-9_.]*\s*"
    r"|\s*vector\s*\{\s*t\s*:\s*Type\s*\}\s*#\s*\[\s*t\s*\]\s*=\s*Vector\s+t\s*"
)


# A schema names a few hundred distinct types thousands of times: each is read
# once. Emptied when full, so that it stays small across many schemas.
_TYPE_CACHE: dict[tuple[str, bool], tuple[str, str] | None] = {}
_TYPE_CACHE_SIZE = 4096


def _type_info(text: str, result: bool) -> tuple[str, str] | None:
    """A type's JSON text and normal-form words, as the token parser reads
    them; None unless the whole text is one type."""
    key = (text, result)
    try:
        return _TYPE_CACHE[key]
    except KeyError:
        pass
    info: tuple[str, str] | None
    try:
        parser = _Parser(text)
        info = parser.type_expr(result=result)
        if parser.peek().kind != "end":
            info = None
    except ValueError:
        info = None
    if len(_TYPE_CACHE) >= _TYPE_CACHE_SIZE:
        _TYPE_CACHE.clear()
    _TYPE_CACHE[key] = info
    return info


def _schema_fast(text: str) -> dict[str, list[dict[str, Any]]] | None:
    if "/" in text:
        if "/*" in text and "*/" not in text[text.rfind("/*") :]:
            return None
        text = _COMMENT.sub(" ", text)
        if "/" in text:
            return None
    pieces = text.split(";")
    constructors: list[dict[str, Any]] = []
    methods: list[dict[str, Any]] = []
    into = constructors
    declaration = _DECLARATION.fullmatch
    builtin = _BUILTIN.fullmatch
    fields_of = _FIELDS.findall
    for i, piece in enumerate(pieces):
        # Section markers come before a declaration, or after the last one.
        while True:
            m = _SECTIONS.match(piece)
            if m is None:
                break
            marker = m.group(1)
            if marker == "---types---":
                into = constructors
            elif marker == "---functions---":
                into = methods
            else:
                return None
            piece = piece[m.end() :]
        if i == len(pieces) - 1:
            return {"constructors": constructors, "methods": methods} if not piece.strip() else None
        m = declaration(piece)
        if m is None:
            if builtin(piece):
                continue
            return None
        name, hex_id, opt_args, fields, result = m.groups()
        words = [name]
        for var, kind in _OPT_ARG.findall(opt_args):
            info = _type_info(kind, False)
            if info is None:
                return None
            words.append(f"{var}:{info[1]}")
        params = []
        for field, flag, bit, type_text in fields_of(fields):
            info = _type_info(type_text, False)
            if info is None:
                return None
            if flag:
                cond = f"{flag}.{int(bit)}?"
                if info[0] != "true":
                    words.append(f"{field}:{cond}{info[1]}")
                params.append({"name": field, "type": cond + info[0]})
            else:
                words.append(f"{field}:{info[1]}")
                params.append({"name": field, "type": info[0]})
        info = _type_info(result, True)
        if info is None:
            return None
        words += ["=", info[1]]
        explicit_id = int(hex_id, 16) if hex_id else None
        into.append(_entry(name, explicit_id, words, params, info[0], into is methods))
    return None  # not reached: the last piece returns above

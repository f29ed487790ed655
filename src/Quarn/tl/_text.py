"""TL schema text to the JSON form that ``TLSchemaCompiler.compile`` takes.

A schema is a list of combinator declarations, each ended by ``;``::

    // comments run to the end of the line, /* or between these */
    point#5a1d0c44 x:int y:int = Point;
    ---functions---
    shape.move {X:Type} flags:# dx:flags.0?double what:!X = X;

Constructors come before ``---functions---`` (or after ``---types---``),
methods after it. A declaration may span lines; white space is ASCII's
(space, tab, line feed, carriage return, form feed, vertical tab), and any
other character outside a comment is an error. Its fields are
``name:type``, with a condition ``flags.N?`` in front of the type where the
field is optional; a type is a name, possibly namespaced, with ``<...>``
arguments (``Vector<int>``) nested to any depth, a ``%`` in front for a
bare type, or ``!X`` for a generic parameter declared in braces
(``{X:Type}``), which the JSON form leaves out. Built-in declarations
(``int ? = Int;``, and those with a repetition of a fixed count such as
``int128 4*[ int ] = Int128;``) describe what the serializer already knows
and are skipped. The boxed vector's constructor ``vector {t:Type} # [ t ] =
Vector t;`` is kept, as the JSON form has it: an anonymous count ``#`` and
a repetition ``[ t ]`` are no named fields and give no params.

An id written as ``name#hex`` is taken as written. Without one, the id is
the CRC32 of the declaration in its normal form: comments, the braces, the
``;`` and every field ``name:flags.N?true`` left out, ``<``, ``>`` and
``,`` read as spaces, ``bytes`` as ``string``, ``[`` and ``]`` apart from
their neighbours, and every run of white space one space. Ids are written
as signed decimal strings, as published JSON schemas write them.

The text is read in one pass: one regular expression splits it into
tokens, each character looked at once, and the reader goes through the
tokens once, with a count instead of recursion for ``<...>`` nesting. Time
grows with the length of the text and nothing else.
"""

import re
import zlib
from typing import Any

__all__ = ["schema_from_tl"]

# One match per token, with the white space and comments before it. The
# group holds every token, and also what no token can be: a comment left open
# (then the rest of the text) and any other single character, both refused by
# the reader; at the end of the text it matches empty. Every match succeeds
# where it starts and nothing is given back (the quantifiers are
# possessive), so the whole text is one pass. "#hex" is one token only when
# hex digits follow the "#" at once (a combinator's id); a "#" on its own is
# the natural-number type.
_TOKEN = re.compile(
    r"""
    [ \t\r\n\f\v]*+
    (?: (?: //[^\n]* | /\*.*?\*/ ) [ \t\r\n\f\v]*+ )*+
    ( [A-Za-z_][A-Za-z0-9_]*+(?:\.[A-Za-z_][A-Za-z0-9_]*+)*+
    | [:;=?.!%<>,{}\[\]*]
    | \#[0-9A-Fa-f]*
    | [0-9]+
    | /\*.*
    | ---[A-Za-z]*---
    | .
    | \Z
    )
    """,
    re.VERBOSE | re.DOTALL,
)

# Token kinds. The reader keeps a token's kind in a dictionary by its text:
# a schema has a few thousand distinct tokens among hundreds of thousands.
_IDENT, _NUMBER, _ID, _SECTION, _PUNCT, _END, _OPEN_COMMENT, _STRAY = range(8)
_PUNCTUATION = frozenset(":;=?.!%<>,{}[]#*")
_ANY_TOKEN = "a name, a number or one of :;=?.!%<>,{}[]#*"
# What may follow a name that is no type on its own: a condition's "." (or
# a "?" where the "." is missing) and type arguments.
_AFTER_NAME = frozenset(".?<")
# The reader looks at most five tokens past the one it is at.
_END_PADDING = 6


def _kind(tok: str) -> int:
    if not tok:
        return _END
    c = tok[0]
    if c == "_" or "a" <= c <= "z" or "A" <= c <= "Z":
        return _IDENT
    if "0" <= c <= "9":
        return _NUMBER
    if len(tok) > 1:
        return _ID if c == "#" else _SECTION if c == "-" else _OPEN_COMMENT
    return _PUNCT if c in _PUNCTUATION else _STRAY


class _Reader:
    """Reads declarations from the token list; every error names the line and
    column of the token where something else was expected."""

    def __init__(self, text: str) -> None:
        self.text = text
        tokens: list[str] = _TOKEN.findall(text)
        # One or two empty matches at the end; nowhere else.
        count = len(tokens) - 1
        if count and not tokens[count - 1]:
            count -= 1
        self.count = count
        tokens += [""] * _END_PADDING
        kinds = {tok: _kind(tok) for tok in set(tokens)}
        self.tokens = tokens
        self.kinds = kinds
        if any(kind >= _OPEN_COMMENT for kind in kinds.values()):
            # The first character no token can start, wherever it is.
            i = next(i for i, tok in enumerate(tokens) if kinds[tok] >= _OPEN_COMMENT)
            if kinds[tokens[i]] == _OPEN_COMMENT:
                raise self.fail(i, "'*/' to close the comment", "the end of the text")
            raise self.fail(i, _ANY_TOKEN)

    # ---- errors -----------------------------------------------------------

    def position(self, i: int) -> int:
        """Where the i-th token starts in the text; found again by a second
        pass, since only an error needs it."""
        if i >= self.count:
            return len(self.text)
        for k, m in enumerate(_TOKEN.finditer(self.text)):
            if k == i:
                return m.start(1)
        raise AssertionError("not reached: the token count is known")

    def fail(self, i: int, expected: str, found: str | None = None) -> ValueError:
        pos = self.position(i)
        line = self.text.count("\n", 0, pos) + 1
        column = pos - (self.text.rfind("\n", 0, pos) + 1) + 1
        if found is None:
            found = "the end of the text" if i >= self.count else repr(self.tokens[i])
        return ValueError(f"TL schema, line {line}, column {column}: expected {expected}, found {found}")

    # ---- grammar ----------------------------------------------------------

    def schema(self) -> dict[str, list[dict[str, Any]]]:
        tokens, kinds = self.tokens, self.kinds
        idents = frozenset(tok for tok, kind in kinds.items() if kind == _IDENT)
        numbers = frozenset(tok for tok, kind in kinds.items() if kind == _NUMBER)
        read_type = self.type
        # A schema writes the same few conditions thousands of times.
        conds: dict[tuple[str, str], str] = {}
        constructors: list[dict[str, Any]] = []
        methods: list[dict[str, Any]] = []
        into = constructors
        i = 0
        while True:
            name = tokens[i]
            kind = kinds[name]
            if kind != _IDENT:
                if kind == _END:
                    break
                if kind != _SECTION:
                    raise self.fail(i, "a combinator name or a section marker")
                if name == "---types---":
                    into = constructors
                elif name == "---functions---":
                    into = methods
                else:
                    raise self.fail(i, "'---types---' or '---functions---'")
                i += 1
                continue
            if not ("a" <= name[name.rfind(".") + 1] <= "z"):
                raise self.fail(i, "a combinator name starting with a lowercase letter")
            i += 1
            tok = tokens[i]
            explicit_id: int | None = None
            if kinds[tok] == _ID:
                if len(tok) > 9:
                    raise self.fail(i, "an id of at most 8 hex digits")
                explicit_id = int(tok[1:], 16)
                i += 1
                tok = tokens[i]

            # Built-in: "name ? = Type;".
            if tok == "?":
                if tokens[i + 1] != "=":
                    raise self.fail(i + 1, "'='")
                i = read_type(i + 2, True)[2]
                if tokens[i] != ";":
                    raise self.fail(i, "';' to end the declaration")
                i += 1
                continue

            words = [name]
            while tok == "{":
                var = tokens[i + 1]
                if kinds[var] != _IDENT:
                    raise self.fail(i + 1, "a type parameter name")
                if tokens[i + 2] != ":":
                    raise self.fail(i + 2, "':' after the type parameter name")
                kind_words, i = read_type(i + 3, False)[1:]
                if tokens[i] != "}":
                    raise self.fail(i, "'}' to close the type parameter")
                words.append(f"{var}:{kind_words}")
                i += 1
                tok = tokens[i]

            params: list[dict[str, str]] = []
            fixed_repetition = False
            # The normal form is needed only for the CRC32 of a declaration
            # without an id.
            normal = explicit_id is None
            while tok != "=":
                if tok in idents:
                    field = tok
                    if tokens[i + 1] != ":":
                        raise self.fail(i + 1, f"':' after the field name {field!r}")
                    t = tokens[i + 2]
                    after = tokens[i + 3]
                    if t in idents and after not in _AFTER_NAME:
                        # The usual field: "name:type", the type one name.
                        i += 3
                        if normal:
                            words.append(f"{field}:string" if t == "bytes" else f"{field}:{t}")
                        params.append({"name": field, "type": t})
                        tok = tokens[i]
                        continue
                    # "flags.N?" (or "flags2.N?") before the type. A name
                    # followed by "." or "?" is a condition; anything else is
                    # the type.
                    cond = ""
                    if t in idents and (after == "." or after == "?"):
                        bit = tokens[i + 4]
                        if after != "." or bit not in numbers or tokens[i + 5] != "?":
                            if after != ".":
                                raise self.fail(i + 3, f"'.' and a bit number after {t!r}")
                            if bit not in numbers:
                                raise self.fail(i + 4, "a bit number")
                            raise self.fail(i + 5, "'?' after the condition")
                        known = conds.get((t, bit))
                        if known is None:
                            known = conds[t, bit] = f"{t}.{int(bit)}?"
                        cond = known
                        i += 6
                    else:
                        i += 2
                    t = tokens[i]
                    if t in idents and tokens[i + 1] != "<":
                        type_text = type_words = t
                        if t == "bytes":
                            type_words = "string"
                        i += 1
                    else:
                        type_text, type_words, i = read_type(i, False)
                    if not cond:
                        if normal:
                            words.append(f"{field}:{type_words}")
                        params.append({"name": field, "type": type_text})
                    else:
                        # A flag without a value is no part of the normal form.
                        if normal and type_text != "true":
                            words.append(f"{field}:{cond}{type_words}")
                        params.append({"name": field, "type": cond + type_text})
                elif tok == "#":
                    # An anonymous count, as the boxed vector has.
                    words.append("#")
                    i += 1
                elif tok == "[":
                    i = self.repetition(i, words)
                elif kinds[tok] == _NUMBER and tokens[i + 1] == "*" and tokens[i + 2] == "[":
                    # "4*[ int ]": a built-in of a fixed size.
                    fixed_repetition = True
                    words.append(f"{tok}*")
                    i = self.repetition(i + 2, words)
                else:
                    raise self.fail(i, "a field 'name:type' or '='")
                tok = tokens[i]

            t = tokens[i + 1]
            if kinds[t] == _IDENT and tokens[i + 2] == ";":
                result_text = t
                result_words = "string" if t == "bytes" else t
                i += 2
            else:
                result_text, result_words, i = read_type(i + 1, True)
                if tokens[i] != ";":
                    raise self.fail(i, "';' to end the declaration")
            i += 1
            if fixed_repetition:
                continue
            words.append("=")
            words.append(result_words)
            into.append(_entry(name, explicit_id, words, params, result_text, into is methods))
        return {"constructors": constructors, "methods": methods}

    def repetition(self, i: int, words: list[str]) -> int:
        """A repetition "[ t ... ]" at token i: its words go to ``words``; the
        index past it is returned."""
        tokens, kinds = self.tokens, self.kinds
        i += 1
        expected = "the repeated type"
        words.append("[")
        while True:
            tok = tokens[i]
            if not (kinds[tok] == _IDENT or tok == "#" or tok == "!" or tok == "%"):
                raise self.fail(i, expected)
            type_words, i = self.type(i, False)[1:]
            words.append(type_words)
            if tokens[i] == "]":
                words.append("]")
                return i + 1
            expected = "']' to close the repetition"

    def type(self, i: int, result: bool) -> tuple[str, str, int]:
        """One type at token i: its text as JSON writes it, its words in the
        normal form, and the index past it. Nesting is counted, not recursed
        into, so that any depth is read."""
        tokens, kinds = self.tokens, self.kinds
        start = i
        depth = 0
        while True:
            tok = tokens[i]
            if tok == "#":
                i += 1
            else:
                if tok == "!" or tok == "%":
                    i += 1
                    tok = tokens[i]
                if kinds[tok] != _IDENT:
                    raise self.fail(i, "a type")
                i += 1
                if tokens[i] == "<":
                    depth += 1
                    i += 1
                    continue
                if result and not depth and kinds[tokens[i]] == _IDENT:
                    # A result type may apply its arguments by juxtaposition:
                    # "= Vector t;".
                    head = i
                    while kinds[tokens[i]] == _IDENT:
                        i += 1
                    args = " ".join(tokens[head:i])
                    return ("".join(tokens[start:head]) + " " + args,
                            self.words(start, head) + " " + args, i)
            while depth:
                tok = tokens[i]
                if tok == ">":
                    depth -= 1
                    i += 1
                elif tok == ",":
                    i += 1
                    break
                else:
                    raise self.fail(i, "'>' or ',' in the type arguments")
            else:
                break
        return "".join(tokens[start:i]), self.words(start, i), i

    def words(self, start: int, end: int) -> str:
        """The normal form of the type in tokens start to end."""
        out = []
        prefix = ""
        for tok in self.tokens[start:end]:
            if tok == "<" or tok == ">" or tok == ",":
                continue
            if tok == "!" or tok == "%":
                prefix = tok
                continue
            out.append(prefix + ("string" if tok == "bytes" else tok))
            prefix = ""
        return " ".join(out)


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
    return _Reader(text).schema()

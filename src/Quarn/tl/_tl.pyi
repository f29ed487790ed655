"""The native part of ``Quarn.tl``: its two classes, which the package
re-exports. Import them from ``Quarn.tl``."""

from typing import Any, NoReturn, Self

from typing_extensions import disjoint_base

@disjoint_base
class TLSchemaCompiler:
    """Compiles a JSON TL schema into native constructor tables.

    ``TLSchemaCompiler()`` creates a compiler that holds no schema yet. The
    schema is given to ``compile``, never here: arguments passed to the
    constructor are ignored at run time, and the type admits none so that a
    checker reports them. Instances cannot be pickled or copied.
    """

    def __new__(cls) -> Self:
        ...

    def compile(self, json_data: str | dict[str, Any] | None) -> None:
        """Compile a schema, replacing any schema compiled before.

        ``json_data`` is JSON text (parsed with this module's ``json.loads``) or
        an already parsed ``dict``; a ``dict`` given here is never changed.
        Constructors come first, then methods; of two entries with the same id
        or the same name, the later one is the one found.

        Raises ``TypeError`` for a top level, list, entry or parameter of the
        wrong type (``"Expected dict, got bytes"`` and the like),
        ``AttributeError`` for a null schema, constructor list, entry or name,
        ``KeyError`` for a parameter without ``"name"`` or ``"type"``,
        ``ValueError`` for text that is not JSON, an id that ``int()`` cannot
        read or a malformed condition, and ``OverflowError`` for an id above
        0xFFFFFFFF or a bit number outside the signed 32-bit range.
        """

    def __reduce__(self) -> NoReturn:
        """Always raises ``TypeError``: the object cannot be pickled or copied."""

    def __setstate__(self, state: object, /) -> NoReturn:
        """Always raises ``TypeError``: the object cannot be pickled or copied."""

@disjoint_base
class TLParser:
    """Packs and unpacks TL binary messages by a schema compiled once.

    A parser keeps no per-call state: calls may overlap, including a call
    made from caller code that ``pack`` runs. A failed ``pack`` or
    ``unpack`` leaves it usable. Every exception from either gains one note
    naming where it happened (``"while packing box.inner -> leaf.n"``,
    ``"while unpacking vec.items[1] -> leaf.n"``). Instances cannot be
    pickled or copied.

    ``TLParser(schema_json)`` compiles ``schema_json`` (see
    ``TLSchemaCompiler.compile``); every error of the compile propagates and
    no parser results.
    """

    def __new__(cls, schema_json: str | dict[str, Any]) -> Self:
        ...

    def pack(self, value: dict[str, Any]) -> bytes:
        """Encode a dictionary as a TL message.

        ``value["_"]`` names a constructor or method of the schema; each of its
        fields is taken from the key of the same name. The ``flags`` and
        ``flags2`` words are computed: an optional field sets its bit when its
        value is not ``None`` (for an optional ``true`` or ``Bool`` field, only
        when it is ``True``, and then no bytes are written for it). A missing
        required field is written as 0, 0.0, an empty string, an empty vector
        or ``False``; a missing object fails. Vectors accept any iterable except
        a subclass of ``list``.

        Raises ``ValueError`` ("Object must have '_' field", "Unknown
        constructor: NAME", or a string or byte string over 16,777,215 bytes),
        ``OverflowError`` for an int outside the signed 32-bit range or a long
        outside 0..2**64-1, ``TypeError`` for a value of the wrong kind,
        ``RecursionError`` for nesting beyond the interpreter's recursion
        limit (a dictionary that contains itself, for instance), and whatever
        the value's own conversion hooks raise.
        """

    def unpack(self, data: bytes) -> dict[str, Any]:
        """Decode a TL message into a dictionary.

        ``data`` must be exactly ``bytes``. The result has the key ``"_"`` with
        the constructor's name first, then one key per field in schema order
        (the flags words excepted); an optional field whose bit is clear is
        ``None``, an optional ``true`` or ``Bool`` field is ``True`` or
        ``False`` by its bit. Bytes after the message are ignored.

        Raises ``RuntimeError`` "Parse error at position N" when the input runs
        out (or a vector announces more elements than the rest could hold),
        ``ValueError`` for an unknown constructor id ("Unknown constructor ID:
        0x0000abcd") or a wrong vector id ("Invalid vector ID: 0x..."),
        ``UnicodeDecodeError`` for a string that is not UTF-8, ``TypeError``
        for an argument other than ``bytes``, and ``RecursionError`` for
        nesting beyond the interpreter's recursion limit.
        """

    def __reduce__(self) -> NoReturn:
        """Always raises ``TypeError``: the object cannot be pickled or copied."""

    def __setstate__(self, state: object, /) -> NoReturn:
        """Always raises ``TypeError``: the object cannot be pickled or copied."""

"""The native part of ``Quarn.tl``: its two classes, which the package
re-exports. Import them from ``Quarn.tl``."""

from collections.abc import Buffer, Iterable
from typing import Any, NoReturn, Self, overload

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

    ``standard=True`` speaks the published TL binary serialization instead
    of this module's own wire form (docs/tl-profiles.md lists every
    difference): ``Bool`` is boxed (``boolTrue``/``boolFalse``), nested
    vectors are real, ``long`` is signed, ``int128`` and ``int256`` are
    signed ints of 16 and 32 bytes, ``%T``, a constructor name and
    ``vector<T>`` are bare, any field of type ``#`` is a flags word (any
    number of them) that a condition names, and an optional ``Bool``
    carries a boxed Bool when its bit is set. Such a schema is checked
    whole: a condition that names no earlier ``#`` field or a bit outside
    0..31, more than 256 ``#`` fields, or a type that is neither built in
    nor a type or constructor of the schema raises ``ValueError`` naming the
    entry and the parameter.

    ``strict=True`` makes ``pack`` refuse, with ``ValueError`` naming the
    constructor and the key, a key that is no field of the constructor
    (``"_"`` aside) and a required field that is missing, and with
    ``TypeError`` a ``Bool`` or ``true`` value other than ``True`` or
    ``False`` (or ``None`` where the field is optional).

    ``bytes_fields`` names ``string`` fields (or vectors of them) to unpack
    as ``bytes`` instead of ``str``, each as ``"entry.field"`` with the
    constructor's or method's name as the schema spells it
    (``"messages.sendMessage.message"``); a name that is no field of the
    schema, or no string field, raises ``ValueError`` naming it. Any
    ``string`` field packs a ``str`` (as UTF-8) or any bytes-like object (as
    it is), named or not.
    """

    def __new__(cls, schema_json: str | dict[str, Any], *, standard: bool = False,
                strict: bool = False, bytes_fields: Iterable[str] | None = None) -> Self:
        ...

    def pack(self, value: Any, *, type: str | None = None) -> bytes:
        """Encode a dictionary as a TL message.

        ``value["_"]`` names a constructor or method of the schema; each of its
        fields is taken from the key of the same name. The ``flags`` and
        ``flags2`` words are computed: an optional field sets its bit when its
        value is not ``None`` (for an optional ``true`` or ``Bool`` field, only
        when it is ``True``, and then no bytes are written for it). A missing
        required field is written as 0, 0.0, an empty string, an empty vector
        or ``False``; a missing object fails. Vectors accept any iterable except
        a subclass of ``list``.

        ``type`` packs a top-level value of that type instead of a boxed
        object: ``"Vector<User>"``, ``"Vector<long>"``, ``"Bool"``, ``"long"``,
        ``"%User"`` (bare, without its id) and the like, resolved against the
        schema by the parser's profile; one that does not resolve raises
        ``ValueError`` naming it. A failure inside a top-level vector is noted
        with its index (``"while packing [2] -> user.id"``).

        Raises ``ValueError`` ("Object must have '_' field", "Unknown
        constructor: NAME", or a string or byte string over 16,777,215 bytes),
        ``OverflowError`` for an int outside the signed 32-bit range or a long
        outside its profile's range (``0..2**64-1``, or ``-2**63..2**63-1`` with
        ``standard=True``), ``TypeError`` for a value of the wrong kind,
        ``RecursionError`` for nesting beyond the interpreter's recursion
        limit (a dictionary that contains itself, for instance), and whatever
        the value's own conversion hooks raise.
        """

    @overload
    def unpack(self, data: Buffer, *, type: None = None) -> dict[str, Any]: ...
    @overload
    def unpack(self, data: Buffer, *, type: str) -> Any:
        """Decode a TL message into a dictionary.

        ``data`` is any bytes-like object, read in place. The result has the key
        ``"_"`` with the constructor's name first, then one key per field in schema
        order (the flags words excepted); an optional field whose bit is clear is
        ``None``, an optional ``true`` or ``Bool`` field is ``True`` or ``False`` by
        its bit. Bytes after the message are ignored. ``type`` reads a value of
        that type instead of a boxed object (see ``pack``).

        Raises ``TLTruncatedError`` (a ``RuntimeError``, "Parse error at position
        N") when the input runs out, wherever it does, or a vector announces more
        elements than the rest could hold; ``TLDecodeValueError`` (a
        ``ValueError``) for an unknown constructor id ("Unknown constructor ID:
        0x0000abcd") or a wrong vector id ("Invalid vector ID: 0x...");
        ``TLUnicodeDecodeError`` for a string that is not UTF-8: each a
        ``TLDecodeError`` with ``position`` and ``path``. Also ``TypeError`` for an
        argument that is no bytes-like object, ``ValueError`` for a type that does
        not resolve, and ``RecursionError`` for nesting beyond the interpreter's
        recursion limit.
        """

    def unpack_from(self, buffer: Buffer, offset: int = 0, *,
                    type: str | None = None) -> tuple[Any, int]:
        """Decode one value from ``buffer`` at ``offset``, in place.

        ``buffer`` is any contiguous bytes-like object (``bytes``,
        ``bytearray``, a ``memoryview`` slice, an ``mmap``); it is read
        without a copy, and held exported for the call. Returns the value
        and the offset just past it (its padding included), so that a
        container of messages can be walked.
        Without ``type`` the value is a boxed object, as ``unpack`` reads
        it; ``type`` reads a value of that type instead (see ``pack``).

        Raises ``ValueError`` for an offset outside the buffer or a type that
        does not resolve, and what ``unpack`` raises; positions in "Parse
        error at position N" count from the start of ``buffer``.
        """

    def __reduce__(self) -> NoReturn:
        """Always raises ``TypeError``: the object cannot be pickled or copied."""

    def __setstate__(self, state: object, /) -> NoReturn:
        """Always raises ``TypeError``: the object cannot be pickled or copied."""


class TLError(Exception):
    """A failure of pack or unpack caused by the data: bad or truncated input, a value of the
    wrong type or out of range, an unknown constructor, a strict-mode refusal. ``path`` is
    where, from the top of the value down: the top constructor's name, then field names
    and vector indices."""

    path: tuple[str | int, ...]

class TLDecodeError(TLError):
    """A failure of unpack or unpack_from; ``position`` is the offset in the buffer where
    reading failed."""

    position: int

class TLEncodeError(TLError):
    """A failure of pack."""

class TLTruncatedError(TLDecodeError, RuntimeError):
    """The input ends before the value does: wait for more bytes. Also a RuntimeError."""

class TLDecodeValueError(TLDecodeError, ValueError):
    """Content that cannot be right: an unknown constructor id, a wrong vector or Bool id.
    Also a ValueError."""

class TLDecodeRuntimeError(TLDecodeError, RuntimeError):
    """A vector count that reads as negative. Also a RuntimeError."""

class TLUnicodeDecodeError(TLDecodeError, UnicodeDecodeError):
    """A string that is not UTF-8. Also a UnicodeDecodeError."""

class TLEncodeValueError(TLEncodeError, ValueError):
    """A value that cannot be packed: no or an unknown constructor name, a string over the
    format's limit, a field missing on a set bit, a strict-mode refusal. Also a
    ValueError."""

class TLEncodeTypeError(TLEncodeError, TypeError):
    """A value of the wrong type for its field. Also a TypeError."""

class TLEncodeOverflowError(TLEncodeError, OverflowError):
    """A number outside its field's range. Also an OverflowError."""

class TLEncodeAttributeError(TLEncodeError, AttributeError):
    """None, or an object that is no mapping, where an object or a string goes. Also an
    AttributeError."""

class TLUnicodeEncodeError(TLEncodeError, UnicodeEncodeError):
    """A string that UTF-8 cannot carry (a lone surrogate). Also a UnicodeEncodeError."""

class TLEncodeRuntimeError(TLEncodeError, RuntimeError):
    """A dict or list that caller code changed while it was packed. Also a RuntimeError."""

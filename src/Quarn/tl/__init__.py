"""TL schema compiler and TL binary serializer.

``TLParser(schema_json)`` compiles a TL schema given as JSON and then packs
dictionaries into TL binary messages (``pack``) and unpacks such messages back
into dictionaries (``unpack``). ``TLSchemaCompiler`` is the compiler it uses;
its compiled tables are reachable only from native code.

The JSON schema is an object with the lists ``"constructors"`` and
``"methods"``. Each entry has an ``"id"`` (an integer or a decimal string;
negative values stand for their 32-bit two's-complement pattern), a name
(``"predicate"``, else ``"method"``, else ``"type"``), a result ``"type"`` and
``"params"``, a list of ``{"name": ..., "type": ...}``. A parameter type may
carry a condition, ``flags.N?type`` or ``flags2.N?type``, which makes the
field optional on bit N of the ``flags`` or ``flags2`` word.

Every failure that the data of a ``pack`` or an ``unpack`` causes is a
``TLError``, of a class that also derives from the built-in class it has
always been (``TLTruncatedError`` is a ``RuntimeError``, for input that ends
before the value does); each carries ``path`` and, when decoding,
``position``.

``schema_from_tl(text)`` reads a schema written in the TL language into that
JSON form. ``python -m Quarn.tl`` converts schemas, decodes and encodes
messages, and writes typed stubs of a schema's messages for type checkers.
"""

# The native module binds this package's namespace: compile looks the name
# `json` up here at each call, so replacing `Quarn.tl.json` reaches it.
import json as json

from Quarn.tl._tl import (
    TLDecodeError as TLDecodeError,
    TLDecodeRuntimeError as TLDecodeRuntimeError,
    TLDecodeValueError as TLDecodeValueError,
    TLEncodeAttributeError as TLEncodeAttributeError,
    TLEncodeError as TLEncodeError,
    TLEncodeOverflowError as TLEncodeOverflowError,
    TLEncodeRuntimeError as TLEncodeRuntimeError,
    TLEncodeTypeError as TLEncodeTypeError,
    TLEncodeValueError as TLEncodeValueError,
    TLError as TLError,
    TLParser as TLParser,
    TLSchemaCompiler as TLSchemaCompiler,
    TLTruncatedError as TLTruncatedError,
    TLUnicodeDecodeError as TLUnicodeDecodeError,
    TLUnicodeEncodeError as TLUnicodeEncodeError,
)

# The TL text reader is loaded when first asked for, so that a program that
# only packs and unpacks never pays for importing it. Type checkers take any
# name TYPE_CHECKING as true.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from Quarn.tl._text import schema_from_tl as schema_from_tl


def __getattr__(name: str) -> object:
    if name == "schema_from_tl":
        from Quarn.tl._text import schema_from_tl

        globals()["schema_from_tl"] = schema_from_tl
        return schema_from_tl
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    # The public names, and the module's own attributes; not the helpers
    # above, nor `json`, which is there for compile to find.
    return sorted(set(__all__) | {n for n in globals() if n.startswith("__")})


__all__ = [
    "TLDecodeError",
    "TLDecodeRuntimeError",
    "TLDecodeValueError",
    "TLEncodeAttributeError",
    "TLEncodeError",
    "TLEncodeOverflowError",
    "TLEncodeRuntimeError",
    "TLEncodeTypeError",
    "TLEncodeValueError",
    "TLError",
    "TLParser",
    "TLSchemaCompiler",
    "TLTruncatedError",
    "TLUnicodeDecodeError",
    "TLUnicodeEncodeError",
    "schema_from_tl",
]

"""``python -m Quarn.tl``: convert schemas, decode and encode messages, write
typed stubs.

Exit status: 0 on success, 2 for a usage error (argparse's message), 1 for
input that cannot be read, parsed, decoded or encoded; then the error is
printed with its notes (where in the message it happened), never a
traceback.
"""

import argparse
import base64
import binascii
import inspect
import json
import math
import os
import re
import sys
from collections.abc import Sequence
from typing import Any, BinaryIO, NoReturn

from Quarn.tl._stubs import generate_stubs
from Quarn.tl._text import schema_from_tl
from Quarn.tl._typetext import (
    BARE,
    BYTES,
    DOUBLE,
    STRING,
    VECTOR,
    TLType,
    TypeReader,
    entry_name,
)

PROG = "python -m Quarn.tl"

_HEX_TEXT = re.compile(rb"[0-9A-Fa-f\s]+")
_BASE64_TEXT = re.compile(rb"[A-Za-z0-9+/=_\-\s]+")


class DataError(Exception):
    """Input that cannot be used; the message says why."""


class UsageError(Exception):
    """Options that cannot work together or with this parser."""


# ---- input and output -----------------------------------------------------------------


def read_bytes(path: str) -> bytes:
    if path == "-":
        return sys.stdin.buffer.read()
    with open(path, "rb") as f:
        return f.read()


def read_text(path: str) -> str:
    data = read_bytes(path)
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        raise DataError(f"{path}: not UTF-8 text ({e.reason} at byte {e.start})") from None


def write_output(path: str | None, data: bytes) -> None:
    if path is None or path == "-":
        out: BinaryIO = sys.stdout.buffer
        out.write(data)
        out.flush()
        return
    with open(path, "wb") as f:
        f.write(data)


def load_schema(path: str) -> dict[str, Any]:
    """A schema file in either form: TL text (``.tl``) or JSON (``.json``); any
    other name is taken as JSON when it starts with ``{``."""
    text = read_text(path)
    lower = path.lower()
    is_json = lower.endswith(".json") or (not lower.endswith(".tl") and text.lstrip().startswith("{"))
    if not is_json:
        return schema_from_tl(text)
    try:
        schema = json.loads(text)
    except ValueError as e:
        raise DataError(f"{path}: not JSON: {e}") from None
    if not isinstance(schema, dict):
        raise DataError(f"{path}: a JSON schema is an object, not {type(schema).__name__}")
    return schema


def message_bytes(raw: bytes, form: str) -> bytes:
    """The message in ``raw``, given as binary, hex or base64 (``form``
    "auto" tells them apart: hex text first, then base64 text, else the
    bytes themselves)."""
    if form == "binary":
        return raw
    if form in ("auto", "hex") and _HEX_TEXT.fullmatch(raw) and raw.strip():
        compact = b"".join(raw.split())
        if len(compact) % 2 == 0:
            return bytes.fromhex(compact.decode("ascii"))
        if form == "hex":
            raise DataError("hex input has an odd number of digits")
    elif form == "hex":
        raise DataError("input is not hex text")
    if form in ("auto", "base64") and _BASE64_TEXT.fullmatch(raw) and raw.strip():
        compact = b"".join(raw.split())
        try:
            if b"-" in compact or b"_" in compact:
                return base64.urlsafe_b64decode(compact)
            return base64.b64decode(compact, validate=True)
        except binascii.Error as e:
            if form == "base64":
                raise DataError(f"input is not base64 text: {e}") from None
    elif form == "base64":
        raise DataError("input is not base64 text")
    return raw


# ---- JSON views of messages -------------------------------------------------------------


def to_json(value: Any) -> Any:
    """A decoded message as JSON values: bytes as hex text, ints exact, and
    the floats JSON cannot write as strings ("nan", "inf", "-inf")."""
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_json(v) for v in value]
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value).hex()
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    return value


def as_bytes(t: TLType | None) -> TLType | None:
    """A string type, or a vector of them, as the bytes that a string field
    named in ``bytes_fields`` unpacks as."""
    if t is None:
        return None
    if t.kind == STRING:
        return TLType(BYTES)
    if t.kind == VECTOR and t.elem is not None:
        return TLType(VECTOR, elem=as_bytes(t.elem))
    return t


class FieldTypes:
    """Each constructor's and method's field types by field name, read by
    the parser's profile: what turns the JSON that ``to_json`` writes back
    into the values ``pack`` takes (hex text into bytes, "nan", "inf" and
    "-inf" into floats), wherever the types put them. The string fields
    named in ``bytes_fields`` unpack as bytes, which ``to_json`` writes as
    hex: they are read back as bytes fields."""

    def __init__(self, schema: dict[str, Any], standard: bool = False,
                 bytes_fields: Sequence[str] = ()) -> None:
        self.reader = TypeReader(schema, standard)
        self.fields: dict[str, dict[str, TLType | None]] = {}
        named = set(bytes_fields)
        for section in ("constructors", "methods"):
            for entry in schema.get(section) or ():
                if not isinstance(entry, dict):
                    continue
                name = entry_name(entry)
                if isinstance(name, str):
                    self.fields[name] = {
                        key: as_bytes(field.type) if f"{name}.{key}" in named else field.type
                        for key, field in self.reader.fields(entry) if not field.flags_word}

    def message(self, value: Any, tl_type: str | None) -> Any:
        """A whole message: a boxed object, or a value of the ``--type``."""
        if tl_type is None:
            return self.from_json(value)
        # A type the parser refuses is left to pack to say so.
        return self.field(value, self.reader.top(tl_type), "")

    def from_json(self, value: Any, path: str = "") -> Any:
        if isinstance(value, list):
            return [self.from_json(v, f"{path}[{i}]") for i, v in enumerate(value)]
        if not isinstance(value, dict):
            return value
        tag = value.get("_")
        return self.object(value, self.fields.get(tag, {}) if isinstance(tag, str) else {}, path)

    def object(self, value: dict[str, Any], fields: dict[str, TLType | None], path: str) -> Any:
        out = {}
        for key, v in value.items():
            here = f"{path}.{key}" if path else key
            out[key] = self.field(v, fields[key], here) if key in fields else self.from_json(v, here)
        return out

    def field(self, value: Any, t: TLType | None, path: str) -> Any:
        if t is None:
            return self.from_json(value, path)
        if t.kind == BYTES and isinstance(value, str):
            try:
                return bytes.fromhex(value)
            except ValueError:
                what = f"{path}: a bytes field" if path else "a bytes value"
                raise DataError(f"{what} is given as hex text, not {value!r}") from None
        if t.kind == DOUBLE and isinstance(value, str) and value in ("nan", "inf", "-inf"):
            return float(value)
        if t.kind == VECTOR and isinstance(value, list):
            # An element type of None: vectors of such vectors, level after level.
            elem = t.elem if t.elem is not None else t
            return [self.field(v, elem, f"{path}[{i}]") for i, v in enumerate(value)]
        if t.kind == BARE and isinstance(value, dict):
            return self.object(value, self.fields.get(t.name, {}), path)
        return self.from_json(value, path)


# ---- the parser, with the options a newer parser has ------------------------------------


def _keywords(cls: Any) -> set[str] | None:
    """The keywords ``cls(...)`` takes, by its signature; ``None`` when it
    has none to read."""
    try:
        return set(inspect.signature(cls).parameters)
    except (TypeError, ValueError):
        return None


def make_parser(schema: dict[str, Any], standard: bool, strict: bool = False,
                bytes_fields: Sequence[str] = ()) -> Any:
    """The ``TLParser`` the options ask for. An option whose keyword this
    ``TLParser`` lacks is a usage error, and so is a ``--bytes-field`` that
    names no string field of the schema."""
    from Quarn.tl import TLParser

    options: dict[str, Any] = {}
    if standard:
        options["standard"] = True
    if strict:
        options["strict"] = True
    known = _keywords(TLParser)
    if known is not None:
        for keyword in options.keys() | ({"bytes_fields"} if bytes_fields else set()):
            if keyword not in known:
                option = OPTION_OF[keyword]
                raise UsageError(f"{option}: this Quarn.tl's TLParser has no {keyword!r} keyword")
    parser = TLParser(schema, **options)
    if not bytes_fields:
        return parser
    # The schema compiles with the other options: a ValueError now is about
    # one of the names.
    try:
        return TLParser(schema, **options, bytes_fields=bytes_fields)
    except ValueError as e:
        raise UsageError(f"--bytes-field: {e}") from None


OPTION_OF = {"standard": "--profile standard", "strict": "--strict", "bytes_fields": "--bytes-field"}


def decode_message(parser: Any, data: bytes, tl_type: str | None) -> Any:
    if tl_type is None:
        return parser.unpack(data)
    unpack_from = getattr(parser, "unpack_from", None)
    if unpack_from is None:
        raise UsageError("--type: this Quarn.tl's TLParser has no 'unpack_from' method")
    try:
        value, _end = unpack_from(data, type=tl_type)   # the value, without where it ended
        return value
    except TypeError as e:
        if "'type'" in str(e) and not getattr(e, "__notes__", None):
            raise UsageError("--type: this Quarn.tl's TLParser.unpack_from has no 'type' keyword") from None
        raise


def encode_message(parser: Any, value: Any, tl_type: str | None) -> bytes:
    if tl_type is None:
        return bytes(parser.pack(value))
    try:
        return bytes(parser.pack(value, type=tl_type))
    except TypeError as e:
        if "'type'" in str(e) and not getattr(e, "__notes__", None):
            raise UsageError("--type: this Quarn.tl's TLParser.pack has no 'type' keyword") from None
        raise


# ---- commands ---------------------------------------------------------------------------


def cmd_convert(args: argparse.Namespace) -> None:
    schema = schema_from_tl(read_text(args.schema))
    text = json.dumps(schema, indent=2, ensure_ascii=False) + "\n"
    write_output(args.output, text.encode("utf-8"))


def cmd_decode(args: argparse.Namespace) -> None:
    schema = load_schema(args.schema)
    parser = make_parser(schema, args.profile == "standard", bytes_fields=args.bytes_fields)
    data = message_bytes(read_bytes(args.input), args.input_format)
    value = decode_message(parser, data, args.type)
    text = json.dumps(to_json(value), indent=args.indent, ensure_ascii=False) + "\n"
    write_output(args.output, text.encode("utf-8"))


def cmd_encode(args: argparse.Namespace) -> None:
    schema = load_schema(args.schema)
    standard = args.profile == "standard"
    parser = make_parser(schema, standard, args.strict, args.bytes_fields)
    text = read_text(args.input)
    try:
        value = json.loads(text)
    except ValueError as e:
        raise DataError(f"the message is not JSON: {e}") from None
    value = FieldTypes(schema, standard, args.bytes_fields).message(value, args.type)
    data = encode_message(parser, value, args.type)
    write_output(args.output, (data.hex() + "\n").encode("ascii") if args.hex else data)


def cmd_stubs(args: argparse.Namespace) -> None:
    schema = load_schema(args.schema)
    standard = args.profile == "standard"
    # A schema the parser refuses, or a name it does not take, gives no module.
    make_parser(schema, standard, bytes_fields=args.bytes_fields)
    source = generate_stubs(schema, standard=standard, bytes_fields=args.bytes_fields)
    write_output(args.output, source.encode("utf-8"))


# ---- the command line -------------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(
        prog=PROG,
        description="TL schemas and messages: convert a schema from TL text to JSON, "
        "decode and encode messages, write typed stubs of a schema's messages.",
    )
    sub = ap.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("convert", help="TL schema text to its JSON form",
                       description="Read a schema in the TL language and write its JSON form, "
                       "the one TLParser takes.")
    p.add_argument("schema", metavar="SCHEMA.tl", help="the TL schema text ('-' for standard input)")
    p.add_argument("-o", "--output", metavar="SCHEMA.json", help="where to write (default: standard output)")
    p.set_defaults(run=cmd_convert)

    def profile_options(p: argparse.ArgumentParser, what: str) -> None:
        p.add_argument("--profile", choices=("standard", "default"), default="standard",
                       help=f"{what}: the published TL serialization (standard, the default) "
                       "or the module's own older form (TLParser's default profile)")
        p.add_argument("--standard", dest="profile", action="store_const", const="standard",
                       help="the same as --profile standard")
        p.add_argument("--bytes-field", dest="bytes_fields", action="append", default=[],
                       metavar="ENTRY.FIELD",
                       help="a string field whose values are bytes, not text (repeatable; "
                       "TLParser's bytes_fields): decode prints them as hex and encode "
                       "takes hex back")

    def schema_options(p: argparse.ArgumentParser) -> None:
        p.add_argument("--schema", required=True, metavar="S",
                       help="the schema, as TL text (.tl) or JSON (.json)")
        profile_options(p, "the wire form")
        p.add_argument("--type", metavar="T", help="the TL type of the message's top level")
        p.add_argument("-o", "--output", metavar="FILE", help="where to write (default: standard output)")

    p = sub.add_parser("decode", help="a TL message as JSON",
                       description="Decode a message, given as binary, hex or base64, and print "
                       "it as JSON: bytes as hex text, ints exactly.")
    schema_options(p)
    p.add_argument("input", nargs="?", default="-", metavar="FILE",
                   help="the message (default or '-': standard input)")
    p.add_argument("--input-format", choices=("auto", "binary", "hex", "base64"), default="auto",
                   help="how the message is given (default: auto, which tells them apart)")
    p.add_argument("--indent", type=int, default=2, metavar="N", help="JSON indent (default: 2)")
    p.set_defaults(run=cmd_decode)

    p = sub.add_parser("encode", help="JSON as a TL message",
                       description="Encode a message given as JSON (as decode prints it: bytes "
                       "fields as hex text) and write it as binary, or as hex with --hex.")
    schema_options(p)
    p.add_argument("input", nargs="?", default="-", metavar="FILE",
                   help="the JSON message (default or '-': standard input)")
    p.add_argument("--hex", action="store_true", help="write hex text instead of binary")
    p.add_argument("--strict", action="store_true",
                   help="refuse a key that is no field and a missing required field "
                   "(TLParser(..., strict=True))")
    p.set_defaults(run=cmd_encode)

    p = sub.add_parser("stubs", help="a typed module of a schema's messages",
                       description="Write a Python module with a TypedDict per constructor and "
                       "method, a union per TL type, and a Parser typed by them.")
    p.add_argument("schema", metavar="SCHEMA", help="the schema, as TL text (.tl) or JSON (.json)")
    profile_options(p, "the profile whose reading the types follow, and that the module's "
                    "Parser makes by default")
    p.add_argument("-o", "--output", metavar="FILE", help="where to write (default: standard output)")
    p.set_defaults(run=cmd_stubs)
    return ap


def report(error: BaseException) -> None:
    """The error and its notes, without a traceback."""
    name = type(error).__name__
    text = str(error)
    if isinstance(error, OSError) and error.filename is not None:
        text = f"{error.filename}: {error.strerror}"
    if isinstance(error, DataError):
        print(f"{PROG}: error: {text}", file=sys.stderr)
    else:
        print(f"{PROG}: error: {name}: {text}", file=sys.stderr)
    for note in getattr(error, "__notes__", ()) or ():
        print(f"  {note}", file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    ap = build_parser()
    args = ap.parse_args(argv)
    try:
        args.run(args)
    except UsageError as e:
        ap.exit(2, f"{PROG}: error: {e}\n")
    except BrokenPipeError:
        # The reader went away (| head): nothing more to say.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        return 130
    except Exception as e:  # noqa: BLE001 - every error is reported, never a traceback
        report(e)
        return 1
    return 0


def run() -> NoReturn:
    sys.exit(main())

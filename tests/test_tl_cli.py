"""python -m Quarn.tl, each command run as a user runs it: in a child
interpreter, through its exit status, standard output and standard error."""

import base64
import json
import pathlib
import subprocess
import sys

import pytest

from Quarn.tl import TLParser, schema_from_tl

DATA = pathlib.Path(__file__).resolve().parent / "data"
TL = DATA / "inventory.tl"
JSON = DATA / "inventory.json"

SHELF = {
    "_": "shelf", "id": 9,
    "area": {"_": "geo.area", "corner": {"_": "geo.point", "x": -1, "y": 2}, "width": 3, "height": 4},
    "items": [{"_": "item", "sku": 2**64 - 1, "name": "bolt ✓", "fragile": True, "weight": 0.25,
               "tags": ["m4"]},
              {"_": "itemEmpty", "sku": 2**63 + 5}],
    "photo": b"\x00\xffpng",
}


# SHELF's longs are unsigned, as the default profile packs them: the tests
# that decode or encode it choose that profile.
DEFAULT = ("--profile", "default")


def cli(*args, stdin=b"", cwd=None):
    return subprocess.run([sys.executable, "-m", "Quarn.tl", *map(str, args)], input=stdin,
                          capture_output=True, timeout=120, cwd=cwd or DATA, check=False)


def packed(value=SHELF):
    return TLParser(json.loads(JSON.read_text())).pack(value)


def expected_json(value):
    """What decode prints for a decoded message: bytes as hex, ints exact."""
    unpacked = TLParser(json.loads(JSON.read_text())).unpack(packed(value))

    def view(v):
        if isinstance(v, dict):
            return {k: view(x) for k, x in v.items()}
        if isinstance(v, list):
            return [view(x) for x in v]
        return v.hex() if isinstance(v, bytes) else v
    return view(unpacked)


def test_convert_writes_the_json_form(tmp_path):
    r = cli("convert", TL)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == schema_from_tl(TL.read_text())
    out = tmp_path / "s.json"
    assert cli("convert", TL, "-o", out).returncode == 0
    assert json.loads(out.read_text()) == json.loads(JSON.read_text())


@pytest.mark.parametrize("form", ["binary", "hex", "spaced hex", "base64"])
@pytest.mark.parametrize("schema", [TL, JSON])
def test_decode_reads_each_input_form(form, schema, tmp_path):
    data = packed()
    given = {"binary": data, "hex": data.hex().encode() + b"\n",
             "spaced hex": data.hex(" ", 4).upper().encode(),
             "base64": base64.b64encode(data) + b"\n"}[form]
    r = cli("decode", "--schema", schema, *DEFAULT, stdin=given)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == expected_json(SHELF)
    # Ints exactly, as written: nothing went through a float.
    assert str(2**64 - 1).encode() in r.stdout
    f = tmp_path / "m.bin"
    f.write_bytes(given)
    assert json.loads(cli("decode", "--schema", schema, *DEFAULT, f).stdout) == expected_json(SHELF)


def test_encode_takes_what_decode_prints(tmp_path):
    shown = cli("decode", "--schema", TL, *DEFAULT, stdin=packed()).stdout
    r = cli("encode", "--schema", TL, *DEFAULT, stdin=shown)
    assert r.returncode == 0, r.stderr
    assert r.stdout == packed()
    r = cli("encode", "--schema", JSON, *DEFAULT, "--hex", stdin=shown)
    assert r.stdout.decode().strip() == packed().hex()
    out = tmp_path / "m.bin"
    msg = tmp_path / "m.json"
    msg.write_bytes(shown)
    assert cli("encode", "--schema", TL, *DEFAULT, msg, "-o", out).returncode == 0
    assert out.read_bytes() == packed()


def test_stubs_writes_an_importable_module(tmp_path):
    out = tmp_path / "messages.py"
    r = cli("stubs", TL, "-o", out)
    assert r.returncode == 0, r.stderr
    check = ("import json, messages\n"
             f"p = messages.Parser(json.load(open({str(JSON)!r})))\n"
             "print(p.unpack(p.pack({'_': 'geo.point', 'x': 1, 'y': 2})))\n")
    run = subprocess.run([sys.executable, "-c", check], cwd=tmp_path, capture_output=True, timeout=120,
                         check=False)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == b"{'_': 'geo.point', 'x': 1, 'y': 2}"
    # Either schema form gives the same module.
    assert cli("stubs", JSON).stdout == out.read_bytes()


@pytest.mark.parametrize("command", [None, "convert", "decode", "encode", "stubs"])
def test_help(command):
    r = cli(*([command] if command else []), "--help")
    assert r.returncode == 0
    assert b"usage: python -m Quarn.tl" in r.stdout


@pytest.mark.parametrize("args", [
    [],
    ["frobnicate"],
    ["decode"],                                   # --schema is required
    ["decode", "--schema", "inventory.tl", "--input-format", "octal"],
    ["convert"],
    ["encode", "--schema", "inventory.tl", "--bogus"],
])
def test_usage_errors_exit_2_with_a_message(args):
    r = cli(*args)
    assert r.returncode == 2
    assert b"usage:" in r.stderr and b"error:" in r.stderr
    assert b"Traceback" not in r.stderr


TRUNCATED = packed()[:30]


@pytest.mark.parametrize("args, stdin, says", [
    (["decode", "--schema", TL, *DEFAULT], TRUNCATED, [b"TLTruncatedError: Parse error at position",
                                             b"  while unpacking shelf.area -> geo.area"]),
    (["decode", "--schema", TL], bytes.fromhex("01020304"), [b"Unknown constructor ID: 0x04030201"]),
    (["decode", "--schema", TL, "--input-format", "hex"], b"abc", [b"odd number of digits"]),
    (["decode", "--schema", "missing.tl"], b"", [b"missing.tl: No such file or directory"]),
    (["encode", "--schema", TL], b"{not json", [b"the message is not JSON"]),
    (["encode", "--schema", TL], b'{"_": "geo.point", "x": "one", "y": 2}',
     [b"TypeError", b"  while packing geo.point.x"]),
    (["encode", "--schema", TL], b'{"_": "shelf", "photo": "zz"}', [b"photo: a bytes field is given as hex"]),
    (["encode", "--schema", TL], b'{"x": 1}', [b"Object must have '_' field"]),
    (["encode", "--schema", TL], b"[" * 100000, [b"error:"]),
    (["convert", "-"], b"a x:int = A;\nb y = B;", [b"line 2, column 5: expected ':'"]),
    (["stubs", "-"], b"\xff\xfe", [b"not UTF-8"]),
    (["stubs", "--standard", "-"], b"a#1 x:Foo = A;", [b"a.x: cannot resolve type 'Foo'"]),
    (["encode", "--schema", TL, "--type", "bytes"], b'"zz"', [b"a bytes value is given as hex text"]),
])
def test_data_errors_exit_1_with_the_error_and_its_note(args, stdin, says):
    r = cli(*args, stdin=stdin)
    assert r.returncode == 1, (r.stdout, r.stderr)
    for text in says:
        assert text in r.stderr, r.stderr
    assert b"Traceback" not in r.stderr


def keyword_support():
    """Which of the parser's newer keywords this build has."""
    try:
        TLParser("{}", standard=True)
        standard = True
    except TypeError:
        standard = False
    return standard, hasattr(TLParser("{}"), "unpack_from")


STANDARD, UNPACK_FROM = keyword_support()


# The profile each set of options chooses: the standard one unless told.
PROFILES = [([], True), (["--profile", "standard"], True), (["--standard"], True),
            (["--profile", "default"], False), (["--profile", "default", "--standard"], True)]


# A Bool, and a long whose sign counts: the profiles write and read them apart.
LOCKED = {"_": "shelf", "id": 1, "area": {"_": "geo.area", "corner": {"_": "geo.point", "x": 0, "y": 0},
                                          "width": 1, "height": 1},
          "items": [{"_": "itemEmpty", "sku": -2}], "locked": True}


@pytest.mark.skipif(not STANDARD, reason="this TLParser lacks the 'standard' keyword")
@pytest.mark.parametrize("options, standard", PROFILES)
def test_the_profile_options(options, standard):
    value = json.loads(json.dumps(LOCKED))
    if not standard:
        value["items"][0]["sku"] = 2**64 - 2
    data = TLParser(json.loads(JSON.read_text()), standard=standard).pack(value)
    r = cli("encode", "--schema", JSON, *options, stdin=json.dumps(value).encode())
    assert (r.returncode, r.stdout) == (0, data), r.stderr
    r = cli("decode", "--schema", TL, *options, stdin=data)
    assert r.returncode == 0, r.stderr
    shown = json.loads(r.stdout)
    assert shown["items"] == value["items"] and shown["locked"] is True


def test_decode_reads_a_signed_long_by_default():
    data = TLParser(json.loads(JSON.read_text()), standard=True).pack({"_": "itemEmpty", "sku": -2})
    assert json.loads(cli("decode", "--schema", TL, stdin=data).stdout)["sku"] == -2
    shown = cli("decode", "--schema", TL, *DEFAULT, stdin=data)
    assert json.loads(shown.stdout)["sku"] == 2**64 - 2


@pytest.mark.parametrize("options, ok", [([], True), (["--strict"], False),
                                         (["--strict", *DEFAULT], False)])
@pytest.mark.parametrize("message, says", [
    (b'{"_": "geo.point", "x": 1, "yy": 2}', b"yy"),       # no such field
    (b'{"_": "geo.point", "x": 1}', b"'y'"),               # a required field left out
])
def test_strict_refuses_what_pack_would_fill_in(options, ok, message, says):
    r = cli("encode", "--schema", TL, *options, stdin=message)
    if ok:
        assert r.returncode == 0, r.stderr
    else:
        assert r.returncode == 1 and says in r.stderr and b"ValueError" in r.stderr, r.stderr
        assert b"Traceback" not in r.stderr


# A name that is not text, and tags that are not either.
RAW_ITEM = {"_": "item", "sku": 7, "name": b"\xff\x00", "tags": [b"\x80", b"ok"]}


@pytest.mark.parametrize("options", [[], DEFAULT])
def test_bytes_fields_decode_as_hex_and_encode_back(options):
    fields = ["--bytes-field", "item.name", "--bytes-field", "item.tags"]
    parser = TLParser(json.loads(JSON.read_text()), standard=not options,
                      bytes_fields=["item.name", "item.tags"])
    data = parser.pack(RAW_ITEM)
    r = cli("decode", "--schema", TL, *options, *fields, stdin=data)
    assert r.returncode == 0, r.stderr
    shown = json.loads(r.stdout)
    assert (shown["name"], shown["tags"]) == ("ff00", ["80", "6f6b"])
    r = cli("encode", "--schema", TL, *options, *fields, stdin=json.dumps(shown).encode())
    assert (r.returncode, r.stdout) == (0, data), r.stderr
    # Unnamed, the same fields are text, which these bytes are not.
    r = cli("decode", "--schema", TL, *options, "--bytes-field", "item.name", stdin=data)
    assert r.returncode == 1 and b"TLUnicodeDecodeError" in r.stderr, r.stderr
    assert b"while unpacking item.tags[0]" in r.stderr


@pytest.mark.parametrize("command", ["decode", "encode", "stubs"])
@pytest.mark.parametrize("name, says", [("item.sku", b"not a string field"),
                                        ("item.nope", b"names no field"),
                                        ("nothing", b"names no field")])
def test_a_bytes_field_that_is_no_string_field_is_a_usage_error(command, name, says):
    schema = ["--schema", TL] if command != "stubs" else [TL]
    r = cli(command, *schema, "--bytes-field", name, stdin=b'{"_": "geo.point", "x": 1, "y": 2}')
    assert r.returncode == 2, r.stderr
    assert b"--bytes-field" in r.stderr and says in r.stderr and name.encode() in r.stderr
    assert b"Traceback" not in r.stderr


@pytest.mark.skipif(not UNPACK_FROM, reason="this TLParser lacks unpack_from and its 'type' keyword")
def test_type_passes_through():
    parser = TLParser(json.loads(JSON.read_text()))
    data = packed({"_": "geo.point", "x": 1, "y": 2})
    try:
        want, _end = parser.unpack_from(data, type="geo.Point")
    except Exception as e:  # noqa: BLE001 - the command must fail the same way
        r = cli("decode", "--schema", JSON, "--type", "geo.Point", stdin=data)
        assert r.returncode == 1 and str(e).encode() in r.stderr
    else:
        r = cli("decode", "--schema", JSON, "--type", "geo.Point", stdin=data)
        assert json.loads(r.stdout) == want


@pytest.mark.skipif(STANDARD and UNPACK_FROM, reason="this TLParser has both keywords")
def test_options_the_parser_lacks_are_usage_errors():
    for option in (["--standard"], ["--type", "geo.Point"]):
        if STANDARD if option[0] == "--standard" else UNPACK_FROM:
            continue
        r = cli("decode", "--schema", JSON, *option, stdin=packed())
        assert r.returncode == 2, r.stderr
        assert b"TLParser has no" in r.stderr and b"Traceback" not in r.stderr


# Bytes and doubles wherever a type can put them, with each profile and as
# a --type of their own.
ROUND_TRIP_TL = """
tag#2b3c4d5e raw:bytes = Tag;
blob#1a2b3c4d flags:# parts:vector<bytes> ratios:vector<double> grid:Vector<vector<double>>
    tag:flags.0?%Tag tags:vector<tag> = Blob;
"""
INF, NAN = float("inf"), float("nan")
TAG = {"_": "tag", "raw": b"\xff"}
ROUND_TRIPS = [
    (True, None, {"_": "blob", "parts": [b"\x00", b""], "ratios": [INF, -INF, NAN, 0.5],
                  "grid": [[NAN], []], "tag": TAG, "tags": [TAG, {"_": "tag", "raw": b""}]}),
    (False, "bytes", b"\x00\xff"),
    (True, "bytes", b""),
    (False, "double", -INF),
    (True, "vector<bytes>", [b"a", b"\x00"]),
    (True, "Vector<vector<double>>", [[INF], [NAN, -INF]]),
    (False, "Vector<Vector<bytes>>", [b"x", b"y"]),      # the default profile: one vector
    (True, "%Tag", TAG),
    (False, "tag", TAG),
    (True, "Vector<Tag>", [TAG]),
]


@pytest.fixture(scope="module")
def round_trip_schema(tmp_path_factory):
    path = tmp_path_factory.mktemp("schema") / "blobs.tl"
    path.write_text(ROUND_TRIP_TL)
    return path


@pytest.mark.skipif(not (STANDARD and UNPACK_FROM), reason="this TLParser lacks a keyword")
@pytest.mark.parametrize("standard, tl_type, value", ROUND_TRIPS)
def test_encode_takes_back_what_decode_prints_of_any_type(round_trip_schema, standard, tl_type, value):
    parser = TLParser(schema_from_tl(ROUND_TRIP_TL), standard=standard)
    data = parser.pack(value) if tl_type is None else parser.pack(value, type=tl_type)
    options = ["--schema", round_trip_schema, "--profile", "standard" if standard else "default",
               *(["--type", tl_type] if tl_type else [])]
    shown = cli("decode", *options, stdin=data)
    assert shown.returncode == 0, shown.stderr
    r = cli("encode", *options, stdin=shown.stdout)
    assert (r.returncode, r.stdout) == (0, data), r.stderr


@pytest.mark.skipif(not STANDARD, reason="this TLParser lacks the 'standard' keyword")
@pytest.mark.parametrize("options, standard", PROFILES)
def test_stubs_for_each_profile(tmp_path, options, standard):
    r = cli("stubs", *options, TL, "-o", tmp_path / "shelves.py")
    assert r.returncode == 0, r.stderr
    value = {**LOCKED, "items": [{"_": "itemEmpty", "sku": 2}]}
    check = ("import shelves\n"
             f"p = shelves.Parser({JSON.read_text()!r})\n"
             f"print(p.pack({value!r}).hex())\n")
    run = subprocess.run([sys.executable, "-c", check], cwd=tmp_path, capture_output=True, timeout=120,
                         check=False)
    want = TLParser(json.loads(JSON.read_text()), standard=standard).pack(value)
    assert (run.returncode, run.stdout.strip()) == (0, want.hex().encode()), run.stderr


def test_stubs_with_bytes_fields(tmp_path):
    r = cli("stubs", TL, "--bytes-field", "item.name", "-o", tmp_path / "raw_messages.py")
    assert r.returncode == 0, r.stderr
    source = (tmp_path / "raw_messages.py").read_text()
    assert "'name': bytes" in source and "'name': str" not in source
    # Its Parser unpacks the field as bytes, as its types say.
    check = ("import raw_messages\n"
             f"p = raw_messages.Parser({JSON.read_text()!r})\n"
             "print(p.unpack(p.pack({'_': 'item', 'sku': 1, 'name': 'n\u00e9'}))['name'])\n")
    run = subprocess.run([sys.executable, "-c", check], cwd=tmp_path, capture_output=True, timeout=120,
                         check=False)
    assert (run.returncode, run.stdout.strip()) == (0, b"b'n\\xc3\\xa9'"), run.stderr

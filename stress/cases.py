"""Every public entry point of Quarn.qcipher and Quarn.tl, and every error
path, as small zero-argument calls for the reference-leak checks.

A case is (name, call, expected) where expected is the exception class the
call must raise, or None when it must succeed. `Case.probes` are objects
whose reference count must come back unchanged and `Case.buffers`
bytearrays that must be resizable again afterwards (no export left
behind). The tl cases are left out while Quarn.tl is not built.
"""

import copy
import json
import os
import weakref

HERE = os.path.dirname(os.path.abspath(__file__))
RICH_SCHEMA = os.path.join(os.path.dirname(HERE), "fuzz", "schema_rich.json")


class Case:
    def __init__(self, name, call, expected=None, probes=(), buffers=(), weight=1):
        self.name = name
        self.call = call
        self.expected = expected
        self.probes = list(probes)
        self.buffers = list(buffers)
        # Calls a case costs relative to a plain one; the long check divides
        # its call count by it for the few deliberately heavy cases.
        self.weight = weight

    def run_once(self):
        if self.expected is None:
            self.call()
            return
        try:
            self.call()
        except self.expected:
            return
        except BaseException as exc:
            raise AssertionError(
                f"{self.name}: expected {self.expected.__name__}, got {type(exc).__name__}: {exc}"
            ) from exc
        raise AssertionError(f"{self.name}: expected {self.expected.__name__}, nothing raised")


class HookError(Exception):
    pass


def qcipher_cases():
    from Quarn import qcipher as qc

    key = bytes(range(32))
    iv16, iv32 = bytes(range(100, 116)), bytes(range(100, 132))
    data = bytes(range(64))
    cases = []
    add = lambda *a, **k: cases.append(Case(*a, **k))  # noqa: E731

    add("features", qc.features)
    add("backend", qc.backend)
    add("backend_id", qc.backend_id)
    add("features(arg)", lambda: qc.features(1), TypeError)
    add("backend(kw)", lambda: qc.backend(x=1), TypeError)

    def block_cases(cls, iv, other_iv):
        n = cls.__name__
        sub = type("Sub" + n, (cls,), {})
        obj = cls(key)
        ba = bytearray(data)
        ba_iv = bytearray(iv)
        mv_slice = memoryview(bytearray(b"x" * 8 + data + b"y" * 8))[8:-8]
        strided = memoryview(bytearray(64))[::2]
        probes = [key, data, iv, obj]
        add(f"{n}(key)", lambda cls=cls: cls(key), probes=probes)
        add(f"{n}(key=)", lambda cls=cls: cls(key=key), probes=probes)
        kba = bytearray(key)
        add(f"{n}(bytearray key)", lambda cls=cls, kba=kba: cls(kba), buffers=[kba])
        add(f"{n} subclass", lambda sub=sub: sub(key), probes=probes)
        add(f"{n}(short key)", lambda cls=cls: cls(key[:31]), ValueError)
        add(f"{n}(short bytearray key)", lambda cls=cls, b=bytearray(33): cls(b), ValueError, buffers=[])
        add(f"{n}()", lambda cls=cls: cls(), TypeError)
        add(f"{n}(key, key)", lambda cls=cls: cls(key, key), TypeError, probes=[key])
        add(f"{n}(kee=)", lambda cls=cls: cls(kee=key), TypeError, probes=[key])
        add(f"{n}(key, key=)", lambda cls=cls: cls(key, key=key), TypeError, probes=[key])
        add(f"{n}(str)", lambda cls=cls: cls("k" * 32), TypeError)
        add(f"{n}(strided)", lambda cls=cls, s=strided: cls(s), BufferError)
        add(f"{n}(None)", lambda cls=cls: cls(None), TypeError)

        add(f"{n}.encrypt", lambda o=obj, iv=iv: o.encrypt(data, iv), probes=probes)
        add(f"{n}.decrypt kw", lambda o=obj, iv=iv: o.decrypt(data=data, iv=iv), probes=probes)
        add(f"{n}.encrypt(bytearray)", lambda o=obj, iv=iv: o.encrypt(ba, ba_iv), buffers=[ba, ba_iv])
        add(f"{n}.encrypt_into", lambda o=obj, iv=iv: o.encrypt_into(ba, iv), buffers=[ba])
        add(f"{n}.decrypt_into(slice)", lambda o=obj, iv=iv: o.decrypt_into(mv_slice, iv))
        add(f"{n}.encrypt(empty)", lambda o=obj, iv=iv: o.encrypt(b"", iv))
        add(f"{n}.encrypt_into(empty)", lambda o=obj, iv=iv, e=bytearray(): o.encrypt_into(e, iv), buffers=[])
        add(f"{n}.encrypt bad iv", lambda o=obj, x=other_iv: o.encrypt(data, x), ValueError, probes=probes)
        add(f"{n}.encrypt empty bad iv", lambda o=obj, x=other_iv: o.encrypt(b"", x), ValueError)
        add(f"{n}.encrypt bad len", lambda o=obj, iv=iv: o.encrypt(data[:17], iv), ValueError)
        add(f"{n}.encrypt_into bad len", lambda o=obj, iv=iv, b=bytearray(17): o.encrypt_into(b, iv), ValueError)
        add(f"{n}.encrypt_into(bytes)", lambda o=obj, iv=iv: o.encrypt_into(data, iv), BufferError, probes=probes)
        add(f"{n}.decrypt_into(readonly)", lambda o=obj, iv=iv, m=memoryview(bytearray(data)).toreadonly(): o.decrypt_into(m, iv), BufferError)
        add(f"{n}.encrypt(ba, bad iv object)", lambda o=obj: o.encrypt(ba, "iv"), TypeError, buffers=[ba])
        add(f"{n}.encrypt_into(ba, bad iv len)", lambda o=obj, x=other_iv: o.encrypt_into(ba, bytearray(x)), ValueError, buffers=[ba])
        add(f"{n}.encrypt(strided)", lambda o=obj, iv=iv, s=strided: o.encrypt(s, iv), BufferError)
        add(f"{n}.encrypt(data)", lambda o=obj: o.encrypt(data), TypeError)
        add(f"{n}.encrypt(3 args)", lambda o=obj, iv=iv: o.encrypt(data, iv, iv), TypeError)
        add(f"{n}.encrypt(bogus=)", lambda o=obj, iv=iv: o.encrypt(data, iv=iv, bogus=1), TypeError)
        add(f"{n}.encrypt(data dup)", lambda o=obj, iv=iv: o.encrypt(data, data=data, iv=iv), TypeError)
        add(f"{n}.encrypt foreign self", lambda cls=cls, iv=iv: cls.encrypt(b"x" * 32, data, iv), TypeError)
        add(f"{n}.__reduce__", lambda o=obj: o.__reduce__(), TypeError)
        add(f"{n}.__setstate__", lambda o=obj: o.__setstate__(1), TypeError)
        add(f"{n} copy", lambda o=obj: copy.copy(o), TypeError)
        add(f"{n} setattr", lambda o=obj: setattr(o, "x", 1), AttributeError)
        add(f"{n} weakref", lambda o=obj: weakref.ref(o), TypeError)


    block_cases(qc.AesIge256, iv32, iv16)
    block_cases(qc.AesCbc256, iv16, iv32)

    C = qc.AesCtr256
    ctr = C(key, iv16)
    big = 2**64
    add("AesCtr256(key, iv)", lambda: C(key, iv16), probes=[key, iv16])
    add("AesCtr256(state=)", lambda: C(key=key, iv=iv16, state=7), probes=[key, iv16])
    add("AesCtr256 subclass", lambda s=type("SubCtr", (C,), {}): s(key, iv16, 3))
    add("AesCtr256 bad key", lambda: C(key[:31], iv16), ValueError, probes=[key, iv16])
    add("AesCtr256 bad iv", lambda: C(key, iv32), ValueError)
    add("AesCtr256 bad key+iv", lambda: C(key[:31], iv16[:15]), ValueError)
    add("AesCtr256 state 16", lambda: C(key, iv16, 16), ValueError)
    add("AesCtr256 state -1", lambda: C(key, iv16, -1), ValueError)
    add("AesCtr256 state 2**64", lambda: C(key, iv16, big), OverflowError, probes=[big])
    add("AesCtr256 state float", lambda: C(key, iv16, 1.5), TypeError)
    add("AesCtr256 bytearray args", lambda k=bytearray(key), i=bytearray(iv16): C(k, i), buffers=[])
    add("AesCtr256 bad iv object", lambda k=bytearray(key): C(k, "iv"), TypeError)
    add("AesCtr256()", lambda: C(key), TypeError)
    add("crypt", lambda: ctr.crypt(data), probes=[data, ctr])
    add("crypt(bytearray)", lambda b=bytearray(data): ctr.crypt(b))
    add("crypt(empty)", lambda: ctr.crypt(b""))
    add("crypt_into", lambda b=bytearray(data): ctr.crypt_into(b))
    add("crypt_into(bytes)", lambda: ctr.crypt_into(data), BufferError, probes=[data])
    add("crypt(None)", lambda: ctr.crypt(None), TypeError)
    add("crypt()", lambda: ctr.crypt(), TypeError)
    add("seek", lambda: ctr.seek(12345))
    add("seek(pos=)", lambda: ctr.seek(pos=2**63 - 1))
    add("seek(-1)", lambda: ctr.seek(-1), ValueError)
    add("seek(2**63)", lambda: ctr.seek(2**63), OverflowError)
    add("seek(str)", lambda: ctr.seek("1"), TypeError)
    add("offset", lambda: ctr.offset)
    add("state", lambda: ctr.state)
    add("offset=", lambda: setattr(ctr, "offset", 0), AttributeError)
    add("AesCtr256 pickle", lambda: ctr.__reduce__(), TypeError)
    add("AesCtr256 __setstate__", lambda: ctr.__setstate__(None), TypeError)
    return cases


def tl_available():
    try:
        import Quarn.tl  # noqa: F401
    except ImportError:
        return False
    return True


def tl_cases():
    from Quarn.tl import TLParser, TLSchemaCompiler

    with open(RICH_SCHEMA, encoding="utf-8") as f:
        schema_text = f.read()
    schema_dict = json.loads(schema_text)
    parser = TLParser(schema_text)
    comp = TLSchemaCompiler()
    cases = []
    add = lambda *a, **k: cases.append(Case(*a, **k))  # noqa: E731

    def compile_text(obj):
        text = obj if isinstance(obj, str) else json.dumps(obj)
        return lambda: TLSchemaCompiler().compile(text)

    def entry(**kw):
        return {"constructors": [kw]}

    def param(name="x", type="int"):
        return entry(id=1, predicate="c", params=[{"name": name, "type": type}])

    add("TLSchemaCompiler()", TLSchemaCompiler)
    add("compile(rich text)", lambda: TLSchemaCompiler().compile(schema_text), probes=[schema_text])
    add("compile(dict)", lambda: TLSchemaCompiler().compile(schema_dict), probes=[schema_dict])
    add("compile twice", lambda: comp.compile(schema_text))
    add("compile(json_data=)", lambda: TLSchemaCompiler().compile(json_data="{}"))
    compile_errors = [
        ("not JSON", "{", ValueError),
        ("top list", "[]", TypeError),
        ("top null", "null", AttributeError),
        ("constructors 5", {"constructors": 5}, TypeError),
        ("constructors null", {"constructors": None}, AttributeError),
        ("methods 5", {"methods": 5}, TypeError),
        ("entry 5", {"constructors": [5]}, TypeError),
        ("entry null", {"constructors": [None]}, AttributeError),
        ("name 5", entry(predicate=5), TypeError),
        ("params 5", entry(predicate="a", params=5), TypeError),
        ("name null", entry(predicate=None, method="m"), AttributeError),
        ("id text", entry(id="0x10", predicate="a"), ValueError),
        ("id 2**32", entry(id=2**32, predicate="a"), OverflowError),
        ("id 2**70", entry(id=2**70, predicate="a"), OverflowError),
        ("id list", entry(id=[], predicate="a"), TypeError),
        ("params null", entry(predicate="a", params=None), TypeError),
        ("param 5", entry(predicate="a", params=[5]), TypeError),
        ("param null", entry(predicate="a", params=[None]), TypeError),
        ("param no type", entry(predicate="a", params=[{"name": "x"}]), KeyError),
        ("param no name", entry(predicate="a", params=[{"type": "int"}]), KeyError),
        ("param name 5", param(name=5), TypeError),
        ("param name null", param(name=None), AttributeError),
        ("param type null", param(type=None), TypeError),
        ("a.b.c?int", param(type="a.b.c?int"), ValueError),
        ("flags.x?int", param(type="flags.x?int"), ValueError),
        ("bit overflow", param(type="flags.99999999999?int"), OverflowError),
        ("bit huge", param(type="flags.999999999999999999999999?int"), OverflowError),
    ]
    for name, obj, exc in compile_errors:
        add(f"compile {name}", compile_text(obj), exc)
    surrogate = entry(predicate="\ud800")
    add("compile surrogate name", lambda: TLSchemaCompiler().compile(surrogate), UnicodeEncodeError)
    add("compile(bytes)", lambda: TLSchemaCompiler().compile(b"{}"), TypeError)
    add("compile(None)", lambda: TLSchemaCompiler().compile(None), AttributeError)
    add("compile()", lambda: comp.compile(), TypeError)
    add("compile(a, b)", lambda: comp.compile("{}", "{}"), TypeError)
    add("compile half-built then again", lambda c=TLSchemaCompiler(): (
        _raises(lambda: c.compile(param(name=None)), AttributeError), c.compile(schema_text)))
    add("compiler pickle", lambda: comp.__reduce__(), TypeError)
    add("compiler __setstate__", lambda: comp.__setstate__(1), TypeError)

    add("TLParser(text)", lambda: TLParser(schema_text), probes=[schema_text])
    add("TLParser(schema_json=)", lambda: TLParser(schema_json="{}"))
    add("TLParser()", lambda: TLParser(), TypeError)
    add("TLParser(a, b)", lambda: TLParser("{}", "{}"), TypeError)
    add("TLParser(bad schema)", lambda: TLParser('{"constructors": [5]}'), TypeError)
    add("TLParser pickle", lambda: copy.copy(parser), TypeError)
    add("TLParser __setstate__", lambda: parser.__setstate__(1), TypeError)

    message = {
        "_": "batch",
        "notes": [{
            "_": "note", "sent": True, "quiet": False, "key": 5,
            "author": {"_": "point", "x": 1, "y": 2},
            "place": {"_": "point", "x": 3, "y": 4},
            "text": "héllo ✓", "marks": [{"_": "mark", "start": 0, "span": 3, "link": "u"}],
            "picture": {"_": "picture", "key": 9, "blob": b"xx", "zone": 2,
                        "tiles": [{"_": "tile", "label": "s", "w": 1, "h": 2, "data": b"\0" * 300}]},
            "ratio": 1.5, "counts": (1, 2, 3), "starred": True, "raw": b"r",
        }],
        "members": [{"_": "member", "owner": True, "gold": True, "key": 77, "nick": "A" * 300,
                     "score": 2.5, "aliases": ["a", "b"], "until": -3}],
        "keys": [1, 2**64 - 1], "total": -1, "weights": [0.5], "checks": [True, 0], "labels": [b"a", b""],
    }
    packed = parser.pack(message)
    point = lambda **kw: {"_": "point", **kw}  # noqa: E731
    add("pack", lambda: parser.pack(message), probes=[message])
    add("pack(value=)", lambda: parser.pack(value={"_": "probe.echo", "token": 1}))
    add("pack iterables", lambda: parser.pack({"_": "batch", "keys": (i for i in range(9)),
                                                 "labels": iter([b"x"]), "weights": range(3)}))
    add("unpack", lambda: parser.unpack(packed), probes=[packed])
    add("unpack(data=)", lambda: parser.unpack(data=packed))
    add("unpack + trailing", lambda b=packed + b"\0" * 9: parser.unpack(b))

    class DictSub(dict):
        def __getitem__(self, key):
            raise HookError(key)

    class Hook:
        def __init__(self, mode):
            self.mode = mode

        def __int__(self):
            if self.mode == "raise":
                raise HookError("int")
            return "no"

        def __index__(self):
            raise HookError("index")

        def __float__(self):
            raise HookError("float")

        def __bool__(self):
            raise HookError("bool")

    class GetOnly:
        def get(self, key, default=None):
            return "point"

    def failing_iter():
        yield 1
        raise HookError("iter")

    selfref = {"_": "wrapper"}
    selfref["inner"] = selfref
    deep = {"_": "wrapper"}
    node = deep
    for _ in range(200):
        node["inner"] = {"_": "nothing"}
        node["next"] = {"_": "wrapper"}
        node = node["next"]

    pack_errors = [
        ("pack(5)", 5, AttributeError),
        ("pack no _", {"id": 1}, ValueError),
        ("pack _ None", {"_": None}, ValueError),
        ("pack _ empty", {"_": ""}, ValueError),
        ("pack _ 5", {"_": 5}, TypeError),
        ("pack get-only", GetOnly(), TypeError),
        ("pack unknown", {"_": "nope"}, ValueError),
        ("pack surrogate name", {"_": "\udc80"}, UnicodeEncodeError),
        ("pack int 2**31", {"_": "tile", "w": 2**31}, OverflowError),
        ("pack int -2**31-1", {"_": "tile", "w": -(2**31) - 1}, OverflowError),
        ("pack long -1", point(x=-1), OverflowError),
        ("pack long 2**64", point(x=2**64), OverflowError),
        ("pack long 2**200", point(x=2**200), OverflowError),
        ("pack int '5'", point(x="5"), TypeError),
        ("pack int None", point(x=None), TypeError),
        ("pack __int__ non-int", point(x=Hook("str")), TypeError),
        ("pack __int__ raises", point(x=Hook("raise")), HookError),
        ("pack double 'x'", {"_": "note", "place": point(), "ratio": "x"}, TypeError),
        ("pack double hook", {"_": "note", "place": point(), "ratio": Hook("raise")}, HookError),
        ("pack Bool hook", {"_": "note", "place": point(), "starred": Hook("raise")}, HookError),
        ("pack string None", {"_": "tile", "label": None}, AttributeError),
        ("pack string 5", {"_": "tile", "label": 5}, TypeError),
        ("pack string surrogate", {"_": "tile", "label": "\ud800"}, UnicodeEncodeError),
        ("pack bytes None", {"_": "tile", "data": None}, TypeError),
        ("pack bytes str", {"_": "tile", "data": "x"}, TypeError),
        ("pack bytes bytearray", {"_": "tile", "data": bytearray(3)}, TypeError),
        ("pack vector list subclass", {"_": "batch", "keys": type("L", (list,), {})([1])}, TypeError),
        ("pack vector 5", {"_": "batch", "keys": 5}, TypeError),
        ("pack vector element", {"_": "batch", "keys": [1, "x"]}, TypeError),
        ("pack missing object", {"_": "picture", "tiles": [{"_": "tile"}], "key": 1, "zone": 1}, None),
        ("pack missing object field", {"_": "wrapper"}, ValueError),
        ("pack nested error", {"_": "batch", "notes": [{"_": "note", "place": point(x=-1)}]}, OverflowError),
        ("pack dict subclass getitem", DictSub({"_": "point", "x": 1}), HookError),
        ("pack self-containing", selfref, RecursionError),
        ("pack deep", deep, ValueError),
    ]
    for name, value, exc in pack_errors:
        add(name, lambda v=value: parser.pack(v), exc)
    add("pack vector iter raises", lambda: parser.pack({"_": "batch", "keys": failing_iter()}), HookError)
    add("pack huge string", lambda s="x" * (16 * 1024 * 1024): parser.pack({"_": "tile", "label": s}),
        ValueError, weight=1000)

    word = lambda v: (v & 0xFFFFFFFF).to_bytes(4, "little")  # noqa: E731
    vid = word(0x1CB5C415)
    ids = word(22)  # batch
    unpack_errors = [
        ("unpack empty", b"", RuntimeError),
        ("unpack 3 bytes", b"\x16\0\0", RuntimeError),
        ("unpack truncated", packed[: len(packed) // 2], RuntimeError),
        ("unpack unknown id", word(0xABCD), ValueError),
        ("unpack bad vector id", ids + word(0), ValueError),
        ("unpack huge count", ids + vid + word(0x7FFFFFFF), RuntimeError),
        ("unpack negative count", ids + vid + word(-5), RuntimeError),
        ("unpack bad utf8", word(17) + b"\x02\xff\xfe\0", UnicodeDecodeError),
        ("unpack long-form cut", word(17) + b"\xfe\x01", RuntimeError),
        ("unpack deep", word(23) * 100000, RecursionError),
    ]
    for name, data, exc in unpack_errors:
        add(name, lambda d=data: parser.unpack(d), exc, probes=[data] if len(data) > 1 else [])
    ba = bytearray(packed)
    add("unpack(bytearray)", lambda b=ba: parser.unpack(b), buffers=[ba])
    add("unpack(memoryview)", lambda m=memoryview(packed): parser.unpack(m))
    add("unpack(bytes subclass)", lambda b=type("B", (bytes,), {})(packed): parser.unpack(b))
    add("unpack(str)", lambda: parser.unpack("text"), TypeError)
    add("unpack(typed)", lambda: parser.unpack(packed, type="Nope"), ValueError)
    add("unpack(None)", lambda: parser.unpack(None), TypeError)
    add("unpack()", lambda: parser.unpack(), TypeError)
    add("pack()", lambda: parser.pack(), TypeError)
    return cases


def _raises(fn, exc):
    try:
        fn()
    except exc:
        return
    raise AssertionError(f"expected {exc.__name__}")


def all_cases():
    cases = qcipher_cases()
    if tl_available():
        cases += tl_cases()
    return cases

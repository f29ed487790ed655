"""Conventions shared by the module and its three classes: capability
functions, argument passing, buffer pinning, pickling refusal and the
properties of the types."""

import array
import copy
import gc
import importlib.util
import itertools
import os
import pickle
import platform
import sys
import weakref

import pytest

from qctest import run_fresh
from Quarn import qcipher
from Quarn.qcipher import AesCbc256, AesCtr256, AesIge256

KEY = bytes(range(32))
IV16 = bytes(range(100, 116))
IV32 = bytes(range(100, 132))

FACTORIES = {
    "AesIge256": lambda: AesIge256(KEY),
    "AesCbc256": lambda: AesCbc256(KEY),
    "AesCtr256": lambda: AesCtr256(KEY, IV16),
}
CLASSES = {"AesIge256": AesIge256, "AesCbc256": AesCbc256, "AesCtr256": AesCtr256}
REFUSAL = "no default __reduce__ due to non-trivial __cinit__"


def sample(obj):
    """A fixed piece of output that depends on the object's key."""
    if isinstance(obj, AesCtr256):
        return obj.crypt(bytes(40))
    return obj.encrypt(bytes(32), IV32 if isinstance(obj, AesIge256) else IV16)


# ---- module frame and capability functions --------------------------------------


def test_features_report_the_engine_choice():
    f = qcipher.features()
    assert list(f) == [
        "aes_ni", "pclmulqdq", "ssse3", "sse4_1", "avx2", "arm_crypto", "backend_id", "backend",
    ]
    assert all(type(f[k]) is int for k in list(f)[:7])
    assert all(f[k] in (0, 1) for k in list(f)[:6])
    # Each architecture reports only its own flags.
    if platform.machine().lower() in ("x86_64", "amd64"):
        assert f["arm_crypto"] == 0 and f["backend_id"] != 2
    if f["arm_crypto"]:
        assert f["aes_ni"] == f["pclmulqdq"] == f["ssse3"] == f["sse4_1"] == f["avx2"] == 0
    assert type(f["backend"]) is str
    assert (f["backend_id"], f["backend"]) == (qcipher.backend_id(), qcipher.backend())
    assert (f["backend_id"], f["backend"]) in [
        (0, "soft"), (1, "x86-aesni"), (2, "arm-crypto"), (3, "vperm")]
    assert f["backend_id"] in (0, 3, 2 if f["arm_crypto"] else 1 if f["aes_ni"] else 0)
    assert qcipher.features() is not f and qcipher.features() == f


@pytest.mark.parametrize(
    "call",
    [lambda: qcipher.backend(1), lambda: qcipher.backend_id(None), lambda: qcipher.features(x=1)],
)
def test_capability_functions_take_no_arguments(call):
    with pytest.raises(TypeError):
        call()


def test_type_names():
    for name, cls in CLASSES.items():
        assert (cls.__module__, cls.__name__) == ("Quarn.qcipher", name)


def test_module_executes_only_once():
    spec = importlib.util.find_spec("Quarn.qcipher")
    second = importlib.util.module_from_spec(spec)
    with pytest.raises(RuntimeError):
        spec.loader.exec_module(second)
    # The first module object is unharmed.
    assert AesIge256(KEY).encrypt(bytes(16), IV32) == qcipher.AesIge256(KEY).encrypt(bytes(16), IV32)


# Runs in a fresh process; `report` is where the sub-interpreter writes.
SECOND_INTERPRETER = """
import json, Quarn.qcipher
report = {report!r}
code = (
    "import Quarn\\n"  # the pure-Python package loads fine
    "try:\\n"
    "    import Quarn.qcipher\\n"
    "except ImportError:\\n"
    "    result = 'ImportError'\\n"
    "else:\\n"
    "    result = 'imported'\\n"
    "open(report, 'w').write(result)\\n"
).replace("report", repr(report))
outcome = {{}}
# Isolated settings: the interpreter refuses the module by its declaration.
import {interpreters} as interpreters
interp = interpreters.create()
interpreters.run_string(interp, code)
interpreters.destroy(interp)
outcome["isolated"] = open(report).read()
# Legacy settings let the import through to the module, which refuses itself.
import _testcapi
_testcapi.run_in_subinterp(code)
outcome["legacy"] = open(report).read()
print(json.dumps(outcome))
"""


def interpreters_module():
    """The private module that creates sub-interpreters: renamed in 3.13."""
    for name in ("_interpreters", "_xxsubinterpreters"):
        if importlib.util.find_spec(name) is not None:
            return name
    pytest.skip("this interpreter has no sub-interpreter module")


def test_second_interpreter_is_refused(tmp_path):
    pytest.importorskip("_testcapi")
    code = SECOND_INTERPRETER.format(report=str(tmp_path / "result"), interpreters=interpreters_module())
    outcome = run_fresh(code)
    assert outcome == {"isolated": "ImportError", "legacy": "ImportError"}


# ---- properties of the three types ---------------------------------------------------


@pytest.mark.parametrize("make", FACTORIES.values(), ids=FACTORIES.keys())
@pytest.mark.parametrize(
    "refuse",
    [pickle.dumps, copy.copy, copy.deepcopy, lambda o: o.__reduce__(), lambda o: o.__setstate__(None)],
    ids=["pickle", "copy", "deepcopy", "__reduce__", "__setstate__"],
)
def test_pickling_and_copying_are_refused(make, refuse):
    with pytest.raises(TypeError) as exc:
        refuse(make())
    assert str(exc.value) == REFUSAL


@pytest.mark.parametrize("make", FACTORIES.values(), ids=FACTORIES.keys())
def test_no_dict_and_no_weak_references(make):
    obj = make()
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert obj == obj and obj != make() and hash(obj) == hash(obj)
    assert not gc.is_tracked(obj)  # holds no references to other objects


@pytest.mark.parametrize("name", CLASSES)
def test_subclasses_get_the_base_arguments(name):
    base = CLASSES[name]
    seen = []

    class Sub(base):
        def __init__(self, *args, **kwargs):
            seen.append((args, kwargs))

    args = (KEY, IV16) if base is AesCtr256 else (KEY,)
    obj = Sub(*args)
    assert isinstance(obj, base) and seen == [(args, {})]
    assert sample(Sub(**dict(zip(["key", "iv"], args)))) == sample(FACTORIES[name]())
    assert sample(obj) == sample(FACTORIES[name]())
    # A subclass instance has a __dict__ of its own, the base still has none.
    obj.note = 1
    # An extra argument reaches the base allocation and fails there.
    with pytest.raises(TypeError):
        Sub(*args, b"extra", b"more")


@pytest.mark.parametrize("name", CLASSES)
def test_object_resurrected_by_its_finaliser_stays_intact(name):
    saved = []

    class Phoenix(CLASSES[name]):
        def __del__(self):
            saved.append(self)

    obj = Phoenix(*((KEY, IV16) if name == "AesCtr256" else (KEY,)))
    del obj
    gc.collect()
    assert len(saved) == 1
    assert sample(saved.pop()) == sample(FACTORIES[name]())


@pytest.mark.parametrize("name", CLASSES)
def test_init_cannot_rekey(name):
    obj = FACTORIES[name]()
    obj.__init__(bytes(32), bytes(16))
    assert sample(obj) == sample(FACTORIES[name]())


WRONG_SELF = [
    (AesIge256.encrypt, (b"x" * 16, bytes(16), IV32)),
    (AesIge256.decrypt_into, (AesCbc256(KEY), bytearray(16), IV32)),
    (AesCbc256.encrypt_into, (AesIge256(KEY), bytearray(16), IV16)),
    (AesCtr256.crypt, (AesIge256(KEY), b"abc")),
    (AesCtr256.seek, (b"not a stream", 0)),
    (AesIge256.__reduce__, (AesCtr256(KEY, IV16),)),
]


@pytest.mark.parametrize("method, args", WRONG_SELF)
def test_methods_through_the_class_check_self(method, args):
    before = [bytes(a) if isinstance(a, bytearray) else None for a in args]
    with pytest.raises(TypeError):
        method(*args)
    assert [bytes(a) if isinstance(a, bytearray) else None for a in args] == before


# ---- argument passing -------------------------------------------------------------------

OBJ_IGE, OBJ_CTR = AesIge256(KEY), AesCtr256(KEY, IV16)

# The interpreter reworded this one in 3.13.
UNEXPECTED_X = (
    "AesCtr256() got an unexpected keyword argument 'x'"
    if sys.version_info >= (3, 13)
    else "'x' is an invalid keyword argument for AesCtr256()"
)

# Exact messages for the common mistakes.
ARGUMENT_ERRORS = [
    (lambda: OBJ_IGE.encrypt(bytes(16)), "encrypt() missing required argument 'iv' (pos 2)"),
    (lambda: OBJ_IGE.encrypt(bytes(16), IV32, 1), "encrypt() takes at most 2 arguments (3 given)"),
    (lambda: OBJ_IGE.decrypt_into(iv=IV32), "decrypt_into() missing required argument 'data' (pos 1)"),
    (lambda: AesCbc256(), "AesCbc256() missing required argument 'key' (pos 1)"),
    (lambda: AesIge256(KEY, key=KEY), "AesIge256() takes at most 1 argument (2 given)"),
    (lambda: AesCtr256(KEY, IV16, x=1), UNEXPECTED_X),
    (
        lambda: AesCtr256(KEY, IV16, key=KEY),
        "argument for AesCtr256() given by name ('key') and position (1)",
    ),
    (lambda: OBJ_CTR.seek(), "seek() missing required argument 'pos' (pos 1)"),
    (lambda: OBJ_CTR.crypt(data=b"", extra=1), "crypt() takes at most 1 keyword argument (2 given)"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS)
def test_argument_errors_have_exact_wording(call, message):
    with pytest.raises(TypeError) as exc:
        call()
    assert str(exc.value) == message


# Built-ins of the interpreter with the same parameter shapes, and ours.
SHAPES = [
    (os.fspath, ("path",), 1, [
        ("AesIge256", AesIge256, ("key",)),
        ("crypt", OBJ_CTR.crypt, ("data",)),
        ("crypt_into", OBJ_CTR.crypt_into, ("data",)),
        ("seek", OBJ_CTR.seek, ("pos",)),
    ]),
    (itertools.combinations, ("iterable", "r"), 2, [
        (name, getattr(obj, name), ("data", "iv"))
        for obj in (AesIge256(KEY), AesCbc256(KEY))
        for name in ("encrypt", "decrypt", "encrypt_into", "decrypt_into")
    ]),
    (pow, ("base", "exp", "mod"), 2, [("AesCtr256", AesCtr256, ("key", "iv", "state"))]),
]


def malformed_calls(names, nrequired):
    """Argument lists that fail in parsing, whatever the values."""
    n = len(names)
    v = object()
    return [
        ((v,) * (nrequired - 1), {}),
        ((v,) * (n + 1), {}),
        ((v,) * n, {"x": v}),
        ((), {**{k: v for k in names}, "x": v}),
        ((), {k: v for k in names[1:]}),
        ((v,), {names[0]: v}),
        ((v,) * nrequired, {names[0]: v}),
        ((v,) * nrequired, {"x": v}),
        ((), {"x": v}),
    ]


def builtin_message(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        return str(e)
    return None


@pytest.mark.parametrize("builtin, bnames, nrequired, ours", SHAPES, ids=["one", "two", "two-and-optional"])
def test_argument_errors_match_the_interpreter(builtin, bnames, nrequired, ours):
    for fname, fn, names in ours:
        for args, kwargs in malformed_calls(bnames, nrequired):
            expected = builtin_message(builtin, args, kwargs)
            assert expected is not None, (builtin, args, kwargs)
            expected = expected.replace(f"{builtin.__name__}()", f"{fname}()")
            for b, o in zip(bnames, names):
                expected = expected.replace(f"'{b}'", f"'{o}'")
            our_kwargs = {dict(zip(bnames, names)).get(k, k): v for k, v in kwargs.items()}
            with pytest.raises(TypeError) as exc:
                fn(*args, **our_kwargs)
            assert str(exc.value) == expected, (fname, args, kwargs)


def test_every_parameter_may_be_given_by_keyword():
    data = bytes(range(48))
    ige = AesIge256(key=KEY)
    assert ige.encrypt(iv=IV32, data=data) == ige.encrypt(data, IV32)
    buf = bytearray(data)
    assert ige.encrypt_into(data=buf, iv=IV32) is None and buf == ige.encrypt(data, IV32)
    ctr = AesCtr256(iv=IV16, key=KEY, state=3)
    assert ctr.crypt(data=data) == AesCtr256(KEY, IV16, 3).crypt(data)
    ctr.seek(pos=3)
    assert ctr.offset == 3


# ---- bytes-like arguments: kinds, refusals, release of the views ---------------------------

# (label, call(data, iv)) for every method that pins caller buffers.
def _block(cls, method):
    return lambda data, iv: getattr(cls(KEY), method)(data, iv)


PINNING = {
    **{f"{cls.__name__}.{m}": _block(cls, m) for cls in (AesIge256, AesCbc256)
       for m in ("encrypt", "decrypt", "encrypt_into", "decrypt_into")},
    "AesCtr256()": lambda data, iv: AesCtr256(data, iv),
}
WRITES_DATA = {k for k in PINNING if k.endswith("_into")}


@pytest.mark.parametrize("label", PINNING)
@pytest.mark.parametrize(
    "bad_iv, error",
    [("a str", TypeError), (b"short", ValueError), (memoryview(bytes(64))[::2], BufferError)],
)
def test_first_view_released_when_second_argument_fails(label, bad_iv, error):
    data = bytearray(32)
    with pytest.raises(error):
        PINNING[label](data, bad_iv)
    data.extend(b"more")  # BufferError here would mean `data` is still pinned
    data.clear()


@pytest.mark.parametrize("label", PINNING)
def test_views_released_after_success(label):
    data = bytearray(32)
    iv = bytearray(32 if "Ige" in label else 16)
    PINNING[label](data, iv)
    data.extend(b"x")
    iv.extend(b"x")


def test_ctr_methods_release_their_view():
    ctr = AesCtr256(KEY, IV16)
    for call in (ctr.crypt, ctr.crypt_into):
        buf = bytearray(20)
        call(buf)
        buf.append(1)
    key = bytearray(31)
    with pytest.raises(ValueError):
        AesIge256(key)
    key.append(0)
    AesIge256(key)
    key.append(0)


STRIDED = memoryview(bytearray(64))[::2]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: AesIge256("k" * 32), TypeError),
        (lambda: AesIge256(STRIDED), BufferError),
        (lambda: AesCtr256(KEY, STRIDED[:16]), BufferError),
        (lambda: AesCtr256(KEY, 16), TypeError),
        (lambda: OBJ_IGE.encrypt("x" * 32, IV32), TypeError),
        (lambda: OBJ_IGE.decrypt(STRIDED, IV32), BufferError),
        (lambda: OBJ_IGE.encrypt(bytes(32), "i" * 32), TypeError),
        (lambda: OBJ_IGE.encrypt_into(bytes(32), IV32), BufferError),
        (lambda: OBJ_IGE.decrypt_into(memoryview(bytes(32)), IV32), BufferError),
        (lambda: OBJ_IGE.encrypt_into(STRIDED, IV32), BufferError),
        (lambda: OBJ_CTR.crypt("abc"), TypeError),
        (lambda: OBJ_CTR.crypt(STRIDED), BufferError),
        (lambda: OBJ_CTR.crypt_into(b"abc"), BufferError),
        (lambda: OBJ_CTR.crypt_into(memoryview(b"abc")), BufferError),
        (lambda: OBJ_CTR.seek(1.0), TypeError),
        (lambda: OBJ_CTR.seek("1"), TypeError),
    ],
)
def test_interpreter_errors_pass_through(call, error):
    with pytest.raises(error):
        call()


def test_lengths_are_byte_counts():
    key_words = array.array("I", range(32))  # 32 items, 128 bytes
    with pytest.raises(ValueError, match="ige256 key must be 32 bytes"):
        AesIge256(key_words)
    key_as_words = array.array("I", KEY)  # 8 items, 32 bytes
    iv_as_words = array.array("Q", IV32)  # 4 items, 32 bytes
    assert AesIge256(key_as_words).encrypt(bytes(16), iv_as_words) == OBJ_IGE.encrypt(bytes(16), IV32)

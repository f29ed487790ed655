"""The x86 kernel widths: QCIPHER_X86_WIDTH caps the AES-NI backend's wide
(VAES) kernels for CTR and CBC decryption at 128, 256 or 512 bits. Each
width runs one workload in a fresh interpreter, and its results must equal
those of the 128-bit code and of the software backend, byte for byte.

The workload aims at what a wide kernel can get wrong: every length up to
eight 64-byte registers and a bit, counters whose low bytes carry (or wrap
from all-ff) inside and across a group of blocks, the cached keystream
block before and after, pointers off alignment, in-place calls, and CBC
decryption with the IV inside the buffer being decrypted."""

import ctypes
import hashlib
import random

import pytest

from qcengine import Engine
from qctest import run_fresh

MAX_LEN = 8 * 64 + 17
WIDTHS = ["128", "256", "512"]
SEED = 2024


def _ptr(buf, off):
    return ctypes.c_void_p(ctypes.addressof(buf) + off)


def _buffer(data, off):
    """A buffer of len(data) + 32 bytes holding `data` at `off`, the rest a
    fill pattern that no call may touch."""
    buf = (ctypes.c_uint8 * (len(data) + 32)).from_buffer_copy(b"\xa5" * (len(data) + 32))
    ctypes.memmove(_ptr(buf, off), data, len(data))
    return buf


def _outside_untouched(buf, off, n):
    raw = bytes(buf)
    assert raw[:off] == b"\xa5" * off and raw[off + n:] == b"\xa5" * (len(raw) - off - n), \
        "a call wrote outside its output"


def _special_bases(rng):
    """Counter blocks whose next increments carry past the low byte, the low
    half, or all sixteen bytes, at every position of a 512-bit group."""
    bases = [b"\xff" * 16, b"\xff" * 15 + b"\xfc", bytes(8) + b"\xff" * 7 + b"\xfc"]
    for k in range(1, 35):
        low = (2**64 - k).to_bytes(8, "big")
        bases.append(rng.randbytes(8) + low)  # carry into the high half
        bases.append(b"\xff" * 8 + low)  # wrap from all-ff to zero
        bases.append(rng.randbytes(14) + bytes([rng.randrange(0xFF)]) + bytes([256 - k]))
    return bases


def workload(seed=SEED):
    """Digests of every case, keyed by case; run in a fresh interpreter."""
    from Quarn import qcipher as qc

    e = Engine()
    lib = e.lib
    rng = random.Random(seed)
    out = {"width": lib.qc_x86_width(), "backend": lib.qc_backend_id(), "cases": {}}

    def put(name, *parts):
        h = hashlib.sha256()
        for p in parts:
            h.update(p if isinstance(p, (bytes, bytearray)) else repr(p).encode())
        out["cases"][name] = h.hexdigest()

    key = rng.randbytes(32)
    ctx = e.key(key)

    def ctr_case(name, base, state, seek, n):
        st = e.ctr(ctx, base, state)
        if seek is not None:
            e.ctr_seek(ctx, st, seek)
        data = rng.randbytes(n)
        off_in, off_out = rng.randrange(16), rng.randrange(16)
        src = _buffer(data, off_in)
        if rng.random() < 0.5:  # in place
            dst, off_out = src, off_in
        else:
            dst = _buffer(bytes(n), off_out)
        lib.qc_ctr_xor(ctypes.byref(ctx), ctypes.byref(st), _ptr(src, off_in), n, _ptr(dst, off_out))
        _outside_untouched(dst, off_out, n)
        put(name, ctypes.string_at(_ptr(dst, off_out), n), st.fields())
        # A second call continues from wherever the first one left off.
        m = rng.randrange(MAX_LEN)
        more = (ctypes.c_uint8 * (m + 1)).from_buffer_copy(rng.randbytes(m) + b"\0")
        lib.qc_ctr_xor(ctypes.byref(ctx), ctypes.byref(st), more, m, more)
        put(name + "/more", bytes(more)[:m], st.fields())

    def some_seek():
        return rng.choice([None, rng.randrange(4096), rng.randrange(2**64), 2**64 - 1 - rng.randrange(600)])

    for n in range(MAX_LEN + 1):
        ctr_case(f"ctr/{n}", rng.randbytes(16), rng.randrange(16), some_seek(), n)
    for i, base in enumerate(_special_bases(rng)):
        n = rng.randrange(3 * 512 + 64)
        ctr_case(f"ctr-carry/{i}", base, rng.randrange(16), rng.choice([None, rng.randrange(600)]), n)

    # CBC decryption at every length; the IV either apart or inside the
    # buffer (one of the ciphertext blocks, decrypted in place).
    for n in range(MAX_LEN + 1):
        data, iv = rng.randbytes(n), rng.randbytes(16)
        off_in, off_out = rng.randrange(16), rng.randrange(16)
        src = _buffer(data, off_in)
        dst = _buffer(bytes(n), off_out)
        lib.qc_cbc256_decrypt(ctypes.byref(ctx), _ptr(src, off_in), n, iv, _ptr(dst, off_out))
        _outside_untouched(dst, off_out, n)
        put(f"cbc/{n}", ctypes.string_at(_ptr(dst, off_out), n))
        if n >= 16:
            j = rng.randrange(n // 16)
            lib.qc_cbc256_decrypt(ctypes.byref(ctx), _ptr(src, off_in), n, _ptr(src, off_in + 16 * j),
                                  _ptr(src, off_in))
            put(f"cbc-iv-inside/{n}/{j}", ctypes.string_at(_ptr(src, off_in), n))

    # The Python methods, on buffers that start off alignment.
    cbc = qc.AesCbc256(key)
    for n in range(0, MAX_LEN + 1, 16):
        iv = rng.randbytes(16)
        off = rng.randrange(1, 16)
        buf = bytearray(rng.randbytes(n + 16))
        view = memoryview(buf)[off:off + n]
        plain = cbc.decrypt(view, iv)
        cbc.decrypt_into(view, iv)
        put(f"py-cbc/{n}", plain, bytes(view))
    for n in range(MAX_LEN + 1):
        ctr = qc.AesCtr256(key, rng.randbytes(16), rng.randrange(16))
        if rng.random() < 0.5:
            ctr.seek(rng.randrange(2**63))
        off = rng.randrange(1, 16)
        buf = bytearray(rng.randbytes(2 * n + 16))
        first = memoryview(buf)[off:off + n]
        second = memoryview(buf)[off + n:off + 2 * n]
        result = ctr.crypt(first)
        ctr.crypt_into(second)
        put(f"py-ctr/{n}", result, bytes(second), ctr.offset, ctr.state)
    return out


CHILD = """
import json
import test_qcipher_widths as t
print(json.dumps(t.workload()))
"""


@pytest.fixture(scope="module")
def widest():
    """The widest kernel this processor runs (0 without AES-NI)."""
    return run_fresh("import json; from qcengine import Engine; "
                     "print(json.dumps(Engine().lib.qc_x86_width()))", width="")


@pytest.fixture(scope="module")
def software():
    result = run_fresh(CHILD, backend="soft")
    assert (result["backend"], result["width"]) == (0, 0)
    return result["cases"]


@pytest.fixture(scope="module")
def narrow(widest):
    if widest == 0:
        pytest.skip("processor lacks AES-NI: no x86 kernels to compare")
    return run_fresh(CHILD, width="128")


@pytest.mark.parametrize("width", WIDTHS)
def test_width_matches_128_bit_code_and_software(width, widest, narrow, software):
    if int(width) > widest:
        pytest.skip(f"processor lacks {width}-bit VAES kernels (widest here: {widest} bits)")
    result = narrow if width == "128" else run_fresh(CHILD, width=width)
    assert result["width"] == int(width)
    cases = result["cases"]
    assert cases.keys() == software.keys()
    assert [k for k in cases if cases[k] != software[k]] == []
    assert [k for k in cases if cases[k] != narrow["cases"][k]] == []


PROBE = """
import json
from Quarn import qcipher
from qcengine import Engine
print(json.dumps([Engine().lib.qc_x86_width(), qcipher.features(), qcipher.backend()]))
"""


@pytest.fixture(scope="module")
def uncapped():
    return run_fresh(PROBE, width="")


@pytest.mark.parametrize("value", ["128", "256", "512", "", "64", "1024", "256 ", "wide"])
def test_width_cap_and_unknown_values(value, widest, uncapped):
    """A width the processor lacks falls back to the widest below it; values
    other than 128, 256 and 512 are ignored. The capability functions do not
    change with the width."""
    width, features, name = run_fresh(PROBE, width=value)
    expected = min(widest, int(value)) if value in WIDTHS else widest
    assert width == expected
    assert (features, name) == (uncapped[1], uncapped[2])


def test_software_backend_reports_no_x86_width():
    assert run_fresh(PROBE, backend="soft", width="512")[0] == 0

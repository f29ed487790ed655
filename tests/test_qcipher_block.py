"""AesIge256 and AesCbc256."""

import array
import random
import threading

import pytest

import aes_reference as ref
from qctest import load_vectors
from Quarn.qcipher import AesCbc256, AesIge256

SP800 = load_vectors("sp800_38a.json")
KEY = bytes.fromhex(SP800["key"])

# class -> (IV length, reference encrypt, reference decrypt, message prefix)
FAMILY = {
    AesIge256: (32, ref.ige_encrypt, ref.ige_decrypt, "ige256"),
    AesCbc256: (16, ref.cbc_encrypt, ref.cbc_decrypt, "cbc256"),
}
CLASS_IDS = ["ige", "cbc"]

# Bytes-like kinds: each wraps the given bytes; `read` gives the bytes back.
KINDS = {
    "bytes": lambda b: b,
    "bytearray": bytearray,
    "memoryview slice": lambda b: memoryview(bytearray(b"<" * 5 + b + b">" * 7))[5 : 5 + len(b)],
    "array('I')": lambda b: array.array("I", b),
}
WRITABLE_KINDS = {k: v for k, v in KINDS.items() if k != "bytes"}


def read(buf):
    return memoryview(buf).cast("B").tobytes() if isinstance(buf, array.array) else bytes(buf)


def run(obj, decrypt, in_place, data, iv):
    """One call of the method chosen by (decrypt, in_place); returns the output bytes."""
    name = ("decrypt" if decrypt else "encrypt") + ("_into" if in_place else "")
    if in_place:
        assert getattr(obj, name)(data, iv) is None
        return read(data)
    out = getattr(obj, name)(data, iv)
    assert type(out) is bytes
    return out


# ---- published vectors and the mode equations -------------------------------------------


@pytest.mark.parametrize(
    "kind, in_place", [(k, False) for k in KINDS] + [(k, True) for k in WRITABLE_KINDS]
)
def test_cbc_sp800_38a(kind, in_place):
    iv = bytes.fromhex(SP800["cbc"]["iv"])
    plain = bytes.fromhex("".join(SP800["cbc"]["plaintext"]))
    cipher = bytes.fromhex("".join(SP800["cbc"]["ciphertext"]))
    obj = AesCbc256(KINDS[kind](KEY))
    wrap = KINDS[kind]
    assert run(obj, False, in_place, wrap(plain), wrap(iv)) == cipher  # F.2.5
    assert run(obj, True, in_place, wrap(cipher), wrap(iv)) == plain  # F.2.6


@pytest.mark.parametrize("cls", FAMILY, ids=CLASS_IDS)
def test_matches_reference_for_random_input(cls):
    iv_len, ref_enc, ref_dec, _ = FAMILY[cls]
    rng = random.Random(cls.__name__)
    for blocks in (1, 2, 3, 8, 9, 17, 256):
        key, iv, data = rng.randbytes(32), rng.randbytes(iv_len), rng.randbytes(16 * blocks)
        obj = cls(key)
        enc = ref_enc(key, data, iv)
        for in_place in (False, True):
            assert run(obj, False, in_place, bytearray(data), iv) == enc
            assert run(obj, True, in_place, bytearray(enc), iv) == data
        assert ref_dec(key, enc, iv) == data


def test_ige_first_block_equation():
    rng = random.Random(1)
    key, iv, data = rng.randbytes(32), rng.randbytes(32), rng.randbytes(64)
    out = AesIge256(key).encrypt(data, iv)
    assert out[:16] == ref.xor(ref.ecb_encrypt(key, ref.xor(data[:16], iv[:16])), iv[16:])


def test_ige_iv_halves_are_not_interchangeable():
    rng = random.Random(2)
    key, iv, data = rng.randbytes(32), rng.randbytes(32), rng.randbytes(48)
    obj = AesIge256(key)
    swapped = iv[16:] + iv[:16]
    assert obj.encrypt(data, iv) != obj.encrypt(data, swapped)
    assert obj.decrypt(obj.encrypt(data, iv), iv) == data
    assert obj.decrypt(obj.encrypt(data, iv), swapped) != data


def chain_iv(cls, plain, cipher):
    """The IV that continues a message after (plain, cipher)."""
    if cls is AesCbc256:
        return cipher[-16:]
    return cipher[-16:] + plain[-16:]


@pytest.mark.parametrize("cls", FAMILY, ids=CLASS_IDS)
@pytest.mark.parametrize("split", [16, 32, 80])
def test_split_calls_chain_through_the_iv(cls, split):
    rng = random.Random(split)
    iv_len = FAMILY[cls][0]
    key, iv, data = rng.randbytes(32), rng.randbytes(iv_len), rng.randbytes(96)
    obj = cls(key)
    whole = obj.encrypt(data, iv)
    head = obj.encrypt(data[:split], iv)
    tail = obj.encrypt(data[split:], chain_iv(cls, data[:split], head))
    assert head + tail == whole
    # Decryption continues with the same chaining values.
    back_head = obj.decrypt(whole[:split], iv)
    back_tail = obj.decrypt(whole[split:], chain_iv(cls, back_head, whole[:split]))
    assert back_head + back_tail == data


# ---- buffers -------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", FAMILY, ids=CLASS_IDS)
@pytest.mark.parametrize("kind", KINDS)
def test_buffer_kinds_give_the_same_bytes(cls, kind):
    iv_len, ref_enc, _, _ = FAMILY[cls]
    rng = random.Random(kind)
    key, iv, data = rng.randbytes(32), rng.randbytes(iv_len), rng.randbytes(64)
    wrap = KINDS[kind]
    expected = ref_enc(key, data, iv)
    obj = cls(wrap(key))
    assert obj.encrypt(wrap(data), wrap(iv)) == expected
    assert obj.decrypt(wrap(expected), wrap(iv)) == data
    if kind in WRITABLE_KINDS:
        buf = wrap(data)
        assert run(obj, False, True, buf, wrap(iv)) == expected


@pytest.mark.parametrize("cls", FAMILY, ids=CLASS_IDS)
def test_in_place_on_a_slice_changes_only_the_slice(cls):
    iv = bytes(FAMILY[cls][0])
    backing = bytearray(b"A" * 8 + bytes(range(32)) + b"Z" * 8)
    cls(KEY).encrypt_into(memoryview(backing)[8:40], iv)
    assert backing[:8] == b"A" * 8 and backing[40:] == b"Z" * 8
    assert backing[8:40] == cls(KEY).encrypt(bytes(range(32)), iv)


@pytest.mark.parametrize("cls", FAMILY, ids=CLASS_IDS)
@pytest.mark.parametrize("decrypt", [False, True], ids=["encrypt_into", "decrypt_into"])
@pytest.mark.parametrize("iv_at", [0, 8, 16, 40])
def test_iv_inside_data_for_an_in_place_call(cls, decrypt, iv_at):
    iv_len = FAMILY[cls][0]
    rng = random.Random(iv_at)
    buf = bytearray(rng.randbytes(96))
    obj = cls(KEY)
    iv_view = memoryview(buf)[iv_at : iv_at + iv_len]
    expected = run(obj, decrypt, False, bytes(buf), bytes(iv_view))
    assert run(obj, decrypt, True, buf, iv_view) == expected


@pytest.mark.parametrize("cls", FAMILY, ids=CLASS_IDS)
def test_arguments_are_never_written_or_kept(cls):
    iv_len = FAMILY[cls][0]
    key = bytearray(KEY)
    obj = cls(key)
    before = obj.encrypt(bytes(32), bytes(iv_len))
    key[:] = bytes(32)  # the object holds no reference to the key buffer
    assert obj.encrypt(bytes(32), bytes(iv_len)) == before

    data, iv = bytearray(range(64)), bytearray(range(200, 200 + iv_len))
    for decrypt in (False, True):
        out = run(obj, decrypt, False, data, iv)
        assert data == bytearray(range(64)) and iv == bytearray(range(200, 200 + iv_len))
        assert out != data
        run(obj, decrypt, True, bytearray(data), iv)
        assert iv == bytearray(range(200, 200 + iv_len))


@pytest.mark.parametrize("cls", FAMILY, ids=CLASS_IDS)
def test_empty_data(cls):
    iv = bytes(FAMILY[cls][0])
    obj = cls(KEY)
    for out in (obj.encrypt(b"", iv), obj.decrypt(bytearray(), iv)):
        assert type(out) is bytes and out == b""
    assert obj.encrypt_into(bytearray(), iv) is None
    assert obj.decrypt_into(memoryview(bytearray(10))[3:3], iv) is None


# ---- checks, their order and their messages ---------------------------------------------------


def error_cases(cls):
    iv_len, _, _, prefix = FAMILY[cls]
    key_msg, iv_msg = f"{prefix} key must be 32 bytes", f"{prefix} iv must be {iv_len} bytes"
    len_msg = f"{prefix} data length must be a multiple of 16"
    good_iv, other_iv = bytes(iv_len), bytes(48 - iv_len)  # 16 <-> 32
    return [
        # constructor
        ((), b"", ValueError, key_msg),
        ((), bytes(31), ValueError, key_msg),
        ((), bytes(33), ValueError, key_msg),
        # method arguments: (data, iv)
        ((bytes(15), good_iv), None, ValueError, len_msg),
        ((bytes(17), good_iv), None, ValueError, len_msg),
        ((bytes(33), good_iv), None, ValueError, len_msg),
        ((bytes(32), other_iv), None, ValueError, iv_msg),
        ((bytes(32), b""), None, ValueError, iv_msg),
        # order: data object, then iv object, then iv length, then data length
        (("data", "iv"), None, TypeError, None),
        ((bytes(15), "iv"), None, TypeError, None),
        ((bytes(15), other_iv), None, ValueError, iv_msg),
        ((b"", other_iv), None, ValueError, iv_msg),
    ]


@pytest.mark.parametrize("cls", FAMILY, ids=CLASS_IDS)
@pytest.mark.parametrize("method", ["encrypt", "decrypt", "encrypt_into", "decrypt_into"])
def test_errors_in_order_and_nothing_written(cls, method):
    obj = cls(KEY)
    for args, key, error, message in error_cases(cls):
        if key is not None:
            with pytest.raises(error) as exc:
                cls(key)
        else:
            data, iv = args
            if method.endswith("_into") and isinstance(data, bytes):
                data = bytearray(data)
            before = data if isinstance(data, str) else bytes(data)
            with pytest.raises(error) as exc:
                getattr(obj, method)(data, iv)
            assert before == (data if isinstance(data, str) else bytes(data))
        if message is not None:
            assert str(exc.value) == message and type(exc.value) is ValueError


@pytest.mark.parametrize("cls", FAMILY, ids=CLASS_IDS)
def test_read_only_target_is_refused_before_the_iv(cls):
    obj = cls(KEY)
    for target in (bytes(32), memoryview(bytes(32)), memoryview(bytearray(32)).toreadonly()):
        for method in (obj.encrypt_into, obj.decrypt_into):
            with pytest.raises(BufferError):
                method(target, b"wrong length iv")
            with pytest.raises(BufferError):
                method(target, "not a buffer")


# ---- sharing ----------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", FAMILY, ids=CLASS_IDS)
def test_one_object_used_from_many_threads(cls):
    iv_len, ref_enc, _, _ = FAMILY[cls]
    rng = random.Random(7)
    key = rng.randbytes(32)
    jobs = [(rng.randbytes(iv_len), rng.randbytes(16 * rng.randrange(1, 600))) for _ in range(8)]
    expected = [ref_enc(key, data, iv) for iv, data in jobs]
    obj = cls(key)
    results = [None] * len(jobs)
    barrier = threading.Barrier(len(jobs))

    def work(i):
        iv, data = jobs[i]
        barrier.wait()
        outs = []
        for _ in range(20):
            buf = bytearray(data)
            obj.encrypt_into(buf, iv)
            outs.append(bytes(buf) == obj.encrypt(data, iv) and obj.decrypt(bytes(buf), iv) == data)
        results[i] = (bytes(buf), all(outs))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [(e, True) for e in expected]

"""Fuzz target: the qcipher constructors and methods on arbitrary argument
kinds and lengths, with results cross-checked for self-consistency."""

import array
import sys

import atheris

with atheris.instrument_imports():
    import harness

from Quarn import qcipher as qc

ALLOWED = (ValueError, TypeError, BufferError, OverflowError, harness.HookError)
INTERESTING_LENGTHS = [0, 1, 15, 16, 17, 31, 32, 33, 48, 64, 4096]


class Index:
    def __init__(self, value, fail):
        self.value, self.fail = value, fail

    def __index__(self):
        if self.fail:
            raise harness.HookError("index hook")
        return self.value


class IgeSub(qc.AesIge256):
    pass


class CtrSub(qc.AesCtr256):
    pass


def length(fdp):
    if fdp.ConsumeBool():
        return fdp.PickValueInList(INTERESTING_LENGTHS)
    return fdp.ConsumeIntInRange(0, 300)


def buffer_arg(fdp, n=None):
    n = length(fdp) if n is None else n
    raw = fdp.ConsumeBytes(n)
    raw += bytes(n - len(raw))
    kind = fdp.ConsumeIntInRange(0, 12)
    if kind == 0:
        return bytearray(raw)
    if kind == 1:
        return memoryview(raw)
    if kind == 2:
        return memoryview(bytearray(raw + b"\0\0\0"))[1 : 1 + n]
    if kind == 3:
        return memoryview(bytearray(raw * 2))[::2]  # strided
    if kind == 4:
        return array.array("B", raw)
    if kind == 5:
        return array.array("I", raw[: n - n % 4])
    if kind == 6:
        return memoryview(bytearray(raw)).toreadonly()
    if kind == 7:
        return raw.decode("latin-1")
    if kind == 8:
        return fdp.PickValueInList([None, 0, 1.5, object(), [1, 2], ()])
    if kind == 9:
        return type("B", (bytes,), {})(raw)
    return raw


def int_arg(fdp):
    kind = fdp.ConsumeIntInRange(0, 7)
    if kind == 0:
        return fdp.ConsumeIntInRange(-2, 17)
    if kind == 1:
        return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 20))
    if kind == 2:
        return fdp.PickValueInList([2**63 - 1, 2**63, 2**64, -(2**63), -(2**63) - 1, 2**200])
    if kind == 3:
        return fdp.ConsumeBool()
    if kind == 4:
        return fdp.ConsumeFloat()
    if kind == 5:
        return Index(fdp.ConsumeIntInRange(-5, 1 << 40), fdp.ConsumeBool())
    if kind == 6:
        return fdp.PickValueInList(["3", None, b"1"])
    return fdp.ConsumeIntInRange(0, 1 << 20)


def call(fdp, fn, params, values):
    """Calls fn with the values, some passed by keyword."""
    args, kwargs = [], {}
    for name, value in zip(params, values):
        if kwargs or fdp.ConsumeIntInRange(0, 3) == 0:
            kwargs[name] = value
        else:
            args.append(value)
    extra = fdp.ConsumeIntInRange(0, 15)
    if extra == 0:
        args.append(1)
    elif extra == 1:
        kwargs["bogus"] = 1
    elif extra == 2 and args:
        args.pop()
    return harness.check(ALLOWED, fn, *args, **kwargs)


def good_key(fdp):
    k = fdp.ConsumeBytes(32)
    return k + bytes(32 - len(k))


def check_block(fdp, cls, iv_len):
    obj = cls(good_key(fdp))
    n = 16 * fdp.ConsumeIntInRange(0, 20)
    data = fdp.ConsumeBytes(n)
    data += bytes(n - len(data))
    iv = fdp.ConsumeBytes(iv_len)
    iv += bytes(iv_len - len(iv))
    ct = obj.encrypt(data, iv)
    assert len(ct) == n and obj.decrypt(ct, iv) == data
    buf = bytearray(data)
    assert obj.encrypt_into(buf, iv) is None and bytes(buf) == ct
    obj.decrypt_into(memoryview(buf), iv)
    assert bytes(buf) == data
    if n >= 32:
        # The IV lies inside the data buffer: the result must still be that
        # of the same call on separate copies.
        shared = bytearray(data)
        off = fdp.ConsumeIntInRange(0, n - iv_len)
        view = memoryview(shared)
        expected = obj.encrypt(bytes(shared), bytes(shared[off : off + iv_len]))
        obj.encrypt_into(view, view[off : off + iv_len])
        assert bytes(shared) == expected
    if n >= 32:
        assert obj.encrypt(data[:16], iv) == ct[:16]


def check_ctr(fdp):
    key, iv = good_key(fdp), fdp.ConsumeBytes(16)
    iv += bytes(16 - len(iv))
    state = fdp.ConsumeIntInRange(0, 15)
    n = fdp.ConsumeIntInRange(0, 600)
    msg = fdp.ConsumeBytes(n)
    whole = qc.AesCtr256(key, iv).crypt(bytes(state) + msg)[state:]
    obj = qc.AesCtr256(key, iv, state)
    out, pos = bytearray(), 0
    while pos < len(msg):
        step = fdp.ConsumeIntInRange(1, 70)
        piece = msg[pos : pos + step]
        if fdp.ConsumeBool():
            out += obj.crypt(piece)
        else:
            b = bytearray(piece)
            obj.crypt_into(b)
            out += b
        pos += len(piece)
        assert obj.offset == state + pos
        assert obj.state == ((state + pos) % 16 or 16)
    assert bytes(out) == whole
    p = fdp.ConsumeIntInRange(0, len(msg))
    obj.seek(state + p)
    assert obj.crypt(msg[p:]) == whole[p:]
    far = fdp.ConsumeIntInRange(0, 2**63 - 1)
    obj.seek(far)
    assert obj.offset == far


@atheris.instrument_func
def test_one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    op = fdp.ConsumeIntInRange(0, 9)
    if op == 0:
        cls = fdp.PickValueInList([qc.AesIge256, qc.AesCbc256, IgeSub])
        call(fdp, cls, ["key"], [buffer_arg(fdp)])
    elif op == 1:
        cls = fdp.PickValueInList([qc.AesCtr256, CtrSub])
        values = [buffer_arg(fdp), buffer_arg(fdp)]
        params = ["key", "iv"]
        if fdp.ConsumeBool():
            values.append(int_arg(fdp))
            params.append("state")
        call(fdp, cls, params, values)
    elif op in (2, 3):
        cls, iv_len = ((qc.AesIge256, 32), (qc.AesCbc256, 16))[op - 2]
        obj = cls(good_key(fdp))
        name = fdp.PickValueInList(["encrypt", "decrypt", "encrypt_into", "decrypt_into"])
        data_arg = buffer_arg(fdp)
        iv_arg = buffer_arg(fdp, iv_len if fdp.ConsumeBool() else None)
        ok, res = call(fdp, getattr(obj, name), ["data", "iv"], [data_arg, iv_arg])
        if ok and not name.endswith("_into"):
            assert type(res) is bytes
    elif op == 4:
        obj = qc.AesCtr256(good_key(fdp), bytes(16), fdp.ConsumeIntInRange(0, 15))
        before = (obj.offset, obj.state)
        name = fdp.PickValueInList(["crypt", "crypt_into", "seek"])
        arg = int_arg(fdp) if name == "seek" else buffer_arg(fdp)
        ok, _ = call(fdp, getattr(obj, name), ["pos" if name == "seek" else "data"], [arg])
        if not ok:
            assert (obj.offset, obj.state) == before  # a failed call never moves the stream
    elif op == 5:
        check_block(fdp, qc.AesIge256, 32)
    elif op == 6:
        check_block(fdp, qc.AesCbc256, 16)
    elif op == 7:
        check_ctr(fdp)
    elif op == 8:
        obj = fdp.PickValueInList([qc.AesIge256, qc.AesCbc256])(bytes(32))
        meth = fdp.PickValueInList(["encrypt", "decrypt_into"])
        # Unbound method with a foreign self.
        harness.check(ALLOWED, getattr(type(obj), meth), buffer_arg(fdp), bytes(32), bytes(32))
    else:
        fn = fdp.PickValueInList([qc.features, qc.backend, qc.backend_id])
        if fdp.ConsumeBool():
            harness.check(ALLOWED, fn, 1)
        else:
            fn()


if __name__ == "__main__":
    harness.main(test_one_input)

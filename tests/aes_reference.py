"""Reference computations on OpenSSL's AES (through `cryptography`).

Only the raw block cipher (ECB) is borrowed; the IGE chaining and the CTR
counter arithmetic are written out here from their defining equations, so
the tests compare the module against an independent statement of each mode.
"""

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MASK128 = (1 << 128) - 1


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def ecb_encrypt(key, data):
    return Cipher(algorithms.AES(key), modes.ECB()).encryptor().update(data)


def ecb_decrypt(key, data):
    return Cipher(algorithms.AES(key), modes.ECB()).decryptor().update(data)


def cbc_encrypt(key, data, iv):
    return Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor().update(data)


def cbc_decrypt(key, data, iv):
    return Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor().update(data)


def ige_encrypt(key, data, iv):
    y, x = iv[:16], iv[16:]
    out = []
    for i in range(0, len(data), 16):
        p = data[i : i + 16]
        c = xor(ecb_encrypt(key, xor(p, y)), x)
        out.append(c)
        y, x = c, p
    return b"".join(out)


def ige_decrypt(key, data, iv):
    cprev, pprev = iv[:16], iv[16:]
    out = []
    for i in range(0, len(data), 16):
        c = data[i : i + 16]
        p = xor(ecb_decrypt(key, xor(c, pprev)), cprev)
        out.append(p)
        cprev, pprev = c, p
    return b"".join(out)


def counter_add(block, n):
    """The 16-byte big-endian counter `block` plus n, modulo 2**128."""
    return ((int.from_bytes(block, "big") + n) & MASK128).to_bytes(16, "big")


def keystream(key, base, pos, n):
    """Keystream bytes pos .. pos+n-1 of the stream that starts at `base`."""
    first, last = pos // 16, (pos + n + 15) // 16
    blocks = b"".join(counter_add(base, i) for i in range(first, last))
    ks = ecb_encrypt(key, blocks)
    return ks[pos % 16 : pos % 16 + n]


def ctr_crypt(key, base, data, pos=0):
    return xor(data, keystream(key, base, pos, len(data)))

#!/usr/bin/env python3
"""Generates modules/qcipher/qcipher_vperm_tables.h, the constant tables of
the vector-permute AES backend, and checks them exhaustively.

    python3 tools/gen_vperm_tables.py [OUT]     (OUT defaults to the header)

The S-box is computed as FIPS-197 defines it: the inverse in GF(2^8) (modulo
x^8+x^4+x^3+x+1) followed by the affine map. The backend splits that
inverse over the subfield F16 = {a : a^16 = a} of GF(2^8). With t a root of
t^2 + t + z (z in F16) every byte is x = i*t + j*T (T = t^16, the conjugate,
so t + T = 1 and t*T = z), with coordinates i, j in F16, four bits each.
Writing k = i + j and N = x*T(x) = z*k^2 + i*j, the inverse is T(x)/N and

    io = 1 / (1/i + 1/(z*k)) + j = N / (z*k + i)
    jo = 1 / (1/j + 1/(z*k)) + i = N / (z*k + j)
    1/x = (1/io) * U + (1/jo) * W,   U = z*t + (1+z)*T,  W = (1+z)*t + z*T

Every step is a 16-entry lookup of one nibble or an xor, which is what one
byte shuffle (pshufb, tbl) does for sixteen bytes at once. Division by zero
is "projective": the reciprocal of 0 is coded 0x80, which a shuffle turns
back into 0 on the next lookup (x86 zeroes a lane whose index has bit 7
set, ARM one whose index is 16 or more), so 1/(1/0 + a) = 0 as it should.

The script simulates each lookup chain with both shuffle rules over all 256
inputs and compares it with the S-box, the inverse S-box and the MixColumns
multiples computed directly; it refuses to write a header that fails."""

import sys
from pathlib import Path

OUT = Path(__file__).resolve().parent.parent / "modules" / "qcipher" / "qcipher_vperm_tables.h"


# ---- GF(2^8) as FIPS-197 defines it ------------------------------------------

def gmul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        if a & 0x100:
            a ^= 0x11B
        b >>= 1
    return r


def gpow(a, e):
    r = 1
    while e:
        if e & 1:
            r = gmul(r, a)
        a = gmul(a, a)
        e >>= 1
    return r


def ginv(a):
    return gpow(a, 254)  # 0 -> 0, as FIPS-197 sets it


def affine_linear(b):
    """The linear part of the S-box's affine map (without 0x63)."""
    r = 0
    for bit in range(8):
        v = 0
        for off in (0, 4, 5, 6, 7):
            v ^= (b >> ((bit + off) % 8)) & 1
        r |= v << bit
    return r


SBOX = [affine_linear(ginv(x)) ^ 0x63 for x in range(256)]
ISBOX = [0] * 256
for _x in range(256):
    ISBOX[SBOX[_x]] = _x
# Spot values printed in FIPS-197 (Figure 7 and the worked example).
assert SBOX[0x00] == 0x63 and SBOX[0x53] == 0xED and SBOX[0xFF] == 0x16
assert sorted(SBOX) == list(range(256))
L_INV = [0] * 256  # inverse of the linear part
for _x in range(256):
    L_INV[affine_linear(_x)] = _x


def linear_table(f):
    """A GF(2)-linear byte map as its images of the low and high nibbles;
    checks linearity on all 256 inputs."""
    lo = [f(n) for n in range(16)]
    hi = [f(n << 4) for n in range(16)]
    for x in range(256):
        assert f(x) == lo[x & 15] ^ hi[x >> 4], "map is not linear"
    return lo, hi


# ---- the subfield and the tower coordinates -----------------------------------

F16 = [a for a in range(256) if gpow(a, 16) == a]
assert len(F16) == 16


def pick_basis(elems):
    basis, span = [], {0}
    for e in elems:
        if e not in span:
            basis.append(e)
            span |= {s ^ e for s in span}
    return basis


F16_BASIS = pick_basis(sorted(F16))
assert len(F16_BASIS) == 4
NIB_TO_F = []
for n in range(16):
    v = 0
    for k in range(4):
        if n >> k & 1:
            v ^= F16_BASIS[k]
    NIB_TO_F.append(v)
F_TO_NIB = {v: n for n, v in enumerate(NIB_TO_F)}

# t: the first byte outside F16 whose conjugate sums with it to 1.
T_ROOT = next(a for a in range(256) if a not in F16 and a ^ gpow(a, 16) == 1)
T_CONJ = gpow(T_ROOT, 16)
ZETA = gmul(T_ROOT, T_CONJ)
assert ZETA in F16

COORD = {}  # byte -> (i, j) nibble codes
for i in range(16):
    for j in range(16):
        x = gmul(NIB_TO_F[i], T_ROOT) ^ gmul(NIB_TO_F[j], T_CONJ)
        COORD[x] = (i, j)
assert len(COORD) == 256


def phi(x):
    """Byte -> tower coordinates as the state holds them: k = i + j in the
    low nibble, i in the high one. The inversion's first lookup reads k,
    which a mask then gives at once; j = i + k waits for the shift."""
    i, j = COORD[x]
    return (i ^ j) | i << 4


INF = 0x80  # the coded reciprocal of zero


def f16_inv_code(n):
    return INF if n == 0 else F_TO_NIB[ginv(NIB_TO_F[n])]


def f16_inv_zk_code(n):
    return INF if n == 0 else F_TO_NIB[ginv(gmul(ZETA, NIB_TO_F[n]))]


INV = [f16_inv_code(n) for n in range(16)]
INV_ZK = [f16_inv_zk_code(n) for n in range(16)]
U = gmul(ZETA, T_ROOT) ^ gmul(1 ^ ZETA, T_CONJ)
W = gmul(1 ^ ZETA, T_ROOT) ^ gmul(ZETA, T_CONJ)


def recip_part(code, basis_elem):
    """(1/v) * basis_elem for the nibble code v; 0 at code 0, which no
    valid input reaches."""
    if code == 0:
        return 0
    return gmul(ginv(NIB_TO_F[code]), basis_elem)


def output_tables(f):
    """The two lookups whose xor is f(1/x), for a GF(2)-linear f."""
    return ([f(recip_part(n, U)) for n in range(16)],
            [f(recip_part(n, W)) for n in range(16)])


# ---- simulation with both shuffle rules -----------------------------------------

def shuffle_x86(table, idx):
    return 0 if idx & 0x80 else table[idx & 15]


def shuffle_arm(table, idx):
    return table[idx] if idx < 16 else 0


def inverse_core(shuffle, v):
    """v: tower coordinates; returns (io, jo) as the vector code computes
    them."""
    k, i = v & 15, v >> 4
    j = i ^ k
    ak = shuffle(INV_ZK, k)
    iak = shuffle(INV, i) ^ ak
    jak = shuffle(INV, j) ^ ak
    io = shuffle(INV, iak) ^ j
    jo = shuffle(INV, jak) ^ i
    return io, jo


def lookup_pair(shuffle, pair, io, jo):
    return shuffle(pair[0], io) ^ shuffle(pair[1], jo)


def apply_linear(pair, x):
    return pair[0][x & 15] ^ pair[1][x >> 4]


def psi(x):
    return phi(L_INV[x])


# Encryption keeps the state in tower coordinates (phi); decryption keeps it
# in tower coordinates of the affine map's linear inverse (psi), so that the
# inverse S-box's input map is folded into the previous round's output.
TABLES = {}
TABLES["enc_in"] = linear_table(phi)
TABLES["dec_in"] = linear_table(psi)
TABLES["enc_out1"] = output_tables(lambda y: phi(affine_linear(y)))
TABLES["enc_out2"] = output_tables(lambda y: phi(gmul(2, affine_linear(y))))
TABLES["enc_last"] = output_tables(affine_linear)
for c in (9, 11, 13, 14):
    TABLES[f"dec_out{c}"] = output_tables(lambda y, c=c: psi(gmul(c, y)))
TABLES["dec_last"] = output_tables(lambda y: y)
# InvMixColumns multiples in the plain byte basis, for the decryption keys.
for c in (9, 11, 13, 14):
    TABLES[f"mul{c}"] = linear_table(lambda y, c=c: gmul(c, y))


def check():
    for shuffle in (shuffle_x86, shuffle_arm):
        for x in range(256):
            io, jo = inverse_core(shuffle, phi(x))
            assert lookup_pair(shuffle, TABLES["dec_last"], io, jo) == ginv(x), hex(x)
            # Encryption: state entering a round is phi(s); the S-box output
            # (without 0x63, which the round keys carry) in each basis.
            s = apply_linear(TABLES["enc_in"], x)
            io, jo = inverse_core(shuffle, s)
            assert lookup_pair(shuffle, TABLES["enc_last"], io, jo) ^ 0x63 == SBOX[x]
            assert lookup_pair(shuffle, TABLES["enc_out1"], io, jo) == phi(SBOX[x] ^ 0x63)
            assert lookup_pair(shuffle, TABLES["enc_out2"], io, jo) == phi(
                gmul(2, SBOX[x]) ^ gmul(2, 0x63))
            # Decryption: the state is psi(y ^ 0x63) for the byte y that
            # enters InvSubBytes.
            d = apply_linear(TABLES["dec_in"], x ^ 0x63)
            io, jo = inverse_core(shuffle, d)
            assert lookup_pair(shuffle, TABLES["dec_last"], io, jo) == ISBOX[x]
            for c in (9, 11, 13, 14):
                assert lookup_pair(shuffle, TABLES[f"dec_out{c}"], io, jo) == psi(
                    gmul(c, ISBOX[x]))
    for c in (9, 11, 13, 14):
        for x in range(256):
            assert apply_linear(TABLES[f"mul{c}"], x) == gmul(c, x)


# ---- byte permutations (state byte 4*c + r is row r of column c) ------------------

def perm(f):
    return [f(d // 4, d % 4) for d in range(16)]


PERMS = {
    "shift_rows": perm(lambda c, r: 4 * ((c + r) % 4) + r),
    "inv_shift_rows": perm(lambda c, r: 4 * ((c - r) % 4) + r),
    "rot1": perm(lambda c, r: 4 * c + (r + 1) % 4),
    "rot3": perm(lambda c, r: 4 * c + (r + 3) % 4),
}
PERMS["shift_rows2"] = [PERMS["shift_rows"][PERMS["shift_rows"][d]] for d in range(16)]
# A column rotation after (Inv)ShiftRows in one permutation: byte d of
# rot_k(SR(x)) is byte SR[rot_k[d]] of x.
for _k in (1, 2, 3):
    _rot = perm(lambda c, r, k=_k: 4 * c + (r + k) % 4)
    PERMS[f"shift_rows_rot{_k}"] = [PERMS["shift_rows"][_rot[d]] for d in range(16)]
    PERMS[f"inv_shift_rows_rot{_k}"] = [PERMS["inv_shift_rows"][_rot[d]] for d in range(16)]


def apply(p, x):
    return [x[p[d]] for d in range(16)]


def power(p, n):
    x = list(range(16))
    for _ in range(n % 4):
        x = apply(p, x)
    return x


# One block at a time the state is kept in a rotating byte layout: after
# round r it is stored as Q_r(state), Q_r = SR^-r for encryption and SR^r
# for decryption (period 4), so that ShiftRows is never performed: the
# column rotations of (Inv)MixColumns become Q_r rot_k Q_r^-1, and each
# round key is stored through Q_r. MIX[phase][k-1] is that permutation for
# r = phase (mod 4); KEY[phase] is Q_r itself. After round 13 one shuffle,
# SR^2 either way, restores the plain layout.
SR, ISR = PERMS["shift_rows"], PERMS["inv_shift_rows"]
ROT = {k: perm(lambda c, r, k=k: 4 * c + (r + k) % 4) for k in (1, 2, 3)}


def layout_tables(q_step):
    mix, key = [], []
    for phase in range(4):
        q = power(q_step, phase)
        q_inv = [0] * 16
        for d in range(16):
            q_inv[q[d]] = d
        # Q(rot(Q^-1(x))) as one permutation: apply(p, q) is "q, then p"
        mix.append([apply(q, apply(ROT[k], q_inv)) for k in (1, 2, 3)])
        key.append(q)
    return mix, key


ENC_MIX, ENC_KEY = layout_tables(ISR)  # Q_r = SR^-r = ISR^r
DEC_MIX, DEC_KEY = layout_tables(SR)
# The layouts agree with performing ShiftRows: simulate the permutations of
# 13 rounds on byte labels.
for _mix, _key, _sr in ((ENC_MIX, ENC_KEY, SR), (DEC_MIX, DEC_KEY, ISR)):
    _state = _plain = list(range(16))  # the layouts agree before round 1
    for _r in range(1, 14):
        _plain = apply(_sr, _plain)
        _q = _key[_r % 4]
        for _k in (1, 2, 3):
            assert apply(_mix[_r % 4][_k - 1], apply(_q, _plain)) == apply(_q, apply(ROT[_k], _plain))
        _state = apply(_q, _plain)
    assert apply(PERMS["shift_rows2"], _state) == apply(_sr, _plain)

COMMENTS = {
    "enc_in": "byte -> tower coordinates (k = i + j low nibble, i high)",
    "dec_in": "byte -> tower coordinates of its image under the affine map's linear inverse",
    "enc_out1": "1/x -> tower coordinates of the S-box's linear map of it (0x63 is in the keys)",
    "enc_out2": "the same times 2, for MixColumns",
    "enc_last": "1/x -> the S-box's linear map of it, plain bytes",
    "dec_out9": "1/x times 9, in the decryption state's coordinates",
    "dec_out11": "1/x times 11",
    "dec_out13": "1/x times 13",
    "dec_out14": "1/x times 14",
    "dec_last": "1/x, plain bytes",
    "mul9": "times 9 in plain bytes (InvMixColumns of the decryption keys)",
    "mul11": "times 11",
    "mul13": "times 13",
    "mul14": "times 14",
}


def row(vals):
    return "{" + ", ".join(f"0x{v:02x}" for v in vals) + "}"


def render():
    out = [
        "// Generated by tools/gen_vperm_tables.py; do not edit. The generator",
        "// derives every table from the GF(2^8) arithmetic of FIPS-197 and checks",
        "// the lookup chains against the S-box on all 256 inputs.",
        "//",
        "// A pair {lo, hi} of a linear map is indexed by the low and the high nibble",
        "// of a byte; a pair {a, b} of an output map by the inversion's io and jo.",
        f"// Subfield basis {[hex(b) for b in F16_BASIS]}, t = 0x{T_ROOT:02x}, z = 0x{ZETA:02x}.",
        "#ifndef QCIPHER_VPERM_TABLES_H",
        "#define QCIPHER_VPERM_TABLES_H",
        "",
        "#include <stdint.h>",
        "",
        "namespace vperm_tables {",
        "",
        "// 1/n in the subfield, and 1/(z*n); the reciprocal of 0 is 0x80.",
        f"alignas(16) constexpr uint8_t kInv[16] = {row(INV)};",
        f"alignas(16) constexpr uint8_t kInvZk[16] = {row(INV_ZK)};",
        "",
    ]
    for name, (a, b) in TABLES.items():
        out.append(f"// {COMMENTS[name]}")
        out.append(f"alignas(16) constexpr uint8_t k_{name}[2][16] = {{")
        out.append(f"    {row(a)},")
        out.append(f"    {row(b)}}};")
    out.append("")
    out.append("// Byte permutations: output byte d is input byte perm[d].")
    for name, p in PERMS.items():
        out.append(f"alignas(16) constexpr uint8_t k_{name}[16] = {row(p)};")
    out.append("")
    out.append("// One block at a time: the state after round r is kept as Q_r(state),")
    out.append("// Q_r = SR^-r (encryption) or SR^r (decryption); mix[r % 4][k - 1] is")
    out.append("// Q_r rot_k Q_r^-1 and key[r % 4] is Q_r, for round keys.")
    for name, (mix, key) in (("enc", (ENC_MIX, ENC_KEY)), ("dec", (DEC_MIX, DEC_KEY))):
        out.append(f"alignas(16) constexpr uint8_t k_{name}_mix[4][3][16] = {{")
        for phase in range(4):
            out.append("    {" + ", ".join(row(m) for m in mix[phase]) + "},")
        out.append("};")
        out.append(f"alignas(16) constexpr uint8_t k_{name}_key_layout[4][16] = {{")
        for phase in range(4):
            out.append(f"    {row(key[phase])},")
        out.append("};")
    out += ["", "} // namespace vperm_tables", "", "#endif // QCIPHER_VPERM_TABLES_H", ""]
    return "\n".join(out)


if __name__ == "__main__":
    check()
    dest = Path(sys.argv[1]) if len(sys.argv) > 1 else OUT
    dest.write_text(render())
    print(f"checked all 256 inputs with both shuffle rules; wrote {dest}")

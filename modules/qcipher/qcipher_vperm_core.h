// AES-256 by vector permutes: the key schedule and mode loops of the
// "vperm" backend (its rounds are in qcipher_vperm_rounds.h), written once
// over a tiny vector type and compiled by qcipher_vperm_x86.cpp (SSSE3) and
// qcipher_vperm_arm.cpp (NEON); qcipher_vperm_avx2.cpp runs the same rounds
// two blocks per register for the parallel modes.
//
// Every byte-wise step is a 16-entry table lookup of one nibble, done for
// all sixteen bytes of a block by one byte shuffle (pshufb, tbl) whose
// table is a constant and whose index is the data. No memory address and
// no branch depends on the key or the data, so the timing does not either.
//
// SubBytes is FIPS-197's inverse in GF(2^8) followed by an affine map. The
// inverse is taken over the subfield GF(16): a byte is x = i*t + j*T with
// nibble coordinates i, j (t, T the two roots of t^2 + t + z over GF(16)),
// and, with k = i + j,
//
//     io = 1/(1/i + 1/(z*k)) + j,   jo = 1/(1/j + 1/(z*k)) + i,
//     1/x = (1/io)*U + (1/jo)*W     for two constant bytes U, W,
//
// five lookups and four xors. The state holds k and i (k in the low nibble,
// where a mask alone gives it, since the lookup of k starts the longest
// chain) and j = i + k is derived. The reciprocal of 0 is coded 0x80, which
// the next shuffle turns into 0, so the zero cases need no test.
// tools/gen_vperm_tables.py derives the tables and the constants and checks
// the chains against the S-box for every byte.
//
// Between rounds the state stays in the coordinates the next inversion
// reads: encryption keeps the tower coordinates of each byte, decryption
// those of its image under the affine map's linear inverse. The output
// lookups go straight into them, each already multiplied by the
// MixColumns (or InvMixColumns) coefficient it feeds, so a round is
//
//     split into nibbles, invert, output lookups, (Inv)MixColumns as
//     column rotations and xors, round key,
//
// with ShiftRows a shuffle, or no work at all where one block runs alone
// (qcipher_vperm_rounds.h has both forms).
//
// The round keys are read from the same records as every other backend's
// and converted once per call (RoundKeys below): the affine constant 0x63
// goes into each key that follows a SubBytes (MixColumns maps a block of
// 0x63 to itself), and the inner keys into the state's coordinates.
//
// The including file defines the vector type V (one block) before including
// this one, with what qcipher_vperm_rounds.h asks of it and
//   V::load(p), V::store(p,v) unaligned 16-byte access
//   V::from_word(w), V::to_word(v)  a 32-bit word in bytes 0..3
//   V::kLanes                 blocks the parallel modes run together
#ifndef QCIPHER_VPERM_CORE_H
#define QCIPHER_VPERM_CORE_H

#include "qcipher_vperm_rounds.h"

namespace {

// Blocks the parallel modes (CTR, CBC decryption) run together.
constexpr int kLanes = V::kLanes;

// ---- key schedule -------------------------------------------------------------------

// SubWord through the same lookups as the rounds; no table is indexed by
// key bytes.
inline uint32_t sub_word(uint32_t w) {
    const T s = linear_map(vt::k_enc_in, V::from_word(w));
    return V::to_word(V::bxor(output(vt::k_enc_last, invert(s)), V::splat(0x63)));
}

// InvMixColumns of a round key, in plain bytes, for the decryption keys.
inline T inv_mix_columns(T v) {
    T m = linear_map(vt::k_mul9, v);
    m = V::bxor(permute(vt::k_rot1, m), linear_map(vt::k_mul13, v));
    m = V::bxor(permute(vt::k_rot1, m), linear_map(vt::k_mul11, v));
    return V::bxor(permute(vt::k_rot1, m), linear_map(vt::k_mul14, v));
}

// FIPS-197's expansion word by word (row 0 in the low byte, as everywhere in
// the engine), then the equivalent inverse cipher's keys.
void vp_expand(qc_aes256_t *ctx, const uint8_t *key, int with_dec) {
    uint32_t *enc = ctx->enc;
    for (int i = 0; i < 8; i++)
        enc[i] = qc_ld32(key + 4 * i);
    uint32_t rcon = 0x01;
    for (int i = 8; i < 60; i++) {
        uint32_t t = enc[i - 1];
        if (i % 8 == 0) {
            t = sub_word((t >> 8) | (t << 24)) ^ rcon; // RotWord moves byte 1 to byte 0
            rcon <<= 1;
        } else if (i % 8 == 4) {
            t = sub_word(t);
        }
        enc[i] = enc[i - 8] ^ t;
    }
    if (!with_dec)
        return;
    uint8_t *dec = reinterpret_cast<uint8_t *>(ctx->dec);
    V::store(dec, load_key(enc + 56));
    for (int j = 1; j < 14; j++)
        V::store(dec + 16 * j, inv_mix_columns(load_key(enc + 56 - 4 * j)));
    V::store(dec + 224, load_key(enc));
}

// ---- single blocks and the chained modes --------------------------------------------
//
// Every loop loads its input block before storing the output block at the
// same position and keeps chaining values in registers, so out == in is
// exact; the IV is read before anything is stored.

void vp_enc_block(const qc_aes256_t *ctx, const uint8_t *in, uint8_t *out) {
    const RoundKeys K = enc_keys<Layout::rotating>(ctx->enc);
    V::store(out, encrypt1(K, V::load(in)));
}

void vp_dec_block(const qc_aes256_t *ctx, const uint8_t *in, uint8_t *out) {
    const RoundKeys K = dec_keys<Layout::rotating>(ctx->dec);
    V::store(out, decrypt1(K, V::load(in)));
}

// IGE decryption: p_n = D(c_n ^ p_{n-1}) ^ c_{n-1}, so block n+1 enters the
// cipher as D(..) ^ c_{n-1} ^ c_{n+1}. What sets the speed is the chain from
// one block's last lookups to the next block's first, so the terms known
// ahead (round keys 14 and 0, c_{n-1}, c_{n+1}) are summed beside it and
// join it in one xor. The encryptions below do the same.
void vp_ige_decrypt(const qc_aes256_t *ctx, const uint8_t *in, size_t len, const uint8_t *iv,
                    uint8_t *out) {
    const RoundKeys K = dec_keys<Layout::rotating>(ctx->dec);
    T cprev = V::load(iv); // c_{n-1}
    T c = V::load(in);     // c_n
    T v = V::bxor(V::bxor(c, V::load(iv + 16)), K.k[0]);
    for (size_t n = len / 16;; in += 16, out += 16) {
        const T d = decrypt1_inner(K, v);
        T tail = V::bxor(K.k[14], cprev); // p_n = d ^ tail
        quarn::value_barrier(tail);
        if (--n == 0) {
            V::store(out, V::bxor(d, tail));
            return;
        }
        const T next = V::load(in + 16);
        T ahead = V::bxor(V::bxor(next, K.k[0]), tail);
        quarn::value_barrier(ahead);
        v = V::bxor(d, ahead);
        V::store(out, V::bxor(d, tail));
        cprev = c;
        c = next;
    }
}

// CBC and IGE encryption, one loop: block n enters the cipher as
// p_n ^ c_{n-1} and leaves as c_n = E(p_n ^ c_{n-1}) ^ x_{n-1}, where x is
// 0 for CBC and the previous plaintext block for IGE (the IV's halves
// stand in for c_{-1} and x_{-1}). From one block's last lookups to the
// next block's first is the chain that sets the speed, so every term known
// ahead (round keys 14 and 0, x_{n-1}, p_{n+1}) is summed beside it and
// joins it in one xor.
template <bool kIge>
QC_VP_INLINE void vp_chain_encrypt(const qc_aes256_t *ctx, const uint8_t *in, size_t len,
                                   const uint8_t *iv, uint8_t *out) {
    const RoundKeys K = enc_keys<Layout::rotating>(ctx->enc);
    T x = kIge ? V::load(iv + 16) : V::splat(0); // x_{n-1}
    T p = V::load(in);                             // p_n
    T v = V::bxor(V::bxor(p, V::load(iv)), K.k[0]);
    for (size_t n = len / 16;; in += 16, out += 16) {
        const T e = encrypt1_inner(K, v);
        T tail = V::bxor(K.k[14], x); // c_n = e ^ tail
        quarn::value_barrier(tail);
        if (--n == 0) {
            V::store(out, V::bxor(e, tail));
            return;
        }
        const T next = V::load(in + 16);
        T ahead = V::bxor(V::bxor(next, K.k[0]), tail);
        quarn::value_barrier(ahead);
        v = V::bxor(e, ahead);
        V::store(out, V::bxor(e, tail));
        if (kIge)
            x = p;
        p = next;
    }
}

void vp_ige_encrypt(const qc_aes256_t *ctx, const uint8_t *in, size_t len, const uint8_t *iv,
                    uint8_t *out) {
    vp_chain_encrypt<true>(ctx, in, len, iv, out);
}

void vp_cbc_encrypt(const qc_aes256_t *ctx, const uint8_t *in, size_t len, const uint8_t *iv,
                    uint8_t *out) {
    vp_chain_encrypt<false>(ctx, in, len, iv, out);
}

// ---- the parallel modes ---------------------------------------------------------------

void vp_cbc_decrypt(const qc_aes256_t *ctx, const uint8_t *in, size_t len, const uint8_t *iv,
                    uint8_t *out) {
    const RoundKeys K = dec_keys<Layout::plain>(ctx->dec);
    T cprev = V::load(iv);
    size_t n = len / 16;
    // kLanes blocks at a time; all their inputs are loaded before any output
    // is stored.
    for (; n >= kLanes; n -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
        T c[kLanes], v[kLanes];
        for (int i = 0; i < kLanes; i++)
            v[i] = c[i] = V::load(in + 16 * i);
        decrypt_n<kLanes>(K, v);
        V::store(out, V::bxor(v[0], cprev));
        for (int i = 1; i < kLanes; i++)
            V::store(out + 16 * i, V::bxor(v[i], c[i - 1]));
        cprev = c[kLanes - 1];
    }
    for (; n > 0; n--, in += 16, out += 16) {
        const T c = V::load(in);
        T v = c;
        decrypt_n<1>(K, &v);
        V::store(out, V::bxor(v, cprev));
        cprev = c;
    }
}

void vp_ctr_xor(const qc_aes256_t *ctx, qc_ctr_t *st, const uint8_t *in, size_t len,
                uint8_t *out) {
    const RoundKeys K = enc_keys<Layout::plain>(ctx->enc);
    // The counter is public (only the key and the data are secret), so it is
    // stepped in memory with the engine's carry code. Whole blocks are
    // counted once up front, which keeps stores to the record out of the loop.
    uint8_t ctr[16];
    memcpy(ctr, st->iv, 16);
    st->offset += len & ~(size_t)15;
    for (; len >= 16 * (size_t)kLanes; len -= 16 * kLanes, in += 16 * kLanes, out += 16 * kLanes) {
        T v[kLanes];
        for (int i = 0; i < kLanes; i++) {
            v[i] = V::load(ctr);
            qc_be_inc(ctr);
        }
        encrypt_n<kLanes>(K, v);
        for (int i = 0; i < kLanes; i++)
            V::store(out + 16 * i, V::bxor(V::load(in + 16 * i), v[i]));
    }
    for (; len >= 16; len -= 16, in += 16, out += 16) {
        T v = V::load(ctr);
        encrypt_n<1>(K, &v);
        V::store(out, V::bxor(V::load(in), v));
        qc_be_inc(ctr);
    }
    memcpy(st->iv, ctr, 16);
    // A partial tail leaves its block cached for the next call.
    if (len > 0) {
        T v = V::load(st->iv);
        encrypt_n<1>(K, &v);
        V::store(st->ks, v);
        qc_ctr_use_tail(st, in, len, out);
    }
}

#undef QC_VP_INLINE

} // namespace

// The backend's table, for the including file to name.
#define QC_VPERM_BACKEND_TABLE                                                                     \
    {vp_expand,      vp_enc_block,   vp_dec_block,   vp_ige_encrypt,                               \
     vp_ige_decrypt, vp_cbc_encrypt, vp_cbc_decrypt, vp_ctr_xor}

#endif // QCIPHER_VPERM_CORE_H

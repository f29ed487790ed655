// The rounds of the vector-permute backend over a vector type V that the
// including file defines: lookups, round-key conversion, the round
// functions and the whole cipher, on one block for latency and on N
// registers for throughput. See qcipher_vperm_core.h
// for the method; a V may hold one block (16 bytes) or several side by
// side, every operation acting on each 16-byte lane alike:
//   V::T                      the vector
//   V::table(p)               a 16-byte constant in every lane
//   V::key(p)                 a 16-byte round key in every lane
//   V::bxor(a,b)
//   V::lo(v), V::hi(v)        each byte's low / high nibble, in 0..15
//   V::shuffle(tab, idx)      byte d = tab[idx[d]] within the lane, or 0
//                             where idx[d] has bit 7 set (indices here are
//                             0..15 or 0x80..0x8f)
//   V::splat(b)               b in every byte
//   V::rot_column<B>(v)       each 32-bit column rotated down by B bytes
//                             (byte r takes byte r+B), without a shuffle
//   V::kShiftRotate           whether the interleaved rounds should use it
#ifndef QCIPHER_VPERM_ROUNDS_H
#define QCIPHER_VPERM_ROUNDS_H

#include "qcipher_internal.h"
#include "qcipher_vperm_tables.h"

namespace {

#define QC_VP_INLINE QUARN_FORCE_INLINE

using T = V::T;
namespace vt = vperm_tables;

// ---- lookups -------------------------------------------------------------------

// A GF(2)-linear byte map given by its images of the low and high nibbles.
QC_VP_INLINE T linear_map(const uint8_t (&tab)[2][16], T v) {
    return V::bxor(V::shuffle(V::table(tab[0]), V::lo(v)), V::shuffle(V::table(tab[1]), V::hi(v)));
}

// The inversion's two outputs for a state in tower coordinates.
struct Inverse {
    T io, jo;
};

QC_VP_INLINE Inverse invert(T s) {
    const T inv = V::table(vt::kInv);
    const T k = V::lo(s), i = V::hi(s);
    const T ak = V::shuffle(V::table(vt::kInvZk), k); // 1/(z*k)
    const T j = V::bxor(i, k);
    const T iak = V::bxor(V::shuffle(inv, i), ak);
    const T jak = V::bxor(V::shuffle(inv, j), ak);
    return Inverse{V::bxor(V::shuffle(inv, iak), j), V::bxor(V::shuffle(inv, jak), i)};
}

// The same for one block alone, where the lookup of k, which heads the
// longest chain, is kept first by the barriers: the compiler would
// otherwise schedule it behind the others (a few percent per block,
// measured). Interleaved blocks have other work to fill the gaps and do
// better left to the compiler.
QC_VP_INLINE Inverse invert1(T s) {
    const T inv = V::table(vt::kInv);
    T k = V::lo(s);
    quarn::value_barrier(k);
    T ak = V::shuffle(V::table(vt::kInvZk), k); // 1/(z*k)
    quarn::value_barrier(ak);
    const T i = V::hi(s);
    const T j = V::bxor(i, k);
    const T iak = V::bxor(V::shuffle(inv, i), ak);
    const T jak = V::bxor(V::shuffle(inv, j), ak);
    return Inverse{V::bxor(V::shuffle(inv, iak), j), V::bxor(V::shuffle(inv, jak), i)};
}

// An output map applied to 1/x: one lookup of io, one of jo.
QC_VP_INLINE T output(const uint8_t (&tab)[2][16], const Inverse &x) {
    return V::bxor(V::shuffle(V::table(tab[0]), x.io), V::shuffle(V::table(tab[1]), x.jo));
}

QC_VP_INLINE T permute(const uint8_t (&perm)[16], T v) { return V::shuffle(v, V::table(perm)); }

// ---- round keys ------------------------------------------------------------------

// The fifteen round keys of one direction as the rounds below use them.
struct RoundKeys {
    T k[15];
};

QC_VP_INLINE T load_key(const uint32_t *rk) { return V::key(reinterpret_cast<const uint8_t *>(rk)); }

// The keys of the one-block rounds are stored in the state's rotating
// layout (see encrypt1); the interleaved rounds keep the plain one.
enum class Layout { plain, rotating };

// Encryption: key 0 as it is (the block is converted after adding it), the
// inner keys with 0x63 in tower coordinates, the last with 0x63.
template <Layout L> QC_VP_INLINE RoundKeys enc_keys(const uint32_t *rk) {
    RoundKeys K;
    const T c63 = V::splat(0x63);
    K.k[0] = load_key(rk);
    for (int r = 1; r < 14; r++) {
        K.k[r] = linear_map(vt::k_enc_in, V::bxor(load_key(rk + 4 * r), c63));
        if constexpr (L == Layout::rotating)
            K.k[r] = permute(vt::k_enc_key_layout[r % 4], K.k[r]);
    }
    K.k[14] = V::bxor(load_key(rk + 56), c63);
    return K;
}

// Decryption: every key before an InvSubBytes carries 0x63, which that
// step removes first; the inner ones in the decryption state's coordinates.
template <Layout L> QC_VP_INLINE RoundKeys dec_keys(const uint32_t *dk) {
    RoundKeys K;
    const T c63 = V::splat(0x63);
    K.k[0] = V::bxor(load_key(dk), c63);
    for (int r = 1; r < 14; r++) {
        K.k[r] = linear_map(vt::k_dec_in, V::bxor(load_key(dk + 4 * r), c63));
        if constexpr (L == Layout::rotating)
            K.k[r] = permute(vt::k_dec_key_layout[r % 4], K.k[r]);
    }
    K.k[14] = load_key(dk + 56);
    return K;
}

// ---- one block: latency -------------------------------------------------------------
//
// A single block is bound by the latency of its chain and by the one
// shuffle unit of many cores. ShiftRows is therefore never performed: after
// round r the state is kept as Q_r(state), Q_r = SR^-r, which ShiftRows
// turns into Q_{r-1}, so SubBytes and ShiftRows together are the lookups
// alone. (Inv)MixColumns then rotates columns through Q_r rot_k Q_r^-1
// (k_*_mix, by r mod 4), its four terms side by side, and the round keys
// were stored through Q_r. Decryption runs the same with SR^r. After round
// 13 one shuffle, SR^2, brings the plain layout back.
//
// With a = S-box bytes and b = 2a (tower coordinates, 0x63 left to the key),
// MixColumns is b ^ rot(a ^ b) ^ rot^2 a ^ rot^3 a; InvMixColumns of the
// inverse S-box's bytes a is 14a ^ rot(11a) ^ rot^2(13a) ^ rot^3(9a).
//
// The shuffles of a round outnumber its other steps and share one port on
// many cores, so the round's latency is mostly their queue. The terms of
// (Inv)MixColumns are therefore summed in the order they become ready, the
// round key with the first, and value_barrier keeps the compiler from
// regrouping the sum so that the key is added after the last term, one
// more step on every round's chain (a few percent per block, measured).

QC_VP_INLINE T enc_round1(T s, T key, const uint8_t (&mix)[3][16]) {
    const Inverse x = invert1(s);
    const T a = output(vt::k_enc_out1, x);
    const T b = output(vt::k_enc_out2, x);
    T bk = V::bxor(b, key);
    quarn::value_barrier(bk);
    T a23 = V::bxor(permute(mix[1], a), permute(mix[2], a));
    quarn::value_barrier(a23);
    return V::bxor(V::bxor(bk, a23), permute(mix[0], V::bxor(a, b)));
}

QC_VP_INLINE T dec_round1(T s, T key, const uint8_t (&mix)[3][16]) {
    const Inverse x = invert1(s);
    T m = V::bxor(output(vt::k_dec_out14, x), key);
    quarn::value_barrier(m);
    m = V::bxor(m, permute(mix[0], output(vt::k_dec_out11, x)));
    quarn::value_barrier(m);
    m = V::bxor(m, permute(mix[1], output(vt::k_dec_out13, x)));
    quarn::value_barrier(m);
    return V::bxor(m, permute(mix[2], output(vt::k_dec_out9, x)));
}

// The whole cipher on one block without its first and last round keys:
// v holds round key 0 already, and the result lacks round key 14, so that
// a chained mode can add each with its other terms off the chain (see
// qcipher_vperm_core.h). K from enc_keys<Layout::rotating>.
QC_VP_INLINE T encrypt1_inner(const RoundKeys &K, T v) {
    v = linear_map(vt::k_enc_in, v);
    for (int r = 1; r < 14; r++)
        v = enc_round1(v, K.k[r], vt::k_enc_mix[r % 4]);
    v = output(vt::k_enc_last, invert1(v));
    return permute(vt::k_shift_rows2, v);
}

// The whole cipher on one block; K from enc_keys<Layout::rotating>.
QC_VP_INLINE T encrypt1(const RoundKeys &K, T v) {
    return V::bxor(encrypt1_inner(K, V::bxor(v, K.k[0])), K.k[14]);
}

// The same for decryption; K from dec_keys<Layout::rotating>.
QC_VP_INLINE T decrypt1_inner(const RoundKeys &K, T v) {
    v = linear_map(vt::k_dec_in, v);
    for (int r = 1; r < 14; r++)
        v = dec_round1(v, K.k[r], vt::k_dec_mix[r % 4]);
    v = output(vt::k_dec_last, invert1(v));
    return permute(vt::k_shift_rows2, v);
}

QC_VP_INLINE T decrypt1(const RoundKeys &K, T v) {
    return V::bxor(decrypt1_inner(K, V::bxor(v, K.k[0])), K.k[14]);
}

// ---- several blocks: throughput --------------------------------------------------------
//
// N independent blocks round by round, so that the lookups of different
// blocks overlap; the keys and the state in the plain layout. Where
// V::kShiftRotate the column rotations are shifts, which leave the shuffle
// unit to the lookups: ShiftRows first, then
//   MixColumns      u ^ rot u ^ rot^3 a with u = b ^ rot a,
//   InvMixColumns   rot(rot(rot(9a) ^ 13a) ^ 11a) ^ 14a.
// Elsewhere the rotations are shuffles and ShiftRows is folded into them.

QC_VP_INLINE T enc_round_n(T s, T key) {
    if constexpr (V::kShiftRotate) {
        const Inverse x = invert(permute(vt::k_shift_rows, s));
        const T a = output(vt::k_enc_out1, x);
        const T b = output(vt::k_enc_out2, x);
        const T u = V::bxor(b, V::template rot_column<1>(a));
        return V::bxor(V::bxor(u, V::template rot_column<1>(u)),
                       V::bxor(V::template rot_column<3>(a), key));
    } else {
        const Inverse x = invert(s);
        const T a = output(vt::k_enc_out1, x);
        const T b = output(vt::k_enc_out2, x);
        const T m = V::bxor(V::bxor(permute(vt::k_shift_rows, b), key),
                            permute(vt::k_shift_rows_rot1, V::bxor(a, b)));
        return V::bxor(m, V::bxor(permute(vt::k_shift_rows_rot2, a),
                                  permute(vt::k_shift_rows_rot3, a)));
    }
}

QC_VP_INLINE T dec_round_n(T s, T key) {
    if constexpr (V::kShiftRotate) {
        const Inverse x = invert(permute(vt::k_inv_shift_rows, s));
        T m = output(vt::k_dec_out9, x);
        m = V::bxor(V::template rot_column<1>(m), output(vt::k_dec_out13, x));
        m = V::bxor(V::template rot_column<1>(m), output(vt::k_dec_out11, x));
        m = V::bxor(V::template rot_column<1>(m), output(vt::k_dec_out14, x));
        return V::bxor(m, key);
    } else {
        const Inverse x = invert(s);
        const T m14 = V::bxor(permute(vt::k_inv_shift_rows, output(vt::k_dec_out14, x)), key);
        const T m11 = permute(vt::k_inv_shift_rows_rot1, output(vt::k_dec_out11, x));
        const T m13 = permute(vt::k_inv_shift_rows_rot2, output(vt::k_dec_out13, x));
        const T m9 = permute(vt::k_inv_shift_rows_rot3, output(vt::k_dec_out9, x));
        return V::bxor(V::bxor(m14, m11), V::bxor(m13, m9));
    }
}

// K from enc_keys<Layout::plain>.
template <int N> QC_VP_INLINE void encrypt_n(const RoundKeys &K, T *v) {
    for (int n = 0; n < N; n++)
        v[n] = linear_map(vt::k_enc_in, V::bxor(v[n], K.k[0]));
    for (int r = 1; r < 14; r++)
        for (int n = 0; n < N; n++)
            v[n] = enc_round_n(v[n], K.k[r]);
    for (int n = 0; n < N; n++)
        v[n] = V::bxor(output(vt::k_enc_last, invert(permute(vt::k_shift_rows, v[n]))), K.k[14]);
}

// K from dec_keys<Layout::plain>.
template <int N> QC_VP_INLINE void decrypt_n(const RoundKeys &K, T *v) {
    for (int n = 0; n < N; n++)
        v[n] = linear_map(vt::k_dec_in, V::bxor(v[n], K.k[0]));
    for (int r = 1; r < 14; r++)
        for (int n = 0; n < N; n++)
            v[n] = dec_round_n(v[n], K.k[r]);
    for (int n = 0; n < N; n++)
        v[n] = V::bxor(output(vt::k_dec_last, invert(permute(vt::k_inv_shift_rows, v[n]))),
                       K.k[14]);
}

} // namespace

#endif // QCIPHER_VPERM_ROUNDS_H

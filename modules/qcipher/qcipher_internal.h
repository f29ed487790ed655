/* Engine internals shared by the dispatcher and the two backends: byte-order
 * and unaligned-access helpers, counter arithmetic, the generated tables and
 * the backend entry points. Nothing here is exported. */
#ifndef QCIPHER_INTERNAL_H
#define QCIPHER_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qcipher_aes.h"

/* ---- byte order and unaligned access ----------------------------------- */

/* Little-endian 32-bit load/store at any alignment. memcpy compiles to a
 * single mov on x86-64; the explicit form keeps big-endian hosts correct. */
static inline uint32_t qc_ld32(const uint8_t *p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
#else
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
#endif
}

static inline void qc_st32(uint8_t *p, uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(p, &v, 4);
#else
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
#endif
}

/* ---- 128-bit big-endian counters --------------------------------------- */

/* c += 1 modulo 2^128. */
static inline void qc_be_inc(uint8_t *c) {
    for (int i = 15; i >= 0; i--) {
        if (++c[i] != 0)
            break;
    }
}

/* c += n modulo 2^128, n added to the low eight bytes with the carry running
 * on into the high eight. */
static inline void qc_be_add(uint8_t *c, uint64_t n) {
    unsigned carry = 0;
    for (int i = 15; i >= 8; i--) {
        unsigned sum = (unsigned)c[i] + (unsigned)(n & 0xff) + carry;
        c[i] = (uint8_t)sum;
        carry = sum >> 8;
        n >>= 8;
    }
    for (int i = 7; i >= 0 && carry; i--) {
        carry = (++c[i] == 0);
    }
}

/* ---- CTR pieces shared by both backends ---------------------------------- */

/* Uses up what is left of the cached keystream block. Returns the number of
 * bytes consumed (0 when nothing is cached); the caller advances by it.
 * qc_ctr_xor does this before dispatching, so the backends' loops always
 * start on a block boundary. */
static inline size_t qc_ctr_use_cached(qc_ctr_t *st, const uint8_t *in, size_t len,
                                       uint8_t *out) {
    if (st->state >= 16)
        return 0;
    size_t m = 16u - st->state;
    if (m > len)
        m = len;
    for (size_t k = 0; k < m; k++)
        out[k] = in[k] ^ st->ks[st->state + k];
    st->state = (uint8_t)(st->state + m);
    st->offset += m;
    return m;
}

/* Finishes a call that ends inside a block: st->ks already holds E(st->iv);
 * the remaining r (1..15) bytes use its head and the rest stays cached. */
static inline void qc_ctr_use_tail(qc_ctr_t *st, const uint8_t *in, size_t r, uint8_t *out) {
    for (size_t k = 0; k < r; k++)
        out[k] = in[k] ^ st->ks[k];
    st->offset += r;
    qc_be_inc(st->iv);
    st->state = (uint8_t)r;
}

/* ---- process-wide state ------------------------------------------------- */

extern int g_state;   /* 0 not started, 1 starting, 2 started */
extern int g_backend; /* QC_BACKEND_* */
extern qc_caps_t g_caps;

extern uint8_t g_sbox[256];
extern uint8_t g_isbox[256];
extern uint32_t g_te0[256], g_te1[256], g_te2[256], g_te3[256];
extern uint32_t g_td0[256], g_td1[256], g_td2[256], g_td3[256];

/* Start-up fast path: one acquire load. */
static inline void qc_ensure_started(void) {
    if (__atomic_load_n(&g_state, __ATOMIC_ACQUIRE) != 2)
        qc_init();
}

/* ---- software backend (qcipher_soft.cpp) -------------------------------- */

void qc_gen_tables(void);
void qc_soft_expand(qc_aes256_t *ctx, const uint8_t *key, int with_dec);
void qc_soft_enc_words(const uint32_t *rk, const uint32_t *in, uint32_t *out);
void qc_soft_dec_words(const uint32_t *dk, const uint32_t *in, uint32_t *out);
void qc_soft_enc_block(const qc_aes256_t *ctx, const uint8_t *in, uint8_t *out);
void qc_soft_dec_block(const qc_aes256_t *ctx, const uint8_t *in, uint8_t *out);
void qc_soft_ige_encrypt(const qc_aes256_t *ctx, const uint8_t *in, size_t len, const uint8_t *iv,
                         uint8_t *out);
void qc_soft_ige_decrypt(const qc_aes256_t *ctx, const uint8_t *in, size_t len, const uint8_t *iv,
                         uint8_t *out);
void qc_soft_cbc_encrypt(const qc_aes256_t *ctx, const uint8_t *in, size_t len, const uint8_t *iv,
                         uint8_t *out);
void qc_soft_cbc_decrypt(const qc_aes256_t *ctx, const uint8_t *in, size_t len, const uint8_t *iv,
                         uint8_t *out);
/* CTR from a block boundary (nothing cached), len > 0. */
void qc_soft_ctr_xor(const qc_aes256_t *ctx, qc_ctr_t *st, const uint8_t *in, size_t len,
                     uint8_t *out);

/* ---- AES-NI backend (qcipher_aesni.cpp, the only file built with -maes) --
 * Reached only once start-up has seen AES-NI in CPUID. */

void qc_aesni_expand(qc_aes256_t *ctx, const uint8_t *key, int with_dec);
void qc_aesni_enc_block(const qc_aes256_t *ctx, const uint8_t *in, uint8_t *out);
void qc_aesni_dec_block(const qc_aes256_t *ctx, const uint8_t *in, uint8_t *out);
void qc_aesni_ige_encrypt(const qc_aes256_t *ctx, const uint8_t *in, size_t len, const uint8_t *iv,
                          uint8_t *out);
void qc_aesni_ige_decrypt(const qc_aes256_t *ctx, const uint8_t *in, size_t len, const uint8_t *iv,
                          uint8_t *out);
void qc_aesni_cbc_encrypt(const qc_aes256_t *ctx, const uint8_t *in, size_t len, const uint8_t *iv,
                          uint8_t *out);
void qc_aesni_cbc_decrypt(const qc_aes256_t *ctx, const uint8_t *in, size_t len, const uint8_t *iv,
                          uint8_t *out);
/* CTR from a block boundary (nothing cached), len > 0. */
void qc_aesni_ctr_xor(const qc_aes256_t *ctx, qc_ctr_t *st, const uint8_t *in, size_t len,
                      uint8_t *out);

#endif /* QCIPHER_INTERNAL_H */

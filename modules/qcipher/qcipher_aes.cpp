// Engine start-up, capability detection and dispatch to the selected backend.
//
// Start-up runs once per process: the first caller moves g_state 0 -> 1 by
// compare-and-swap, generates the tables, runs CPUID, reads QCIPHER_BACKEND
// and publishes everything with a release store of 2. Late arrivals spin on
// an acquire load until they read 2, after which all of it is read-only.

#include <stdlib.h>
#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "qcipher_internal.h"

int g_state = 0;
int g_backend = QC_BACKEND_SOFT;
qc_caps_t g_caps = {};

namespace {

inline int qc_state_load() { return __atomic_load_n(&g_state, __ATOMIC_ACQUIRE); }

inline bool qc_state_cas() {
    int expected = 0;
    return __atomic_compare_exchange_n(&g_state, &expected, 1, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

inline void qc_state_done() { __atomic_store_n(&g_state, 2, __ATOMIC_RELEASE); }

const char *qc_backend_str(int id) {
    switch (id) {
    case QC_BACKEND_X86_AESNI:
        return "x86-aesni";
    case QC_BACKEND_ARM_CRYPTO:
        return "arm-crypto";
    default:
        return "soft";
    }
}

void qc_cpuid(unsigned leaf, unsigned sub, unsigned *a, unsigned *b, unsigned *c, unsigned *d) {
#if defined(__x86_64__) || defined(__i386__)
    __cpuid_count(leaf, sub, *a, *b, *c, *d);
#else
    (void)leaf;
    (void)sub;
    *a = *b = *c = *d = 0;
#endif
}

void qc_detect() {
    unsigned a, b, c, d;
    qc_cpuid(0, 0, &a, &b, &c, &d);
    const unsigned max_leaf = a;

    qc_cpuid(1, 0, &a, &b, &c, &d);
    g_caps.aes_ni = (c >> 25) & 1;
    g_caps.pclmulqdq = (c >> 1) & 1;
    g_caps.ssse3 = (c >> 9) & 1;
    g_caps.sse4_1 = (c >> 19) & 1;

    if (max_leaf >= 7) {
        qc_cpuid(7, 0, &a, &b, &c, &d);
        g_caps.avx2 = (b >> 5) & 1;
    }
    g_caps.arm_crypto = 0;

    g_backend = g_caps.aes_ni ? QC_BACKEND_X86_AESNI : QC_BACKEND_SOFT;

    // Read once; unknown values and "aesni" without AES-NI fall back silently.
    const char *want = getenv("QCIPHER_BACKEND");
    if (want != nullptr) {
        if (strcmp(want, "soft") == 0)
            g_backend = QC_BACKEND_SOFT;
        else if (strcmp(want, "aesni") == 0 && g_caps.aes_ni)
            g_backend = QC_BACKEND_X86_AESNI;
    }

    g_caps.backend_id = g_backend;
    g_caps.backend_name = qc_backend_str(g_backend);
}

inline bool qc_use_aesni() { return g_backend == QC_BACKEND_X86_AESNI; }

} // namespace

extern "C" {

int qc_init(void) {
    if (qc_state_load() == 2)
        return g_backend;
    if (!qc_state_cas()) {
        // Another thread is starting the engine (or has just finished).
        while (qc_state_load() != 2) {
        }
        return g_backend;
    }
    qc_gen_tables();
    qc_detect();
    qc_state_done();
    return g_backend;
}

int qc_backend_id(void) {
    qc_ensure_started();
    return g_backend;
}

const char *qc_backend_name(void) {
    qc_ensure_started();
    return g_caps.backend_name;
}

void qc_get_caps(qc_caps_t *caps) {
    qc_ensure_started();
    *caps = g_caps;
}

void qc_aes256_init_enc(qc_aes256_t *ctx, const uint8_t *key) {
    qc_ensure_started();
    if (qc_use_aesni())
        qc_aesni_expand(ctx, key, 0);
    else
        qc_soft_expand(ctx, key, 0);
}

void qc_aes256_init(qc_aes256_t *ctx, const uint8_t *key) {
    qc_ensure_started();
    if (qc_use_aesni())
        qc_aesni_expand(ctx, key, 1);
    else
        qc_soft_expand(ctx, key, 1);
}

void qc_aes256_encrypt_block(const qc_aes256_t *ctx, const uint8_t *in, uint8_t *out) {
    qc_ensure_started();
    if (qc_use_aesni())
        qc_aesni_enc_block(ctx, in, out);
    else
        qc_soft_enc_block(ctx, in, out);
}

void qc_aes256_decrypt_block(const qc_aes256_t *ctx, const uint8_t *in, uint8_t *out) {
    qc_ensure_started();
    if (qc_use_aesni())
        qc_aesni_dec_block(ctx, in, out);
    else
        qc_soft_dec_block(ctx, in, out);
}

void qc_ige256_encrypt(const qc_aes256_t *ctx, const uint8_t *in, size_t len, const uint8_t *iv,
                       uint8_t *out) {
    if (len < 16)
        return;
    qc_ensure_started();
    if (qc_use_aesni())
        qc_aesni_ige_encrypt(ctx, in, len, iv, out);
    else
        qc_soft_ige_encrypt(ctx, in, len, iv, out);
}

void qc_ige256_decrypt(const qc_aes256_t *ctx, const uint8_t *in, size_t len, const uint8_t *iv,
                       uint8_t *out) {
    if (len < 16)
        return;
    qc_ensure_started();
    if (qc_use_aesni())
        qc_aesni_ige_decrypt(ctx, in, len, iv, out);
    else
        qc_soft_ige_decrypt(ctx, in, len, iv, out);
}

void qc_cbc256_encrypt(const qc_aes256_t *ctx, const uint8_t *in, size_t len, const uint8_t *iv,
                       uint8_t *out) {
    if (len < 16)
        return;
    qc_ensure_started();
    if (qc_use_aesni())
        qc_aesni_cbc_encrypt(ctx, in, len, iv, out);
    else
        qc_soft_cbc_encrypt(ctx, in, len, iv, out);
}

void qc_cbc256_decrypt(const qc_aes256_t *ctx, const uint8_t *in, size_t len, const uint8_t *iv,
                       uint8_t *out) {
    if (len < 16)
        return;
    qc_ensure_started();
    if (qc_use_aesni())
        qc_aesni_cbc_decrypt(ctx, in, len, iv, out);
    else
        qc_soft_cbc_decrypt(ctx, in, len, iv, out);
}

// ---- CTR: set-up and seeking are backend-neutral -------------------------

void qc_ctr_init(const qc_aes256_t *ctx, qc_ctr_t *st, const uint8_t *iv, uint8_t state) {
    memcpy(st->base, iv, 16);
    memcpy(st->iv, iv, 16);
    st->offset = 0;
    st->state = 16;
    if (state >= 1 && state <= 15) {
        qc_aes256_encrypt_block(ctx, st->iv, st->ks);
        qc_be_inc(st->iv);
        st->state = state;
        st->offset = state;
    }
}

void qc_ctr_xor(const qc_aes256_t *ctx, qc_ctr_t *st, const uint8_t *in, size_t len,
                uint8_t *out) {
    if (len == 0)
        return;
    qc_ensure_started();
    // What is left of the cached keystream block is the same bytes on either
    // backend; the backends start on a block boundary.
    const size_t used = qc_ctr_use_cached(st, in, len, out);
    if (used == len)
        return;
    in += used;
    out += used;
    len -= used;
    if (qc_use_aesni())
        qc_aesni_ctr_xor(ctx, st, in, len, out);
    else
        qc_soft_ctr_xor(ctx, st, in, len, out);
}

void qc_ctr_seek(const qc_aes256_t *ctx, qc_ctr_t *st, uint64_t pos) {
    st->offset = pos;
    memcpy(st->iv, st->base, 16);
    if (pos >= 16)
        qc_be_add(st->iv, pos >> 4);
    const unsigned in_block = (unsigned)(pos & 15);
    if (in_block == 0) {
        st->state = 16;
    } else {
        qc_aes256_encrypt_block(ctx, st->iv, st->ks);
        qc_be_inc(st->iv);
        st->state = (uint8_t)in_block;
    }
}

} // extern "C"

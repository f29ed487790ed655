"""Quarn.qcipher against OpenSSL, side by side in one process.

Anchors: OpenSSL through the `cryptography` package (CBC with a new cipher
object per message, as its users write it; CTR with one long-lived
encryptor), OpenSSL's own AES_ige_encrypt called through ctypes on the
system libcrypto, and OpenSSL's EVP interface called directly through
ctypes into preallocated buffers (one long-lived context per mode, padding
off), the fastest way OpenSSL can be driven. Ratios above 1.0 mean Quarn is
faster.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
import time
import timeit

from Quarn import qcipher

import bench_results

SIZES = [64, 1024, 16 * 1024, 1024 * 1024]
KEY = bytes(range(32))
IV16 = bytes(range(16, 32))
IV32 = bytes(range(32, 64))


def best_rate(stmt, env: dict, nbytes: int, repeat_s: float = 0.04, rounds: int = 7) -> float:
    """Best-of-`rounds` throughput of `stmt` in bytes per second.

    `stmt` is a statement string timed directly (no wrapper call, so small
    messages measure the call itself), or a zero-argument callable for
    anchors that need set-up code per message.
    """
    timer = timeit.Timer(stmt, globals=env) if isinstance(stmt, str) else timeit.Timer(stmt)
    loops, took = timer.autorange()
    loops = max(1, int(loops * repeat_s / took))
    best = min(timer.repeat(repeat=rounds, number=loops)) / loops
    return nbytes / best


def call_time(stmt: str, env: dict, rounds: int = 7) -> float:
    """Best-of-`rounds` seconds per execution of `stmt`."""
    return 1.0 / best_rate(stmt, env, 1, 0.1, rounds)


def fmt_rate(r: float) -> str:
    return f"{r / 1e6:9.1f} MB/s"


# ---- anchors -----------------------------------------------------------------


def openssl_ige():
    """AES_ige_encrypt from the system libcrypto, or None if unavailable."""
    path = ctypes.util.find_library("crypto")
    if not path:
        return None
    try:
        lib = ctypes.CDLL(path)
        set_enc = lib.AES_set_encrypt_key
        set_dec = lib.AES_set_decrypt_key
        ige = lib.AES_ige_encrypt
    except (OSError, AttributeError):
        return None
    set_enc.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
    set_dec.argtypes = set_enc.argtypes
    ige.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                    ctypes.c_void_p, ctypes.c_int]
    ige.restype = None
    enc_key = ctypes.create_string_buffer(256)  # AES_KEY: 60 words + rounds
    dec_key = ctypes.create_string_buffer(256)
    set_enc(KEY, 256, enc_key)
    set_dec(KEY, 256, dec_key)

    def make(data: bytes, decrypt: bool):
        out = ctypes.create_string_buffer(len(data))
        ivbuf = ctypes.create_string_buffer(32)
        key = dec_key if decrypt else enc_key
        enc = 0 if decrypt else 1

        def run():
            ctypes.memmove(ivbuf, IV32, 32)  # AES_ige_encrypt updates the IV
            ige(data, out, len(data), key, ivbuf, enc)
            return out.raw

        return run

    return make


class Evp:
    """OpenSSL's EVP AES-256 through ctypes on the system libcrypto: one
    long-lived context per cipher and direction, updated into preallocated
    buffers. None when no libcrypto with EVP is found."""

    def __init__(self, lib):
        self.lib = lib
        vp = ctypes.c_void_p
        lib.EVP_CIPHER_CTX_new.restype = vp
        lib.EVP_CIPHER_CTX_new.argtypes = []
        for name in ("EVP_aes_256_ctr", "EVP_aes_256_cbc"):
            getattr(lib, name).restype = vp
            getattr(lib, name).argtypes = []
        for name in ("EVP_EncryptInit_ex", "EVP_DecryptInit_ex"):
            getattr(lib, name).argtypes = [vp, vp, vp, ctypes.c_char_p, ctypes.c_char_p]
        for name in ("EVP_EncryptUpdate", "EVP_DecryptUpdate"):
            getattr(lib, name).argtypes = [vp, vp, ctypes.POINTER(ctypes.c_int), vp, ctypes.c_int]
        lib.EVP_CIPHER_CTX_set_padding.argtypes = [vp, ctypes.c_int]
        self.contexts = []  # live as long as the table; freed with the process

    @classmethod
    def load(cls):
        path = ctypes.util.find_library("crypto")
        if not path:
            return None
        try:
            return cls(ctypes.CDLL(path))
        except (OSError, AttributeError):
            return None

    def update(self, cipher: str, decrypt: bool, src, dst):
        """A zero-argument callable that runs one update of len(src) bytes
        from buffer `src` into buffer `dst` (the same object for in place)."""
        lib = self.lib
        ctx = lib.EVP_CIPHER_CTX_new()
        init = lib.EVP_DecryptInit_ex if decrypt else lib.EVP_EncryptInit_ex
        init(ctx, getattr(lib, f"EVP_aes_256_{cipher}")(), None, KEY, IV16)
        lib.EVP_CIPHER_CTX_set_padding(ctx, 0)
        fn = lib.EVP_DecryptUpdate if decrypt else lib.EVP_EncryptUpdate
        n = len(src)
        sp = ctypes.addressof(ctypes.c_char.from_buffer(src))
        dp = ctypes.addressof(ctypes.c_char.from_buffer(dst))
        outl = ctypes.c_int()
        ref = ctypes.byref(outl)
        self.contexts.append(ctx)

        def run():
            fn(ctx, dp, ref, sp, n)

        return run


def paired(cases: dict, nbytes: int, rounds: int = 9, repeat_s: float = 0.03) -> dict:
    """Best throughput of each case, measured in alternation round after
    round, so that a slow spell on the shared machine hits every case
    alike. `cases` maps names to zero-argument callables or statement
    strings with an "env" entry."""
    env = cases.pop("env", {})
    timers = {}
    for name, stmt in cases.items():
        t = timeit.Timer(stmt, globals=env) if isinstance(stmt, str) else timeit.Timer(stmt)
        loops, took = t.autorange()
        timers[name] = (t, max(1, int(loops * repeat_s / took)))
    best = {name: float("inf") for name in timers}
    for _ in range(rounds):
        for name, (t, loops) in timers.items():
            best[name] = min(best[name], t.timeit(number=loops) / loops)
    return {name: nbytes / b for name, b in best.items()}


def kernel_width() -> int:
    """Width in bits of the x86 AES kernels in use (0: not the x86 backend)."""
    lib = ctypes.CDLL(qcipher.__file__)
    lib.qc_x86_width.restype = ctypes.c_int
    return lib.qc_x86_width()


def crypto_modules():
    try:
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    except ImportError:
        return None
    return Cipher, algorithms, modes


# ---- tables -------------------------------------------------------------------


def header(title: str) -> None:
    print()
    print(title)
    print("-" * len(title))


def row(label: str, size: int, quarn: float, anchors: list[tuple[str, float | None]]) -> None:
    cells = [f"{label:<22}", f"{size:>8}", fmt_rate(quarn)]
    for name, rate in anchors:
        if rate is None:
            cells.append(f"{name}: n/a")
        else:
            cells.append(f"{name} {fmt_rate(rate)}  x{quarn / rate:5.2f}")
    print("  ".join(cells))


def block_modes(results: dict) -> None:
    cm = crypto_modules()
    ige_anchor = openssl_ige()
    ige = qcipher.AesIge256(KEY)
    cbc = qcipher.AesCbc256(KEY)
    header("IGE / CBC throughput (ratio = Quarn / anchor)")
    for size in SIZES:
        data = os.urandom(size)
        env = {"ige": ige, "cbc": cbc, "data": data, "iv32": IV32, "iv16": IV16}
        q_ige_e = best_rate("ige.encrypt(data, iv32)", env, size)
        q_ige_d = best_rate("ige.decrypt(data, iv32)", env, size)
        q_cbc_e = best_rate("cbc.encrypt(data, iv16)", env, size)
        q_cbc_d = best_rate("cbc.decrypt(data, iv16)", env, size)
        o_cbc_e = o_cbc_d = o_ige_e = o_ige_d = None
        if cm:
            Cipher, algorithms, modes = cm
            env.update(Cipher=Cipher, AES=algorithms.AES, CBC=modes.CBC, key=KEY)
            o_cbc_e = best_rate("e = Cipher(AES(key), CBC(iv16)).encryptor(); "
                                "e.update(data) + e.finalize()", env, size)
            o_cbc_d = best_rate("d = Cipher(AES(key), CBC(iv16)).decryptor(); "
                                "d.update(data) + d.finalize()", env, size)
        if ige_anchor:
            o_ige_e = best_rate(ige_anchor(data, False), env, size)
            o_ige_d = best_rate(ige_anchor(data, True), env, size)
        row("IGE encrypt", size, q_ige_e,
            [("OpenSSL-IGE", o_ige_e), ("crypto-CBC-enc", o_cbc_e)])
        row("IGE decrypt", size, q_ige_d,
            [("OpenSSL-IGE", o_ige_d), ("crypto-CBC-enc", o_cbc_e)])
        row("CBC encrypt", size, q_cbc_e, [("crypto-CBC", o_cbc_e)])
        row("CBC decrypt", size, q_cbc_d, [("crypto-CBC", o_cbc_d)])
        results[size] = dict(ige_e=q_ige_e, ige_d=q_ige_d, cbc_e=q_cbc_e, cbc_d=q_cbc_d,
                             o_cbc_e=o_cbc_e, o_cbc_d=o_cbc_d, o_ige_e=o_ige_e, o_ige_d=o_ige_d)


def ctr_mode(results: dict) -> None:
    cm = crypto_modules()
    header("CTR throughput (ratio = Quarn / anchor)")
    ctr = qcipher.AesCtr256(KEY, IV16)
    ige = qcipher.AesIge256(KEY)
    for size in SIZES:
        data = os.urandom(size)
        buf = bytearray(data)
        env = {"ctr": ctr, "ige": ige, "data": data, "buf": buf, "iv32": IV32}
        q_crypt = best_rate("ctr.crypt(data)", env, size)
        q_into = best_rate("ctr.crypt_into(buf)", env, size)
        q_ige = best_rate("ige.encrypt(data, iv32)", env, size)
        o_upd = o_into = None
        if cm:
            Cipher, algorithms, modes = cm
            env["enc"] = Cipher(algorithms.AES(KEY), modes.CTR(IV16)).encryptor()
            env["out"] = bytearray(size + 15)
            o_upd = best_rate("enc.update(data)", env, size)
            o_into = best_rate("enc.update_into(data, out)", env, size)
        row("CTR crypt", size, q_crypt, [("crypto-update", o_upd), ("IGE-enc", q_ige)])
        row("CTR crypt_into", size, q_into, [("crypto-update_into", o_into)])
        results[size].update(ctr=q_crypt, ctr_into=q_into, o_ctr=o_upd, o_ctr_into=o_into)


def against_evp(results: dict) -> None:
    evp = Evp.load()
    header("Against OpenSSL EVP, preallocated buffers (ratio = Quarn / EVP)")
    if evp is None:
        print("no libcrypto found: table skipped")
        return
    # What a ctypes call itself costs is in every EVP figure below; at 16 KiB
    # it is a visible part of EVP's time (Quarn's own call costs ~0.1 us).
    tiny = bytearray(16)
    per_call = 16 / paired({"tiny": evp.update("ctr", False, tiny, tiny)}, 16)["tiny"]
    print(f"(one EVP update of 16 bytes through ctypes: {per_call * 1e9:.0f} ns)")
    ctr = qcipher.AesCtr256(KEY, IV16)
    cbc = qcipher.AesCbc256(KEY)
    ige = qcipher.AesIge256(KEY)
    for size in (16 * 1024, 1024 * 1024):
        data = bytearray(os.urandom(size))
        buf = bytearray(data)
        out = bytearray(size)
        env = {"ctr": ctr, "cbc": cbc, "ige": ige, "data": bytes(data), "buf": buf,
               "iv16": IV16, "iv32": IV32}
        r = paired({
            "env": env,
            "ctr_into": "ctr.crypt_into(buf)",
            "ctr": "ctr.crypt(data)",
            "cbc_d_into": "cbc.decrypt_into(buf, iv16)",
            "cbc_d": "cbc.decrypt(data, iv16)",
            "evp_ctr_in_place": evp.update("ctr", False, buf, buf),
            "evp_ctr": evp.update("ctr", False, data, out),
            "evp_cbc_d_in_place": evp.update("cbc", True, buf, buf),
            "evp_cbc_d": evp.update("cbc", True, data, out),
        }, size)
        r.update(paired({
            "env": env,
            "cbc_e_into": "cbc.encrypt_into(buf, iv16)",
            "ige_e_into": "ige.encrypt_into(buf, iv32)",
            "ige_d_into": "ige.decrypt_into(buf, iv32)",
            "cbc_e": "cbc.encrypt(data, iv16)",
            "evp_cbc_e_in_place": evp.update("cbc", False, buf, buf),
            "evp_cbc_e": evp.update("cbc", False, data, out),
        }, size, rounds=5))
        row("CTR crypt_into", size, r["ctr_into"], [("EVP-CTR in place", r["evp_ctr_in_place"])])
        row("CTR crypt", size, r["ctr"], [("EVP-CTR", r["evp_ctr"])])
        row("CBC decrypt_into", size, r["cbc_d_into"],
            [("EVP-CBC-dec in place", r["evp_cbc_d_in_place"])])
        row("CBC decrypt", size, r["cbc_d"], [("EVP-CBC-dec", r["evp_cbc_d"])])
        row("CBC encrypt_into", size, r["cbc_e_into"],
            [("EVP-CBC-enc in place", r["evp_cbc_e_in_place"])])
        row("CBC encrypt", size, r["cbc_e"], [("EVP-CBC-enc", r["evp_cbc_e"])])
        row("IGE encrypt_into", size, r["ige_e_into"],
            [("EVP-CBC-enc in place", r["evp_cbc_e_in_place"])])
        row("IGE decrypt_into", size, r["ige_d_into"],
            [("EVP-CBC-enc in place", r["evp_cbc_e_in_place"])])
        results.setdefault("evp", {})[size] = r


def call_overhead(results: dict) -> None:
    header("Per-call cost, 64-byte message")
    ige = qcipher.AesIge256(KEY)
    data = os.urandom(64)
    env = {"ige": ige, "data": data, "iv": IV32}
    t_trivial = call_time('b"x".startswith(b"x")', env)
    t_ige = call_time("ige.encrypt(data, iv)", env)
    print(f"b'x'.startswith(b'x')            {t_trivial * 1e9:8.1f} ns")
    print(f"AesIge256.encrypt(64 B)          {t_ige * 1e9:8.1f} ns   "
          f"= {t_ige / t_trivial:5.2f} x trivial call")
    cm = crypto_modules()
    if cm:
        Cipher, algorithms, modes = cm
        env.update(Cipher=Cipher, AES=algorithms.AES, CBC=modes.CBC, key=KEY, iv16=IV16)
        t_crypto = call_time(
            "e = Cipher(AES(key), CBC(iv16)).encryptor(); e.update(data) + e.finalize()", env)
        print(f"cryptography CBC, new cipher     {t_crypto * 1e9:8.1f} ns   "
              f"= Quarn x{t_crypto / t_ige:6.1f} faster")
    results["call"] = (t_trivial, t_ige)


def thread_scaling(seconds: float = 1.5, rounds: int = 3) -> None:
    header("CTR on two threads, 1 MiB buffers each")
    size = 1 << 20

    def run(nthreads: int) -> float:
        """Bytes per second over `nthreads` threads, each with its own stream
        and buffer, all running for the same wall-clock window."""
        start = threading.Barrier(nthreads + 1)
        stop = threading.Event()
        done = [0] * nthreads

        def work(i: int) -> None:
            ctr = qcipher.AesCtr256(KEY, IV16)
            buf = bytearray(size)
            start.wait()
            while not stop.is_set():
                ctr.crypt_into(buf)
                done[i] += 1

        threads = [threading.Thread(target=work, args=(i,)) for i in range(nthreads)]
        for t in threads:
            t.start()
        start.wait()
        t0 = time.perf_counter()
        time.sleep(seconds)
        stop.set()
        for t in threads:
            t.join()
        return sum(done) * size / (time.perf_counter() - t0)

    one = max(run(1) for _ in range(rounds))
    two = max(run(2) for _ in range(rounds))
    print(f"one thread  {one / 1e6:9.1f} MB/s")
    print(f"two threads {two / 1e6:9.1f} MB/s   = x{two / one:4.2f} of one")


def main() -> None:
    print(f"Quarn.qcipher backend: {qcipher.backend()} (id {qcipher.backend_id()}), "
          f"AES kernel width: {kernel_width() or 'n/a'}"
          f" (QCIPHER_X86_WIDTH={os.environ.get('QCIPHER_X86_WIDTH', 'unset')})")
    results: dict = {}
    block_modes(results)
    ctr_mode(results)
    against_evp(results)
    call_overhead(results)
    thread_scaling()
    chosen = os.environ.get("QCIPHER_BACKEND")
    bench_results.record("qcipher" + (f"-{chosen}" if chosen else ""),
                         {"backend": qcipher.backend(), "kernel_width": kernel_width(),
                          "sizes": results})


if __name__ == "__main__":
    main()

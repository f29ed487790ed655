"""Engine start-up and module import races, each in fresh processes.

Mode "engine": the qcipher shared library is loaded through ctypes, so no
module init has run and the engine has not started; eight threads released
by one barrier call the engine's exported functions at once (ctypes drops
the interpreter lock), so all of them race into start-up. Every thread must
see the same backend and the FIPS-197 AES-256 result.

Mode "import": eight threads import Quarn.qcipher and Quarn.tl at once and
use them at once.

Each mode runs in many fresh interpreters, with the default backend and
with QCIPHER_BACKEND=soft.

    python stress/startup_race.py [--processes N]
"""

import argparse
import os
import subprocess
import sys

CHILD = r"""
import ctypes, sys, threading, importlib.util
mode = sys.argv[1]
N = 8
KEY = bytes(range(32))
PT = bytes.fromhex("00112233445566778899aabbccddeeff")
CT = bytes.fromhex("8ea2b7ca516745bfeafc49904b496089")
barrier = threading.Barrier(N)
results = [None] * N

if mode == "engine":
    path = importlib.util.find_spec("Quarn.qcipher").origin
    lib = ctypes.CDLL(path)
    lib.qc_backend_id.restype = ctypes.c_int
    def work(t):
        ctx = ctypes.create_string_buffer(480)
        out = ctypes.create_string_buffer(16)
        barrier.wait()
        if t % 2:
            lib.qc_aes256_init(ctx, KEY)
        else:
            lib.qc_aes256_init_enc(ctx, KEY)
        lib.qc_aes256_encrypt_block(ctx, PT, out)
        results[t] = (lib.qc_backend_id(), out.raw)
else:
    def work(t):
        barrier.wait()
        import Quarn.qcipher as qc
        ct = qc.AesCbc256(KEY).encrypt(PT, bytes(16))
        tl_ok = None
        try:
            from Quarn.tl import TLParser
        except ImportError:
            pass
        else:
            p = TLParser('{"constructors": [{"id": 5, "predicate": "p", "params": [{"name": "x", "type": "int"}]}]}')
            tl_ok = p.unpack(p.pack({"_": "p", "x": t})) == {"_": "p", "x": t}
        results[t] = (qc.backend_id(), ct, tl_ok)

threads = [threading.Thread(target=work, args=(t,)) for t in range(N)]
for th in threads: th.start()
for th in threads: th.join()
assert all(r is not None for r in results), results
assert len({r[0] for r in results}) == 1, results
for r in results:
    assert r[1] == CT, r
    if mode == "import":
        assert r[2] in (None, True), r
import Quarn.qcipher as qc
assert qc.backend_id() == results[0][0], (qc.backend_id(), results[0])
print(mode, qc.backend(), "ok")
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--processes", type=int, default=25)
    opts = ap.parse_args()
    failures = 0
    runs = 0
    for backend in (None, "soft"):
        env = dict(os.environ)
        env.pop("QCIPHER_BACKEND", None)
        if backend:
            env["QCIPHER_BACKEND"] = backend
        for mode in ("engine", "import"):
            for _ in range(opts.processes):
                runs += 1
                proc = subprocess.run([sys.executable, "-c", CHILD, mode], env=env,
                                      cwd="/", capture_output=True, text=True, timeout=120)
                if proc.returncode != 0:
                    failures += 1
                    print(f"startup_race: {mode} backend={backend}: rc={proc.returncode}\n"
                          f"{proc.stdout}{proc.stderr}", flush=True)
    print(f"startup_race: {runs} fresh processes, {failures} failed", flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

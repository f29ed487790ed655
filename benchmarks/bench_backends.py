"""The vector-permute backend against the T-table backend, in one run.

The engine picks its backend once per process, so each backend gets a child
interpreter of its own (QCIPHER_BACKEND=vperm, QCIPHER_BACKEND=soft). This
process sends both children the same cases in alternation, round after
round, and keeps each one's best time, so that a slow spell on a shared
machine hits both sides alike. Ratios above 1.0 mean vperm is faster.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

# The child: reports its backend, then times one case per request line.
CHILD = r"""
import json, sys, timeit
from Quarn import qcipher
key, iv16, iv32 = bytes(range(32)), bytes(range(16, 32)), bytes(range(32, 64))
print(json.dumps(qcipher.backend()), flush=True)
for line in sys.stdin:
    stmt, size, loops = json.loads(line)
    env = {"ige": qcipher.AesIge256(key), "cbc": qcipher.AesCbc256(key),
           "ctr": qcipher.AesCtr256(key, iv16), "buf": bytearray(size),
           "iv16": iv16, "iv32": iv32}
    t = timeit.Timer(stmt, globals=env)
    if loops == 0:  # calibration: loops for about 10 ms
        n, took = t.autorange()
        print(json.dumps(max(1, int(n * 0.01 / took))), flush=True)
    else:
        print(json.dumps(t.timeit(number=loops) / loops), flush=True)
"""

# Mode, statement, and the target for vperm / soft.
CASES = [
    ("IGE encrypt", "ige.encrypt_into(buf, iv32)", 1.0),
    ("CBC encrypt", "cbc.encrypt_into(buf, iv16)", 1.0),
    ("IGE decrypt", "ige.decrypt_into(buf, iv32)", None),
    ("CBC decrypt", "cbc.decrypt_into(buf, iv16)", 1.5),
    ("CTR crypt_into", "ctr.crypt_into(buf)", 1.5),
]
SIZES = [1024, 16 * 1024, 1024 * 1024]
ROUNDS = 15


def _one_cpu():
    """Where the system lets us choose, one CPU for both children: each then
    meets the same other load on a busy machine, and the ratio stays fair."""
    if not hasattr(os, "sched_setaffinity"):
        return None
    cpu = min(os.sched_getaffinity(0))
    return lambda: os.sched_setaffinity(0, {cpu})


class Child:
    def __init__(self, backend: str) -> None:
        env = dict(os.environ, QCIPHER_BACKEND=backend)
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD], env=env, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     preexec_fn=_one_cpu())
        self.backend = self.ask_line()

    def ask_line(self):
        return json.loads(self.proc.stdout.readline())

    def ask(self, stmt: str, size: int, loops: int):
        self.proc.stdin.write(json.dumps([stmt, size, loops]) + "\n")
        self.proc.stdin.flush()
        return self.ask_line()

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait()


def main() -> int:
    vperm, soft = Child("vperm"), Child("soft")
    try:
        if vperm.backend != "vperm":
            print(f"vperm does not run on this processor (got {vperm.backend!r}): table skipped")
            return 0
        print(f"children: {vperm.backend} and {soft.backend}; best of {ROUNDS} interleaved rounds")
        print()
        print(f"{'mode':<16}{'size':>9}  {'vperm':>12}  {'soft':>12}  {'ratio':>6}  target")
        for label, stmt, target in CASES:
            for size in SIZES:
                loops = soft.ask(stmt, size, 0)
                best = {"vperm": float("inf"), "soft": float("inf")}
                for _ in range(ROUNDS):
                    best["vperm"] = min(best["vperm"], vperm.ask(stmt, size, loops))
                    best["soft"] = min(best["soft"], soft.ask(stmt, size, loops))
                ratio = best["soft"] / best["vperm"]
                mark = "" if target is None else f">= {target:.1f} " + (
                    "met" if ratio >= target else "NOT met")
                print(f"{label:<16}{size:>9}  {size / best['vperm'] / 1e6:7.1f} MB/s  "
                      f"{size / best['soft'] / 1e6:7.1f} MB/s  x{ratio:5.2f}  {mark}")
                sys.stdout.flush()
    finally:
        vperm.close()
        soft.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

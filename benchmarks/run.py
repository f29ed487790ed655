"""Runs every benchmark table: Quarn against its anchors, as ratios.

Each table is measured in one process, Quarn and its anchors side by side.
The engine picks its backend once per process, so the software-backend
table runs in a child process with QCIPHER_BACKEND=soft.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def banner(text: str) -> None:
    print()
    print("=" * 78)
    print(text)
    print("=" * 78)
    sys.stdout.flush()


def main() -> int:
    import bench_qcipher

    banner("Quarn.qcipher, default backend")
    bench_qcipher.main()

    banner("Quarn.qcipher, QCIPHER_BACKEND=soft")
    sys.stdout.flush()
    env = dict(os.environ, QCIPHER_BACKEND="soft")
    rc = subprocess.call([sys.executable, os.path.join(HERE, "bench_qcipher.py")], env=env)
    if rc != 0:
        return rc

    if os.path.exists(os.path.join(HERE, "bench_tl.py")):
        import bench_tl

        banner("Quarn.tl")
        bench_tl.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())

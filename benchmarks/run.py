"""Runs every benchmark table: Quarn against its anchors, as ratios.

Each table is measured in one process of its own, Quarn and its anchors
side by side. The engine picks its backend once per process, so the
software-backend table is the same script with QCIPHER_BACKEND=soft, and
the vector-permute backend is measured against the T-table one by
bench_backends.py through a child interpreter for each.

The tables record their figures (bench_results.py), which charts.py then
draws; this runner starts the record afresh.
"""

import os
import subprocess
import sys

import bench_results

HERE = os.path.dirname(os.path.abspath(__file__))


def banner(text: str) -> None:
    print()
    print("=" * 78)
    print(text)
    print("=" * 78)
    sys.stdout.flush()


def run_table(title: str, script: str, **env: str) -> int:
    """One table per child process: Quarn and its anchors are measured side
    by side in that process, and no table inherits another's heap, threads
    or loaded libraries."""
    banner(title)
    return subprocess.call([sys.executable, os.path.join(HERE, script)],
                           env=dict(os.environ, **env))


def main() -> int:
    tables = [
        ("Quarn.qcipher, default backend", "bench_qcipher.py", {}),
        ("Quarn.qcipher, QCIPHER_BACKEND=soft", "bench_qcipher.py", {"QCIPHER_BACKEND": "soft"}),
        ("Quarn.qcipher, vperm against the T-table backend", "bench_backends.py", {}),
        ("Quarn.tl", "bench_tl.py", {}),
        ("Quarn.tl by where the strings come from, and by spread over the schema",
         "bench_tl_strings.py", {}),
        ("Quarn.tl tools: TL text against json.loads, typed stubs", "bench_tl_tools.py", {}),
    ]
    bench_results.clear()
    for title, script, env in tables:
        rc = run_table(title, script, **env)
        if rc != 0:
            return rc
    return 0


if __name__ == "__main__":
    sys.exit(main())

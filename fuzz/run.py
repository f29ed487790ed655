"""Runs the fuzz targets one after another, each for a bounded time, on the
sanitized fuzzing build. Usage: run.py SECONDS [TARGET ...]

The seed corpus of each target lives in fuzz/corpus/<target>/ and is only
read; what libFuzzer learns goes to build/fuzz/corpus/<target>/, crashes and
unexpected exceptions to fuzz/artifacts/. Exit status 1 when a target
failed. Every run is appended to build/fuzz/runs.log, so the time each
target has accumulated can be summed.
"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TARGETS = {
    "qcipher": ("fuzz_qcipher.py", False),
    "tl_unpack": ("fuzz_tl_unpack.py", True),
    "tl_compile": ("fuzz_tl_compile.py", True),
    "tl_pack": ("fuzz_tl_pack.py", True),
}


def tl_built(env):
    probe = subprocess.run(
        [sys.executable, "-c", "import Quarn.tl"], env=env, cwd=HERE, capture_output=True
    )
    return probe.returncode == 0


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 60
    wanted = sys.argv[2:] or list(TARGETS)
    env = dict(os.environ)
    have_tl = tl_built(env)
    work = os.path.join(ROOT, "build", "fuzz")
    artifacts = os.path.join(HERE, "artifacts")
    os.makedirs(artifacts, exist_ok=True)
    failed = []
    for name in wanted:
        script, needs_tl = TARGETS[name]
        if needs_tl and not have_tl:
            print(f"fuzz: {name}: skipped, Quarn.tl is not built", flush=True)
            continue
        learned = os.path.join(work, "corpus", name)
        seeds = os.path.join(HERE, "corpus", name)
        os.makedirs(learned, exist_ok=True)
        cmd = [
            sys.executable, os.path.join(HERE, script), learned, seeds,
            f"-max_total_time={seconds}", "-use_value_profile=1", "-detect_leaks=0",
            "-timeout=30", "-rss_limit_mb=3072", "-max_len=8192", "-print_final_stats=1",
            f"-artifact_prefix={artifacts}/{name}-",
        ]
        print(f"fuzz: {name}: {seconds} s", flush=True)
        start = time.time()
        log_path = os.path.join(work, f"{name}.log")
        with open(log_path, "w") as log:
            rc = subprocess.call(cmd, env=env, cwd=HERE, stdout=log, stderr=subprocess.STDOUT)
        spent = time.time() - start
        with open(os.path.join(work, "runs.log"), "a") as runs:
            backend = os.environ.get("QCIPHER_BACKEND", "default")
            runs.write(f"{time.strftime('%Y-%m-%dT%H:%M:%S')} {name} {spent:.0f}s rc={rc}"
                       f" backend={backend}\n")
        with open(log_path) as log:
            tail = [l for l in log.read().splitlines() if l.startswith(("stat::", "Done", "=="))]
        print("\n".join("    " + l for l in tail[-6:]), flush=True)
        if rc != 0:
            failed.append(name)
            print(f"fuzz: {name}: FAILED (rc={rc}), see {log_path}", flush=True)
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()

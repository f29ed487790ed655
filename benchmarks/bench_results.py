"""The figures of one `make bench` run, kept for the charts.

Each benchmark table hands the numbers it printed to `record`, under a
section name of its own; they are merged into one JSON file, with what
they were measured on: the processor, the interpreter and the date. The
runner clears the file when a run starts, so that every chart drawn from it
(benchmarks/charts.py) shows one run's own numbers and nothing older.

The file is build/bench/results.json in the checkout, or where
QUARN_BENCH_RESULTS names.
"""

from __future__ import annotations

import datetime
import json
import os
import platform
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def path() -> str:
    return os.environ.get("QUARN_BENCH_RESULTS") or os.path.join(
        HERE, os.pardir, "build", "bench", "results.json")


def processor() -> str:
    """The processor's model name as the system reports it, else its
    architecture."""
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() in ("model name", "Model", "Hardware") and value.strip():
                    return " ".join(value.split())
    except OSError:
        pass
    return platform.processor() or platform.machine()


def machine() -> dict:
    """What a figure was measured on, as the charts label it."""
    return {
        "processor": processor(),
        "cores": os.cpu_count(),
        "architecture": platform.machine(),
        "interpreter": f"{platform.python_implementation()} {platform.python_version()}",
        "date": datetime.date.today().isoformat(),
    }


def clear() -> None:
    """Starts a run: the figures of an earlier one are dropped."""
    try:
        os.remove(path())
    except FileNotFoundError:
        pass


def load() -> dict:
    """Every section recorded since the last `clear`, each with its
    "machine" entry; an empty dict when nothing was."""
    try:
        with open(path(), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def record(section: str, figures: dict) -> None:
    """Stores `figures` (JSON-ready: dicts, lists, numbers, strings; dict
    keys become strings) under `section`, replacing an earlier entry of that
    name, beside the machine they were measured on."""
    found = load()
    # Through JSON once, so that int keys (sizes) are strings before the
    # keys are sorted.
    found[section] = {"machine": machine(), "figures": json.loads(json.dumps(figures))}
    target = path()
    os.makedirs(os.path.dirname(target), exist_ok=True)
    temporary = target + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(found, f, indent=1, sort_keys=True)
        f.write("\n")
    os.replace(temporary, target)


if __name__ == "__main__":
    json.dump(load(), sys.stdout, indent=1)
    print()

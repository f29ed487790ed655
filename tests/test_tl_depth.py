"""Nesting without end, from a dict that contains itself or from a message
of nothing but nested constructor ids, ends in RecursionError on every
interpreter version, whatever its own recursion limit, and never in a crash.
Run in a thread with a small stack, so that a walk whose depth were bounded
only by the interpreter's C recursion limit (10,000 on 3.13) would overflow
it here instead of passing by luck of the main thread's 8 MiB."""

import pathlib
import struct
import threading

import pytest

tl = pytest.importorskip("Quarn.tl")

RICH_SCHEMA = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "schema_rich.json"
WRAPPER_ID = 23  # wrapper inner:Object next:Wrapper


def self_containing():
    d = {"_": "wrapper"}
    d["inner"] = d
    return d


def nested(levels):
    top = node = {"_": "wrapper"}
    for _ in range(levels):
        node["inner"] = node = {"_": "wrapper"}
    return top


CASES = {
    "pack self-containing": lambda p: p.pack(self_containing()),
    "pack 20,000 levels": lambda p: p.pack(nested(20_000)),
    "unpack 100,000 nested ids": lambda p: p.unpack(struct.pack("<I", WRAPPER_ID) * 100_000),
}


@pytest.mark.parametrize("call", CASES.values(), ids=CASES.keys())
def test_endless_nesting_ends_in_recursion_error(call):
    parser = tl.TLParser(RICH_SCHEMA.read_text(encoding="utf-8"))
    outcome = []

    def run():
        try:
            call(parser)
        except BaseException as exc:  # noqa: BLE001 - handed to the main thread
            outcome.append(exc)

    old = threading.stack_size(4 * 1024 * 1024)
    try:
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(old)
    assert len(outcome) == 1 and isinstance(outcome[0], RecursionError), outcome
    assert str(outcome[0]).startswith("maximum recursion depth exceeded while ")
    point = {"_": "point", "x": 1, "y": 2}
    assert parser.unpack(parser.pack(point)) == point


# Run in a child interpreter: on a walk that overflows its thread's stack the
# child dies of a signal, and the suite lives on to report it.
SMALL_STACK_CHILD = r"""
import pathlib, struct, sys, threading
from Quarn import tl

parser = tl.TLParser(pathlib.Path(sys.argv[1]).read_text(encoding="utf-8"))

def nested(levels):
    point = {"_": "point", "x": 1, "y": 2}
    top = node = {"_": "wrapper", "inner": point, "next": point}
    for _ in range(levels):
        node["inner"] = node = {"_": "wrapper", "inner": point, "next": point}
    return top

def run(call):
    outcome = []
    def body():
        try:
            outcome.append(call())
        except BaseException as exc:
            outcome.append(exc)
    threading.stack_size(int(sys.argv[2]))
    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
    return outcome[0]

# Built and dropped on the main thread: CPython 3.13 cannot free a 20,000-level
# nest of dicts on a 256 KiB thread stack by itself, without any pack.
deep = nested(20_000)
for name, call in [
    ("pack", lambda: parser.pack(deep)),
    ("unpack", lambda: parser.unpack(struct.pack("<I", %d) * 100_000)),
]:
    print(name, type(run(call)).__name__, flush=True)
# The margin the guard keeps does not stop nesting of a sensible depth.
moderate = parser.pack(nested(100))
print("moderate", run(lambda: parser.unpack(parser.pack(nested(100))) == parser.unpack(moderate)))
""" % WRAPPER_ID


@pytest.mark.parametrize("stack_bytes", [256 * 1024, 1 << 20], ids=["256KiB", "1MiB"])
def test_deep_nesting_in_a_small_thread_stack_ends_in_recursion_error(stack_bytes):
    import subprocess
    import sys

    child = subprocess.run(
        [sys.executable, "-c", SMALL_STACK_CHILD, str(RICH_SCHEMA), str(stack_bytes)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert child.returncode == 0, (child.returncode, child.stderr[-2000:])
    assert child.stdout.split("\n") == [
        "pack RecursionError",
        "unpack RecursionError",
        "moderate True",
        "",
    ]


# A thread's stack bounds belong to that thread: the system hands a new
# thread the id of one that has ended, and may map its smaller stack inside
# the old one's range. A guard that kept the bounds by thread id trusted the
# big stack's floor and let the small one overflow. Whether the id is reused
# depends on where the system maps the stacks, so the sequence runs in many
# fresh processes (about half of them crashed with the bounds kept by id).
REUSED_ID_CHILD = r"""
import json, sys, threading, time
from Quarn.tl import TLParser

parser = TLParser(json.dumps({"constructors": [{"id": "1", "predicate": "n", "type": "N", "params": [
    {"name": "flags", "type": "#"}, {"name": "next", "type": "flags.0?N"}]}]}))
deep = {"_": "n"}
for _ in range(1499):
    deep = {"_": "n", "next": deep}
blob = parser.pack(deep)

def outcome(call):
    try:
        call()
        return "ok"
    except RecursionError:
        return "RecursionError"

results = []
def big():            # a 64 MiB stack, seen by the guard
    parser.pack({"_": "n"})
def idle():           # its exit frees that stack
    pass
def small():          # 256 KiB, often with the first thread's id
    results.append(outcome(lambda: parser.pack(deep)) + "/" + outcome(lambda: parser.unpack(blob)))

for size, fn in ((64 << 20, big), (64 << 10, idle), (256 << 10, small)):
    try:
        threading.stack_size(size)
    except ValueError:      # below this system's least (64 KiB pages): its own default
        threading.stack_size(0)
    t = threading.Thread(target=fn)
    t.start()
    t.join()
    time.sleep(0.05)
print(*results)
"""


def test_stack_bounds_follow_the_thread_not_its_id():
    import subprocess
    import sys

    children = [subprocess.Popen([sys.executable, "-c", REUSED_ID_CHILD], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(16)]
    for child in children:
        out, err = child.communicate(timeout=300)
        # Never a crash. Whether 1,500 levels fit in 256 KiB depends on the
        # build's frame sizes: each walk either succeeds or stops cleanly.
        assert child.returncode == 0, (child.returncode, err[-2000:])
        pack, unpack = out.split("/")
        assert {pack.strip(), unpack.strip()} <= {"ok", "RecursionError"}, out

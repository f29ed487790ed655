"""Quarn.tl pack and unpack whoever made the strings, and however a workload
spreads over a schema's constructors, against untyped msgspec.

Every variant is a list of messages of the generated workload
(tl_workload.py), packed and unpacked as whole passes:

- interned: every constructor name and key interned, as literals in code
  give them;
- fresh names: each message's "_" value a str of its own;
- json.loads: every name and key its own str, as json.loads of each
  message's JSON gives them (byte strings travel as hex and come back as
  bytes);
- hot set: 3,000 messages over 50 constructors, Zipf-distributed;
- uniform: 3,000 messages spread evenly over every entry of a schema of
  2,000 or more entries.

Each figure is the median over PROCESSES fresh processes; each process takes
the best of its interleaved rounds. The ratios of every process are printed
below the table.
"""

from __future__ import annotations

import json
import os
import random
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

PROCESSES = 5
ROUNDS = 9
TARGETS = "targets: pack /ms >= 1.2; unpack /ms >= 1.3, in every variant"


def _interned(o):
    if isinstance(o, dict):
        return {sys.intern(k): (sys.intern(v) if k == "_" else _interned(v)) for k, v in o.items()}
    if isinstance(o, list):
        return [_interned(x) for x in o]
    return o


def _fresh_names(o):
    if isinstance(o, dict):
        return {k: (json.loads(json.dumps(v)) if k == "_" else _fresh_names(v)) for k, v in o.items()}
    if isinstance(o, list):
        return [_fresh_names(x) for x in o]
    return o


def _through_json(messages):
    """Each message through its own json.dumps and json.loads, as a client
    reads messages that arrive one by one: every name and key of a message
    is a str of its own (one json.loads shares equal keys within its text)."""
    def encode(o):
        if isinstance(o, bytes):
            return {"$bytes": o.hex()}
        raise TypeError(type(o).__name__)

    def decode(d):
        return bytes.fromhex(d["$bytes"]) if "$bytes" in d else d

    return [json.loads(json.dumps(m, default=encode), object_hook=decode) for m in messages]


def _spread(schema: dict, picks: list[int], seed: int) -> list[dict]:
    import tl_workload

    maker = tl_workload._MessageMaker(schema, random.Random(seed))
    entries = schema["constructors"] + schema["methods"]
    return [maker.fill(entries[i], 0) for i in picks]


def variants() -> dict[str, tuple[dict, list[dict]]]:
    import tl_workload

    schema = tl_workload.build_schema()
    messages = tl_workload.build_messages(schema)
    out = {
        "interned": (schema, _interned(messages)),
        "fresh names": (schema, _fresh_names(messages)),
        "json.loads": (schema, _through_json(messages)),
    }
    rng = random.Random(2026)
    entries = len(schema["constructors"]) + len(schema["methods"])
    hot = rng.sample(range(entries), 50)
    weights = [1 / (rank + 1) for rank in range(50)]
    out["hot set (Zipf, 50)"] = (schema, _spread(schema, rng.choices(hot, weights, k=3000), 7))
    big = tl_workload.build_schema(n_types=380, n_methods=560)
    n = len(big["constructors"]) + len(big["methods"])
    assert n >= 2000, n
    out[f"uniform ({n})"] = (big, _spread(big, [i % n for i in rng.sample(range(3000), 3000)], 8))
    return out


def one_process() -> dict:
    import msgspec

    from Quarn.tl import TLParser

    results = {}
    for name, (schema, messages) in variants().items():
        parser = TLParser(json.dumps(schema))
        enc, dec = msgspec.msgpack.Encoder(), msgspec.msgpack.Decoder()
        tl_blobs = [parser.pack(m) for m in messages]
        ms_blobs = [enc.encode(m) for m in messages]
        fns = {
            "tl_pack": (parser.pack, messages), "ms_pack": (enc.encode, messages),
            "tl_unpack": (parser.unpack, tl_blobs), "ms_unpack": (dec.decode, ms_blobs),
        }
        best = dict.fromkeys(fns, float("inf"))
        names = list(fns)
        for r in range(ROUNDS):
            for key in names[r % 4:] + names[:r % 4]:
                fn, items = fns[key]
                for item in items:
                    fn(item)
                t0 = time.perf_counter()
                for item in items:
                    fn(item)
                best[key] = min(best[key], time.perf_counter() - t0)
        results[name] = best
    return results


def main() -> int:
    if sys.argv[1:] == ["--one-process"]:
        print(json.dumps(one_process()))
        return 0
    print(f"Python {sys.version.split()[0]}; Quarn.tl against untyped msgspec (ms), "
          "by where the strings come from and how messages spread over the schema")
    print(f"ratio = msgspec time / Quarn time; the median over {PROCESSES} fresh processes")
    print(TARGETS)
    runs = [json.loads(subprocess.run([sys.executable, __file__, "--one-process"], check=True,
                                      stdout=subprocess.PIPE, text=True).stdout)
            for _ in range(PROCESSES)]
    print()
    print(f"{'variant':<22}{'pack ms':>9}{'/ms':>6}{'unpack ms':>11}{'/ms':>6}   per process (pack; unpack)")
    for name in runs[0]:
        med = {k: statistics.median(run[name][k] for run in runs) for k in runs[0][name]}
        packs = ", ".join(f"{run[name]['ms_pack'] / run[name]['tl_pack']:.2f}" for run in runs)
        unpacks = ", ".join(f"{run[name]['ms_unpack'] / run[name]['tl_unpack']:.2f}" for run in runs)
        print(f"{name:<22}{med['tl_pack'] * 1e3:>9.2f}{med['ms_pack'] / med['tl_pack']:>6.2f}"
              f"{med['tl_unpack'] * 1e3:>11.2f}{med['ms_unpack'] / med['tl_unpack']:>6.2f}"
              f"   {packs}; {unpacks}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The TL tools on large schemas: reading TL text against json.loads of the
same schema's JSON form, and writing the typed stubs of the large workload.

The schema is the large generated workload of tl_workload.py, grown to 2,000
entries and written out as TL text: once with every id as ``#hex`` (as
published schemas write them) and once without, so that every id is the
CRC32 of its declaration's normal form. The JSON anchor is that schema's
JSON text, read with ``json.loads``; both sides produce the same dictionary
(the ids aside, in the CRC32 case). Each figure is the best of ROUNDS
rounds, the sides interleaved round by round.

A second table reads texts of 10k, 100k and 1M characters in each of a few
shapes: the workload's declarations, and the shapes that are slow for a
reader that goes back over what it has read (many conditional fields
before a type with spaces inside, white space inside a result type, deep
``<...>`` nesting, and that nesting left open, which is an error found at
the far end). The reader is linear when the time per character stays the
same from one size to the next.

Run standalone (``python benchmarks/bench_tl_tools.py``) or through the
benchmark runner, which keeps the figures (bench_results.py).
"""

from __future__ import annotations

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_results  # noqa: E402
import tl_workload  # noqa: E402

from Quarn.tl import schema_from_tl  # noqa: E402
from Quarn.tl._stubs import generate_stubs  # noqa: E402

ENTRIES = 2000
ROUNDS = 9


def two_thousand_entries() -> dict:
    schema = tl_workload.build_schema(n_types=400, n_methods=520)
    constructors, methods = schema["constructors"], schema["methods"]
    keep = ENTRIES - len(methods)
    assert keep > 0 and len(constructors) >= keep, (len(constructors), len(methods))
    return {"constructors": constructors[:keep], "methods": methods}


def as_tl(schema: dict, with_ids: bool) -> str:
    """The schema as TL text, a declaration per line, sections marked."""
    lines = ["// generated for the benchmark", "---types---"]
    for section, key in (("constructors", "predicate"), ("methods", "method")):
        if section == "methods":
            lines.append("---functions---")
        for entry in schema[section]:
            name = entry[key]
            if with_ids:
                name += f"#{int(entry['id']) & 0xFFFFFFFF:08x}"
            fields = "".join(f" {p['name']}:{p['type']}" for p in entry["params"])
            lines.append(f"{name}{fields} = {entry['type']};")
    return "\n".join(lines) + "\n"


SIZES = (10_000, 100_000, 1_000_000)


def shaped(shape: str, size: int, declarations: list[str]) -> str:
    """A text of about ``size`` characters in the given shape."""
    if shape == "declarations":
        out, n = [], 0
        while n < size:
            for line in declarations:
                out.append(line)
                n += len(line) + 1
                if n >= size:
                    break
        return "\n".join(out) + "\n"
    if shape == "conditions":
        fields, n, k = [], 0, 0
        while n < size - 30:
            field = f"f{k}:flags.{k % 32}?int"
            fields.append(field)
            n += len(field) + 1
            k += 1
        return "a flags:# " + " ".join(fields) + " v:Vector< int > = A;"
    if shape == "spaces":
        return "a = Vector" + " " * (size - 12) + "t;"
    depth = (size - 12) // 8
    if shape == "nesting":
        return "a x:" + "Vector<" * depth + "int" + ">" * depth + " = A;"
    if shape == "nesting left open":
        return "a x:" + "Vector<" * depth + "int = A;"
    raise ValueError(shape)


def read_or_refuse(text: str) -> None:
    try:
        schema_from_tl(text)
    except ValueError:
        pass


def linear_table(declarations: list[str]) -> dict:
    shapes = ("declarations", "conditions", "spaces", "nesting", "nesting left open")
    figures: dict = {}
    print()
    print(f"schema_from_tl by the length of the text; best of {ROUNDS} rounds, "
          "time and time per 1,000 characters")
    print(f"{'':20}" + "".join(f"{f'{n:,} chars':>24}" for n in SIZES))
    for shape in shapes:
        row = []
        for size in SIZES:
            text = shaped(shape, size, declarations)
            t = best(read_or_refuse, text)
            figures[f"{shape}/{size}"] = t
            row.append(f"{t * 1e3:9.2f} ms {t * 1e6 / (len(text) / 1000):7.2f} us")
        print(f"{shape:20}" + "".join(f"{cell:>24}" for cell in row))
    return figures


def best(fn, arg, rounds: int = ROUNDS) -> float:
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn(arg)
        times.append(time.perf_counter() - t0)
    return min(times)


def main() -> int:
    schema = two_thousand_entries()
    with_ids = as_tl(schema, True)
    without_ids = as_tl(schema, False)

    # The same dictionary from both sides, so the figures compare like work.
    read = schema_from_tl(with_ids)
    json_text = json.dumps(read)
    assert json.loads(json_text) == read
    for a, b in zip(read["constructors"] + read["methods"], schema["constructors"] + schema["methods"]):
        assert a["id"] == str(b["id"]) and a["params"] == b["params"] and a["type"] == b["type"]

    t_ids = t_crc = t_json = float("inf")
    for _ in range(ROUNDS):
        t_ids = min(t_ids, best(schema_from_tl, with_ids, 1))
        t_crc = min(t_crc, best(schema_from_tl, without_ids, 1))
        t_json = min(t_json, best(json.loads, json_text, 1))

    large = tl_workload.build_schema()
    n_large = len(large["constructors"]) + len(large["methods"])
    t_stubs = best(generate_stubs, large)
    stub_lines = generate_stubs(large).count("\n")

    print(f"Python {sys.version.split()[0]}; best of {ROUNDS} rounds")
    print(f"{'':44} {'time':>10} {'vs json.loads':>14}")
    print(f"{'json.loads, JSON form (' + str(len(json_text) // 1024) + ' KiB)':44} "
          f"{t_json * 1e3:8.2f} ms {1.0:13.2f}x")
    print(f"{'schema_from_tl, ' + str(ENTRIES) + ' entries with #ids':44} "
          f"{t_ids * 1e3:8.2f} ms {t_ids / t_json:13.2f}x")
    print(f"{'schema_from_tl, ' + str(ENTRIES) + ' entries, ids by CRC32':44} "
          f"{t_crc * 1e3:8.2f} ms {t_crc / t_json:13.2f}x")
    print(f"{'generate_stubs, large workload (' + str(n_large) + ' entries)':44} "
          f"{t_stubs * 1e3:8.2f} ms   ({stub_lines} lines)")
    linear = linear_table(with_ids.splitlines()[2:])
    bench_results.record("tl_tools", {
        "entries": ENTRIES, "json_loads_s": t_json, "from_tl_ids_s": t_ids,
        "from_tl_crc_s": t_crc, "stubs_entries": n_large, "stubs_s": t_stubs,
        "from_tl_by_length_s": linear,
    })
    return 0


if __name__ == "__main__":
    sys.exit(main())

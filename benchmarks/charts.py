"""Draws the charts of the last `make bench` run as SVG files under docs/.

Reads the figures the tables recorded (bench_results.py) and writes:

- docs/charts/qcipher-evp.svg: the cipher's throughput against OpenSSL's
  EVP interface, by mode, at 16 KiB and 1 MiB, both in place;
- docs/charts/tl-pack-unpack.svg: TL pack and unpack against untyped
  msgspec and msgpack, on the six hand-written messages and on the large
  generated workload;
- docs/charts/tl-compile.svg: schema compile against json.loads of the
  same text.

Every chart is labelled with the processor, the interpreter and the date of
its run. A chart whose table did not run (no libcrypto for the EVP table,
say) is left as it was, with a message. The SVG is written reproducibly: no
timestamp, fixed element ids, text kept as text.

Usage: python benchmarks/charts.py [OUTPUT_DIR]
"""

from __future__ import annotations

import os
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402

import bench_results  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, os.pardir, "docs", "charts")

QUARN = "#2a6f97"
ANCHOR = "#c44e52"
SECOND = "#8c8c8c"

plt.rcParams.update({
    "svg.fonttype": "none",
    "svg.hashsalt": "quarn-bench",
    "font.family": "DejaVu Sans",
    "font.size": 10,
    "axes.spines.top": False,
    "axes.spines.right": False,
    "axes.grid": True,
    "axes.grid.axis": "y",
    "grid.alpha": 0.3,
    "axes.axisbelow": True,
})


def caption(machine: dict, extra: str = "") -> str:
    """The line under every chart: what it was measured on, and when."""
    where = f"{machine['processor']} ({machine['cores']} cores), {machine['interpreter']}"
    return f"{where}{extra}, {machine['date']}"


def save(fig, out_dir: str, name: str) -> str:
    os.makedirs(out_dir, exist_ok=True)
    target = os.path.join(out_dir, name)
    fig.savefig(target, format="svg", metadata={"Date": None}, bbox_inches="tight")
    plt.close(fig)
    return target


def bar_labels(ax, bars, texts) -> None:
    for bar, text in zip(bars, texts):
        if text:
            ax.annotate(text, (bar.get_x() + bar.get_width() / 2, bar.get_height()),
                        xytext=(0, 2), textcoords="offset points",
                        ha="center", va="bottom", fontsize=8)


# Mode label, Quarn's key, EVP's key: all in place, one long-lived object or
# context each. EVP has no IGE; IGE is set beside EVP's CBC encryption, the
# chained block-by-block work it shares.
EVP_MODES = [
    ("CTR", "ctr_into", "evp_ctr_in_place"),
    ("CBC decrypt", "cbc_d_into", "evp_cbc_d_in_place"),
    ("CBC encrypt", "cbc_e_into", "evp_cbc_e_in_place"),
    ("IGE encrypt", "ige_e_into", "evp_cbc_e_in_place"),
    ("IGE decrypt", "ige_d_into", "evp_cbc_e_in_place"),
]


def qcipher_chart(section: dict, out_dir: str) -> str | None:
    evp = section["figures"]["sizes"].get("evp")
    if not evp:
        return None
    sizes = sorted(evp, key=int)
    fig, axes = plt.subplots(1, len(sizes), figsize=(10, 4), sharey=True)
    axes = list(axes) if len(sizes) > 1 else [axes]
    width = 0.38
    for ax, size in zip(axes, sizes):
        r = evp[size]
        xs = range(len(EVP_MODES))
        ours = [r[q] / 1e9 for _, q, _ in EVP_MODES]
        theirs = [r[e] / 1e9 for _, _, e in EVP_MODES]
        b1 = ax.bar([x - width / 2 for x in xs], ours, width, color=QUARN, label="Quarn.qcipher")
        b2 = ax.bar([x + width / 2 for x in xs], theirs, width, color=ANCHOR,
                    label="OpenSSL EVP (for IGE: EVP CBC encrypt)")
        bar_labels(ax, b1, [f"×{o / t:.2f}" for o, t in zip(ours, theirs)])
        del b2
        ax.set_xticks(list(xs), [m for m, _, _ in EVP_MODES], rotation=20)
        kib = int(size) // 1024
        ax.set_title(f"{kib // 1024} MiB buffers" if kib >= 1024 else f"{kib} KiB buffers")
    axes[0].set_ylabel("GB/s, in place (higher is better)")
    # Over the chained modes, whose bars are low.
    axes[-1].legend(loc="upper right", fontsize=8, frameon=False)
    f = section["figures"]
    width_note = f", {f['kernel_width']}-bit kernels" if f.get("kernel_width") else ""
    fig.suptitle(f"AES-256 throughput against OpenSSL EVP, backend {f['backend']}{width_note}")
    fig.text(0.5, -0.04, caption(section["machine"]), ha="center", fontsize=8, color="#555")
    return save(fig, out_dir, "qcipher-evp.svg")


TL_SIDES = [("Quarn.tl", "tl", QUARN), ("msgspec (untyped)", "ms", ANCHOR),
            ("msgpack", "mp", SECOND)]


def tl_chart(section: dict, out_dir: str) -> str:
    f = section["figures"]
    each = f["messages"]["messages"]
    six = {k: sum(m[k] for m in each.values())
           for k in ("tl_pack", "ms_pack", "mp_pack", "tl_unpack", "ms_unpack", "mp_unpack")}
    count_six = len(each)
    w = f["workload"]
    workloads = [(f"{count_six} hand-written\nmessages", six, count_six),
                 (f"generated: {w['messages']:,}\nmessages, {w['entries']:,}\nschema entries",
                  w["totals"], w["messages"])]
    fig, axes = plt.subplots(1, 2, figsize=(10, 4), sharey=True)
    width = 0.26
    for ax, op in zip(axes, ("pack", "unpack")):
        for i, (label, key, colour) in enumerate(TL_SIDES):
            xs = [j + (i - 1) * width for j in range(len(workloads))]
            rates = [n / t[f"{key}_{op}"] / 1e3 for _, t, n in workloads]
            bars = ax.bar(xs, rates, width, color=colour, label=label)
            if key != "tl":
                bar_labels(ax, bars, [f"×{t[f'{key}_{op}'] / t[f'tl_{op}']:.2f}"
                                      for _, t, _ in workloads])
        ax.set_xticks(range(len(workloads)), [label for label, _, _ in workloads])
        ax.set_title(op)
    axes[0].set_ylabel("thousand messages per second (higher is better)")
    axes[1].legend(loc="upper right", fontsize=8, frameon=False)
    fig.suptitle("TL pack and unpack against msgspec and msgpack "
                 "(×: Quarn's speed over the anchor's)", y=1.02)
    fig.text(0.5, -0.1, caption(section["machine"], ", median over fresh processes"),
             ha="center", fontsize=8, color="#555")
    return save(fig, out_dir, "tl-pack-unpack.svg")


def compile_chart(section: dict, out_dir: str) -> str:
    f = section["figures"]
    rows = [(f"{f['messages']['compile']['entries']:,} entries\n(six-message schema, padded)",
             f["messages"]["compile"]),
            (f"{f['workload']['entries']:,} entries\n(generated workload)", f["workload"]["compile"])]
    fig, ax = plt.subplots(figsize=(8, 3.2))
    height = 0.36
    ys = range(len(rows))
    ours = [c["tl_compile"] * 1e3 for _, c in rows]
    theirs = [c["json_loads"] * 1e3 for _, c in rows]
    ax.barh([y - height / 2 for y in ys], ours, height, color=QUARN,
            label="TLSchemaCompiler.compile(text)")
    ax.barh([y + height / 2 for y in ys], theirs, height, color=SECOND, label="json.loads(text)")
    for y, o, t in zip(ys, ours, theirs):
        ax.annotate(f"{o:.1f} ms = ×{o / t:.2f} json.loads", (o, y - height / 2), xytext=(3, 0),
                    textcoords="offset points", va="center", fontsize=8)
    ax.set_yticks(list(ys), [label for label, _ in rows])
    ax.invert_yaxis()
    ax.grid(axis="x", alpha=0.3)
    ax.grid(axis="y", visible=False)
    ax.set_xlabel("milliseconds per compile (lower is better)")
    ax.set_xlim(0, max(ours + theirs) * 1.45)
    ax.legend(loc="lower right", fontsize=8, frameon=False)
    fig.suptitle("TL schema compile against json.loads of the same JSON text")
    fig.text(0.5, -0.06, caption(section["machine"], ", median over fresh processes"),
             ha="center", fontsize=8, color="#555")
    return save(fig, out_dir, "tl-compile.svg")


def main(argv: list[str]) -> int:
    out_dir = os.path.abspath(argv[0] if argv else DEFAULT_OUT)
    found = bench_results.load()
    if not found:
        print(f"charts: no figures in {bench_results.path()}: run `make bench` first",
              file=sys.stderr)
        return 1
    written = []
    if "qcipher" in found:
        target = qcipher_chart(found["qcipher"], out_dir)
        if target:
            written.append(target)
        else:
            print("charts: no EVP figures (no libcrypto): qcipher-evp.svg left as it was")
    if "tl" in found:
        written.append(tl_chart(found["tl"], out_dir))
        written.append(compile_chart(found["tl"], out_dir))
    for target in written:
        print(f"charts: wrote {os.path.relpath(target)}")
    return 0 if written else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Type-checks the README's Python examples against the installed stubs.

Every fenced block whose info string is `python` is taken, in order, and
checked with `mypy --strict` as a module of its own, so an example that
stops matching the stubs (a renamed method, a wrong argument, a result used
as the wrong type) fails the build. Interactive-session blocks (lines that
start with `>>>`) contribute their input lines only; the printed results are
not code. A block is left out when the last non-blank line before its fence
is the marker

    <!-- mypy: skip -->

which is meant for fragments that cannot stand alone. mypy's messages point
at README lines, not at the temporary files.

Usage: python tools/check-readme-types.py [README.md] [extra mypy options]
The interpreter that runs this script must have mypy and the package
installed: the examples are checked against what an installed user gets.
"""

import os
import pathlib
import re
import subprocess
import sys
import tempfile

SKIP_MARKER = "<!-- mypy: skip -->"
FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})\s*([^\s`]*)")
PROMPT = re.compile(r"^(>>>|\.\.\.)( |$)")


def python_blocks(lines):
    """Yields (fence line number, [(README line number, code line)], skipped)
    for every ```python block, line numbers counted from 1."""
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent, fence, lang = m.groups()
        start = i
        body = []
        i += 1
        while i < len(lines):
            close = lines[i].strip()
            if close.startswith(fence[0] * len(fence)) and close.strip(fence[0]) == "":
                break
            body.append((i + 1, lines[i][len(indent):] if lines[i].startswith(indent) else lines[i]))
            i += 1
        i += 1
        if lang != "python":
            continue
        before = [line.strip() for line in lines[:start] if line.strip()]
        skipped = bool(before) and before[-1] == SKIP_MARKER
        yield start + 1, body, skipped


def as_source(body):
    """The code of a block: all of it, or the input lines of a session."""
    if any(PROMPT.match(text) for _, text in body):
        return [(n, PROMPT.sub("", text, count=1)) for n, text in body if PROMPT.match(text)]
    return body


def main(argv):
    readme = pathlib.Path(argv[0] if argv and not argv[0].startswith("-") else "README.md")
    extra = [a for a in argv if a.startswith("-")]
    if not any(a.startswith("--cache-dir") for a in extra):
        # Kept between runs (mypy checks the standard library stubs once).
        # One per interpreter version: the stubs of the standard library differ.
        version = "%d.%d" % sys.version_info[:2]
        extra.append("--cache-dir=" + os.path.abspath(f"build/mypy-cache-{version}"))
    lines = readme.read_text(encoding="utf-8").splitlines()
    checked, skipped = 0, 0
    origin = {}  # temporary file name -> README line of each of its lines
    with tempfile.TemporaryDirectory(prefix="readme-types-") as tmp:
        for fence_line, body, skip in python_blocks(lines):
            if skip:
                skipped += 1
                continue
            code = as_source(body)
            name = f"readme_line_{fence_line}.py"
            pathlib.Path(tmp, name).write_text("".join(text + "\n" for _, text in code), encoding="utf-8")
            origin[name] = [n for n, _ in code]
            checked += 1
        if not checked:
            print(f"{readme}: no python blocks to check ({skipped} skipped)")
            return 0
        cmd = [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", *extra, *sorted(origin)]
        proc = subprocess.run(cmd, cwd=tmp, capture_output=True, text=True)
    # Rewrite "readme_line_N.py:L:" into the README's own line numbers.
    for line in (proc.stdout + proc.stderr).splitlines():
        m = re.match(r"^(readme_line_\d+\.py):(\d+):(.*)$", line)
        if m and m.group(1) in origin:
            where = origin[m.group(1)]
            index = int(m.group(2)) - 1
            line = f"{readme}:{where[index] if index < len(where) else where[-1]}:{m.group(3)}"
        print(line)
    verdict = "ok" if proc.returncode == 0 else "FAILED"
    print(f"{readme}: mypy --strict over {checked} python blocks ({skipped} skipped): {verdict}")
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

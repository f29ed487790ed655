#!/usr/bin/env python3
"""Type-checks the Python examples of the README and the docs against the
installed stubs.

Every fenced block whose info string is `python` is taken, in order, and
checked with `mypy --strict` as a module of its own, so an example that
stops matching the stubs (a renamed method, a wrong argument, a result used
as the wrong type) fails the build. Interactive-session blocks (lines that
start with `>>>`) contribute their input lines only; the printed results are
not code. A block is left out when one of the HTML comments on the lines
just before its fence is the marker

    <!-- mypy: skip -->

which is meant for fragments that cannot stand alone. mypy's messages point
at the Markdown files' own lines, not at the temporary files.

tests/test_doc_examples.py runs the same blocks, through the same parser
(`python_blocks`), and compares what they print.

Usage: python tools/check-readme-types.py [FILE.md ...] [extra mypy options]
Without files: README.md and every docs/*.md page, from the current folder.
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
MARKER = re.compile(r"^<!--.*-->$")
PROMPT = re.compile(r"^(>>>|\.\.\.)( |$)")


def fenced_blocks(lines):
    """Yields (fence line number, info string, [(line number, code line)],
    markers) for every fenced block, line numbers counted from 1. `markers`
    is the set of HTML comment lines (`<!-- ... -->`) just before the fence,
    blank lines between them allowed."""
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
        markers = set()
        j = start - 1
        while j >= 0 and (not lines[j].strip() or MARKER.match(lines[j].strip())):
            if lines[j].strip():
                markers.add(lines[j].strip())
            j -= 1
        yield start + 1, lang, body, markers


def python_blocks(lines):
    """Yields (fence line number, [(line number, code line)], skipped) for
    every ```python block; skipped: it carries the mypy skip marker."""
    for fence_line, lang, body, markers in fenced_blocks(lines):
        if lang == "python":
            yield fence_line, body, SKIP_MARKER in markers


def as_source(body):
    """The code of a block: all of it, or the input lines of a session."""
    if any(PROMPT.match(text) for _, text in body):
        return [(n, PROMPT.sub("", text, count=1)) for n, text in body if PROMPT.match(text)]
    return body


def default_files():
    return [pathlib.Path("README.md"), *sorted(pathlib.Path("docs").glob("*.md"))]


def main(argv):
    files = [pathlib.Path(a) for a in argv if not a.startswith("-")] or default_files()
    extra = [a for a in argv if a.startswith("-")]
    if not any(a.startswith("--cache-dir") for a in extra):
        # Kept between runs (mypy checks the standard library stubs once).
        # One per interpreter version: the stubs of the standard library differ.
        version = "%d.%d" % sys.version_info[:2]
        extra.append("--cache-dir=" + os.path.abspath(f"build/mypy-cache-{version}"))
    checked, skipped = 0, 0
    origin = {}  # temporary file name -> (Markdown file, its line of each line)
    with tempfile.TemporaryDirectory(prefix="readme-types-") as tmp:
        for doc in files:
            lines = doc.read_text(encoding="utf-8").splitlines()
            stem = re.sub(r"\W", "_", doc.stem.lower())
            for fence_line, body, skip in python_blocks(lines):
                if skip:
                    skipped += 1
                    continue
                code = as_source(body)
                name = f"{stem}_line_{fence_line}.py"
                pathlib.Path(tmp, name).write_text("".join(text + "\n" for _, text in code),
                                                   encoding="utf-8")
                origin[name] = (doc, [n for n, _ in code])
                checked += 1
        where = ", ".join(map(str, files))
        if not checked:
            print(f"{where}: no python blocks to check ({skipped} skipped)")
            return 0
        cmd = [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", *extra, *sorted(origin)]
        proc = subprocess.run(cmd, cwd=tmp, capture_output=True, text=True)
    # Rewrite "NAME_line_N.py:L:" into the Markdown file's own line numbers.
    for line in (proc.stdout + proc.stderr).splitlines():
        m = re.match(r"^(\w+_line_\d+\.py):(\d+):(.*)$", line)
        if m and m.group(1) in origin:
            doc, lines_of = origin[m.group(1)]
            index = int(m.group(2)) - 1
            line = f"{doc}:{lines_of[index] if index < len(lines_of) else lines_of[-1]}:{m.group(3)}"
        print(line)
    verdict = "ok" if proc.returncode == 0 else "FAILED"
    print(f"{where}: mypy --strict over {checked} python blocks ({skipped} skipped): {verdict}")
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

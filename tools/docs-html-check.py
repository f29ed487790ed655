#!/usr/bin/env python3
"""Checks the built documentation's HTML for slips of Markdown that a
reader sees but a strict build lets through (tools/docs-check.sh):

- emphasis made of a range's powers: `-2**63..2**63-1` written bare becomes
  "-2<strong>63..2</strong>63-1";
- a table cell that shows "\\|": the escape of a pipe that the table
  extension does not take inside code.

Usage: python tools/docs-html-check.py SITE_DIR
"""

import html
import pathlib
import re
import sys

# A <strong> that starts or ends between two digits, as ** around a power.
POWER = re.compile(r"[0-9]<strong>[0-9]|[0-9]</strong>[0-9]")
CELL = re.compile(r"<td[^>]*>(.*?)</td>", re.S)


def problems_of(path: pathlib.Path) -> list[str]:
    text = path.read_text(encoding="utf-8")
    found = []
    for m in POWER.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        found.append(f"{path}:{line}: emphasis inside a number: {text[m.start() - 20:m.end() + 20]!r}")
    for m in CELL.finditer(text):
        if "\\|" in html.unescape(re.sub(r"<[^>]+>", "", m.group(1))):
            line = text.count("\n", 0, m.start()) + 1
            found.append(f"{path}:{line}: a cell shows \\|: {m.group(1)[:80]!r}")
    return found


def main(site: str) -> int:
    pages = sorted(pathlib.Path(site).rglob("*.html"))
    if not pages:
        print(f"docs-html-check: no pages under {site}", file=sys.stderr)
        return 1
    problems = [p for page in pages for p in problems_of(page)]
    for p in problems:
        print(f"docs-html-check: {p}", file=sys.stderr)
    if problems:
        return 1
    print(f"docs-html-check: {len(pages)} pages: no emphasis inside a number, no \\| in a cell")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "build/site"))

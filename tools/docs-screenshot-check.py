#!/usr/bin/env python3
"""Checks a screenshot of the built benchmarks page (tools/docs-check.sh).

What a reader must see there, found by colour:
- the site's header bar across the top, in the theme's indigo;
- the navigation down the left: a column of text in the sidebar;
- the chart: bars in Quarn's blue and in the anchor's red, as
  benchmarks/charts.py draws them.

A page whose chart failed to load, or whose stylesheet or navigation went
missing, fails here, with what was missing.

Usage: python tools/docs-screenshot-check.py SCREENSHOT.png
"""

import sys

from PIL import Image

HEADER = (63, 81, 181)   # Material's indigo, mkdocs.yml's primary colour
QUARN = (42, 111, 151)   # benchmarks/charts.py QUARN
ANCHOR = (196, 78, 82)   # benchmarks/charts.py ANCHOR


def near(pixel, colour, tolerance=12):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def count(image, box, test):
    region = image.crop(box)
    return sum(1 for pixel in region.getdata() if test(pixel))


def main(path):
    image = Image.open(path).convert("RGB")
    width, height = image.size
    problems = []
    header = count(image, (0, 0, width, 40), lambda p: near(p, HEADER))
    if header < width * 40 * 0.5:
        problems.append(f"no header bar: {header} indigo pixels in the top 40 rows")
    # The sidebar: the left fifth of the page below the header; its link
    # text is dark on white.
    nav = count(image, (0, 60, width // 5, height), lambda p: max(p) < 120)
    if nav < 2000:
        problems.append(f"no navigation: {nav} text pixels in the left sidebar")
    ours = count(image, (0, 60, width, height), lambda p: near(p, QUARN))
    theirs = count(image, (0, 60, width, height), lambda p: near(p, ANCHOR))
    if ours < 1000 or theirs < 1000:
        problems.append(f"no chart: {ours} Quarn-blue and {theirs} anchor-red pixels")
    for problem in problems:
        print(f"docs-check: {path}: {problem}", file=sys.stderr)
    if not problems:
        print(f"docs-check: {path} ({width}x{height}) shows the header ({header} px), "
              f"the navigation ({nav} px) and the chart ({ours} + {theirs} px)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

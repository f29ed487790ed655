#!/usr/bin/env python3
"""Checks a screenshot of the built benchmarks page (tools/docs-check.sh).

What a reader must see there, found by colour:
- the site's header bar across the top, in the theme's indigo;
- the navigation down the left: a column of dark link text in the sidebar,
  with the current page's link in the theme's indigo;
- the chart: bars in Quarn's blue and in the anchor's red, as
  benchmarks/charts.py draws them.

A page whose chart failed to load, or whose stylesheet or navigation went
missing, fails here, with what was missing.

Usage: python tools/docs-screenshot-check.py SCREENSHOT.png
"""

import sys

import numpy as np
from PIL import Image

HEADER = (63, 81, 181)   # Material's indigo, mkdocs.yml's primary colour
QUARN = (42, 111, 151)   # benchmarks/charts.py QUARN
ANCHOR = (196, 78, 82)   # benchmarks/charts.py ANCHOR


def near(pixels, colour, tolerance=12):
    """Mask of the pixels within `tolerance` of `colour` in every channel."""
    return (np.abs(pixels - np.array(colour)) <= tolerance).all(axis=-1)


def main(path):
    pixels = np.asarray(Image.open(path).convert("RGB")).astype(int)
    height, width = pixels.shape[:2]
    problems = []
    header = int(near(pixels[:40], HEADER).sum())
    if header < width * 40 * 0.5:
        problems.append(f"no header bar: {header} indigo pixels in the top 40 rows")
    # The sidebar: the left fifth of the page below the header; its link
    # text is dark on white, the current page's link indigo.
    sidebar = pixels[60:, :width // 5]
    nav = int((sidebar.max(axis=-1) < 120).sum())
    current = int(near(sidebar, HEADER, 20).sum())
    if nav < 1500 or current < 50:
        problems.append(f"no navigation: {nav} text pixels and {current} current-link pixels "
                        "in the left sidebar")
    content = pixels[60:]
    ours = int(near(content, QUARN).sum())
    theirs = int(near(content, ANCHOR).sum())
    if ours < 1000 or theirs < 1000:
        problems.append(f"no chart: {ours} Quarn-blue and {theirs} anchor-red pixels")
    for problem in problems:
        print(f"docs-check: {path}: {problem}", file=sys.stderr)
    if not problems:
        print(f"docs-check: {path} ({width}x{height}) shows the header ({header} px), "
              f"the navigation ({nav} + {current} px) and the chart ({ours} + {theirs} px)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

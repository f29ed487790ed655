"""The README's and the docs' Python examples run, and print what they show.

Each ```python block of README.md and docs/*.md runs in a fresh interpreter
of its own, as a reader who pasted it into a file would run it:

- a plain block runs as a script; when a ```text block follows it (nothing
  but blank lines between), that block is what the script must print;
- a session block (lines starting `>>>`) runs as a doctest, its shown
  results compared with ELLIPSIS and NORMALIZE_WHITESPACE.

HTML comments on the lines just before a fence change that: `<!-- run: skip
-->` leaves a block out (a fragment that cannot stand alone), and `<!--
output: any -->` runs it without comparing what it prints (results that
depend on the machine, such as the backend chosen). tools/check-readme-types.py
type-checks the same blocks, found by the same parser.
"""

from __future__ import annotations

import importlib.util
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
RUN_SKIP = "<!-- run: skip -->"
OUTPUT_ANY = "<!-- output: any -->"


def _checker():
    spec = importlib.util.spec_from_file_location(
        "check_readme_types", ROOT / "tools" / "check-readme-types.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


CHECKER = _checker()


def _pages() -> list[pathlib.Path]:
    return [p for p in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))] if p.exists()]


def examples_of(page: pathlib.Path) -> list[dict]:
    """The page's python blocks, each with the output it shows, if any."""
    lines = page.read_text(encoding="utf-8").splitlines()
    blocks = list(CHECKER.fenced_blocks(lines))
    found = []
    for k, (fence_line, lang, body, markers) in enumerate(blocks):
        if lang != "python":
            continue
        closing = body[-1][0] + 1 if body else fence_line + 1
        shown = None
        if k + 1 < len(blocks):
            next_line, next_lang, next_body, _ = blocks[k + 1]
            between = lines[closing:next_line - 1]
            if next_lang == "text" and not any(text.strip() for text in between):
                shown = [text for _, text in next_body]
        found.append({"where": f"{page.relative_to(ROOT)}:{fence_line}",
                      "code": [text for _, text in body], "markers": markers, "shown": shown})
    return found


EXAMPLES = [e for page in _pages() for e in examples_of(page)]


def test_the_pages_have_examples():
    # The files travel with the tests (sdist, wheel tests); a copy of the
    # tests without them would otherwise pass on nothing.
    if not (ROOT / "README.md").exists():
        pytest.skip("no README.md beside the tests")
    assert any(e["where"].startswith("README.md") for e in EXAMPLES)


def _is_session(code: list[str]) -> bool:
    return any(CHECKER.PROMPT.match(line) for line in code)


@pytest.mark.parametrize("example", EXAMPLES, ids=[e["where"] for e in EXAMPLES])
def test_example_runs(example, tmp_path):
    if RUN_SKIP in example["markers"]:
        pytest.skip("marked run: skip")
    compare = OUTPUT_ANY not in example["markers"]
    code = example["code"]
    if _is_session(code) and compare:
        script = tmp_path / "session.txt"
        script.write_text("\n".join(code) + "\n", encoding="utf-8")
        cmd = [sys.executable, "-m", "doctest", "-o", "ELLIPSIS", "-o", "NORMALIZE_WHITESPACE",
               str(script)]
    else:
        if _is_session(code):
            code = [text for _, text in CHECKER.as_source(list(enumerate(code)))]
        script = tmp_path / "example.py"
        script.write_text("\n".join(code) + "\n", encoding="utf-8")
        cmd = [sys.executable, str(script)]
    proc = subprocess.run(cmd, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"{example['where']} failed:\n{proc.stdout}{proc.stderr}"
    if compare and example["shown"] is not None and not _is_session(code):
        printed = [line.rstrip() for line in proc.stdout.rstrip("\n").split("\n")]
        shown = [line.rstrip() for line in example["shown"]]
        assert printed == shown, f"{example['where']} printed other than it shows"

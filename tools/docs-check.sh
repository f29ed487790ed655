#!/bin/sh
# Opens the built documentation in headless Chromium, as a reader's browser
# would, and checks what it shows.
#
#   PYTHON=.venv/bin/python sh tools/docs-check.sh
#
# Run after `make docs` (build/site). Installs Debian's chromium when it is
# missing (root and apt-get needed; without them this fails with a message).
# Takes a screenshot of the benchmarks page into build/docs-screenshot.png
# and checks it with tools/docs-screenshot-check.py: the site's header and
# navigation, and the chart's bars, must be on it; then every page's HTML
# with tools/docs-html-check.py (no emphasis inside a number, no "\|" in a
# table cell).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
py=${PYTHON:-$root/.venv/bin/python}
page=$root/build/site/benchmarks/index.html
shot=$root/build/docs-screenshot.png
[ -f "$page" ] || { echo "docs-check: $page missing: run make docs first" >&2; exit 1; }

browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
        echo "docs-check: chromium is missing and cannot be installed here (needs root and apt-get)" >&2
        exit 1
    fi
    echo "docs-check: installing chromium"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium >/dev/null
    browser=$(command -v chromium)
fi

rm -f "$shot"
# --no-sandbox: CI runs as root, where Chromium's sandbox refuses to start.
# A profile of its own, so that no other Chromium's state is touched.
profile=$(mktemp -d "${TMPDIR:-/tmp}/quarn-docs-chromium.XXXXXX")
trap 'rm -rf "$profile"' EXIT
"$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars \
    --user-data-dir="$profile" --window-size=1400,1000 \
    --virtual-time-budget=5000 --screenshot="$shot" "file://$page" 2>"$profile/stderr" || {
    cat "$profile/stderr" >&2
    exit 1
}
"$py" "$root/tools/docs-screenshot-check.py" "$shot"
# Slips of Markdown that the strict build lets through, on every page.
"$py" "$root/tools/docs-html-check.py" "$root/build/site"

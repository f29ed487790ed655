#!/bin/sh
# Prints the path of the CPython interpreter to build with: $PYTHON if set,
# else python3.12 (on PATH or from pyenv), else the newest CPython above 3.12.
#
# With a version argument (tools/find-python.sh 3.13) only that version is
# looked for, on PATH and then in pyenv, and $PYTHON is not consulted; the
# exit status is 1, with nothing printed, where it is not installed.
set -e
works() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] < (3, 12))' >/dev/null 2>&1; }
if [ -n "$1" ]; then
    versions=$1
else
    if [ -n "$PYTHON" ]; then command -v "$PYTHON"; exit 0; fi
    versions="3.12 3.13 3.14"
fi
for v in $versions; do
    if works "python$v"; then command -v "python$v"; exit 0; fi
    if command -v pyenv >/dev/null 2>&1; then
        root=$(pyenv root)
        for p in $(ls -d "$root"/versions/$v* 2>/dev/null | sort -V -r); do
            if works "$p/bin/python$v"; then
                [ -n "$1" ] || [ "$v" = 3.12 ] || echo "note: no CPython 3.12 found, using $v" >&2
                echo "$p/bin/python$v"; exit 0
            fi
        done
    fi
done
[ -n "$1" ] && exit 1
echo "error: no CPython 3.12 or newer found (set PYTHON=...)" >&2
exit 1

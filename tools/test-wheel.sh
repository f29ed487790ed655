#!/bin/sh
# Tests a built wheel as a user gets it: installs it into a fresh virtual
# environment and runs the test suite, stubtest and the README check there.
#
#   tools/test-wheel.sh PYTHON WHEEL SDIST
#
# The tests come from the sdist, unpacked into a temporary folder outside the
# checkout with its src/ removed, so that nothing but the installed wheel can
# be imported as Quarn. PYTHON is the interpreter (or a venv's) that the
# wheel was built for. The folder is removed afterwards.
#
# With QUARN_WHEEL_VENV set, that folder is the environment: made fresh by
# the caller, with the wheel and requirements-dev.txt already installed
# (tools/chroot-test-wheel.sh does so on the host for the emulated aarch64
# interpreters, where venv and pip would run under qemu); PYTHON is then
# not used.
#
# QUARN_WHEEL_BACKENDS lists QCIPHER_BACKEND values to run the suite again
# with ("soft": the software backend too); QUARN_PYTEST_ARGS narrows every
# run of the suite (a selection of tests, for slow emulated machines), and
# QUARN_BACKEND_PYTEST_ARGS, where not empty, replaces it for the runs of
# QUARN_WHEEL_BACKENDS.
set -eu
py=$1 wheel=$2 sdist=$3
here=$(pwd)
case $wheel in /*) ;; *) wheel=$here/$wheel ;; esac
case $sdist in /*) ;; *) sdist=$here/$sdist ;; esac

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quarn-wheel-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
echo "test-wheel: $(basename "$wheel") in $tmp"

tar -xzf "$sdist" -C "$tmp"
src=$(echo "$tmp"/quarn-*/)
rm -rf "$src/src"
if [ -n "${QUARN_WHEEL_VENV:-}" ]; then
    vpy=$QUARN_WHEEL_VENV/bin/python
else
    "$py" -m venv "$tmp/venv"
    vpy=$tmp/venv/bin/python
    "$vpy" -m pip install -q --disable-pip-version-check -r "$src/requirements-dev.txt" "$wheel"
fi

cd "$src"
"$vpy" - <<'PY'
# Every part of the package must come from the environment's site-packages.
import sysconfig, Quarn, Quarn.qcipher, Quarn.tl
site = sysconfig.get_paths()["platlib"]
for m in (Quarn, Quarn.qcipher, Quarn.tl):
    assert m.__file__.startswith(site), (m.__name__, m.__file__, site)
print("test-wheel: Quarn", Quarn.__version__, "from", site)
PY
# shellcheck disable=SC2086
"$vpy" -m pytest -q ${QUARN_PYTEST_ARGS:-}
for backend in ${QUARN_WHEEL_BACKENDS:-}; do
    echo "test-wheel: the suite again with QCIPHER_BACKEND=$backend"
    # shellcheck disable=SC2086
    QCIPHER_BACKEND=$backend "$vpy" -m pytest -q ${QUARN_BACKEND_PYTEST_ARGS:-${QUARN_PYTEST_ARGS:-}}
done
"$vpy" -m mypy.stubtest Quarn
"$vpy" tools/check-readme-types.py --cache-dir="$tmp/mypy-cache"

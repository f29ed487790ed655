#!/bin/sh
# make test-arm-python: the Python suite on aarch64, under qemu-user.
#
#  1. Makes, or reuses, the Debian sid arm64 chroot (tools/chroot.sh): made
#     on the host, in a minute or two, with nothing run under emulation.
#  2. Builds the sdist with PYTHON (the host's .venv), then from it a wheel
#     for aarch64 CPython ARM_PYTHON (default 3.14), cross-compiled on the
#     host against the chroot's headers (tools/cross-wheel.sh).
#  3. Installs the wheel and requirements-dev.txt into a fresh environment
#     in the chroot, with the host's pip (tools/chroot-test-wheel.sh), and
#     runs the suite, stubtest and the README check there under qemu
#     (tools/test-wheel.sh):
#       - the default backend, arm-crypto (qemu's "max" CPU has the AES
#         instructions): the whole suite but tests/test_leaks.py;
#       - QCIPHER_BACKEND=soft: the cipher tests, tests/test_qcipher_*.py
#         (the module in every mode, the engine's qc_ functions, the
#         backend choice); the TL module does not depend on the backend.
#
# test_leaks.py calls each entry point thousands of times to watch reference
# counts and memory, which emulated takes some five minutes on its own; what
# it checks is not specific to a platform, and it runs natively in make test.
# ARM_TESTS=all runs the whole suite on both backends (some 25 minutes).
#
# Skipped, with a message, where the chroot cannot be made (not root, no
# debootstrap, no binfmt_misc).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
v=${ARM_PYTHON:-3.14}
python=${PYTHON:-$root/.venv/bin/python}
out=$root/build/arm-python

status=0
"$root/tools/chroot.sh" ensure sid-arm64 || status=$?
if [ "$status" -eq 3 ]; then
    echo "test-arm-python: this machine cannot make the arm64 chroot; skipped"
    exit 0
fi
[ "$status" -eq 0 ] || exit "$status"
if ! "$root/tools/chroot.sh" pythons sid-arm64 | grep -qx "$v"; then
    echo "test-arm-python: the arm64 chroot has no CPython $v (it has: $("$root/tools/chroot.sh" pythons sid-arm64 | tr '\n' ' '))" >&2
    exit 1
fi

rm -rf "$out"
"$python" -m build --sdist --outdir "$out" "$root"
sdist=$(echo "$out"/quarn-*.tar.gz)
"$root/tools/cross-wheel.sh" aarch64 "$v" "$sdist" "$out"
wheel=$(echo "$out"/quarn-*-linux_aarch64.whl)
if [ "${ARM_TESTS:-subset}" = all ]; then
    QUARN_PYTEST_ARGS="--hypothesis-profile=ci -rs"
    QUARN_BACKEND_PYTEST_ARGS=""
else
    # Emulated, a test may be far slower than hypothesis' deadline allows;
    # the "ci" profile has none, and a fixed example sequence.
    QUARN_PYTEST_ARGS="--hypothesis-profile=ci -rs --ignore=tests/test_leaks.py"
    QUARN_BACKEND_PYTEST_ARGS="--hypothesis-profile=ci -rs tests/test_qcipher_*.py"
    echo "test-arm-python: arm-crypto: the suite but test_leaks.py; soft: tests/test_qcipher_*.py (ARM_TESTS=all for all)"
fi
export QUARN_PYTEST_ARGS QUARN_BACKEND_PYTEST_ARGS
QUARN_WHEEL_BACKENDS=soft "$root/tools/chroot-test-wheel.sh" sid-arm64 "$v" "$wheel" "$sdist"
echo "test-arm-python: passed on aarch64 CPython $v, arm-crypto and soft backends"

#!/bin/sh
# Tests a wheel, as tools/test-wheel.sh does, inside one of the chroots
# (tools/chroot.sh), on that chroot's CPython: the aarch64 wheels under
# qemu-user, the x86-64 ones for 3.14/3.15 on sid's interpreters.
#
#   tools/chroot-test-wheel.sh CHROOT VERSION WHEEL SDIST
#
# WHEEL and SDIST are inside this checkout, which is mounted at /src in the
# chroot. The dependencies come from wheels downloaded on the host
# (tools/fetch-wheels.sh), as pip in the chroot may not reach the index.
# QUARN_WHEEL_BACKENDS, QUARN_PYTEST_ARGS and QUARN_BACKEND_PYTEST_ARGS are
# passed on to test-wheel.sh.
#
# In the arm64 chroot, where venv and pip would run under qemu (minutes of
# emulated byte-compiling and unpacking), the environment is made on the
# host instead: a pyvenv.cfg and a link to the chroot's interpreter, as the
# venv module writes them, and the wheel with the requirements installed
# into its site-packages by the host's pip (--target, for the aarch64
# CPython's tags). It is made anew for each run, at /opt/quarn-venv-cpXY.
set -eu
[ $# -eq 4 ] || { echo "usage: chroot-test-wheel.sh CHROOT VERSION WHEEL SDIST" >&2; exit 2; }
chroot=$1 v=$2 wheel=$3 sdist=$4
root=$(cd "$(dirname "$0")/.." && pwd)
inside() { # a path in the checkout, as the chroot sees it
    p=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
    case $p in "$root"/*) echo "/src/${p#"$root"/}" ;; *) echo "chroot-test-wheel.sh: $1 is outside $root" >&2; exit 2 ;; esac
}
case $chroot in sid-arm64) arch=aarch64 ;; *) arch=x86_64 ;; esac
wheels=/wheels/cp$(echo "$v" | tr -d .)-$arch
cdir=$("$root/tools/chroot.sh" path "$chroot")
"$root/tools/fetch-wheels.sh" "$v" "$arch" "$cdir$wheels"
venv=""
if [ "$arch" = aarch64 ]; then
    venv=/opt/quarn-venv-cp$(echo "$v" | tr -d .)
    site=$cdir$venv/lib/python$v/site-packages
    rm -rf "${cdir:?}$venv"
    mkdir -p "$cdir$venv/bin" "$site"
    for name in python python3 "python$v"; do ln -s "/usr/bin/python$v" "$cdir$venv/bin/$name"; done
    printf 'home = /usr/bin\ninclude-system-site-packages = false\nversion = %s\nexecutable = /usr/bin/python%s\n' \
        "$v" "$v" >"$cdir$venv/pyvenv.cfg"
    hostpy=$(PYTHON= "$root/tools/find-python.sh")
    echo "== the wheel and requirements-dev.txt into $venv (host pip, aarch64 CPython $v)"
    # --no-compile: the host's interpreter would write .pyc files for its
    # own version; the emulated one writes its own on first import.
    "$hostpy" -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-compile --no-index \
        --find-links "$cdir$wheels" --target "$site" --implementation cp \
        --python-version "$v" --only-binary=:all: --platform "linux_$arch" \
        --platform "manylinux2014_$arch" --platform "manylinux_2_28_$arch" \
        --platform "manylinux_2_34_$arch" -r "$root/requirements-dev.txt" "$wheel"
fi
QUARN_CHROOT_BIND=$root "$root/tools/chroot.sh" run "$chroot" \
    QUARN_WHEEL_VENV="$venv" PIP_NO_INDEX=1 PIP_FIND_LINKS="$wheels" \
    PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore \
    QUARN_WHEEL_BACKENDS="${QUARN_WHEEL_BACKENDS:-}" QUARN_PYTEST_ARGS="${QUARN_PYTEST_ARGS:-}" \
    QUARN_BACKEND_PYTEST_ARGS="${QUARN_BACKEND_PYTEST_ARGS:-}" \
    sh /src/tools/test-wheel.sh "python$v" "$(inside "$wheel")" "$(inside "$sdist")"

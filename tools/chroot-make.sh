#!/bin/sh
# Runs one of the Makefile's targets on a CPython this machine lacks, inside
# the Debian sid amd64 chroot (tools/chroot.sh), on this checkout:
#
#   tools/chroot-make.sh 3.14 test      what `make test-314` runs
#   tools/chroot-make.sh 3.15 bench     what `make bench PYTHON=sid:3.15` runs
#
# The checkout is mounted at /src inside the chroot, and the target runs there
# with VENV=.venv-sid-3.14 (kept beside .venv, and reused) and
# PYTHON=python3.14; builds go to build/cp314-..., apart from the host's.
# pip in the chroot may not reach the package index, so the dependencies'
# wheels are downloaded on the host into the cache folder and pip inside uses
# them alone.
#
# Exits 0 with a message, running nothing, where the chroot cannot be made
# (not root, no debootstrap) or the chroot's Debian has no such CPython.
set -eu
[ $# -ge 2 ] || { echo "usage: chroot-make.sh VERSION TARGET [MAKE ARGS...]" >&2; exit 2; }
v=$1 target=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${QUARN_CHROOT_CACHE:-/var/cache/quarn}
label="make $target on CPython $v (sid chroot)"

status=0
"$root/tools/chroot.sh" ensure sid-amd64 || status=$?
if [ "$status" -eq 3 ]; then
    echo "$label: this machine cannot make the chroot; skipped"
    exit 0
fi
[ "$status" -eq 0 ] || exit "$status"
if ! "$root/tools/chroot.sh" pythons sid-amd64 | grep -qx "$v"; then
    echo "$label: Debian sid offers no python$v-dev; skipped"
    exit 0
fi

# Inside the chroot's own tree, so that /wheels/... is their path in there.
wheels=/wheels/cp$(echo "$v" | tr -d .)-x86_64
"$root/tools/fetch-wheels.sh" "$v" x86_64 "$("$root/tools/chroot.sh" path sid-amd64)$wheels"
QUARN_CHROOT_BIND=$root "$root/tools/chroot.sh" run sid-amd64 \
    PIP_NO_INDEX=1 PIP_FIND_LINKS="$wheels" \
    PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore \
    sh -c 'cd /src && exec make --no-print-directory "$@"' make \
    "$target" VENV=".venv-sid-$v" PYTHON="python$v" BASELINE_CHECK=0 "$@"

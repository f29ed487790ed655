#!/bin/sh
# Debian chroots that carry the CPython versions this machine's own packages
# lack: sid on amd64 (3.14, 3.15) and on arm64 (under qemu-user, for the
# aarch64 suite and wheels). They are made once and reused, in a cache
# folder outside the clone so that a fresh clone or `make clean` keeps them.
#
# The amd64 one is a Debian system made by debootstrap and apt. The arm64 one
# is made on the host, with nothing run under emulation: debootstrap's first
# stage downloads the base system and the CPython packages with their
# dependencies, and every package is unpacked with dpkg-deb. No maintainer
# script runs, so it has no working dpkg or apt, and nothing is byte-compiled
# (each interpreter writes its .pyc files on first use); what it is for, an
# interpreter with its standard library and headers, needs neither. The
# emulated second stage and apt took most of an hour on a loaded two-core
# machine; this takes a minute or two, mostly the download.
#
#   tools/chroot.sh ensure NAME        make NAME, or bring its packages up to date
#   tools/chroot.sh run NAME CMD...    run CMD inside NAME (as root, cwd /)
#   tools/chroot.sh path NAME          print NAME's folder
#   tools/chroot.sh pythons NAME       print the CPython versions NAME has (3.14 ...)
#
# NAME is sid-amd64 or sid-arm64. QUARN_CHROOT_CACHE (default
# /var/cache/quarn) is the cache folder. Each chroot has its own lock: `ensure`
# holds it alone, `run` holds it shared, so that two clones never build the
# same chroot at once and nothing is installed under a running suite.
#
# Exit status 3 means this machine cannot make chroots (not root, or no
# debootstrap to be had); the make targets that call this treat it as a skip.
#
# A run happens in a mount namespace of its own: /proc, /dev and the caller's
# QUARN_CHROOT_BIND folder (mounted at /src) vanish with it, so nothing stays
# mounted under the cache and removing the cache never reaches the host's
# /dev.
set -eu

cache=${QUARN_CHROOT_CACHE:-/var/cache/quarn}
mirror=${QUARN_DEBIAN_MIRROR:-http://deb.debian.org/debian}

die() { echo "chroot.sh: $*" >&2; exit 1; }
cannot() { echo "chroot.sh: $*" >&2; exit 3; }

[ $# -ge 2 ] || die "usage: chroot.sh ensure|run|path|pythons NAME [CMD...]"
cmd=$1 name=$2
shift 2
# Each chroot's CPython versions (python3.X-dev and -venv: the headers and the
# venv module): the amd64 one has those the host's pyenv lacks. Versions its
# Debian lacks are left out, and `pythons` reports what came.
case $name in
sid-amd64) arch=amd64 suite=sid extra="g++ cmake make" versions="3.14 3.15" ;;
sid-arm64) arch=arm64 suite=sid extra="" versions="3.13 3.14 3.15" ;;
*) die "unknown chroot $name (sid-amd64 or sid-arm64)" ;;
esac
dir=$cache/$name
ready=$dir/.quarn-ready

host_arch=$(dpkg --print-architecture 2>/dev/null || echo unknown)
foreign=no
[ "$arch" = "$host_arch" ] || foreign=yes

in_chroot() { # command... : run inside $dir, in a private mount namespace
    unshare --mount --propagation private sh -eu -c '
        dir=$1; shift
        mount -t proc proc "$dir/proc"
        mount --rbind /dev "$dir/dev"
        if [ -n "${QUARN_CHROOT_BIND:-}" ]; then
            mkdir -p "$dir/src"
            mount --bind "$QUARN_CHROOT_BIND" "$dir/src"
        fi
        exec chroot "$dir" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            DEBIAN_FRONTEND=noninteractive QEMU_CPU=max,pauth=off "$@"
    ' in_chroot "$dir" "$@"
}

# qemu-user-static runs the arm64 binaries; the kernel hands them to it
# through binfmt_misc, registered here when the host has not done so. The
# emulated CPU is qemu's "max" (it has the AES instructions, for the
# arm-crypto backend) without pointer authentication: Debian's arm64 code
# signs return addresses, and qemu's emulation of that signing made Python
# some 25 times slower. Without the feature, those instructions are no-ops.
ensure_binfmt() {
    [ "$foreign" = yes ] || return 0
    if [ ! -x /usr/bin/qemu-aarch64-static ]; then
        echo "== installing qemu-user-static"
        apt-get update -q
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends qemu-user-static
    fi
    [ -e /proc/sys/fs/binfmt_misc/register ] ||
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc ||
        cannot "binfmt_misc cannot be mounted: arm64 binaries cannot run here"
    [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] && return 0
    if command -v update-binfmts >/dev/null 2>&1; then
        update-binfmts --enable qemu-aarch64 2>/dev/null || true
    fi
    if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
        # The ELF header of an aarch64 executable, and the mask that ignores
        # the fields that vary; F opens the interpreter now, so the chroot
        # needs no copy of it.
        printf '%s' ':qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-aarch64-static:F' \
            >/proc/sys/fs/binfmt_misc/register
    fi
    [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || cannot "could not register qemu-aarch64 with binfmt_misc"
}

# The packages of the versions this suite offers; versions it lacks are left
# out (a sid without 3.13, say), and a note says so.
python_packages() {
    pkgs=""
    for v in $versions; do
        if in_chroot apt-cache show "python$v-dev" >/dev/null 2>&1; then
            pkgs="$pkgs python$v-dev python$v-venv"
        else
            echo "chroot.sh: $name: no python$v-dev in $suite" >&2
        fi
    done
    echo "$pkgs"
}

make_chroot() {
    [ "$(id -u)" -eq 0 ] || cannot "not root: chroots cannot be made"
    if ! command -v debootstrap >/dev/null 2>&1; then
        echo "== installing debootstrap"
        { apt-get update -q && DEBIAN_FRONTEND=noninteractive \
            apt-get install -y -q --no-install-recommends debootstrap; } ||
            cannot "debootstrap cannot be installed"
    fi
    ensure_binfmt
    if [ "$foreign" = yes ]; then
        unpack_foreign
        write_readme
        return 0
    fi
    if [ ! -e "$dir/.quarn-base" ]; then
        rm -rf "$dir"
        echo "== debootstrap $suite $arch into $dir"
        debootstrap --arch="$arch" --variant=minbase "$suite" "$dir" "$mirror"
        # sid's Release file may be past its Valid-Until date on a machine
        # whose clock runs ahead of the mirror's last signing.
        echo 'Acquire::Check-Valid-Until "false";' >"$dir/etc/apt/apt.conf.d/99quarn"
        echo 'APT::Install-Recommends "false";' >>"$dir/etc/apt/apt.conf.d/99quarn"
        touch "$dir/.quarn-base"
    fi
    cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
    echo "== apt in $name"
    # An earlier run stopped halfway through an install leaves dpkg
    # unconfigured, and apt refuses to go on until it is finished.
    in_chroot env DEBIAN_FRONTEND=noninteractive dpkg --configure -a
    in_chroot apt-get update -q
    pkgs="$extra $(python_packages)"
    # shellcheck disable=SC2086
    in_chroot apt-get install -y -q $pkgs
    in_chroot apt-get clean
    echo "$pkgs" >"$ready"
    write_readme
}

# The foreign chroot, made on the host (see the top of this file). A version
# whose packages the suite lacks is left out, as python_packages does.
unpack_foreign() {
    rm -rf "$dir"
    pkgs=""
    for v in $versions; do pkgs="$pkgs python$v-dev python$v-venv"; done
    log=$cache/$name.debootstrap.log
    while :; do
        echo "== debootstrap $suite $arch into $dir (first stage only, on the host):$pkgs"
        # shellcheck disable=SC2086
        if debootstrap --arch="$arch" --variant=minbase --foreign \
            --include="$(echo $pkgs | tr ' ' ,)" "$suite" "$dir" "$mirror" >"$log" 2>&1; then
            break
        fi
        # "Couldn't find these debs: python3.13-dev ...": once, without them.
        missing=$(sed -n "s/.*Couldn't find these debs: *//p" "$log")
        if [ -z "$missing" ] || [ -n "${retried:-}" ]; then
            tail -n 20 "$log" >&2
            die "debootstrap failed (the whole log: $log)"
        fi
        echo "chroot.sh: $name: not in $suite: $missing" >&2
        kept=""
        for p in $pkgs; do
            case " $missing " in *" $p "*) ;; *) kept="$kept $p" ;; esac
        done
        pkgs=$kept retried=1
        rm -rf "$dir"
    done
    # The first stage unpacked only what the second would need to start; it
    # left every package it downloaded in apt's archive folder. Each is
    # unpacked whole, keeping the merged /usr's links (/bin -> usr/bin)
    # rather than replacing them with folders.
    echo "== unpacking $(ls "$dir"/var/cache/apt/archives/*.deb | wc -l) packages on the host"
    for deb in "$dir"/var/cache/apt/archives/*.deb; do
        dpkg-deb --fsys-tarfile "$deb" | tar -C "$dir" --keep-directory-symlink -xf -
    done
    rm -f "$dir"/var/cache/apt/archives/*.deb
    # The first stage links /proc to the host's; runs mount their own there.
    rm -f "$dir/proc"
    mkdir -p "$dir/proc"
    cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
    echo "$pkgs" >"$ready"
}

# A note in the cache folder for whoever finds it.
write_readme() {
    cat >"$cache/README" <<NOTE
Debian chroots made by Quarn's tools/chroot.sh (make test-314, test-315,
test-arm-python, wheel). Safe to delete: they are made again when missing.

  sid-amd64/  Debian sid, amd64: CPython 3.14 and 3.15 with headers and venv,
              g++, cmake, make. Runs natively.
  sid-arm64/  Debian sid, arm64: CPython 3.13, 3.14, 3.15 with headers and
              venv, unpacked on the host (no dpkg or apt state, no
              maintainer scripts run). Runs under qemu-user-static through
              binfmt_misc.
  wheels/     none here: each chroot keeps the dependency wheels (downloaded
              on the host) in its own /wheels/cpXY-ARCH.

From a Quarn checkout:
  tools/chroot.sh run sid-amd64 python3.14 -c 'import sys; print(sys.version)'
  QUARN_CHROOT_BIND=\$PWD tools/chroot.sh run sid-amd64 sh -c 'cd /src && ...'
                             (the checkout at /src, gone when the command ends)
  make test-314              build and the whole suite on 3.14, in .venv-sid-3.14
  make bench PYTHON=sid:3.14 the benchmark table on 3.14
Each chroot has a lock (NAME.lock): making one holds it alone, runs share it.
NOTE
}

pythons() {
    for v in $versions; do
        [ -x "$dir/usr/bin/python$v" ] && [ -e "$dir/usr/include/python$v/Python.h" ] &&
            printf '%s\n' "$v"
    done
    return 0
}

lock() { # mode (-x or -s): held on fd 9 for the rest of the script
    mkdir -p "$cache"
    exec 9>"$cache/$name.lock"
    flock "$1" 9
}

case $cmd in
ensure)
    [ "$(id -u)" -eq 0 ] || cannot "not root: chroots cannot be made or used"
    lock -x
    # A chroot made by an older list of packages is brought up to date;
    # a finished one costs nothing but this comparison.
    want="$extra $versions"
    # An arm64 chroot from the days of the emulated second stage is made
    # again the host's way, so that every run tests what a fresh one gets.
    [ "$foreign" = no ] || want="$want unpacked-on-host"
    if [ -e "$ready" ] && [ "$(cat "$dir/.quarn-want" 2>/dev/null)" = "$want" ]; then
        ensure_binfmt
        exit 0
    fi
    make_chroot
    echo "$want" >"$dir/.quarn-want"
    ;;
run)
    [ -e "$ready" ] || die "$name is not made: run chroot.sh ensure $name"
    ensure_binfmt
    lock -s
    in_chroot "$@"
    ;;
path) echo "$dir" ;;
pythons) [ -e "$ready" ] && pythons ;;
*) die "unknown command $cmd" ;;
esac

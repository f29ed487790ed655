#!/bin/sh
# make test-windows: the engine on x86-64 Windows without Windows.
#
#  1. Installs Debian's MinGW-w64 cross compiler and wine when missing (as
#     root; without root or apt-get it says so and stops, successfully).
#  2. Cross-compiles the engine test driver (tests/engine/driver.cpp) for
#     x86_64-w64-mingw32 and runs it under wine: as started, with
#     QCIPHER_BACKEND=soft, and with each QCIPHER_X86_WIDTH. Wine runs the
#     code on this processor, so CPUID and XGETBV answer as they do natively
#     and the expected backend and width are this machine's.
#  3. Checks that the VAES object keeps its AVX-512 instructions inside the
#     512-bit functions, and that the engine's functions are exported from
#     a DLL built from the engine (the export attribute is not empty).
#  4. Compiles both Python modules' sources for Windows (-fsyntax-only),
#     against this machine's CPython headers with a pyconfig.h that states
#     the Windows data model: there are no Windows CPython headers here.
#  5. Compiles the engine for Windows ARM64 with zig's Clang
#     (aarch64-windows-gnu; zig comes from make's port requirements), and
#     checks that start-up asks Windows for the ARMv8 AES instructions.
#     Nothing runs: there is no ARM64 Windows emulation here.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-$root/.venv/bin/python}
command -v "$python" >/dev/null 2>&1 || python=python3
out=$root/build/windows
# The POSIX-threads flavour of the compiler: its libstdc++ has all of C++20's
# thread support library; the engine needs only <atomic> either way.
cross=x86_64-w64-mingw32-g++-posix
objdump=x86_64-w64-mingw32-objdump
. "$root/tools/steps.sh"

need=""
command -v $cross >/dev/null 2>&1 || need="$need g++-mingw-w64-x86-64"
command -v wine >/dev/null 2>&1 || need="$need wine wine64"
if [ -n "$need" ]; then
    if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
        echo "test-windows: needs$need, and installing them needs root and apt-get; skipped"
        exit 0
    fi
    echo "== installing$need"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $need
fi


# What this processor offers, as the engine will see it under wine.
flags=$(grep -m1 '^flags' /proc/cpuinfo)
has() { case " ${flags#*:} " in *" $1 "*) return 0 ;; esac; return 1; }
if has aes; then
    hw_id=1 aes_ni=1 width=128
    if has vaes && has avx2; then
        width=256
        if has avx512f && has avx512vl; then width=512; fi
    fi
else
    hw_id=0 aes_ni=0 width=0
fi
capped() { # QCIPHER_X86_WIDTH value -> the width the engine must use
    if [ "$width" -gt "$1" ]; then echo "$1"; else echo "$width"; fi
}
echo "== this processor: aes_ni=$aes_ni, widest x86 AES kernels $width"

mkdir -p "$out"
# One wine prefix for the whole run, made on first use (a few seconds). It
# lives outside the checkout: wine links its drive Z: to /, and a link to /
# under build/ sends anything that walks the tree (the sdist's file scan)
# through the whole file system.
export WINEPREFIX="${XDG_CACHE_HOME:-$HOME/.cache}/quarn-wineprefix" WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"

echo "== cross-compiling the engine driver with $cross"
CXX=$cross PYTHON=$python sh "$root/tools/build-engine-driver.sh" "$out/driver"
drv=$out/driver/driver.exe

run_driver() { # QCIPHER_BACKEND value or "", QCIPHER_X86_WIDTH value or "", driver arguments...
    backend=$1
    w=$2
    shift 2
    env -u QCIPHER_BACKEND -u QCIPHER_X86_WIDTH \
        ${backend:+QCIPHER_BACKEND=$backend} ${w:+QCIPHER_X86_WIDTH=$w} \
        wine "$drv" "$@" >"$out/run.log" 2>&1
    status=$?
    grep -v '^differential' "$out/run.log" | tr -d '\r'
    return $status
}

step "wine: as started, backend $hw_id" \
    run_driver "" "" $hw_id aes_ni=$aes_ni arm_crypto=0 x86_width=$width --seed 1
step "wine, QCIPHER_BACKEND=soft: software backend" \
    run_driver soft "" 0 aes_ni=$aes_ni x86_width=0 --seed 2
step "wine, QCIPHER_BACKEND=vperm: vector-permute backend" \
    run_driver vperm "" 3 aes_ni=$aes_ni x86_width=0 --seed 3
if [ "$hw_id" = 1 ]; then
    for w in 128 256 512; do
        step "wine, QCIPHER_X86_WIDTH=$w: width $(capped $w)" \
            run_driver "" $w 1 aes_ni=1 x86_width="$(capped $w)" --seed $((w + 3))
    done
else
    echo "== no AES-NI here: the width runs are skipped (the software backend has no widths)"
fi

check_evex() {
    $objdump -d --insn-width=16 "$out/driver/qcipher_vaes.o" |
        "$python" "$root/tools/check-evex.py" "mingw qcipher_vaes.o"
}
step "AVX-512 instructions only in the 512-bit kernels" check_evex

# The engine alone as a DLL: exactly the qc_ functions are exported, which
# needs QC_EXPORT to be __declspec(dllexport) (MinGW exports everything from
# a DLL that marks nothing, so an empty attribute shows up here too).
check_dll() {
    objs=$(ls "$out"/driver/qcipher_*.o)
    $cross -shared -static -o "$out/qcengine.dll" $objs &&
        $objdump -p "$out/qcengine.dll" |
        awk '/\[Ordinal\/Name Pointer\] Table/ {t = 1; next} t && /^\t\[/ {print $NF} t && /^$/ {t = 0}' \
            >"$out/exports.txt" &&
        echo "exports: $(tr '\n' ' ' <"$out/exports.txt")" &&
        for sym in qc_init qc_get_caps qc_aes256_init qc_ige256_encrypt qc_ctr_xor qc_x86_width; do
            grep -qx "$sym" "$out/exports.txt" || { echo "missing export $sym"; return 1; }
        done &&
        ! grep -vx 'qc_[a-z0-9_]*' "$out/exports.txt"
}
step "engine DLL exports exactly the qc_ functions" check_dll

# The Python modules: a syntax check with a Windows data model. CPython's
# headers are the same on every platform except pyconfig.h; this one is the
# host's with what differs on Windows x64 restated (LLP64: a 4-byte long,
# 2-byte wchar_t; MS_WINDOWS, and the DLL import attribute for the API).
modules_syntax() {
    pyinc=$("$python" -c "import sysconfig; print(sysconfig.get_paths()['include'])")
    # A copy of the headers: Python.h finds pyconfig.h beside itself first.
    rm -rf "$out/pyinc"
    cp -R "$pyinc" "$out/pyinc"
    {
        cat "$pyinc/pyconfig.h"
        cat <<'EOF'
/* Windows x64, restated over the host's configuration. */
#undef SIZEOF_LONG
#define SIZEOF_LONG 4
#undef SIZEOF_WCHAR_T
#define SIZEOF_WCHAR_T 2
#undef HAVE_SYS_SELECT_H
#undef HAVE_SYS_TIME_H
#undef HAVE_SYS_WAIT_H
#undef HAVE_TERMIOS_H
#undef HAVE_SYS_TERMIO_H
#undef HAVE_LANGINFO_H
#undef HAVE_PTHREAD_H
#undef _POSIX_THREADS
#undef HAVE_DLFCN_H
#undef HAVE_SYS_RESOURCE_H
#define MS_WINDOWS 1
#define MS_WIN64 1
#define MS_WIN32 1
#define NT_THREADS 1
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL 1
EOF
    } >"$out/pyinc/pyconfig.h"
    for f in "$root"/modules/qcipher/qcipher.cpp "$root"/modules/qcipher/qcipher_aes.cpp \
        "$root"/modules/qcipher/qcipher_soft.cpp "$root"/modules/tl/*.cpp; do
        $cross -std=c++20 -Wall -Wextra -fsyntax-only -I"$out/pyinc" "$f" ||
            return 1
    done
}
step "Python module sources compiled for Windows x64 (-fsyntax-only)" modules_syntax

arm64_compile() {
    dir=$out/arm64
    mkdir -p "$dir"
    zcxx="$python -m ziglang c++ -target aarch64-windows-gnu -mcpu=generic -std=c++20 -O2 -Wall -Wextra -Werror"
    for f in qcipher_aes.cpp qcipher_soft.cpp qcipher_armce.cpp:-mcpu=generic+aes qcipher_vperm_arm.cpp; do
        src=${f%%:*}
        flags=""
        [ "$src" = "$f" ] || flags=${f#*:}
        $zcxx $flags -c "$root/modules/qcipher/$src" -o "$dir/${src%.cpp}.o" || return 1
    done
    nm=$(command -v llvm-nm || echo "")
    if [ -z "$nm" ]; then
        echo "llvm-nm not installed: the detection call is not checked"
        return 0
    fi
    $nm "$dir/qcipher_aes.o" | grep -q " U IsProcessorFeaturePresent$" &&
        $nm "$dir/qcipher_aes.o" | grep -q " U qc_armce_backend$" &&
        $nm "$dir/qcipher_armce.o" | grep -q " R qc_armce_backend$"
}
if "$python" -m ziglang version >/dev/null 2>&1; then
    step "Windows ARM64: engine compiled with zig (aarch64-windows-gnu)" arm64_compile
else
    echo "== no zig in $python's environment: the Windows ARM64 compile is skipped"
fi

steps_done test-windows

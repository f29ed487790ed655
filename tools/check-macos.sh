#!/bin/sh
# make check-macos: the sources compiled for macOS, arm64 and x86_64, with
# zig's C++ compiler (Clang with libc++ and the macOS system headers it
# bundles; the ziglang package puts it in .venv). Nothing here can run
# macOS code: this checks that everything compiles and links, not that it
# works.
#
# For each of aarch64-macos and x86_64-macos:
#  1. the engine test driver (tests/engine/driver.cpp) with the engine's
#     sources, compiled and linked to a Mach-O program, each backend file
#     with its package flags;
#
# Every link leaves the C and C++ runtimes to load time (-nostdlib++,
# -undefined dynamic_lookup): zig would otherwise build libc++ from source
# for each target, which takes the better part of an hour on these shared
# machines. What a link must then show is that nothing of ours is left
# undefined: no qc_ function or engine global, nothing of the quarn or tl
# namespaces, nothing with internal linkage.
#  2. both Python modules, every source compiled with the package's flags
#     and linked into a Mach-O shared library that leaves the interpreter's
#     symbols to load time, as macOS extension modules do (zig links no
#     -bundle, the form CMake uses; the difference is in the file type, not
#     the code); qcipher must export its init function and the qc_
#     functions, and tl its init function, and nothing else of theirs;
#  3. x86_64: the VAES object keeps its AVX-512 instructions inside the
#     512-bit functions (with llvm-objdump, when installed).
#
# The CPython headers are this machine's (those of $PYTHON). They are the
# same on every platform except pyconfig.h, and Linux's pyconfig.h has the
# data model of both macOS targets (LP64, 4-byte wchar_t); the headers it
# says exist and Python.h includes are on macOS too.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-$root/.venv/bin/python}
out=$root/build/macos
. "$root/tools/steps.sh"

if ! "$python" -m ziglang version >/dev/null 2>&1; then
    echo "check-macos: $python has no ziglang (make check-macos installs it)"
    exit 1
fi
echo "== zig $("$python" -m ziglang version)"
pyinc=$("$python" -c "import sysconfig; print(sysconfig.get_paths()['include'])")
objdump=$(command -v llvm-objdump || true)
nm=$(command -v llvm-nm || true)


# Mach-O magic: 0xfeedfacf, little-endian, 64-bit.
is_macho() { # file, label
    [ "$("$python" -c "import sys; print(open(sys.argv[1], 'rb').read(4).hex())" "$1")" = cffaedfe ] ||
        { echo "$2 is not a 64-bit Mach-O file"; return 1; }
}

# zig names processors, not architecture levels: every file is built for
# the generic ARMv8-A processor and the ARM backend's file adds the AES
# instructions, as -march=armv8-a+crypto does in the package build. (Every
# Apple arm64 processor has them; the split still proves that no other file
# needs them.)
zig_cxx() { # zig target
    case $1 in
    aarch64-*) echo "$python -m ziglang c++ -target $1 -mcpu=generic" ;;
    *) echo "$python -m ziglang c++ -target $1" ;;
    esac
}
ARMCE_FLAGS=-mcpu=generic+aes
export ARMCE_FLAGS

RUNTIME_AT_LOAD="-nostdlib++ -Wl,-undefined,dynamic_lookup"

# Undefined symbols of a linked file that are ours (Mach-O names carry a
# leading underscore); none may be.
ours_undefined() { # file
    if [ -z "$nm" ]; then
        echo "llvm-nm not installed: undefined symbols not checked"
        return 0
    fi
    left=$($nm -u "$1" | grep -E '^(_qc_|_g_)|quarn|N2tl|_GLOBAL__N' || true)
    [ -z "$left" ] || { echo "$1 leaves its own symbols undefined: $left"; return 1; }
}

build_driver() { # zig target
    CXX="$(zig_cxx "$1")" TARGET="$1" PYTHON=$python LINK_FLAGS=$RUNTIME_AT_LOAD \
        sh "$root/tools/build-engine-driver.sh" "$out/$1/driver" &&
        is_macho "$out/$1/driver/driver" "the driver" &&
        ours_undefined "$out/$1/driver/driver"
}

# The package's flags (CMakeLists.txt, GCC/Clang branch) on every file.
build_modules() { # zig target
    t=$1
    dir=$out/$t/modules
    rm -rf "$dir"
    mkdir -p "$dir"
    cxx=$(zig_cxx "$t")
    common="-std=c++20 -O2 -fPIC -fvisibility=hidden -fvisibility-inlines-hidden -Wall -Wextra -Werror -I$pyinc"
    case $t in
    x86_64-*) extra="qcipher_aesni.cpp:-maes qcipher_vaes.cpp:-maes,-mvaes,-mavx2 qcipher_vperm_x86.cpp:-mssse3 qcipher_vperm_avx2.cpp:-mavx2" ;;
    aarch64-*) extra="qcipher_armce.cpp:$ARMCE_FLAGS qcipher_vperm_arm.cpp:" ;;
    esac
    qc_objs=""
    for f in qcipher.cpp:"" qcipher_aes.cpp:"" qcipher_soft.cpp:"" $extra; do
        src=${f%%:*}
        $cxx $common $(echo "${f#*:}" | tr , ' ') -c "$root/modules/qcipher/$src" \
            -o "$dir/${src%.cpp}.o" || return 1
        qc_objs="$qc_objs $dir/${src%.cpp}.o"
    done
    tl_objs=""
    for f in "$root"/modules/tl/*.cpp; do
        o=$dir/$(basename "$f" .cpp).o
        $cxx $common -c "$f" -o "$o" || return 1
        tl_objs="$tl_objs $o"
    done
    # Extension modules' interpreter symbols resolve when the interpreter
    # loads them.
    link="-shared $RUNTIME_AT_LOAD"
    $cxx $link $qc_objs -o "$dir/qcipher.so" &&
        $cxx $link $tl_objs -o "$dir/_tl.so" &&
        is_macho "$dir/qcipher.so" qcipher.so && is_macho "$dir/_tl.so" _tl.so &&
        ours_undefined "$dir/qcipher.so" && ours_undefined "$dir/_tl.so" || return 1
    if [ -z "$nm" ]; then
        echo "llvm-nm not installed: exports not checked"
        return 0
    fi
    # Besides ours, the linker's own image symbols are exported.
    theirs='^(__mh_dylib_header|___dso_handle)$'
    for m in qcipher _tl; do
        $nm -g --defined-only "$dir/$m.so" | awk '{print $NF}' | grep -Ev "$theirs" \
            >"$dir/$m-exports.txt" || true
        echo "$m.so exports: $(tr '\n' ' ' <"$dir/$m-exports.txt")"
    done
    for sym in _PyInit_qcipher _qc_init _qc_get_caps _qc_aes256_init _qc_ctr_xor; do
        grep -qx "$sym" "$dir/qcipher-exports.txt" || { echo "missing export $sym"; return 1; }
    done
    ! grep -vx -e _PyInit_qcipher -e '_qc_[a-z0-9_]*' "$dir/qcipher-exports.txt" &&
        [ "$(cat "$dir/_tl-exports.txt")" = _PyInit__tl ]
}

check_evex() {
    "$objdump" -d "$out/x86_64-macos/driver/qcipher_vaes.o" |
        "$python" "$root/tools/check-evex.py" "zig x86_64-macos qcipher_vaes.o"
}

for t in aarch64-macos x86_64-macos; do
    step "$t: engine driver compiled and linked" build_driver $t
    step "$t: both Python modules compiled and linked (CPython headers $pyinc)" build_modules $t
done
if [ -n "$objdump" ]; then
    step "x86_64-macos: AVX-512 instructions only in the 512-bit kernels" check_evex
else
    echo "== llvm-objdump not installed: the AVX-512 placement check is skipped"
fi
echo "== nothing built here can run: there is no macOS on these machines"

steps_done check-macos

#!/bin/sh
# make test-arm: the engine on aarch64 without ARM hardware.
#
#  1. Installs Debian's aarch64 cross compiler and qemu-user when missing.
#  2. Cross-compiles the engine test driver (tests/engine/driver.cpp) and runs
#     it under qemu-aarch64: on "-cpu max" (AES present, backend 2), there
#     with QCIPHER_BACKEND=soft (backend 0), =vperm (backend 3) and =aesni
#     (no effect, backend 2), and with the AES bit hidden from getauxval (no
#     extension: vperm on NEON, backend 3, or soft when forced; Debian's
#     qemu has no aarch64 CPU model without AES).
#  3. The same driver built by clang for aarch64, when clang++ is installed.
#  4. Cross-builds both Python modules for aarch64 with CMake against the
#     CPython headers of $PYTHON (a syntax-only compile without CMake), and
#     checks what the qcipher library exports.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-$root/.venv/bin/python}
case $python in # CMake needs an absolute path (symbolic links kept: a venv's is one)
*/*) python=$(cd "$(dirname "$python")" && pwd)/$(basename "$python") ;;
*) python=$(command -v "$python") ;;
esac
out=$root/build/arm
cross=aarch64-linux-gnu-g++
qemu="qemu-aarch64 -cpu max"
. "$root/tools/steps.sh"

need=""
command -v $cross >/dev/null 2>&1 || need="$need g++-aarch64-linux-gnu"
[ -e /usr/aarch64-linux-gnu/lib/libc.a ] || need="$need libc6-dev-arm64-cross"
command -v qemu-aarch64 >/dev/null 2>&1 || need="$need qemu-user"
if [ -n "$need" ]; then
    echo "== installing$need"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $need
fi


run_driver() { # driver, QCIPHER_BACKEND value or "", driver arguments...
    drv=$1
    value=$2
    shift 2
    if [ -n "$value" ]; then
        env QCIPHER_BACKEND="$value" $qemu "$drv" "$@"
    else
        env -u QCIPHER_BACKEND $qemu "$drv" "$@"
    fi
}

echo "== cross-compiling the engine driver with $cross"
CXX=$cross PYTHON=$python sh "$root/tools/build-engine-driver.sh" "$out/driver-gcc"
drv=$out/driver-gcc/driver
step "qemu -cpu max: arm-crypto selected" \
    run_driver "$drv" "" 2 arm_crypto=1 aes_ni=0 pclmulqdq=0 ssse3=0 sse4_1=0 avx2=0 --seed 1
step "qemu -cpu max, QCIPHER_BACKEND=soft: software backend" \
    run_driver "$drv" soft 0 arm_crypto=1 aes_ni=0 --seed 2
step "qemu -cpu max, QCIPHER_BACKEND=aesni: no effect, arm-crypto" \
    run_driver "$drv" aesni 2 arm_crypto=1 aes_ni=0 --seed 3 --rounds 3
step "qemu -cpu max, QCIPHER_BACKEND=vperm: vector permutes forced" \
    run_driver "$drv" vperm 3 arm_crypto=1 aes_ni=0 --seed 6
step "qemu, AES hidden from getauxval: vector permutes selected" \
    run_driver "$drv" "" 3 arm_crypto=0 aes_ni=0 --hide-hwcap-aes --seed 4
step "qemu, AES hidden, QCIPHER_BACKEND=soft: software backend" \
    run_driver "$drv" soft 0 arm_crypto=0 aes_ni=0 --hide-hwcap-aes --seed 7 --rounds 6

if command -v clang++ >/dev/null 2>&1; then
    echo "== compiling the engine driver with clang++ --target=aarch64-linux-gnu"
    CXX="clang++ --target=aarch64-linux-gnu" PYTHON=$python \
        sh "$root/tools/build-engine-driver.sh" "$out/driver-clang"
    step "qemu -cpu max, clang build: arm-crypto selected" \
        run_driver "$out/driver-clang/driver" "" 2 arm_crypto=1 --seed 5
    step "qemu -cpu max, clang build, QCIPHER_BACKEND=vperm: vector permutes forced" \
        run_driver "$out/driver-clang/driver" vperm 3 arm_crypto=1 --seed 8
else
    echo "== clang++ not installed: clang build of the driver skipped"
fi

pyinc=$("$python" -c "import sysconfig; print(sysconfig.get_paths()['include'])")
modules_cmake() {
    rm -rf "$out/cmake"
    cmake -S "$root" -B "$out/cmake" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
        -DCMAKE_CXX_COMPILER=$cross -DPython_EXECUTABLE="$python" \
        -DPython_INCLUDE_DIR="$pyinc" >"$out/cmake.log" &&
        cmake --build "$out/cmake" -j 2 &&
        aarch64-linux-gnu-objdump -d "$out"/cmake/qcipher*.so | grep -q "aese" &&
        aarch64-linux-gnu-objdump -d "$out"/cmake/qcipher*.so | grep -q "tbl" &&
        aarch64-linux-gnu-nm -D --defined-only "$out"/cmake/qcipher*.so >"$out/exports.txt" &&
        aarch64-linux-gnu-nm -D --defined-only "$out"/cmake/_tl*.so | grep -q " T PyInit__tl$" &&
        for sym in PyInit_qcipher qc_init qc_get_caps qc_aes256_init qc_ctr_xor; do
            grep -q " T $sym$" "$out/exports.txt" || { echo "missing export $sym"; return 1; }
        done &&
        # Nothing but the entry point and the engine is exported.
        ! grep -v -e " T PyInit_qcipher$" -e " T qc_" "$out/exports.txt"
}
modules_syntax() {
    for f in "$root"/modules/qcipher/qcipher.cpp "$root"/modules/qcipher/qcipher_aes.cpp \
        "$root"/modules/qcipher/qcipher_soft.cpp "$root"/modules/qcipher/qcipher_vperm_arm.cpp \
        "$root"/modules/tl/*.cpp; do
        $cross -std=c++20 -Wall -Wextra -fsyntax-only -I"$pyinc" "$f" || return 1
    done
}
if command -v cmake >/dev/null 2>&1; then
    step "Python modules cross-built for aarch64 (CMake, CPython headers $pyinc)" modules_cmake
else
    step "Python module sources compiled for aarch64 (-fsyntax-only)" modules_syntax
fi

steps_done test-arm

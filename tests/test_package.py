"""The package around the two modules: its version and what importing it
loads."""

import importlib.metadata

import Quarn
from qctest import run_fresh


def test_version_is_the_distribution_version():
    # The build reads the version from the package, so the two never differ.
    assert Quarn.__version__ == importlib.metadata.version("Quarn")


def test_package_import_loads_no_extension_module():
    loaded = run_fresh(
        "import json, sys, Quarn\n"
        "print(json.dumps(sorted(m for m in sys.modules if m.startswith('Quarn'))))"
    )
    assert loaded == ["Quarn"]
    everything = run_fresh(
        "import json, sys\n"
        "from Quarn import *\n"
        "print(json.dumps([qcipher.__name__, tl.__name__]))"
    )
    assert everything == ["Quarn.qcipher", "Quarn.tl"]


# The newest symbol versions the manylinux_2_17 wheels may need from the
# system's C and C++ runtimes (those of the tag's oldest distribution). A
# standard-library call that pulls in a newer one (an unordered_map, a
# range-checked substr, an array new of a run-time length) breaks the
# wheel's repair; caught here, in make test's build with the compiler the
# wheels are built with (QUARN_BASELINE_CHECK=1), not only by make wheel.
BASELINE = {"GLIBC": (2, 17), "GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7)}


def _dynamic_symbols(path):
    import subprocess

    return subprocess.run(["objdump", "-T", str(path)], capture_output=True, text=True,
                          check=True).stdout


def _needed_versions(path):
    import re

    return {(m.group(1), tuple(int(x) for x in m.group(2).split(".")))
            for m in re.finditer(r"\b(GLIBC|GLIBCXX|CXXABI)_([0-9.]+)\b", _dynamic_symbols(path))}


def test_modules_need_no_runtime_newer_than_the_wheel_baseline():
    import os
    import pathlib
    import platform
    import shutil

    import pytest

    if os.environ.get("QUARN_BASELINE_CHECK") != "1":
        pytest.skip("not a build with the wheels' compiler (make test sets QUARN_BASELINE_CHECK=1)")
    if platform.system() != "Linux" or platform.libc_ver()[0] != "glibc":
        pytest.skip("the baseline is that of glibc Linux wheels")
    if shutil.which("objdump") is None:
        pytest.skip("no objdump to read the modules' symbol versions")
    root = pathlib.Path(Quarn.__file__).parent
    modules = sorted(root.rglob("*.so"))
    assert modules
    if any("__asan_" in _dynamic_symbols(m) or "__ubsan_" in _dynamic_symbols(m) for m in modules):
        pytest.skip("a sanitizer build: its runtime brings symbols of its own")
    too_new = {(m.name, f"{lib}_{'.'.join(map(str, v))}") for m in modules
               for lib, v in _needed_versions(m) if v > BASELINE[lib]}
    assert not too_new

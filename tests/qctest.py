"""Small helpers shared by the tests: published vectors, fresh interpreters
(for whatever must happen before the engine has started), and the stress
scripts that the short leak and thread checks reuse."""

import importlib.util
import json
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
STRESS = HERE.parent / "stress"


def load_vectors(name):
    return json.loads((HERE / "vectors" / name).read_text())


def run_fresh(code, backend=None, timeout=120, width=None):
    """Runs `code` in a new interpreter and returns what it prints, as JSON.

    QCIPHER_BACKEND is removed from the child's environment when `backend`
    is None and set to `backend` otherwise. QCIPHER_X86_WIDTH is set to
    `width` when that is given, else inherited (so that a width cap set for
    a whole run reaches the children too).
    """
    env = dict(os.environ)
    env.pop("QCIPHER_BACKEND", None)
    if backend is not None:
        env["QCIPHER_BACKEND"] = backend
    if width is not None:
        env["QCIPHER_X86_WIDTH"] = width
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(HERE), env.get("PYTHONPATH")) if p)
    # Run from the tests folder: the checkout root must not
    # shadow the installed package.
    proc = subprocess.run(
        [sys.executable, "-c", code],
        env=env,
        cwd=HERE,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def load_stress(name):
    """Imports stress/<name>.py, which is a script folder, not a package."""
    spec = importlib.util.spec_from_file_location(f"quarn_stress_{name}", STRESS / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module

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

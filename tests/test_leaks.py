"""Short reference-leak check: every entry point and error path of both
modules a couple of thousand times, failing when reference counts, traced
memory or buffer exports grow. The long run (100,000 calls each, with RSS)
is `make stress`."""

import os

import pytest

from qctest import load_stress

leakcheck = load_stress("leakcheck")
cases = leakcheck.cases
# Few calls suffice under valgrind, which looks for memory errors instead.
CALLS = int(os.environ.get("QUARN_LEAK_CALLS", "2000"))

QCIPHER_CASES = cases.qcipher_cases()
TL_CASES = cases.tl_cases() if cases.tl_available() else []


def _ids(cs):
    return [c.name for c in cs]


@pytest.mark.parametrize("case", QCIPHER_CASES, ids=_ids(QCIPHER_CASES))
def test_qcipher_call_leaves_nothing_behind(case):
    assert leakcheck.check_case(case, CALLS, use_rss=False, warm=200) == []


@pytest.mark.skipif(not TL_CASES, reason="Quarn.tl is not built")
@pytest.mark.parametrize("case", TL_CASES, ids=_ids(TL_CASES))
def test_tl_call_leaves_nothing_behind(case):
    assert leakcheck.check_case(case, CALLS, use_rss=False, warm=200) == []

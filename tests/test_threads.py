"""Short thread stress (the long one is `make stress`): eight threads share
one AesIge256 and one AesCbc256, each has its own AesCtr256 and, when
Quarn.tl is built, its own TLParser; every result must match the one
computed single-threaded. Under `make sanitize` this also puts the engine
calls that run without the interpreter lock under ASan."""

from qctest import load_stress


def test_eight_threads_get_the_single_threaded_results():
    threads = load_stress("threads")
    errors, counts = threads.run(seconds=1.5, nthreads=8)
    assert errors == []
    assert all(n > 0 for n in counts)

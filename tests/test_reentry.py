"""Misuse that the modules cannot refuse must still be memory-safe: caller
code run by pack (conversion hooks, iterators, item access) that re-enters
the same parser, and one AesCtr256 shared by threads without locking. A
re-entrant call is refused, so the outer call's message stays intact; the
shared stream's results are unspecified, but nothing crashes (under `make
sanitize`, ASan stays quiet) and the objects work normally afterwards."""

import mmap
import pathlib
import random
import threading

import pytest

from Quarn import qcipher as qc

RICH_SCHEMA = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "schema_rich.json"
PEER = {"_": "peer", "id": 1, "access_hash": 2}
BIG = {"_": "photoSize", "type": "x" * 5000, "bytes": b"y" * 70000}


@pytest.fixture
def parser():
    tl = pytest.importorskip("Quarn.tl")
    return tl.TLParser(RICH_SCHEMA.read_text(encoding="utf-8"))


def reenter_with(parser, action):
    class Hook:
        def __int__(self):
            action()
            return 7

        __index__ = __int__

        def __float__(self):
            action()
            return 1.0

        def __bool__(self):
            action()
            return True

    def generator():
        yield 1
        action()
        yield 2

    class Sub(dict):
        def __getitem__(self, key):
            action()
            return dict.__getitem__(self, key)

    return [
        {"_": "peer", "id": Hook()},
        {"_": "message", "peer_id": PEER, "ratio": Hook(), "pinned": Hook()},
        {"_": "messages", "ids": generator(), "tags": [b"z" * 100000]},
        Sub({"_": "photoSize", "type": "t" * 3000, "bytes": b"b" * 3000}),
    ]


@pytest.mark.parametrize("inner", ["pack", "unpack"])
def test_reentering_the_parser_from_caller_code_is_refused(parser, inner):
    big = parser.pack(BIG)
    refused = []

    def action():
        with pytest.raises(RuntimeError, match=r"^TLParser\.pack\(\) is already running$"):
            parser.pack(BIG) if inner == "pack" else parser.unpack(big)
        refused.append(inner)

    for value in reenter_with(parser, action):
        try:
            parser.pack(value)
        except (ValueError, TypeError):
            pass
    assert refused
    assert parser.unpack(parser.pack(PEER)) == PEER
    assert parser.unpack(big) == parser.unpack(parser.pack(BIG))


def test_a_reentrant_pack_cannot_hijack_the_outer_message():
    tl = pytest.importorskip("Quarn.tl")
    schema = {
        "constructors": [
            {"id": 1, "predicate": "p", "type": "P", "params": [{"name": "x", "type": "int"}]},
            {"id": 2, "predicate": "s", "type": "S", "params": [{"name": "t", "type": "string"}]},
        ]
    }
    parser = tl.TLParser(schema)

    class Sneaky:
        def __int__(self):
            try:
                parser.pack({"_": "s", "t": "A" * 10})
            except RuntimeError:
                pass
            return 7

    assert parser.pack({"_": "p", "x": Sneaky()}) == bytes.fromhex("01000000 07000000")


def test_parser_dropped_by_caller_code_during_its_own_pack(parser):
    tl = pytest.importorskip("Quarn.tl")
    holder = {"p": tl.TLParser(RICH_SCHEMA.read_text(encoding="utf-8"))}

    class Drop:
        def __int__(self):
            holder.clear()
            return 1

    p = holder["p"]
    assert p.unpack(p.pack({"_": "peer", "id": Drop()}))["id"] == 1


def test_one_ctr_object_shared_by_threads_stays_memory_safe():
    """Four threads share one stream, each calling it on buffers of random
    lengths whose first page has just been dropped (MADV_DONTNEED): the
    first byte the call touches then faults, which holds the call between
    reading the stream's cached-byte count and writing it back long enough
    for the other threads to move the stream underneath. A count read twice
    in that window used to come back above 16 within a fraction of a second
    here; the count must stay within 0..16 whatever the interleaving."""
    ctr = qc.AesCtr256(bytes(32), bytes(16))
    page = mmap.PAGESIZE
    npages = 64
    bad = []
    stop = threading.Event()

    def hammer(i):
        rng = random.Random(i)
        lengths = [rng.randrange(1, 9000) for _ in range(97)]
        with mmap.mmap(-1, (npages + 3) * page) as mm:
            view = memoryview(mm)
            k = 0
            while not stop.is_set():
                start = (k % npages) * page
                if hasattr(mm, "madvise"):
                    mm.madvise(mmap.MADV_DONTNEED, start, page)
                piece = view[start:start + lengths[k % 97]]
                if k % 13 == 0:
                    ctr.seek(rng.randrange(100000))
                if k % 5 == 0:
                    ctr.crypt(piece)
                else:
                    ctr.crypt_into(piece)
                piece.release()
                if not 0 <= ctr.state <= 16:
                    bad.append(ctr.state)
                    stop.set()
                k += 1
            view.release()

    threads = [threading.Thread(target=hammer, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    stop.wait(2.5)
    stop.set()
    for t in threads:
        t.join()
    assert bad == []
    ctr.seek(32)
    assert ctr.crypt(bytes(16)) == qc.AesCtr256(bytes(32), bytes(16)).crypt(bytes(48))[32:]

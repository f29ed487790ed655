"""Writes the seed corpora of the TL fuzz targets from the rich schema
(schema_rich.json): messages packed from sample values and cut short for
tl_unpack, schema texts for tl_compile, fixed pseudo-random bytes for
tl_pack (whose generator reads any bytes). Run it after the schema changes:

    python fuzz/make_tl_seeds.py

Old seed-* files of the three targets are replaced; what libFuzzer learns
lives under build/fuzz/ and is not touched.
"""

import hashlib
import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402

from Quarn.tl import TLParser  # noqa: E402

POINT = {"_": "point", "x": 7, "y": 2**64 - 1}
TILE = {"_": "tile", "label": "m", "w": 320, "h": 240, "data": bytes(range(40))}
PICTURE = {"_": "picture", "shared": True, "key": 9, "blob": b"\x02\x03", "day": 1_700_000_000,
           "tiles": [TILE, {"_": "tile", "label": "x" * 300, "w": 1, "h": 2, "data": b""}],
           "extra_tiles": [], "zone": 4}
MEMBER = {"_": "member", "owner": True, "gold": True, "key": 77, "secret": 5, "nick": "Zoë",
          "handle": "zoe", "avatar": PICTURE, "until": -3, "score": 2.5,
          "aliases": ["a", "béta"], "locale": b"en"}
NOTE = {"_": "note", "sent": True, "quiet": True, "key": 5, "author": POINT, "place": POINT,
        "day": 3, "text": "héllo ✓ " * 40, "picture": PICTURE,
        "marks": [{"_": "mark", "start": 0, "span": 3, "link": "u"}], "seen": 12, "ratio": 0.25,
        "group": 2**63, "counts": [1, 2, 3], "starred": True, "raw": b"r"}
MESSAGES = [
    POINT, TILE, PICTURE, MEMBER, NOTE,
    {"_": "batch", "notes": [NOTE], "members": [MEMBER], "keys": [1, 2**64 - 1], "total": -1,
     "weights": [0.5, -1e300], "checks": [True, False], "labels": [b"a", b""]},
    {"_": "wrapper", "inner": {"_": "nothing"}, "next": {"_": "wrapper", "inner": POINT,
                                                         "next": {"_": "empty"}}},
    {"_": "empty", "a": True, "b": "s"},
    {"_": "notes.list", "origin": POINT, "limit": 100, "digest": 1},
    {"_": "members.fetch", "keys": [POINT, POINT]},
    {"_": "probe.echo", "memo": "ping", "token": 1},
]

SMALL_SCHEMAS = [
    "{}",
    '{"constructors": [], "methods": []}',
    '{"methods":[{"id":4294967295,"method":"m","type":"T","params":[{"name":"s","type":"string"},'
    '{"name":"o","type":"T"}]}]}',
    '{"constructors":[{"id":1.9,"type":"Only","params":[{"name":"v","type":"Vector<Vector<long>>"},'
    '{"name":"b","type":"a.b?int"}]}]}',
    '{"constructors":[{"id":"-1","predicate":"a","params":[{"name":"flags","type":"#"},'
    '{"name":"x","type":"flags.31?Vector<int>"},{"name":"y","type":"flags2.0?true"}]}]}',
]


def write(target, blobs):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if name.startswith("seed-"):
            os.remove(os.path.join(folder, name))
    for blob in blobs:
        digest = hashlib.sha1(blob).hexdigest()[:12]
        with open(os.path.join(folder, f"seed-{digest}"), "wb") as f:
            f.write(blob)


def main():
    text = harness.rich_schema_text()
    parser = TLParser(text)
    packed = [parser.pack(m) for m in MESSAGES]
    unpack_seeds = set(packed)
    for p in packed:
        unpack_seeds.add(p[: len(p) // 2])
        unpack_seeds.add(p[:4])
    write("tl_unpack", sorted(unpack_seeds))
    write("tl_compile", [s.encode() for s in SMALL_SCHEMAS] + [text.encode()])
    rng = random.Random(11)
    write("tl_pack", [bytes(rng.randrange(256) for _ in range(n)) for n in (64, 128, 256, 256, 512)])


if __name__ == "__main__":
    main()

"""Quarn.tl against msgpack and msgspec on the same dictionaries, and compile
against json.loads, on two workloads:

- six hand-written messages over a small field-station log service (below);
- the large generated workload of tl_workload.py: about 1,600 constructors
  and methods and 2,400 distinct messages over them.

Run standalone (``python benchmarks/bench_tl.py``) or through the benchmark
runner. Within a process, Quarn and its anchors are timed interleaved,
round by round, so that a change in machine load hits all of them alike;
each figure is the best round. Workload figures are sums over the
workload's messages.

The whole measurement runs in PROCESSES fresh processes, and each figure
printed is its median over them. Where a process's code and heap land in
the address space moves every side's times, each by its own amount: on the
large workload one process alone read the pack ratio against msgspec
anywhere from 1.1 to 1.8 on the same build, while processes with address
randomization turned off agreed within a few hundredths. The per-process
ratios of the large workload are printed below its table. msgspec runs untyped
(``msgspec.msgpack.Encoder``/``Decoder`` on plain dicts), which is the
like-for-like comparison: the same dictionaries in and out.

The schema is a field-station log service of our own, written in TL
notation below and turned into the JSON form that ``TLParser`` takes: flags
and flags2 words, every kind of optional field, vectors of objects and of
longs, nesting, non-ASCII text and byte strings. For the compile figure it
is padded with generated entries of the same shapes up to well over 1,500
entries.
"""

from __future__ import annotations

import json
import statistics
import subprocess
import sys
import time
import zlib

import msgpack
import msgspec

from Quarn.tl import TLParser, TLSchemaCompiler

import bench_results

# One entry a line: name params... = Type; the id is the CRC-32 of the name.
# Lines after "---functions---" are methods.
SCHEMA_TL = r"""
no = Answer
yes = Answer
set = Set
siteEmpty = SiteRef
siteSelf = SiteRef
siteCrew crew_id:long token:long = SiteRef
siteGroup group_id:long = SiteRef
siteZone zone_id:long token:long = SiteRef
crewRef crew_id:long token:long = CrewRef
ownerCrew crew_id:long = Owner
ownerGroup group_id:long = Owner
ownerZone zone_id:long = Owner
presenceNone = Presence
presenceActive until:int = Presence
presenceAway since:int = Presence
presenceLately flags:# hidden:flags.0?true = Presence
badge flags:# animated:flags.0?true own:flags.2?true badge_id:long preview:flags.1?bytes region:int = Badge
alias flags:# editable:flags.0?true active:flags.1?true alias:string = Alias
limit system:string cause:string text:string = Limit
sticker sticker_id:long = Sticker
tint flags:# hue:flags.0?int glyph_id:flags.1?long = Tint
crew flags:# me:flags.10?true known:flags.11?true mutual:flags.12?true gone:flags.13?true robot:flags.14?true checked:flags.17?true limited:flags.18?true slim:flags.20?true gold:flags.28?true flags2:# robot_editable:flags2.1?true close:flags2.2?true quiet:flags2.3?true id:long token:flags.0?long given_name:flags.1?string family_name:flags.2?string handle:flags.3?string phone:flags.4?string badge:flags.5?Badge presence:flags.6?Presence robot_version:flags.14?int limits:flags.18?Vector<Limit> robot_hint:flags.19?string locale:flags.22?string sticker:flags.30?Sticker aliases:flags2.0?Vector<Alias> story_max:flags2.5?int tint:flags2.8?Tint card_tint:flags2.9?Tint = Crew
emblemEmpty = Emblem
emblem flags:# animated:flags.0?true emblem_id:long preview:flags.1?bytes region:int = Emblem
group flags:# founder:flags.0?true left:flags.2?true closed:flags.5?true sealed:flags.25?true id:long title:string emblem:Emblem size:int since:int revision:int = Group
zone flags:# founder:flags.0?true wide:flags.5?true checked:flags.7?true open:flags.8?true signed:flags.11?true slim:flags.12?true flagged:flags.19?true linked:flags.20?true flags2:# quiet:flags2.1?true id:long token:flags.13?long title:string handle:flags.6?string emblem:Emblem since:int limits:flags.9?Vector<Limit> size:flags.17?int aliases:flags2.0?Vector<Alias> tint:flags2.7?Tint tier:flags2.10?int = Group
frameEmpty kind:string = Frame
frame kind:string w:int h:int size:int = Frame
frameInline kind:string w:int h:int data:bytes = Frame
frameTiny kind:string data:bytes = Frame
frameLayered kind:string w:int h:int layers:Vector<int> = Frame
imageEmpty id:long = Image
image flags:# tagged:flags.0?true id:long token:long ref:bytes taken:int frames:Vector<Frame> clips:flags.1?Vector<Clip> region:int = Image
clip flags:# kind:string w:int h:int size:int start_at:flags.0?double = Clip
traitSize w:int h:int = Trait
traitLooping = Trait
traitMotion flags:# round:flags.0?true streamed:flags.1?true muted:flags.3?true length:double w:int h:int head_size:flags.2?int = Trait
traitSound flags:# spoken:flags.10?true length:int title:flags.0?string artist:flags.1?string shape:flags.2?bytes = Trait
traitName file_name:string = Trait
file flags:# id:long token:long ref:bytes taken:int mime:string size:long thumbs:flags.0?Vector<Frame> clip_thumbs:flags.1?Vector<Clip> region:int traits:Vector<Trait> = File
attachNone = Attach
attachImage flags:# hidden:flags.3?true image:flags.0?Image expires:flags.2?int = Attach
attachFile flags:# basic:flags.3?true hidden:flags.4?true file:flags.0?File alt_file:flags.5?File expires:flags.2?int = Attach
spot flags:# lon:double lat:double token:long radius:flags.0?int = Spot
attachSpot spot:Spot = Attach
spanPlain at:int len:int = Span
spanCall at:int len:int = Span
spanTag at:int len:int = Span
spanStrong at:int len:int = Span
spanSlant at:int len:int = Span
spanMono at:int len:int = Span
spanBlock at:int len:int lang:string = Span
spanLink at:int len:int href:string = Span
spanCrew at:int len:int crew_id:long = Span
spanGlyph at:int len:int glyph_id:long = Span
relayHeader flags:# imported:flags.7?true kept:flags.11?true origin:flags.0?Owner origin_name:flags.5?string taken:int post:flags.2?int signer:flags.3?string saved_from:flags.4?Owner saved_entry:flags.4?int note_kind:flags.6?string = RelayHeader
answerHeader flags:# planned:flags.2?true topic:flags.3?true cited:flags.9?true entry_id:flags.4?int owner:flags.0?Owner top_id:flags.1?int cite_text:flags.6?string cite_spans:flags.7?Vector<Span> cite_at:flags.10?int = AnswerHeader
key text:string = Key
keyLink text:string href:string = Key
keyAction flags:# guarded:flags.0?true text:string data:bytes = Key
keyRow keys:Vector<Key> = KeyRow
keyPanel rows:Vector<KeyRow> = Panel
markNone = Mark
markGlyph glyph:string = Mark
markSticker sticker_id:long = Mark
markTally flags:# rank:flags.0?int mark:Mark total:int = MarkTally
markBy flags:# big:flags.0?true fresh:flags.1?true mine:flags.2?true owner:Owner taken:int mark:Mark = MarkBy
marks flags:# slim:flags.0?true listable:flags.2?true tallies:Vector<MarkTally> recent:flags.1?Vector<MarkBy> = Marks
answers flags:# threaded:flags.0?true total:int seq:int recent:flags.1?Vector<Owner> zone_id:flags.0?long top_id:flags.2?int seen_top:flags.3?int = Answers
entryEmpty flags:# id:int owner:flags.0?Owner = Entry
entry flags:# mine:flags.1?true named:flags.4?true unseen:flags.5?true hushed:flags.13?true posted:flags.14?true planned:flags.18?true legacy:flags.19?true quiet_edit:flags.21?true pinned:flags.24?true sealed:flags.26?true flags2:# offline:flags2.1?true id:int author:flags.8?Owner boosts:flags.29?int owner:Owner kept_owner:flags.28?Owner relay:flags.2?RelayHeader via_robot:flags.11?long answer_to:flags.3?AnswerHeader taken:int body:string attach:flags.9?Attach panel:flags.6?Panel spans:flags.7?Vector<Span> seen:flags.10?int relays:flags.10?int answers:flags.23?Answers edited:flags.15?int signer:flags.16?string bundle:flags.17?long marks:flags.20?Marks limits:flags.22?Vector<Limit> ttl:flags.25?int shortcut:flags.30?int effect:flags2.2?long = Entry
entryNotice flags:# mine:flags.1?true hushed:flags.13?true id:int author:flags.8?Owner owner:Owner answer_to:flags.3?AnswerHeader taken:int ttl:flags.25?int = Entry
thread flags:# pinned:flags.2?true marked:flags.3?true owner:Owner top:int seen_in:int seen_out:int unseen:int unseen_calls:int unseen_marks:int seq:flags.0?int folder:flags.4?int ttl:flags.5?int = Thread
logs.all entries:Vector<Entry> groups:Vector<Group> crews:Vector<Crew> = logs.Log
logs.slice flags:# rough:flags.1?true total:int next_rate:flags.0?int offset:flags.2?int entries:Vector<Entry> groups:Vector<Group> crews:Vector<Crew> = logs.Log
logs.threads threads:Vector<Thread> entries:Vector<Entry> groups:Vector<Group> crews:Vector<Crew> = logs.Threads
eventNewEntry entry:Entry seq:int seq_count:int = Event
eventDropEntries ids:Vector<int> seq:int seq_count:int = Event
eventPresence crew_id:long presence:Presence = Event
eventSeenIn flags:# folder:flags.0?int owner:Owner top:int still_unseen:int seq:int seq_count:int = Event
events events:Vector<Event> crews:Vector<Crew> groups:Vector<Group> taken:int seq:int = Events
eventShort event:Event taken:int = Events
roster.muted muted:Vector<long> groups:Vector<Group> crews:Vector<Crew> = roster.Muted
chart.series flags:# style:string zoom:flags.0?string values:Vector<double> = Series
---functions---
logs.post flags:# plain:flags.1?true hushed:flags.5?true background:flags.6?true clear_draft:flags.7?true sealed:flags.14?true flipped:flags.16?true site:SiteRef answer_to:flags.0?int body:string nonce:long panel:flags.2?Panel spans:flags.3?Vector<Span> at_time:flags.10?int as_site:flags.13?SiteRef = Events
logs.history site:SiteRef from_id:int from_time:int skip:int limit:int top:int bottom:int digest:long = logs.Log
logs.markSeen site:SiteRef top:int = logs.Affected
logs.drop flags:# everywhere:flags.0?true id:Vector<int> = logs.Affected
logs.threads.get flags:# no_pinned:flags.0?true folder:flags.1?int from_time:int from_id:int from_site:SiteRef limit:int digest:long = logs.Threads
logs.mark flags:# big:flags.1?true remember:flags.2?true site:SiteRef entry_id:int mark:flags.0?Vector<Mark> = Events
crews.get id:Vector<CrewRef> = Vector<Crew>
roster.getMuted flags:# stories:flags.0?true skip:int limit:int = roster.Muted
files.putChunk file_id:long part:int data:bytes = Answer
profile.update flags:# given_name:flags.0?string family_name:flags.1?string about:flags.2?string = Crew
station.settings = Settings
"""

_PRIMITIVE_TYPES = {"#", "int", "long", "double", "string", "bytes", "true", "Bool"}


def _entry(line: str, is_method: bool) -> dict:
    head, result = line.split(" = ")
    parts = head.split()
    name = parts[0]
    # Ids as a JSON schema carries them: signed 32-bit numbers.
    raw = zlib.crc32(name.encode())
    entry = {"id": raw - (1 << 32) if raw >= 1 << 31 else raw}
    entry["method" if is_method else "predicate"] = name
    entry["params"] = [
        {"name": p.split(":", 1)[0], "type": p.split(":", 1)[1]} for p in parts[1:]
    ]
    entry["type"] = result
    return entry


def build_schema(tl_text: str = SCHEMA_TL) -> dict:
    constructors, methods = [], []
    target = constructors
    for line in tl_text.strip().splitlines():
        if line == "---functions---":
            target = methods
            continue
        target.append(_entry(line, target is methods))
    return {"constructors": constructors, "methods": methods}


def build_large_schema(min_entries: int = 1600) -> dict:
    """The log-service schema plus renamed copies of its entries, up to min_entries."""
    base = build_schema()
    constructors, methods = list(base["constructors"]), list(base["methods"])
    originals = constructors + methods
    copy = 0
    while len(constructors) + len(methods) < min_entries:
        copy += 1
        for e in originals:
            e2 = dict(e)
            key = "method" if "method" in e else "predicate"
            e2[key] = f"{e[key]}_v{copy}"
            e2["id"] = zlib.crc32(e2[key].encode()) - (1 << 31)
            (methods if key == "method" else constructors).append(e2)
    return {"constructors": constructors, "methods": methods}


# ---- sample messages ----------------------------------------------------------------

def _crew(i: int) -> dict:
    return {
        "_": "crew", "known": True, "gold": i % 2 == 0, "close": i % 3 == 0,
        "id": 100000 + i, "token": 0x1234_5678_9ABC_DEF0 + i,
        "given_name": ["Алексей", "Zoë", "李雷", "Nadia"][i % 4], "family_name": "Ørsted",
        "handle": f"crew{i}", "phone": "+4479460000" + str(i),
        "badge": {"_": "badge", "animated": False, "own": False,
                  "badge_id": 5_000_000_000 + i, "preview": bytes(range(40)), "region": 2},
        "presence": {"_": "presenceAway", "since": 1_700_000_000 + i},
        "locale": "en",
        "aliases": [{"_": "alias", "editable": True, "active": True, "alias": f"crew{i}"}],
        "tint": {"_": "tint", "hue": 5, "glyph_id": 5_321_000_000_000 + i},
    }


def _log_entry(i: int) -> dict:
    return {
        "_": "entry", "mine": i % 2 == 1, "hushed": False, "pinned": i == 0,
        "id": 7000 + i,
        "author": {"_": "ownerCrew", "crew_id": 100000 + i % 3},
        "owner": {"_": "ownerZone", "zone_id": 1_987_654_321},
        "relay": {"_": "relayHeader", "origin": {"_": "ownerCrew", "crew_id": 42},
                  "taken": 1_699_999_000, "signer": "Rédaction"} if i % 4 == 0 else None,
        "answer_to": {"_": "answerHeader", "entry_id": 6999 + i,
                      "cited": True, "cite_text": "« cited » text",
                      "cite_spans": [{"_": "spanSlant", "at": 0, "len": 7}]},
        "taken": 1_700_000_000 + i,
        "body": "Привет! Meeting moved to 15:00 — see the 📎 attachment. " * 2,
        "attach": {
            "_": "attachImage", "hidden": False,
            "image": {"_": "image", "id": 6_000_000_000 + i, "token": -1 & 0xFFFF_FFFF_FFFF,
                      "ref": b"\x02" + bytes(range(20)), "taken": 1_700_000_000,
                      "frames": [
                          {"_": "frameTiny", "kind": "i", "data": bytes(range(100, 160))},
                          {"_": "frame", "kind": "m", "w": 320, "h": 240, "size": 15345},
                          {"_": "frameLayered", "kind": "y", "w": 1280, "h": 960,
                           "layers": [10234, 40211, 81234, 120345]},
                      ],
                      "region": 4},
        },
        "spans": [
            {"_": "spanStrong", "at": 0, "len": 7},
            {"_": "spanLink", "at": 20, "len": 5, "href": "https://example.org/x"},
            {"_": "spanGlyph", "at": 44, "len": 2, "glyph_id": 5_368_324_170_671_202_286},
        ],
        "seen": 1520 + i, "relays": 3,
        "marks": {"_": "marks", "tallies": [
            {"_": "markTally", "mark": {"_": "markGlyph", "glyph": "👍"}, "total": 12},
            {"_": "markTally", "rank": 0,
             "mark": {"_": "markSticker", "sticker_id": 5_000_000_001}, "total": 3},
        ]},
        "edited": 1_700_000_500 + i if i % 2 else None,
        "effect": 5_104_841_245_755_180_586 if i % 5 == 0 else None,
    }


def sample_messages() -> dict[str, dict]:
    return {
        "crew": _crew(1),
        "entry": _log_entry(0),
        "logs.slice": {
            "_": "logs.slice", "rough": False, "total": 1234, "next_rate": 7,
            "entries": [_log_entry(i) for i in range(5)],
            "groups": [{"_": "zone", "wide": True, "open": False, "id": 1_987_654_321,
                        "token": 99, "title": "Новости 📰", "handle": "news",
                        "emblem": {"_": "emblem", "animated": False, "emblem_id": 8, "region": 2,
                                   "preview": bytes(30)},
                        "since": 1_600_000_000, "size": 120345}],
            "crews": [_crew(i) for i in range(3)],
        },
        "roster.muted": {
            "_": "roster.muted", "muted": [10**12 + i * 7919 for i in range(200)],
            "groups": [], "crews": [_crew(9)],
        },
        "logs.post": {
            "_": "logs.post", "hushed": True, "clear_draft": True,
            "site": {"_": "siteCrew", "crew_id": 100001, "token": 0x0123456789ABCDEF},
            "answer_to": 6999, "body": "Ça marche, à demain 👋", "nonce": 0x7FFF_0000_1234_5678,
            "spans": [{"_": "spanStrong", "at": 0, "len": 9}],
        },
        "files.putChunk": {
            "_": "files.putChunk", "file_id": 0x55AA55AA, "part": 3, "data": bytes(range(256)) * 4,
        },
    }


# ---- timing ---------------------------------------------------------------------------

def _interleaved(fns: dict, rounds: int = 7) -> dict:
    """Best seconds per call of each zero-argument function in `fns`.

    Each round times every function once, in a rotating order, so that all
    of them see the same stretch of machine load. Each timed call follows an
    untimed call of the same function: every side is timed on its own data
    in cache (as a client packs a message it has just built), and none on
    what the function before it happened to leave there."""
    best = dict.fromkeys(fns, float("inf"))
    names = list(fns)
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            fn = fns[name]
            fn()
            t0 = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - t0)
    return best


def _repeat(fn, arg, number: int):
    def run() -> None:
        for _ in range(number):
            fn(arg)
    return run


def _calls_for(fn, arg, budget: float = 0.02) -> int:
    t0 = time.perf_counter()
    n = 0
    while time.perf_counter() - t0 < budget:
        fn(arg)
        n += 1
    return max(n, 1)


def _each(fn, items):
    def run() -> None:
        for item in items:
            fn(item)
    return run


def _compile_figures(text: str) -> dict:
    def compile_text(t: str) -> None:
        TLSchemaCompiler().compile(t)

    n = max(1, _calls_for(json.loads, text, 0.05))
    best = _interleaved({"tl_compile": _repeat(compile_text, text, n),
                         "json_loads": _repeat(json.loads, text, n)})
    return {"text_bytes": len(text), **{k: v / n for k, v in best.items()}}


def run_messages() -> dict:
    """The six hand-written messages, each timed on its own."""
    schema = build_schema()
    parser = TLParser(json.dumps(schema))
    ms_enc, ms_dec = msgspec.msgpack.Encoder(), msgspec.msgpack.Decoder()
    results = {"messages": {}}
    for name, value in sample_messages().items():
        tl_bytes = parser.pack(value)
        mp_bytes = msgpack.packb(value)
        ms_bytes = ms_enc.encode(value)
        if parser.unpack(tl_bytes)["_"] != value["_"]:
            raise AssertionError(f"round trip of {name} failed")
        n = _calls_for(parser.pack, value)
        best = _interleaved({
            "tl_pack": _repeat(parser.pack, value, n),
            "mp_pack": _repeat(msgpack.packb, value, n),
            "ms_pack": _repeat(ms_enc.encode, value, n),
            "tl_unpack": _repeat(parser.unpack, tl_bytes, n),
            "mp_unpack": _repeat(msgpack.unpackb, mp_bytes, n),
            "ms_unpack": _repeat(ms_dec.decode, ms_bytes, n),
        })
        results["messages"][name] = {"tl_size": len(tl_bytes), "mp_size": len(mp_bytes),
                                     **{k: v / n for k, v in best.items()}}
    large = build_large_schema()
    results["compile"] = {"entries": len(large["constructors"]) + len(large["methods"]),
                          **_compile_figures(json.dumps(large))}
    return results


def run_workload() -> dict:
    """The generated workload, timed as whole passes over its messages."""
    import tl_workload

    t0 = time.perf_counter()
    schema = tl_workload.build_schema()
    messages = tl_workload.build_messages(schema)
    gen_seconds = time.perf_counter() - t0
    text = json.dumps(schema)
    parser = TLParser(text)
    ms_enc, ms_dec = msgspec.msgpack.Encoder(), msgspec.msgpack.Decoder()
    tl_blobs = [parser.pack(m) for m in messages]
    for m, blob in zip(messages, tl_blobs):
        if parser.pack(parser.unpack(blob)) != blob:
            raise AssertionError(f"round trip of a {m['_']} message failed")
    mp_blobs = [msgpack.packb(m) for m in messages]
    ms_blobs = [ms_enc.encode(m) for m in messages]
    # Fifteen rounds: a pass takes tens of milliseconds, and on a shared
    # machine the best of five still moved by a tenth from run to run.
    best = _interleaved({
        "tl_pack": _each(parser.pack, messages),
        "mp_pack": _each(msgpack.packb, messages),
        "ms_pack": _each(ms_enc.encode, messages),
        "tl_unpack": _each(parser.unpack, tl_blobs),
        "mp_unpack": _each(msgpack.unpackb, mp_blobs),
        "ms_unpack": _each(ms_dec.decode, ms_blobs),
    }, rounds=15)
    return {
        "entries": len(schema["constructors"]) + len(schema["methods"]),
        "types": len({c["type"] for c in schema["constructors"]}),
        "messages": len(messages),
        "generated_in": gen_seconds,
        "tl_size": sum(map(len, tl_blobs)),
        "mp_size": sum(map(len, mp_blobs)),
        "totals": best,
        "compile": _compile_figures(text),
    }


def _as_signed(value):
    """value with every int above 2**63 - 1 as its signed 64-bit reading:
    the standard profile's long is signed, and only longs get that large."""
    if isinstance(value, dict):
        return {k: _as_signed(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_as_signed(v) for v in value]
    if type(value) is int and value >= 1 << 63:
        return value - (1 << 64)
    return value


def run_profiles() -> dict:
    """The generated workload in both wire profiles, and unpack_from on
    memoryview slices against unpack on the same bytes."""
    import tl_workload

    schema = tl_workload.build_schema()
    messages = tl_workload.build_messages(schema)
    signed = [_as_signed(m) for m in messages]
    text = json.dumps(schema)
    default, standard = TLParser(text), TLParser(text, standard=True)
    blobs = [default.pack(m) for m in messages]
    std_blobs = [standard.pack(m) for m in signed]
    for m, blob in zip(signed, std_blobs):
        if standard.pack(standard.unpack(blob)) != blob:
            raise AssertionError(f"standard round trip of a {m['_']} message failed")
    # Every message as a slice of one buffer, as a client reading frames
    # from a socket buffer holds them.
    whole = memoryview(b"".join(blobs))
    slices, at = [], 0
    for blob in blobs:
        slices.append(whole[at:at + len(blob)])
        at += len(blob)
    best = _interleaved({
        "default_pack": _each(default.pack, messages),
        "standard_pack": _each(standard.pack, signed),
        "default_unpack": _each(default.unpack, blobs),
        "standard_unpack": _each(standard.unpack, std_blobs),
        "unpack_from_slice": _each(default.unpack_from, slices),
    }, rounds=15)
    return best


KEYS = ("tl_pack", "mp_pack", "ms_pack", "tl_unpack", "mp_unpack", "ms_unpack")
TARGETS = "targets: pack /ms >= 1.2; unpack /ms >= 1.3; compile / json.loads <= 2.5"


def _row(label: str, m: dict, size: str = "", scale: float = 1e6) -> str:
    return (f"{label:<18}{size:>8}  {m['tl_pack'] * scale:>8.2f}{m['mp_pack'] * scale:>8.2f}"
            f"{m['ms_pack'] * scale:>8.2f}{m['mp_pack'] / m['tl_pack']:>6.2f}{m['ms_pack'] / m['tl_pack']:>6.2f}"
            f"  {m['tl_unpack'] * scale:>8.2f}{m['mp_unpack'] * scale:>8.2f}{m['ms_unpack'] * scale:>8.2f}"
            f"{m['mp_unpack'] / m['tl_unpack']:>6.2f}{m['ms_unpack'] / m['tl_unpack']:>6.2f}")


def _head(size_label: str) -> str:
    return (f"{'':<18}{size_label:>8}  {'pack':>8}{'packb':>8}{'ms enc':>8}{'/mp':>6}{'/ms':>6}"
            f"  {'unpack':>8}{'unpackb':>8}{'ms dec':>8}{'/mp':>6}{'/ms':>6}")


def _compile_line(c: dict, entries: int) -> str:
    return (f"compile of {entries} entries ({c['text_bytes']} bytes of JSON): "
            f"{c['tl_compile'] * 1e3:.2f} ms; json.loads alone {c['json_loads'] * 1e3:.2f} ms; "
            f"compile / loads = {c['tl_compile'] / c['json_loads']:.2f}")


PROCESSES = 5


def _median_of(runs: list):
    """The runs' common structure, each number replaced by its median over them."""
    first = runs[0]
    if isinstance(first, dict):
        return {k: _median_of([r[k] for r in runs]) for k in first}
    if isinstance(first, (int, float)) and not isinstance(first, bool):
        return statistics.median(runs)
    return first


def _measure_in_processes() -> list[dict]:
    runs = []
    for _ in range(PROCESSES):
        out = subprocess.run([sys.executable, __file__, "--one-process"], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        runs.append(json.loads(out))
    return runs


def main() -> int:
    if sys.argv[1:] == ["--one-process"]:
        print(json.dumps({"messages": run_messages(), "workload": run_workload(),
                          "profiles": run_profiles()}))
        return 0
    print(f"Python {sys.version.split()[0]}; Quarn.tl vs msgpack (mp) and untyped msgspec (ms)")
    print("ratio = anchor time / Quarn time (above 1.0: Quarn is faster)")
    print(f"each figure: the median over {PROCESSES} fresh processes")
    print(TARGETS)

    runs = _measure_in_processes()
    r = _median_of([run["messages"] for run in runs])
    schema = build_schema()
    print()
    print(f"Workload 1: six messages; {len(schema['constructors'])} constructors, "
          f"{len(schema['methods'])} methods; times in µs per call")
    head = _head("TL B")
    print(head)
    print("-" * len(head))
    tot = dict.fromkeys(KEYS, 0.0)
    for name, m in r["messages"].items():
        for k in KEYS:
            tot[k] += m[k]
        print(_row(name, m, str(m["tl_size"])))
    print("-" * len(head))
    print(_row("all messages", tot))
    print(_compile_line(r["compile"], r["compile"]["entries"]) + " (schema padded with renamed copies)")

    w = _median_of([run["workload"] for run in runs])
    print()
    print(f"Workload 2: generated, {w['entries']} constructors and methods over {w['types']} "
          f"result types, {w['messages']} distinct messages (generated in {w['generated_in']:.1f} s); "
          f"times in ms per pass over all messages")
    head = _head("TL KiB")
    print(head)
    print("-" * len(head))
    print(_row("all messages", w["totals"], str(w["tl_size"] // 1024), scale=1e3))
    print(_compile_line(w["compile"], w["entries"]))
    for op in ("pack", "unpack"):
        each = ", ".join(f"{t[f'ms_{op}'] / t[f'tl_{op}']:.2f}"
                         for t in (run["workload"]["totals"] for run in runs))
        print(f"{op} / ms, process by process: {each}")

    print()
    print("Wire profiles on workload 2 (times in ms per pass; ratio = standard / default, "
          "targets <= 1.05), and unpack_from on memoryview slices against unpack on the same "
          "bytes (ratio = unpack_from / unpack, target <= 1.03)")
    p = _median_of([run["profiles"] for run in runs])
    for label, a, b in (("pack", "standard_pack", "default_pack"),
                        ("unpack", "standard_unpack", "default_unpack"),
                        ("unpack_from slice", "unpack_from_slice", "default_unpack")):
        each = ", ".join(f"{run['profiles'][a] / run['profiles'][b]:.3f}" for run in runs)
        print(f"{label:<18}{p[a] * 1e3:>8.2f} vs {p[b] * 1e3:>8.2f}  ratio {p[a] / p[b]:.3f}"
              f"  (process by process: {each})")
    bench_results.record("tl", {"messages": r, "workload": w, "profiles": p})
    return 0


if __name__ == "__main__":
    sys.exit(main())

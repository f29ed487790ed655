// The lookup maps of a compiled schema: 32-bit id -> record, UTF-8 name ->
// record, and the name as a str -> record for pack. Open addressing with
// linear probing; entries are only ever added, while the schema is built,
// so there are no tombstones. Assignment replaces, so the later of two
// records with an equal key wins.
//
// Nothing here throws or raises: insertion reports an allocation failure by
// returning false and the caller raises MemoryError. Included by tl.h once
// the record types are complete; include tl.h, not this file.
#ifndef QUARN_TL_MAPS_H
#define QUARN_TL_MAPS_H

#include "../common/portable.h"

#include <new>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace tl {

inline uint64_t hash_id(uint32_t id) {
    uint64_t h = (uint64_t)id * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

inline uint64_t hash_name(const char *p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull ^ n;
    while (n >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        h = (h ^ w) * 0x100000001b3ull;
        h ^= h >> 32;
        p += 8;
        n -= 8;
    }
    uint64_t w = 0;
    memcpy(&w, p, n);
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 31);
}

// How each map hashes and compares its key. A slot keeps the key's hash, so
// probing compares hashes before it touches a record.
struct IdKey {
    static uint64_t hash(uint32_t id) { return hash_id(id); }
    static uint64_t hash_of(const TLConstructor *c) { return hash_id(c->id); }
    static bool matches(const TLConstructor *c, uint32_t id) { return c->id == id; }
    static bool same_key(const TLConstructor *a, const TLConstructor *b) { return a->id == b->id; }
};

// Keys are the records' own `name` texts, so the map holds no copies; it
// lives and dies with the records, in the same schema object.
struct NameKey {
    static uint64_t hash(const char *key, size_t len) { return hash_name(key, len); }
    static uint64_t hash_of(const TLConstructor *c) { return hash_name(c->name.data(), c->name.size()); }
    static bool matches(const TLConstructor *c, const char *key, size_t len) {
        return c->name.size() == len && memcmp(c->name.data(), key, len) == 0;
    }
    static bool same_key(const TLConstructor *a, const TLConstructor *b) {
        return matches(a, b->name.data(), b->name.size());
    }
};

// The records' names as str objects, keyed by the str's own cached hash,
// for pack's lookup of the "_" value. Assignment replaces, as in the maps
// below. Callers pass exact str objects whose hash is known. A slot is one
// cache line and carries the name's text when short (up to 28 bytes, as
// nearly every name is), so that a name seen for the first time, as
// json.loads or an f-string makes it, is matched by reading its slot and
// the str alone, not the record and the schema's str besides. A hit asks at
// once for the record, its first field records and its key texts, which
// the walk reads next: the slot keeps where they are, so that none waits
// for another.
//
// Beside it, a table of the str objects last matched that come back (see
// worth_alias), by their address alone, so that a name met before is found
// without reading the str at all; nor need the walk read it, since only
// exact, non-empty strs ever enter it. It holds a strong reference to each
// (changed only with the interpreter lock held). It has a pair of slots,
// which share a cache line, for each slot of the name table: an address
// may sit in either slot of its pair, the one met last first.
class StrMap {
public:
    StrMap() = default;
    StrMap(const StrMap &) = delete;
    StrMap &operator=(const StrMap &) = delete;
    ~StrMap() {
        for (size_t i = 0; i < cap_ && seen_ != nullptr; i++) {
            Py_XDECREF(seen_[i].slot[0].alias);
            Py_XDECREF(seen_[i].slot[1].alias);
        }
        quarn::aligned_free(slots_);
        quarn::aligned_free(seen_);
    }

    // The record named `key`, an exact, non-empty str whose hash is `h`,
    // or null.
    const TLConstructor *find(PyObject *key, Py_hash_t h) const {
        if (count_ == 0)
            return nullptr;
        for (size_t i = (size_t)h & mask_;; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (s.rec == nullptr)
                return nullptr;
            if (s.hash32 == (uint32_t)h && s.holds(key))
                return worth_alias(key, kNameAliasHolders) ? remember(key, s) : hit(s);
        }
    }

    // The record of `key` when find() has matched that very object and it
    // still sits in its pair of the address table, or null; reads nothing
    // of `key`.
    const TLConstructor *find_seen(PyObject *key) const {
        // The table holds a reference of its own to every str in it: one
        // that a single reference holds is not there, and its line need
        // not be read.
        if (count_ == 0 || Py_REFCNT(key) < 2)
            return nullptr;
        const Seen *pair = seen_pair(key);
        if (pair[0].alias == key)
            return hit(pair[0]);
        return pair[1].alias == key ? hit(pair[1]) : nullptr;
    }

    // Room for n records; false when memory runs out.
    bool reserve(size_t n) {
        size_t cap = 16;
        while (cap < n * 2)
            cap <<= 1;
        if (cap <= cap_)
            return true;
        if (count_ != 0)
            return false; // sized once, before the first assignment
        const bool fits = cap <= SIZE_MAX / sizeof(Slot);
        auto *fresh = fits ? static_cast<Slot *>(quarn::aligned_malloc(cap * sizeof(Slot), alignof(Slot)))
                           : nullptr;
        auto *seen = fits ? static_cast<SeenPair *>(
                                quarn::aligned_malloc(cap * sizeof(SeenPair), alignof(SeenPair)))
                          : nullptr;
        if (fresh == nullptr || seen == nullptr) {
            quarn::aligned_free(fresh);
            quarn::aligned_free(seen);
            return false;
        }
        memset(static_cast<void *>(fresh), 0, cap * sizeof(Slot));
        memset(static_cast<void *>(seen), 0, cap * sizeof(SeenPair));
        quarn::aligned_free(slots_);
        quarn::aligned_free(seen_);
        slots_ = fresh;
        seen_ = seen;
        cap_ = cap;
        mask_ = cap - 1;
        return true;
    }

    // Needs the room that reserve made for it, and c's key table built.
    void assign(const TLConstructor *c) {
        PyObject *name = c->py_name.get();
        const Py_hash_t h = PyObject_Hash(name); // a str: cannot fail
        size_t i = (size_t)h & mask_;
        for (; slots_[i].rec != nullptr; i = (i + 1) & mask_) {
            if (slots_[i].hash32 == (uint32_t)h && slots_[i].holds(name)) {
                set(&slots_[i], c);
                return;
            }
        }
        slots_[i].hash32 = (uint32_t)h;
        set(&slots_[i], c);
        count_++;
    }

private:
    // How many cache lines a hit asks for of a record `bytes` long: the
    // lines it spans, up to 8.
    static uint8_t lines_of(size_t bytes) {
        const size_t lines = (bytes + 63) / 64;
        return (uint8_t)(lines < 8 ? lines : 8);
    }

    // A slot of the address table: what a hit asks for.
    struct Seen {
        PyObject *alias;
        const TLConstructor *rec;
        const TLField *fields; // rec->fields.data(), which never moves
        uint32_t field_lines;  // the cache lines the field records span, up to 8
        uint32_t unused;
    };
    struct alignas(64) SeenPair {
        Seen slot[2];
    };
    static_assert(sizeof(SeenPair) == 64, "a pair of slots is one cache line");

    // A slot of the name table; `rec` is null in an empty one.
    struct alignas(64) Slot {
        const TLConstructor *rec;
        const TLField *fields;  // as in Seen
        const TLKeyText *texts; // the record's key texts, or null without a key table
        uint32_t hash32;
        uint32_t length;        // of the name, in code points
        uint8_t kind;           // 1, 2 or 4 bytes a code point
        uint8_t field_lines;    // as in Seen
        uint8_t text_lines;     // the lines the key texts span, up to 8
        uint8_t unused;
        unsigned char text[28]; // the name's data, when kind * length <= 28

        // Whether the exact str `key`, whose hash is this slot's, is the
        // record's name: by the text here, or the record's own str when
        // the name is too long to ride along.
        bool holds(PyObject *key) const {
            if (((size_t)PyUnicode_GET_LENGTH(key) ^ length) | (PyUnicode_KIND(key) ^ kind))
                return false;
            const size_t nbytes = (size_t)length * kind;
            if (nbytes > sizeof text)
                return same_text(rec->py_name.get(), key);
            return same_bytes(static_cast<const unsigned char *>(PyUnicode_DATA(key)), text,
                              nbytes);
        }
    };
    static_assert(sizeof(Slot) == 64, "a slot is one cache line");

    static void set(Slot *s, const TLConstructor *c) {
        PyObject *name = c->py_name.get();
        s->rec = c;
        s->fields = c->fields.data();
        s->texts = c->key_slots.empty() ? nullptr : c->key_slots.texts();
        s->field_lines = lines_of(c->fields.size() * sizeof(TLField));
        s->text_lines = s->texts != nullptr ? lines_of(c->fields.size() * sizeof(TLKeyText)) : 0;
        s->length = (uint32_t)PyUnicode_GET_LENGTH(name);
        s->kind = (uint8_t)PyUnicode_KIND(name);
        const size_t nbytes = (size_t)PyUnicode_GET_LENGTH(name) * PyUnicode_KIND(name);
        if (PyUnicode_GET_LENGTH(name) > UINT32_MAX) {
            // Matches no str: find_name finds such a name by its UTF-8.
            s->length = UINT32_MAX;
            s->kind = 0;
        } else if (nbytes <= sizeof s->text) {
            memcpy(s->text, PyUnicode_DATA(name), nbytes);
        }
    }

    // The pair of slots of the address table where `key` may sit.
    Seen *seen_pair(PyObject *key) const {
        return seen_[(size_t)(((uintptr_t)key * 0x9E3779B97F4A7C15ull) >> 32) & mask_].slot;
    }

    // Notes `key` first in its pair of the address table as the name of
    // `s`'s record, the pair's other name moving second (unless `key` is
    // empty, which the walk refuses before any lookup), then asks for that
    // record.
    const TLConstructor *remember(PyObject *key, const Slot &s) const {
        Seen *pair = seen_pair(key);
        if (pair[0].alias != key && pair[1].alias != key && PyUnicode_GET_LENGTH(key) != 0) {
            PyObject *dropped = pair[1].alias;
            pair[1] = pair[0];
            pair[0] = Seen{Py_NewRef(key), s.rec, s.fields, s.field_lines, 0};
            Py_XDECREF(dropped); // a str: its release runs no caller code
        }
        return hit(s);
    }

    // Asks for the `lines` cache lines (up to 8) from `p` by eight asks
    // whatever their number, the last line asked again for the rest: a loop
    // of one trip per line would be a branch that records of different
    // sizes keep mispredicting. Nothing for no lines (a record without
    // fields, whose array may be null).
    static void ask_lines(const void *p, uint32_t lines) {
        if (lines == 0)
            return;
        const char *c = static_cast<const char *>(p);
        const uint32_t last = lines - 1;
        for (uint32_t k = 0; k < 8; k++)
            QUARN_PREFETCH(c + 64 * (k < last ? k : last));
    }
    static const TLConstructor *hit(const Seen &s) {
        QUARN_PREFETCH(s.rec);
        ask_lines(s.fields, s.field_lines);
        return s.rec;
    }
    // A name matched by its text is most likely one made for its message,
    // whose keys are too: their texts are asked for as well.
    static const TLConstructor *hit(const Slot &s) {
        QUARN_PREFETCH(s.rec);
        ask_lines(s.fields, s.field_lines);
        ask_lines(s.texts, s.text_lines);
        return s.rec;
    }
    Slot *slots_ = nullptr;
    SeenPair *seen_ = nullptr; // the address table: cap_ pairs
    size_t cap_ = 0, mask_ = 0, count_ = 0;
};

template <typename Policy> class RecordMap {
    using Rec = const TLConstructor;
public:
    RecordMap() = default;
    RecordMap(const RecordMap &) = delete;
    RecordMap &operator=(const RecordMap &) = delete;
    ~RecordMap() { dispose(); }

    template <typename... Key> Rec *find(Key... key) const {
        if (count_ == 0)
            return nullptr;
        const uint64_t h = Policy::hash(key...);
        for (size_t i = (size_t)h & mask_;; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (s.rec == nullptr)
                return nullptr;
            if (s.hash == h && Policy::matches(s.rec, key...))
                return s.rec;
        }
    }

    bool reserve(size_t n) { return n * 2 <= cap_ || grow(n * 2); }

    bool assign(Rec *c) {
        if ((count_ + 1) * 2 > cap_ && !grow((count_ + 1) * 2))
            return false;
        place(c, Policy::hash_of(c));
        return true;
    }

    void dispose() {
        PyMem_Free(slots_);
        slots_ = nullptr;
        cap_ = mask_ = count_ = 0;
    }

    size_t size() const { return count_; }

private:
    struct Slot {
        uint64_t hash;
        Rec *rec;
    };

    void place(Rec *c, uint64_t h) {
        size_t i = (size_t)h & mask_;
        while (slots_[i].rec != nullptr) {
            Slot &s = slots_[i];
            if (s.hash == h && Policy::same_key(s.rec, c)) {
                s.rec = c;
                return;
            }
            i = (i + 1) & mask_;
        }
        slots_[i].hash = h;
        slots_[i].rec = c;
        count_++;
    }

    bool grow(size_t want) {
        size_t cap = 16;
        while (cap < want)
            cap <<= 1;
        auto *fresh = static_cast<Slot *>(PyMem_Calloc(cap, sizeof(Slot)));
        if (fresh == nullptr)
            return false;
        Slot *old = slots_;
        size_t old_cap = cap_;
        slots_ = fresh;
        cap_ = cap;
        mask_ = cap - 1;
        count_ = 0;
        for (size_t i = 0; i < old_cap; i++)
            if (old[i].rec != nullptr)
                place(old[i].rec, old[i].hash);
        PyMem_Free(old);
        return true;
    }

    Slot *slots_ = nullptr;
    size_t cap_ = 0, mask_ = 0, count_ = 0;
};

using IdMap = RecordMap<IdKey>;
using NameMap = RecordMap<NameKey>;

} // namespace tl

#endif // QUARN_TL_MAPS_H

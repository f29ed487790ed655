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

// The records' names as str objects, keyed by the str's own hash, for
// pack's lookup of the "_" value. Assignment replaces, as in the maps
// below. Callers pass exact str objects whose hash is known.
//
// A slot keeps the record's own name, and then a caller's str of that text
// as alias_takes decides (a literal name at once, for good): the name held
// matches by identity, any other str of the same text by hash and text. No
// lookup of a name that is new in every message changes what a slot holds.
// A hit asks for the record and its first field records at once, which the
// walk reads next: the slot keeps where both are, so that neither waits for
// the other. Slots are 32 bytes, two to a cache line.
class StrMap {
public:
    StrMap() = default;
    StrMap(const StrMap &) = delete;
    StrMap &operator=(const StrMap &) = delete;
    ~StrMap() {
        for (size_t i = 0; i < cap_; i++)
            Py_XDECREF(slots_[i].name);
        PyMem_Free(slots_);
    }

    // The record named `key`, an exact, non-empty str whose hash is `h`,
    // or null.
    const TLConstructor *find(PyObject *key, Py_hash_t h) const {
        if (count_ == 0)
            return nullptr;
        for (size_t i = (size_t)h & mask_;; i = (i + 1) & mask_) {
            Slot &s = slots_[i];
            if (s.name == key)
                return hit(s);
            if (s.rec == nullptr)
                return nullptr;
            if (s.hash32 == (uint32_t)h) {
                // The record is asked for before the names' text is read,
                // which may miss too: the two wait side by side.
                hit(s);
                if (same_text(s.name, key)) {
                    if (alias_takes(key, &s.name_state))
                        Py_SETREF(s.name, Py_NewRef(key)); // a str: no caller code
                    return s.rec;
                }
            }
        }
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
        auto *fresh = static_cast<Slot *>(PyMem_Calloc(cap, sizeof(Slot)));
        if (fresh == nullptr)
            return false;
        PyMem_Free(slots_);
        slots_ = fresh;
        cap_ = cap;
        mask_ = cap - 1;
        return true;
    }

    // Needs the room that reserve made for it.
    void assign(const TLConstructor *c) {
        PyObject *name = c->py_name.get();
        const Py_hash_t h = PyObject_Hash(name); // a str: cannot fail
        size_t i = (size_t)h & mask_;
        for (; slots_[i].rec != nullptr; i = (i + 1) & mask_) {
            if (slots_[i].hash32 == (uint32_t)h && same_text(slots_[i].name, name))
                break;
        }
        if (slots_[i].rec == nullptr)
            count_++;
        set(&slots_[i], c, (uint32_t)h);
    }

private:
    struct Slot {
        // The record's own name, or a caller's str of that text (see
        // alias_takes); a strong reference.
        PyObject *name;
        const TLConstructor *rec;
        const TLField *fields; // rec->fields.data(), which never moves
        uint32_t hash32;
        uint16_t field_lines; // the cache lines the field records span, up to 8
        uint8_t name_state;   // the alias policy's count (see alias_takes)
    };
    static_assert(sizeof(Slot) == 32, "two slots to a cache line");

    static void set(Slot *s, const TLConstructor *c, uint32_t hash32) {
        Py_XSETREF(s->name, Py_NewRef(c->py_name.get()));
        s->rec = c;
        s->fields = c->fields.data();
        s->hash32 = hash32;
        const size_t lines = (c->fields.size() * sizeof(TLField) + 63) / 64;
        s->field_lines = (uint16_t)(lines < 8 ? lines : 8);
        s->name_state = 0;
    }

    static const TLConstructor *hit(const Slot &s) {
        QUARN_PREFETCH(s.rec);
        const char *f = reinterpret_cast<const char *>(s.fields);
        for (uint32_t k = 0; k < s.field_lines; k++)
            QUARN_PREFETCH(f + 64 * k);
        return s.rec;
    }
    Slot *slots_ = nullptr;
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

// The compiled form of a TL schema: one immutable C++ object, shared by the
// compiler that built it and by every parser made from it.
//
// One flat array of constructor records (constructors first, then methods),
// each with its parameters as an array of field records, plus the lookup
// maps over that array. `compile` builds a whole new TLSchema and only then
// publishes it; nothing changes a TLSchema afterwards. Readers hold it
// through `SchemaRef` (shared ownership), so a recompile never pulls records
// out from under a parser that is walking them.
//
// Every member is owned by value: texts are std::string, arrays
// std::vector, Python strings `PyOwned`. Destroying a TLSchema drops its
// Python references, so the last owner must hold the interpreter lock.
#ifndef QUARN_TL_H
#define QUARN_TL_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "tl_keys.h"
#include "tl_shared.h"

#include "../common/portable.h"

#include <functional>
#include <memory>
#include <new>
#include <stdint.h>
#include <stdlib.h>
#include <string>
#include <map>
#include <string_view>
#include <vector>

namespace tl {

// s.substr(pos, n) without its out_of_range check, whose libstdc++ helper
// (GLIBCXX_3.4.20) is newer than the manylinux baseline's: `pos` must be at
// most s.size().
inline std::string_view sub_view(std::string_view s, size_t pos,
                                 size_t n = std::string_view::npos) {
    return std::string_view(s.data() + pos, n < s.size() - pos ? n : s.size() - pos);
}

enum TLType : uint8_t {
    TL_TYPE_INT = 0,
    TL_TYPE_LONG = 1,
    TL_TYPE_DOUBLE = 2,
    TL_TYPE_STRING = 3,
    TL_TYPE_BYTES = 4,
    TL_TYPE_BOOL = 5,
    TL_TYPE_VECTOR = 6,
    TL_TYPE_OBJECT = 7,
    // Kinds that only the standard wire profile compiles (TLSchema::standard):
    // the default profile's walks never meet them.
    TL_TYPE_SLONG = 8,        // signed 64-bit integer
    TL_TYPE_INT128 = 9,       // 16 bytes, signed, little-endian
    TL_TYPE_INT256 = 10,      // 32 bytes, signed, little-endian
    TL_TYPE_BOXED_BOOL = 11,  // the word boolTrue or boolFalse
    TL_TYPE_TRUE = 12,        // a required `true`: no bytes, always True
    TL_TYPE_BARE_VECTOR = 13, // `vector<T>`: count and elements, no id
    TL_TYPE_BARE_OBJECT = 14, // `%T` or a constructor name: its fields, no id
    // A `string` field that a parser was asked to give back as bytes
    // (TLParser(..., bytes_fields=...)): packed as any string field,
    // unpacked as bytes. Either profile.
    TL_TYPE_RAW_STRING = 15,
};
constexpr int kTypeCount = 16;

constexpr uint32_t kBoolTrueId = 0x997275b5u;
constexpr uint32_t kBoolFalseId = 0xbc799737u;

struct TLConstructor;

// A strong reference held by a record. Movable, so that records can live in
// std::vector; dropped when the record dies.
struct PyDecref {
    void operator()(PyObject *o) const { Py_DECREF(o); }
};
using PyOwned = std::unique_ptr<PyObject, PyDecref>;

// What a field means to the walk besides its value: a flags word, the
// first of the record or a later one (TLField::flag_word says which). The
// default profile knows two, "flags" and "flags2", by their exact names; the
// standard one any number, by type "#".
enum TLFieldRole : uint8_t {
    TL_ROLE_VALUE = 0,
    TL_ROLE_FLAGS = 1,
    TL_ROLE_FLAGS2 = 2,
};

// The most flags words a record may have: a field's word index is a byte.
constexpr size_t kMaxFlagWords = 256;

// Bits of TLConstructor::rare.
constexpr uint8_t kRareUnreadBits = 1;
constexpr uint8_t kRareManyWords = 2;

// The flags words of one object that a walk reads or writes: the two that
// nearly every record has at most in a local array of the walk's own (see
// words()), more on the heap, freed with this.
class FlagWords {
public:
    static constexpr size_t kInline = 2;
    FlagWords() = default;
    ~FlagWords() {
        if (heap_ != nullptr)
            PyMem_Free(heap_);
    }
    FlagWords(const FlagWords &) = delete;
    FlagWords &operator=(const FlagWords &) = delete;
    // `n` zeroed words: `local` (kInline of them, zeroed by the caller) when
    // they do, else new ones; null with MemoryError set.
    uint32_t *words(size_t n, uint32_t *local) {
        if (n <= kInline) [[likely]]
            return local;
        heap_ = static_cast<uint32_t *>(PyMem_Calloc(n, sizeof(uint32_t)));
        if (heap_ == nullptr)
            PyErr_NoMemory();
        return heap_;
    }

private:
    uint32_t *heap_ = nullptr;
};

// What a value's kind alone does not say. For a vector (boxed or bare):
// `elem_type` is its elements' kind and `next` describes them in turn; it
// points back at the same level when there is nothing more to say. In the
// default profile the element type is derived from the vector's type text
// by dropping every "Vector<" and every ">"; in the standard profile each
// level is a vector of its own. For a bare object: `bare` is its
// constructor. Never null for a vector or bare object field.
struct TLVectorInfo {
    TLType elem_type = TL_TYPE_OBJECT;
    const TLVectorInfo *next = nullptr;
    const TLConstructor *bare = nullptr;
};

// The one-level descriptions, by element type: shared by every vector field
// whose elements are no vectors of more levels nor bare objects (nearly
// all), so that the walk of such a vector reads a record that stays in
// cache.
extern const TLVectorInfo kVectorOf[kTypeCount];

// Frees a vector field's levels, unless they are one of kVectorOf.
struct TLVectorLevelsFree {
    void operator()(const TLVectorInfo *levels) const {
        if (std::less<const TLVectorInfo *>()(levels, kVectorOf) ||
            !std::less<const TLVectorInfo *>()(levels, kVectorOf + kTypeCount))
            delete[] levels;
    }
};
using TLVectorLevels = std::unique_ptr<const TLVectorInfo[], TLVectorLevelsFree>;

// A strong reference that a record keeps as a cache and may replace while
// the schema is otherwise read-only: changed only with the interpreter lock
// held, dropped with the record. Movable, so that records can live in
// std::vector.
class KeyAlias {
public:
    KeyAlias() = default;
    KeyAlias(KeyAlias &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    KeyAlias &operator=(KeyAlias &&other) noexcept {
        Py_XSETREF(p_, other.p_);
        other.p_ = nullptr;
        return *this;
    }
    ~KeyAlias() { Py_XDECREF(p_); }
    PyObject *get() const { return p_; }
    void set(PyObject *key) const { Py_XSETREF(p_, Py_NewRef(key)); }

private:
    mutable PyObject *p_ = nullptr;
};

struct TLFieldName;

// TLField::vec_elem of a field whose levels are its TLFieldName's own.
constexpr uint8_t kVectorLevelsApart = 0xFF;

// One parameter of a constructor, as both walks read it for every object: a
// record of 16 bytes, aligned to 16, so that four share a cache line and
// walking an object's fields reads few lines. What they read only now and
// then (the name, the levels of a vector of vectors) is the field's
// TLFieldName, at the same index.
struct alignas(16) TLField {
    // The caller's own str object that last matched this field's key, so
    // that the same literal key is found next time by identity, without
    // hashing or comparing text.
    KeyAlias alias;
    TLType type = TL_TYPE_INT;
    TLFieldRole role = TL_ROLE_VALUE;
    bool is_optional = false;
    // Where an optional field's condition bit lives: bit `flag_bit`
    // (the bit number mod 32) of the word `flag_word`, 0 for the word of
    // the "flags" field and 1 for that of "flags2" (in the standard profile
    // the index of the "#" field the condition names). A condition without
    // a flags name is bit 0 of the first word. A flags word's own field:
    // the index of the word it is.
    uint8_t flag_bit = 0;
    uint8_t flag_word = 0;
    // Vector fields: the element type of a vector of one level (whose
    // levels are kVectorOf[vec_elem]), or kVectorLevelsApart.
    uint8_t vec_elem = kVectorLevelsApart;
    // An optional field whose flags word is not written before it (the
    // default profile names words by field name, so a condition may name a
    // word that comes later or not at all): a reader meets the field before
    // it has read the bit, so never reads it. Pack refuses a value that
    // would set its bit and writes nothing for it.
    bool bit_unread = false;

    // Whether `value`, given for this optional field, sets its condition
    // bit: any value but None, or for a Bool field carried by its bit alone
    // True itself.
    bool condition_met(PyObject *value) const {
        // Branch-free: along an object's keys, optional and required fields
        // and their values come in no order a branch could learn.
        const bool is_bool = type == TL_TYPE_BOOL;
        return ((value == Py_True) & is_bool) | ((value != Py_None) & !is_bool);
    }
    // Whether this value field writes nothing under the flags words
    // `flags`: an optional field whose bit is clear, or any optional Bool
    // field (carried by its bit alone).
    bool skipped(const uint32_t *flags) const {
        return is_optional &&
               (type == TL_TYPE_BOOL || ((flags[flag_word] >> flag_bit) & 1u) == 0);
    }
    // What `value`, given for this field, adds to the word
    // flags[flag_word]: its condition bit when the field is optional and
    // the value meets the condition (see condition_met), else nothing.
    uint32_t flag_from(PyObject *value) const {
        return (uint32_t)(condition_met(value) & is_optional) << flag_bit;
    }
    // Whether this field, when optional, carries bytes of its own when its
    // bit is set: all but an optional Bool, which its bit alone carries.
    bool carries_bytes() const { return type != TL_TYPE_BOOL; }
    // Whether this optional field's condition bit is set in `flags`.
    bool flag_set(const uint32_t *flags) const { return ((flags[flag_word] >> flag_bit) & 1u) != 0; }
    // Sets this optional field's condition bit in `flags`.
    void set_flag(uint32_t *flags) const { flags[flag_word] |= 1u << flag_bit; }
    // This field's element levels, `name` being its TLFieldName; null for
    // a field that is no vector nor bare object.
    const TLVectorInfo *levels(const TLFieldName &name) const;
};
static_assert(sizeof(TLField) == 16, "four field records per cache line");

// The rest of a field: its name, which is `py_name`'s text (up to its first
// NUL, as the compiler read it), and a vector field's element levels.
struct TLFieldName {
    PyOwned py_name; // the schema's own str of the name: the field's dict key
    // Vector fields only: the element levels, `vec[0]` being the first;
    // the `next` pointers point into this same array (or kVectorOf).
    TLVectorLevels vec;
};

inline const TLVectorInfo *TLField::levels(const TLFieldName &name) const {
    if (type != TL_TYPE_VECTOR && type != TL_TYPE_BARE_VECTOR && type != TL_TYPE_BARE_OBJECT)
        return nullptr;
    return vec_elem != kVectorLevelsApart ? &kVectorOf[vec_elem] : name.vec.get();
}

// One slot of a constructor's key table: a value field by the low 32 bits
// of its key's hash (enough to pass over other keys cheaply); `field` is -1
// in an empty slot. Eight bytes, so that a table stays in a few cache lines.
struct TLKeySlot {
    uint32_t hash32 = 0;
    int32_t field = -1;
};

// A value field's key as a caller's str is matched against it by text: its
// length and kind, and its text when short (up to 16 bytes, as nearly every
// key is) as TextWords, so that matching reads
// this record's line instead of the schema's str object as well, and
// compares two words whatever the length. One per field, in field order, so
// that the keys of a dict built in that order are matched in lines read one
// after another. A flags word's record has kind 0, which no str has: it
// matches no key.
struct alignas(32) TLKeyText {
    uint32_t length = 0; // in code points
    uint8_t kind = 0;    // 1, 2 or 4 bytes a code point
    // length * kind when the words hold the text, else kLongKey.
    uint8_t nbytes = kLongKey;
    TextWords words = {0, 0};

    static constexpr uint8_t kLongKey = 0xFF;

    // Whether the exact str `key`, whose hash's low bits are this key's,
    // has this key's text; `schema_key()` gives the schema's own str of it,
    // asked only for a key whose text does not ride along.
    template <class SchemaKey>
    bool same_key(PyObject *key, SchemaKey schema_key) const {
        if (((size_t)PyUnicode_GET_LENGTH(key) ^ length) | (PyUnicode_KIND(key) ^ kind))
            return false;
        // A compact str's data follows its header, which text_words may
        // read; every exact str is compact since 3.12, but that is the
        // interpreter's affair.
        if (!kTextWords || nbytes == kLongKey || !PyUnicode_IS_COMPACT(key))
            return same_text(schema_key(), key);
        const TextWords w = text_words(static_cast<const unsigned char *>(PyUnicode_DATA(key)), nbytes);
        return ((w.first ^ words.first) | (w.last ^ words.last)) == 0;
    }
};
static_assert(sizeof(TLKeyText) == 32, "two keys per cache line");

// Frees what make_key_table made.
struct TLKeySlotsFree {
    void operator()(TLKeySlot *slots) const { quarn::aligned_free(slots); }
};

// How many fields from the one after the last matched a key is looked for
// first, in order (see take_snapshot): a dict built in field order skips
// only the optional fields it lacks, and comparing a few fields in a row is
// cheaper than a probe of the key table. Eight: one equal_words8.
constexpr size_t kKeyWindow = 8;

// The key table of one constructor (see TLConstructor::key_slots): its
// slots, then in the same block, from a cache line's start, the TLKeyText
// of every field, then the low 32 bits of every field's key hash again (a
// flags word's 0), and kKeyWindow more words of 0, so that the hashes of
// any window of fields are read at once.
struct TLKeyTable {
    std::unique_ptr<TLKeySlot[], TLKeySlotsFree> slots; // a power of two in size, or null
    size_t mask = 0;                                    // the size - 1

    bool empty() const { return slots == nullptr; }
    // The key texts, by field index.
    const TLKeyText *texts() const {
        return reinterpret_cast<const TLKeyText *>(slots.get() + mask + 1);
    }
    // The key hashes' low bits, by field index, of a record of `nfields`
    // fields; `nfields + kKeyWindow` words.
    const uint32_t *hashes(size_t nfields) const { return hash_row(texts(), nfields); }

    // Where the hashes follow the `nfields` key texts at `texts`.
    static uint32_t *hash_row(TLKeyText *texts, size_t nfields) {
        return reinterpret_cast<uint32_t *>(texts + nfields);
    }
    static const uint32_t *hash_row(const TLKeyText *texts, size_t nfields) {
        return reinterpret_cast<const uint32_t *>(texts + nfields);
    }
};

// A key table of `cap` empty slots (a power of two, at least 8), the key
// texts of `nfields` fields and their hashes, that match nothing yet, in
// one block aligned to a cache line; null when memory runs out. Not by an
// array new: the aligned one is libstdc++ 7's (CXXABI_1.3.11), and one of a
// length known only at run time calls libstdc++ 4.9's
// __cxa_throw_bad_array_new_length (CXXABI_1.3.8), both newer than the
// manylinux baseline's.
inline TLKeySlot *make_key_table(size_t cap, size_t nfields) {
    if (cap > SIZE_MAX / 4 / sizeof(TLKeySlot) || nfields > SIZE_MAX / 4 / sizeof(TLKeyText))
        return nullptr;
    void *block = quarn::aligned_malloc(cap * sizeof(TLKeySlot) + nfields * sizeof(TLKeyText) +
                                            (nfields + kKeyWindow) * sizeof(uint32_t),
                                        64);
    if (block == nullptr)
        return nullptr;
    auto *slots = static_cast<TLKeySlot *>(block);
    for (size_t i = 0; i < cap; i++)
        new (&slots[i]) TLKeySlot{};
    auto *texts = reinterpret_cast<TLKeyText *>(slots + cap);
    for (size_t i = 0; i < nfields; i++)
        new (&texts[i]) TLKeyText{};
    memset(TLKeyTable::hash_row(texts, nfields), 0, (nfields + kKeyWindow) * sizeof(uint32_t));
    return slots;
}

// The allocator of arrays of cache-line records: see quarn::aligned_malloc.
template <class T> struct AlignedAllocator {
    using value_type = T;
    AlignedAllocator() noexcept = default;
    template <class U> AlignedAllocator(const AlignedAllocator<U> &) noexcept {}
    T *allocate(size_t n) {
        void *p = n <= SIZE_MAX / sizeof(T) ? quarn::aligned_malloc(n * sizeof(T), alignof(T))
                                            : nullptr;
        if (p == nullptr)
            throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t) noexcept { quarn::aligned_free(p); }
    template <class U> bool operator==(const AlignedAllocator<U> &) const noexcept { return true; }
};

// One constructor or method. What pack and unpack read of every object
// fills the first 64 bytes, and a record starts a cache line, so that an
// object's walk reads one line of it besides the field records.
struct alignas(64) TLConstructor {
    uint32_t id = 0;
    bool has_optional = false; // false skips the flags pass when encoding
    // Whether a value field is called "_": only then is the "_" key of a
    // dict also a field's value.
    bool has_underscore_field = false;
    // Whether some condition bit is shared by two or more optional fields,
    // one of which carries bytes (see shared_bits).
    bool has_shared_bits = false;
    // The cases that pack looks for only when this says so (kRare*): a
    // field whose bit is never read (TLField::bit_unread), more than two
    // flags words.
    uint8_t rare = 0;
    // One bit per field (of the first 64), set for the fields that are
    // written whatever the dict holds: the flags words and every field that
    // is not optional.
    uint64_t always_written = 0;
    // The value fields (not "flags"/"flags2") by key, so that pack can walk
    // a dict's own items instead of looking every field up; open
    // addressing, a power of two in size. Empty when two fields share a
    // key, which leaves pack to look the fields up one by one.
    TLKeyTable key_slots;
    std::vector<TLField> fields;
    // What a decoded object of this constructor starts as: "_" with the
    // name, then every field's key, in order, holding None (False for an
    // optional Bool field). Decoding copies it and sets only what the
    // message holds. Null when two fields share a key, where the order of
    // assignments decides the result and every field is assigned instead.
    PyOwned decoded_template;
    // The first cache line ends here.
    // The condition bits, per flags word, that two or more optional fields
    // share, one of them carrying bytes (not an optional Bool, which its bit
    // alone carries). Once such a bit is set, every field on it that carries
    // bytes must be written, or a reader that sees the bit would read a
    // field that is not there.
    std::vector<uint32_t> shared_bits; // one per flags word
    // One bit per field (of the first 64) that carries bytes on one of
    // shared_bits: the fields pack checks once such a bit is set.
    uint64_t on_shared_bits = 0;
    std::vector<TLFieldName> names; // one per field, at the same index
    // How many flags words an object of this record has (two in the default
    // profile, whose conditions may name "flags2" without such a field).
    size_t nwords = 2;
    // Whether an object of this constructor may take no bytes at all (no
    // flags word, every field optional, a `true` or a bare object, which
    // may itself take none): a vector of such objects would not be bounded
    // by its input, so none may be declared.
    bool may_take_no_bytes = false;
    PyOwned py_name;  // `name` as a str, the "_" value of decoded objects
    std::string name; // UTF-8 of the entry's name, up to its first NUL

    // The index of the value field whose key is the exact str `key` (hash
    // `h`), or -1. Takes no alias.
    int32_t field_for_key(PyObject *key, Py_hash_t h) const;
    // Field i's dict key.
    PyObject *field_key(size_t i) const { return names[i].py_name.get(); }
    // Field i's element levels, or null for a field that is no vector.
    const TLVectorInfo *vector_info(size_t i) const { return fields[i].levels(names[i]); }
};

class TLSchema;
using SchemaRef = Shared<const TLSchema>;

} // namespace tl

#include "tl_maps.h"

namespace tl {

// What the schema's constructors (not its methods) say of one type name.
struct TLTypeEntry {
    size_t constructor_count = 0;
    const TLConstructor *last = nullptr; // the last constructor of the type
};

class TLSchema {
public:
    // Every record, in schema order. Sized once by the compiler and never
    // grown afterwards, so the maps' pointers stay valid.
    std::vector<TLConstructor, AlignedAllocator<TLConstructor>> constructors;
    // The standard wire profile: boxed Bool, signed long, real nested
    // vectors, bare types, flags words by type "#" (see docs/tl-profiles.md).
    bool standard = false;
    // Type names and constructor names (the later of two equal ones), by
    // their UTF-8: what a type text resolves against.
    std::map<std::string, TLTypeEntry, std::less<>> types;
    std::map<std::string, const TLConstructor *, std::less<>> constructor_names;
    IdMap id_map;     // id -> record; the later of two equal ids wins
    NameMap name_map; // UTF-8 name -> record; likewise
    StrMap str_map;   // the same names as str objects: pack's fast path

    // The record a constructor name given as a str stands for, or null
    // (with an exception set only when the name cannot be encoded). The
    // key is the name's UTF-8 up to its first NUL.
    const TLConstructor *find_name(PyObject *name) const;
};

inline int32_t TLConstructor::field_for_key(PyObject *key, Py_hash_t h) const {
    const TLKeySlot *slots = key_slots.slots.get();
    const size_t mask = key_slots.mask;
    for (size_t i = (size_t)h & mask;; i = (i + 1) & mask) {
        const TLKeySlot &s = slots[i];
        if (s.field < 0)
            return -1;
        // The slot's hash bits are the key text's: only the text is left
        // to compare, and the schema's str is read only for a long key.
        if (s.hash32 == (uint32_t)h) {
            const size_t j = (size_t)s.field;
            if (fields[j].alias.get() == key ||
                key_slots.texts()[j].same_key(key, [this, j] { return field_key(j); }))
                return s.field;
        }
    }
}

} // namespace tl

#endif // QUARN_TL_H

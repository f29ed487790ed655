// TLParser: packs dictionaries into TL messages and unpacks them.
//
// The parser object holds its compiled schema and nothing else that a call
// changes: each `unpack` walks its input with a Reader and each `pack`
// builds its message with a Writer, both locals of that call. A call that
// caller code starts inside another (a conversion hook that packs, say) is
// therefore just another call. Decoding lives in tl_decode.cpp, encoding in
// tl_encode.cpp, the failure path in tl_path.cpp, the object and its two
// entry points in tl_parser.cpp.
#ifndef QUARN_TL_PARSER_H
#define QUARN_TL_PARSER_H

#include "tl.h"
#include "tl_compiler.h"

#include "../common/py_compat.h"
#include "../common/stack_limit.h"

#include <stddef.h>
#include <stdint.h>

namespace tl {

constexpr uint32_t kVectorId = 0x1cb5c415u;
constexpr size_t kMaxFramedLength = 0xFFFFFF; // three length bytes

struct TLParserObject {
    PyObject_HEAD
    // The compiler the schema came from, kept for the cycle collector's view
    // of the object; None once the collector has cleared it. The walks never
    // consult it.
    PyObject *_compiler;
    // The schema the parser was built with; shared with the compiler until
    // that compiles again. Constructed in place by tp_new.
    SchemaRef schema;
    // TLParser(..., strict=True): pack refuses keys that name no field and
    // required fields that are missing.
    bool strict;
};

extern PyTypeObject TLParserType;
bool init_parser_names();

// How deep one walk (a pack or an unpack) is, and how deep the thread's
// stack lets it go.
struct WalkDepth {
    WalkDepth();
    // This thread's stack floor for DepthGuard (kStackMargin above the end).
    static uintptr_t current_stack_floor();
    int levels = 0;
    // The lowest stack address a level may start at (see
    // DepthGuard); 0 when the system does not tell a thread's stack bounds.
    uintptr_t stack_floor = 0;
};

// One level of a walk's nesting. Every level ends in RecursionError, never
// in a stack overflow, at any nesting and in any thread with a stack of
// 256 KiB or more:
//
// - Each level compares the stack position with the thread's stack floor
//   (read once per thread, kept kStackMargin above the stack's end): 3.12
//   and 3.13 count levels, not bytes, in their own check.
// - The interpreter's check guards every level past the first few (on 3.14
//   and later it measures the real stack). The first few go without it:
//   each is a call into the interpreter and its thread state, which costs
//   more than the levels themselves, and the floor already guards them.
//
// A walk also stops at kMaxDepth levels of its own, whatever the stack and
// the interpreter's limit (3.13 allows 10,000 C levels): an untrusted
// message, or a dict that contains itself, ends the same way everywhere.
class DepthGuard {
public:
    DepthGuard(WalkDepth *depth, const char *where) : depth_(depth) {
        const int level = ++depth_->levels;
        if (level > kMaxDepth ||
            (depth_->stack_floor != 0 && quarn::stack_position() < depth_->stack_floor)) {
            too_deep(where);
            return;
        }
        if (level > kUnguarded) {
            entered_ = Py_EnterRecursiveCall(where) == 0;
            ok_ = entered_;
        }
    }
    ~DepthGuard() {
        if (entered_)
            Py_LeaveRecursiveCall();
        --depth_->levels;
    }
    DepthGuard(const DepthGuard &) = delete;
    DepthGuard &operator=(const DepthGuard &) = delete;
    // False with RecursionError set.
    bool ok() const { return ok_; }

    // Room left below the last checked level, for what runs there.
    static constexpr size_t kStackMargin = 64 * 1024;

private:
    void too_deep(const char *where) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        ok_ = false;
    }
    static constexpr int kUnguarded = 8;
    static constexpr int kMaxDepth = 1500;
    WalkDepth *depth_;
    bool entered_ = false;
    bool ok_ = true;
};

inline WalkDepth::WalkDepth() { stack_floor = current_stack_floor(); }

// Where a walk failed: the chain of (constructor, field, vector index) from
// the top object down, gathered while the failure unwinds, innermost first.
// Recording never raises and never allocates a Python object; should memory
// for a deep path run out, the outer segments are dropped.
class FailurePath {
public:
    FailurePath() = default;
    FailurePath(const FailurePath &) = delete;
    FailurePath &operator=(const FailurePath &) = delete;
    ~FailurePath();

    // The vector element that failed inside the field about to be added.
    void set_index(Py_ssize_t index) { pending_index_ = index; }
    // One level: `field` may be null when the failure was not in a field,
    // and `ctor` when it was in a top-level vector.
    void add(const TLConstructor *ctor, const TLField *field);
    // Forgets the segments recorded so far (a pending index stays).
    void clear_segments() { count_ = 0; }
    // Records a pending index on its own, as the top-level vector's.
    void flush_index() {
        if (pending_index_ >= 0)
            add(nullptr, nullptr);
    }

    // Adds the note "while <verb> a.b -> c.d[2]" to the pending exception,
    // keeping its class and message, unless the path is empty or the
    // exception already carries such a note from an inner walk.
    void annotate(const char *verb) const;
    // The path as data, from the top down: the top constructor's name, then
    // each field's name and vector index (a new tuple), or null with no
    // exception set when it cannot be made. Leaves a pending exception be.
    PyObject *as_tuple() const;

private:
    struct Segment {
        const TLConstructor *ctor;
        const TLField *field;
        Py_ssize_t index;
    };
    static constexpr size_t kInline = 16;
    Segment inline_[kInline];
    Segment *segs_ = inline_;
    size_t count_ = 0;
    size_t cap_ = kInline;
    Py_ssize_t pending_index_ = -1;
};

// One unpack: a bounds-checked walk over the caller's own bytes, which the
// caller keeps alive and unchanged (being `bytes`, or a buffer view held
// for the call) for the Reader's life. The message starts at `data`, which
// is `base` bytes into the caller's buffer: positions in messages count
// from the buffer's start, padding from the message's.
class Reader {
public:
    Reader(const TLSchema &schema, const uint8_t *data, size_t size, size_t base = 0)
        : schema_(schema), buf_(data), size_(size), base_(base) {}

    // The decoded message, or null with an exception set, noted with the
    // path to the failing field.
    PyObject *unpack();
    // As unpack, for a top-level value of kind `type` (`aux` as for a
    // field of that kind) instead of a boxed object.
    PyObject *unpack_typed(TLType type, const TLVectorInfo *aux);
    // The offset in the caller's buffer just past what was read, padding
    // included (a read never passes the end: a frame's padding must fit).
    size_t end() const { return base_ + (pos_ < size_ ? pos_ : size_); }

    // The walk. Running out of input sets `error_` and yields a fallback
    // value; content that cannot be right raises at once.
    PyObject *_read_object();
    PyObject *_read_value(TLType field_type, const TLVectorInfo *vec);
    PyObject *_read_vector(const TLVectorInfo *vec, bool bare = false);
    PyObject *read_bare(const TLConstructor *c);
    PyObject *read_fields(const TLConstructor *c);
    PyObject *read_boxed_bool();
    PyObject *read_wide(size_t n);
    uint32_t _read_int32();
    uint64_t _read_int64();
    double _read_double();
    PyObject *_read_bytes();
    PyObject *_read_string();

private:
    // The next n input bytes, or null with the failure flag set and the
    // position left where it was.
    const uint8_t *_take(size_t n);
    // A length frame; false when the input ran out (position as the
    // shortage left it).
    bool read_frame(const uint8_t **data, size_t *len);
    // Records `field` of `ctor` on the path of a raised exception.
    void note_raise(const TLConstructor *ctor, const TLField *field);
    // `value` (may be null), or the parse error a shortage left, noted.
    PyObject *finish(PyObject *value);

    // Records where content that cannot be right was found (an offset in
    // the caller's buffer), for the exception's `position`.
    void fail_at(size_t offset) { fail_pos_ = base_ + offset; }

    const TLSchema &schema_;
    const uint8_t *buf_;
    size_t size_;
    size_t base_;
    size_t pos_ = 0;
    bool error_ = false;
    // Where a raised exception was found (fail_at); SIZE_MAX for none.
    size_t fail_pos_ = SIZE_MAX;
    // A RuntimeError raised for a count that reads as negative, which is no
    // shortage.
    bool bad_count_ = false;
    WalkDepth depth_;
    // False while the path describes the first shortage, true once it
    // describes an exception instead (which is what the caller then sees).
    bool raising_ = false;
    FailurePath path_;
};

// The field values of the objects a pack is writing: one run of slots per
// open object, innermost last, each slot empty or a value taken from the
// object's dict. Kept by the Writer rather than in each level's frame, so
// that a level of nesting costs little stack; inline up to kInline slots in
// all.
//
// The slots start out borrowed: a dict keeps its values alive for as long as
// no caller code runs, and until then nothing but the walk itself touches
// them. Before the walk first calls anything that can run caller code (a
// conversion hook, an iterator, a mapping's `get`, a key's __eq__), the
// Writer calls hold_all(): every slot then takes a strong reference, and so
// does every slot filled after it, until the pack ends. A value in a slot is
// therefore always alive while the walk uses it, whatever that code does to
// the dicts, and a pack that runs no caller code pays no reference counting
// for its snapshots.
class ValueStack {
public:
    ValueStack() = default;
    ValueStack(const ValueStack &) = delete;
    ValueStack &operator=(const ValueStack &) = delete;
    ~ValueStack();

    // Opens a run of `n` empty slots at *base; false with MemoryError set.
    bool push(size_t n, size_t *base);
    // Closes the slots from `base` up, dropping their references once they
    // are strong.
    void pop(size_t base);
    // Valid until the next push, which may move the slots.
    PyObject *at(size_t i) const { return slots_[i]; }
    // Puts `value`, which the caller's dict holds, in an empty slot: kept
    // borrowed, or with a reference of its own once the slots are strong.
    void hold(size_t i, PyObject *value) {
        slots_[i] = value;
        if (strong_)
            Py_INCREF(value);
    }
    // Puts the new reference `owned` in an empty slot; only once the slots
    // are strong (a caller that made a new reference has run caller code).
    void adopt(size_t i, PyObject *owned) { slots_[i] = owned; }
    // Empties slot i.
    void drop(size_t i) {
        PyObject *v = slots_[i];
        slots_[i] = nullptr;
        if (strong_)
            Py_XDECREF(v);
    }
    // Makes every slot, now and from now on, a strong reference. Called
    // before anything that can run caller code; cheap once done.
    void hold_all() {
        if (strong_)
            return;
        for (size_t i = 0; i < top_; i++)
            Py_XINCREF(slots_[i]);
        strong_ = true;
    }

private:
    static constexpr size_t kInline = 128;
    PyObject **slots_ = inline_;
    size_t top_ = 0;
    size_t cap_ = kInline;
    bool strong_ = false;
    PyObject *inline_[kInline];
};

// One object's run of a ValueStack, closed when the object is done.
class ValueFrame {
public:
    ValueFrame(ValueStack *stack, size_t n) : stack_(stack), n_(n) { ok_ = stack->push(n, &base_); }
    ~ValueFrame() {
        if (ok_)
            stack_->pop(base_);
    }
    ValueFrame(const ValueFrame &) = delete;
    ValueFrame &operator=(const ValueFrame &) = delete;
    bool ok() const { return ok_; }
    PyObject *get(size_t i) const { return stack_->at(base_ + i); }
    // See ValueStack::hold and ValueStack::adopt.
    void hold(size_t i, PyObject *value) { stack_->hold(base_ + i, value); }
    void adopt(size_t i, PyObject *owned) { stack_->adopt(base_ + i, owned); }
    // Empties every slot.
    void clear() {
        for (size_t i = 0; i < n_; i++)
            stack_->drop(base_ + i);
    }

private:
    ValueStack *stack_;
    size_t n_;
    size_t base_ = 0;
    bool ok_;
};

// One pack: the message is built in a buffer of the Writer's own, inline for
// small messages, and copied once into the result.
class Writer {
public:
    Writer(const TLSchema &schema, bool strict) : schema_(schema), strict_(strict) {}
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    ~Writer();

    // The encoded message, or null with an exception set, noted with the
    // path to the failing field.
    PyObject *pack(PyObject *value);
    // As pack, for a top-level value of kind `type` (`aux` as for a field
    // of that kind) instead of a boxed object.
    PyObject *pack_typed(PyObject *value, TLType type, const TLVectorInfo *aux);

    // The walk; each returns false with an exception set.
    bool _write_object(PyObject *value);
    bool _write_value(PyObject *value, TLType field_type, const TLVectorInfo *vec);
    // What _write_value does not finish inline: text, doubles, and every
    // conversion that is no exact int or bool.
    bool write_value_rest(PyObject *value, TLType field_type);
    bool _write_vector(PyObject *vector, const TLVectorInfo *vec, bool bare = false);
    bool write_wide(PyObject *value, size_t n);
    bool _write_missing(TLType field_type, const TLVectorInfo *aux);
    bool _write_int32(uint32_t value);
    bool _write_int64(uint64_t value);
    bool _write_double(double value);
    bool _write_bytes(PyObject *data);
    bool _write_string(PyObject *data);
    bool _write_frame(const char *data, size_t len);

    // Room for `needed` more bytes at the position: the one growth path,
    // doubling. False with MemoryError "Cannot reallocate buffer".
    bool _ensure_buffer(size_t needed) { return cap_ - pos_ >= needed || grow(needed); }

private:
    bool grow(size_t needed);
    void fail();
    // To be called before anything that can run caller code: see
    // ValueStack.
    void before_caller_code() { values_.hold_all(); }
    const TLConstructor *constructor_named(PyObject *name, PyObject *value);
    bool write_dict(PyObject *dict);
    bool write_mapping(PyObject *value);
    bool write_bare(PyObject *value, const TLConstructor *c);
    bool write_dict_fields_many(const TLConstructor *c, PyObject *dict, quarn::DictItems *items,
                                bool boxed);
    bool write_dict_fields_with(const TLConstructor *c, PyObject *dict, quarn::DictItems *items,
                                bool boxed, uint32_t *flags);
    bool write_dict_fields(const TLConstructor *c, PyObject *dict, quarn::DictItems *items,
                           bool boxed);
    bool check_strict(const TLConstructor *c, PyObject *dict, const ValueFrame *values);
    bool take_snapshot(const TLConstructor *c, PyObject *dict, quarn::DictItems *items,
                       ValueFrame *values, uint32_t *flags, uint64_t *due);
    bool write_snapshot_field(const TLConstructor *c, size_t i, const ValueFrame &values,
                              const uint32_t *flags, bool due);
    bool write_mapping_fields(const TLConstructor *c, PyObject *mapping, bool boxed);

    static constexpr size_t kInlineBytes = 4096;
    const TLSchema &schema_;
    const bool strict_;
    uint8_t *buf_ = inline_;
    size_t cap_ = kInlineBytes;
    size_t pos_ = 0;
    WalkDepth depth_;
    FailurePath path_;
    ValueStack values_;
    // Whether the last dict walked had keys of its own, not the fields'
    // aliases: where the next one starts matching (see take_snapshot).
    bool keys_own_ = false;
    uint8_t inline_[kInlineBytes];
};

} // namespace tl

#endif // QUARN_TL_PARSER_H

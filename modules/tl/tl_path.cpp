// The failure path of a pack or unpack walk, and the note it becomes.
//
// Nothing is recorded while a walk succeeds: each level adds its segment
// only as a failure passes through it, so the cost falls on the error path
// alone. The note leaves the exception's class and message as they were.

#include "tl_parser.h"

#include "tl_errors.h"

#include "../common/py_helpers.h"

#include <new>
#include <string.h>
#include <string>

using quarn::Ref;

namespace tl {

namespace {

constexpr const char *kNotePrefixes[] = {"while packing ", "while unpacking "};

// True when `exc` already has a note of ours, left by a walk that the
// failing caller code had started itself.
bool has_walk_note(PyObject *exc) {
    Ref notes(PyObject_GetAttr(exc, S.notes));
    if (!notes) {
        PyErr_Clear();
        return false;
    }
    if (!PyList_Check(notes.get()))
        return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(notes.get()); i++) {
        PyObject *note = PyList_GET_ITEM(notes.get(), i);
        if (!PyUnicode_Check(note))
            continue;
        const char *utf8 = PyUnicode_AsUTF8AndSize(note, nullptr);
        if (utf8 == nullptr) {
            PyErr_Clear();
            continue;
        }
        for (const char *prefix : kNotePrefixes) {
            if (strncmp(utf8, prefix, strlen(prefix)) == 0)
                return true;
        }
    }
    return false;
}

// The name of `field`, a field of `ctor`, as the schema gave it, up to its
// first NUL. The compile already encoded the str, which keeps that
// encoding, so this does not fail; should it, the exception being noted
// stays the one pending.
const char *field_name(const TLConstructor *ctor, const TLField *field) {
    const size_t i = (size_t)(field - ctor->fields.data());
    const char *utf8 = PyUnicode_AsUTF8AndSize(ctor->field_key(i), nullptr);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return utf8;
}

} // namespace

FailurePath::~FailurePath() {
    if (segs_ != inline_)
        PyMem_Free(segs_);
}

void FailurePath::add(const TLConstructor *ctor, const TLField *field) {
    const Py_ssize_t index = pending_index_;
    pending_index_ = -1;
    if (count_ == cap_) {
        const size_t cap = cap_ * 2;
        Segment *grown = static_cast<Segment *>(PyMem_Malloc(cap * sizeof(Segment)));
        if (grown == nullptr)
            return; // the outer levels go unrecorded
        memcpy(grown, segs_, count_ * sizeof(Segment));
        if (segs_ != inline_)
            PyMem_Free(segs_);
        segs_ = grown;
        cap_ = cap;
    }
    segs_[count_++] = Segment{ctor, field, index};
}

uintptr_t WalkDepth::current_stack_floor() {
    // The bounds of this thread's stack, in the thread's own storage: they
    // end with the thread, so a new thread starts by asking for its own,
    // even when the system hands it the id of one that has ended and maps
    // its (smaller) stack inside the old one's range. Asked again when the
    // walk runs outside them (code on an alternate stack).
    struct Kept {
        quarn::StackBounds bounds;
        bool asked;
    };
    static thread_local Kept kept QUARN_TLS_FAST; // zero-filled in each new thread
    const uintptr_t here = quarn::stack_position();
    if (!kept.asked || (kept.bounds.low != 0 && (here <= kept.bounds.low || here >= kept.bounds.high))) {
        kept.bounds = quarn::read_stack_bounds();
        kept.asked = true;
    }
    if (kept.bounds.low == 0)
        return 0; // unknown: the level count alone guards
    return kept.bounds.low + DepthGuard::kStackMargin;
}

PyObject *FailurePath::as_tuple() const {
    PyObject *exc = PyErr_GetRaisedException();
    Ref items(PyList_New(0));
    // Names of nested constructors are left out: the path addresses the
    // value, value["items"][1]["id"], as a caller wrote it.
    for (size_t k = count_; items && k-- > 0;) {
        const Segment &s = segs_[k];
        Ref parts[3];
        if (s.ctor != nullptr && k + 1 == count_)
            parts[0].reset(Py_NewRef(s.ctor->py_name.get()));
        if (s.field != nullptr)
            parts[1].reset(Py_NewRef(s.ctor->field_key((size_t)(s.field - s.ctor->fields.data()))));
        if (s.index >= 0) {
            parts[2].reset(PyLong_FromSsize_t(s.index));
            if (!parts[2])
                items.reset(nullptr);
        }
        for (Ref &part : parts) {
            if (items && part && PyList_Append(items.get(), part.get()) < 0)
                items.reset(nullptr);
        }
    }
    PyObject *path = items ? PyList_AsTuple(items.get()) : nullptr;
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    return path;
}

void FailurePath::annotate(const char *verb) const {
    if (count_ == 0)
        return;
    PyObject *exc = PyErr_GetRaisedException();
    if (exc == nullptr)
        return;
    if (has_walk_note(exc)) {
        PyErr_SetRaisedException(exc);
        return;
    }
    std::string text;
    try {
        text = std::string("while ") + verb + " ";
        for (size_t k = count_; k-- > 0;) {
            const Segment &s = segs_[k];
            if (s.ctor != nullptr)
                text += s.ctor->name;
            if (s.field != nullptr) {
                text += '.';
                text += field_name(s.ctor, s.field);
            }
            if (s.index >= 0) {
                text += '[';
                text += std::to_string(s.index);
                text += ']';
            }
            if (k > 0)
                text += " -> ";
        }
    } catch (const std::bad_alloc &) {
        text.clear(); // a note that cannot be made leaves the exception as it was
    }
    PyErr_SetRaisedException(exc);
    if (!text.empty())
        add_note(text.data(), text.size());
}

} // namespace tl

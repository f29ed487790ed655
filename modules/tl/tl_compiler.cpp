// TLSchemaCompiler: JSON schema in, one TLSchema object (tl.h) out. Every
// check accepts only the exact built-in types, because that is all that
// json.loads produces; a dict handed in directly is held to the same shape.
// The caller's objects are never changed: the methods are appended to a copy
// of the constructor list.
//
// A compile fills a schema of its own and publishes it only when it is
// complete; a failure drops it whole. The std containers report exhaustion
// with std::bad_alloc, which is caught here and turned into MemoryError.

#include "tl_compiler.h"

#include "../common/py_helpers.h"
#include "tl_dict.h"
#include "tl_errors.h"

#include <initializer_list>
#include <new>
#include <string.h>
#include <string>
#include <string_view>
#include <vector>

using quarn::Sig;
using quarn::parse_args;
using quarn::Ref;

namespace tl {

namespace {

// dict.get(key, default) on an exact dict, into *out; false with an
// exception set when the lookup itself failed.
bool get_or(PyObject *dict, PyObject *key, PyObject *fallback, Ref *out) {
    const int found = dict_get_ref(dict, key, out);
    if (found == 0)
        out->reset(Py_NewRef(fallback));
    return found >= 0;
}

// The UTF-8 of `text` up to its first NUL, which is as far as names are
// kept. Null with UnicodeEncodeError set for a lone surrogate.
const char *utf8_of(PyObject *text) { return PyUnicode_AsUTF8AndSize(text, nullptr); }


// The classification of a parameter's complete type text; a null type is
// refused here.
bool classify_param_type(PyObject *type_str, TLType *out) {
    if (type_str == Py_None) {
        PyErr_SetString(PyExc_TypeError, "argument of type 'NoneType' is not iterable");
        return false;
    }
    Py_ssize_t len;
    const char *utf8 = PyUnicode_AsUTF8AndSize(type_str, &len);
    if (utf8 == nullptr)
        return false;
    *out = classify_type(utf8, (size_t)len);
    return true;
}

bool is_str_or_none(PyObject *o) { return o == Py_None || PyUnicode_CheckExact(o); }

// int(value) reduced to the unsigned 32-bit id: negative values stand for
// their two's-complement pattern.
bool reduce_id(PyObject *value, uint32_t *out) {
    Ref num(PyLong_CheckExact(value) ? Py_NewRef(value) : PyNumber_Long(value));
    if (!num)
        return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(num.get(), &overflow);
    if (v == -1 && PyErr_Occurred())
        return false;
    if (overflow == 0 && v < 0) {
        *out = (uint32_t)((unsigned long long)v & 0xFFFFFFFFull);
        return true;
    }
    if (overflow < 0) {
        Ref mask(PyLong_FromUnsignedLong(0xFFFFFFFFul));
        if (!mask)
            return false;
        num.reset(PyNumber_And(num.get(), mask.get()));
        if (!num)
            return false;
    }
    unsigned long long u = PyLong_AsUnsignedLongLong(num.get());
    if (u == (unsigned long long)-1 && PyErr_Occurred())
        return false;
    if (u > 0xFFFFFFFFull) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "uint32_t");
        return false;
    }
    *out = (uint32_t)u;
    return true;
}

// The condition of an optional field, the text before the first "?".
// A condition without "." records nothing but the optional mark.
bool parse_condition(TLField *f, const char *cond, size_t len) {
    const char *dot = static_cast<const char *>(memchr(cond, '.', len));
    if (dot == nullptr)
        return true;
    const size_t name_len = (size_t)(dot - cond);
    const char *bit = dot + 1;
    const size_t bit_len = len - name_len - 1;
    if (memchr(bit, '.', bit_len) != nullptr) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
        return false;
    }
    Ref bit_text(PyUnicode_DecodeUTF8(bit, (Py_ssize_t)bit_len, "strict"));
    if (!bit_text)
        return false;
    Ref num(PyLong_FromUnicodeObject(bit_text.get(), 10));
    if (!num)
        return false;
    long long v = PyLong_AsLongLong(num.get());
    if (v == -1 && PyErr_Occurred())
        return false;
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
        return false;
    }
    f->flag_bit = (uint8_t)((uint32_t)v & 31u);
    f->flag_word = name_len == 6 && memcmp(cond, "flags2", 6) == 0 ? 1 : 0;
    return true;
}

// A field of a standard-profile schema whose type is resolved once every
// record is filled: a type may name a constructor further on.
struct PendingType {
    TLConstructor *rec;
    size_t field;
    std::string text;
};

// What one compile keeps while it fills the records.
struct Build {
    bool standard = false;
    // One str per distinct field name met so far in this schema (see
    // build_schema).
    PyObject *names = nullptr;
    // Each record's result type: "type" when a non-empty str, else the name.
    std::vector<std::string> result_types;
    std::vector<PendingType> pending;
};

// "<entry>.<param>: " and `text`, as the ValueError of a standard-profile
// field that does not compile.
void field_error(const TLConstructor *rec, const TLFieldName *fn, const std::string &text) {
    Py_ssize_t len;
    const char *param = PyUnicode_AsUTF8AndSize(fn->py_name.get(), &len);
    if (param == nullptr)
        return;
    std::string msg = rec->name + "." + std::string(param, (size_t)len) + ": " + text;
    Ref u(PyUnicode_DecodeUTF8(msg.data(), (Py_ssize_t)msg.size(), "replace"));
    if (u)
        PyErr_SetObject(PyExc_ValueError, u.get());
}

// The standard profile's reading of field `j` of `rec`, whose type text is
// `type_utf8`: "#" is a flags word (the first of the record word 0, the
// second word 1); a condition names an earlier "#" field and a bit 0..31;
// an optional `true` is carried by its bit; every other type is resolved
// later (Build::pending). May throw std::bad_alloc.
bool fill_standard_type(TLConstructor *rec, size_t j, const char *type_utf8, size_t type_len,
                        Build *b) {
    TLField *f = &rec->fields[j];
    const TLFieldName *fn = &rec->names[j];
    const std::string_view text(type_utf8, type_len);
    const size_t q = text.find('?');
    if (q == std::string_view::npos) {
        if (text == "#") {
            size_t words = 0;
            for (size_t k = 0; k < j; k++)
                words += rec->fields[k].role != TL_ROLE_VALUE;
            if (words >= kMaxFlagWords) {
                field_error(rec, fn, "more than 256 '#' fields");
                return false;
            }
            f->role = words == 0 ? TL_ROLE_FLAGS : TL_ROLE_FLAGS2;
            f->flag_word = (uint8_t)words;
            rec->nwords = words + 1 > 2 ? words + 1 : 2;
            f->type = TL_TYPE_INT;
            // A flags word is no dict key: no key may match it by identity.
            f->alias = KeyAlias();
            return true;
        }
        f->type = TL_TYPE_OBJECT; // until resolved
        b->pending.push_back(PendingType{rec, j, std::string(text)});
        return true;
    }
    f->is_optional = true;
    rec->has_optional = true;
    const std::string_view cond = sub_view(text, 0, q);
    const size_t dot = cond.find('.');
    const TLField *word = nullptr;
    if (dot != std::string_view::npos) {
        const std::string_view word_name = sub_view(cond, 0, dot);
        for (size_t k = 0; k < j; k++) {
            if (rec->fields[k].role == TL_ROLE_VALUE)
                continue;
            Py_ssize_t n;
            const char *name = PyUnicode_AsUTF8AndSize(rec->names[k].py_name.get(), &n);
            if (name == nullptr)
                return false;
            if (std::string_view(name, (size_t)n) == word_name)
                word = &rec->fields[k];
        }
    }
    if (word == nullptr) {
        field_error(rec, fn, "condition '" + std::string(cond) + "' names no earlier '#' field");
        return false;
    }
    const std::string_view bit = sub_view(cond, dot + 1);
    unsigned value = 0;
    bool ok = !bit.empty() && bit.size() <= 2;
    for (char ch : bit) {
        ok = ok && ch >= '0' && ch <= '9';
        value = value * 10 + (unsigned)(ch - '0');
    }
    if (!ok || value > 31) {
        field_error(rec, fn, "condition '" + std::string(cond) + "' needs a bit 0..31");
        return false;
    }
    f->flag_bit = (uint8_t)value;
    f->flag_word = word->flag_word;
    const std::string_view rest = sub_view(text, q + 1);
    if (rest == "true") {
        f->type = TL_TYPE_BOOL; // carried by its bit alone
        return true;
    }
    f->type = TL_TYPE_OBJECT; // until resolved
    b->pending.push_back(PendingType{rec, j, std::string(rest)});
    return true;
}

bool fill_field(TLConstructor *rec, size_t j, PyObject *param, Build *b) {
    TLField *f = &rec->fields[j];
    TLFieldName *fn = &rec->names[j];
    if (!PyDict_CheckExact(param)) {
        if (param == Py_None)
            PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        else
            expected_type("dict", param);
        return false;
    }
    Ref name, type;
    for (auto [key, slot] : {std::pair{S.name, &name}, std::pair{S.type, &type}}) {
        const int found = dict_get_ref(param, key, slot);
        if (found <= 0) {
            if (found == 0)
                PyErr_SetObject(PyExc_KeyError, key);
            return false;
        }
    }
    if (!is_str_or_none(name.get())) {
        expected_type("str", name.get());
        return false;
    }
    if (!is_str_or_none(type.get())) {
        expected_type("str", type.get());
        return false;
    }

    if (name.get() == Py_None) {
        none_attribute("encode");
        return false;
    }
    const char *name_utf8 = utf8_of(name.get());
    if (name_utf8 == nullptr)
        return false;
    // Borrowed from `names`, which holds it; hashing an exact str runs no
    // caller code.
    PyObject *shared = PyDict_SetDefault(b->names, name.get(), name.get());
    if (shared == nullptr)
        return false;
    fn->py_name = PyOwned(Py_NewRef(shared));
    // The name as far as its first NUL, like every text of the schema. In
    // the standard profile the flags words are the fields of type "#".
    if (strcmp(name_utf8, "flags") == 0 && !b->standard)
        f->role = TL_ROLE_FLAGS;
    else if (strcmp(name_utf8, "flags2") == 0 && !b->standard)
        f->role = TL_ROLE_FLAGS2;
    else if (strcmp(name_utf8, "_") == 0)
        rec->has_underscore_field = true;

    if (!classify_param_type(type.get(), &f->type))
        return false;
    Py_ssize_t type_len;
    const char *type_utf8 = PyUnicode_AsUTF8AndSize(type.get(), &type_len);
    if (type_utf8 == nullptr)
        return false;
    if (b->standard)
        return fill_standard_type(rec, j, type_utf8, (size_t)type_len, b);

    const char *q = static_cast<const char *>(memchr(type_utf8, '?', (size_t)type_len));
    if (q != nullptr) {
        f->is_optional = true;
        rec->has_optional = true;
        if (!parse_condition(f, type_utf8, (size_t)(q - type_utf8)))
            return false;
    }
    // A flags word is the word its name says, whatever condition its type
    // carries (which only makes it optional).
    if (f->role != TL_ROLE_VALUE)
        f->flag_word = f->role == TL_ROLE_FLAGS2 ? 1 : 0;
    // The element type comes from the type text as far as its first NUL.
    if (f->type == TL_TYPE_VECTOR) {
        fn->vec = build_vector_info(std::string(type_utf8));
        const TLVectorInfo *levels = fn->vec.get();
        if (levels == &kVectorOf[levels->elem_type])
            f->vec_elem = levels->elem_type;
    }
    return true;
}

// The key table of a filled record (see TLConstructor::key_slots). May
// throw std::bad_alloc.
void build_key_table(TLConstructor *rec) {
    size_t n = 0;
    for (const TLField &f : rec->fields)
        n += f.role == TL_ROLE_VALUE;
    size_t cap = 8;
    while (cap < 2 * n)
        cap <<= 1;
    const size_t nfields = rec->fields.size();
    std::unique_ptr<TLKeySlot[], TLKeySlotsFree> slots(make_key_table(cap, nfields));
    if (!slots)
        throw std::bad_alloc();
    const size_t mask = cap - 1;
    auto *texts = reinterpret_cast<TLKeyText *>(slots.get() + cap);
    for (size_t j = 0; j < rec->fields.size(); j++) {
        const TLField &f = rec->fields[j];
        if (f.role != TL_ROLE_VALUE)
            continue;
        const Py_hash_t h = PyObject_Hash(rec->field_key(j)); // a str: cannot fail
        size_t i = (size_t)h & mask;
        for (; slots[i].field >= 0; i = (i + 1) & mask) {
            if (slots[i].hash32 == (uint32_t)h &&
                same_text(rec->field_key((size_t)slots[i].field), rec->field_key(j)))
                return; // two fields, one key: no table
        }
        slots[i].hash32 = (uint32_t)h;
        slots[i].field = (int32_t)j;
        PyObject *key = rec->field_key(j);
        TLKeyText &text = texts[j];
        TLKeyTable::hash_row(texts, nfields)[j] = (uint32_t)h;
        text.length = (uint32_t)PyUnicode_GET_LENGTH(key);
        text.kind = (uint8_t)PyUnicode_KIND(key);
        const size_t nbytes = (size_t)PyUnicode_GET_LENGTH(key) * PyUnicode_KIND(key);
        if (PyUnicode_GET_LENGTH(key) > UINT32_MAX)
            return; // a length the record cannot hold: no table
        if (nbytes <= 16) {
            // The words from a copy that has room for what text_words
            // reads before the text.
            unsigned char room[8 + 16] = {};
            memcpy(room + 8, PyUnicode_DATA(key), nbytes);
            text.nbytes = (uint8_t)nbytes;
            text.words = text_words(room + 8, nbytes);
        }
    }
    rec->key_slots.slots = std::move(slots);
    rec->key_slots.mask = mask;
}

// The dictionary that decoding starts each object of `rec` from (see
// TLConstructor::decoded_template). False with an exception set.
bool build_decoded_template(TLConstructor *rec) {
    if (rec->key_slots.empty())
        return true; // two fields share a key
    // Grown from empty, not presized: with str keys only, the key table
    // keeps the compact (key, value) entries, so each copy moves a third
    // fewer bytes and more of them fit the small-object allocator.
    Ref t(PyDict_New());
    if (!t || PyDict_SetItem(t.get(), S.underscore, rec->py_name.get()) < 0)
        return false;
    for (size_t j = 0; j < rec->fields.size(); j++) {
        const TLField &f = rec->fields[j];
        if (f.role != TL_ROLE_VALUE)
            continue;
        PyObject *initial = f.is_optional && f.type == TL_TYPE_BOOL ? Py_False : Py_None;
        if (PyDict_SetItem(t.get(), rec->field_key(j), initial) < 0)
            return false;
    }
    rec->decoded_template = PyOwned(t.release());
    return true;
}

// Fills `rec` from one entry of the combined list.
bool fill_constructor(TLConstructor *rec, PyObject *entry, Build *b) {
    if (entry == Py_None) {
        none_attribute("get");
        return false;
    }

    Ref name;
    for (PyObject *key : {S.predicate, S.method, S.type}) {
        const int found = dict_get_ref(entry, key, &name);
        if (found < 0)
            return false;
        if (found > 0)
            break;
    }
    if (!name)
        name.reset(Py_NewRef(S.empty_str));
    Ref result_type, params;
    if (!get_or(entry, S.type, S.empty_str, &result_type) || dict_get_ref(entry, S.params, &params) < 0)
        return false;
    if (!is_str_or_none(name.get())) {
        expected_type("str", name.get());
        return false;
    }
    if (!is_str_or_none(result_type.get())) {
        expected_type("str", result_type.get());
        return false;
    }
    if (params && params.get() != Py_None && !PyList_CheckExact(params.get())) {
        expected_type("list", params.get());
        return false;
    }

    if (name.get() == Py_None) {
        none_attribute("encode");
        return false;
    }
    const char *name_utf8 = utf8_of(name.get());
    if (name_utf8 == nullptr)
        return false;
    rec->name = name_utf8;
    // The result type, as far as its first NUL: what type texts resolve
    // against. It must be text that UTF-8 can carry.
    if (result_type.get() != Py_None && PyUnicode_GET_LENGTH(result_type.get()) > 0) {
        const char *type_utf8 = utf8_of(result_type.get());
        if (type_utf8 == nullptr)
            return false;
        b->result_types.emplace_back(type_utf8);
    } else {
        b->result_types.push_back(rec->name);
    }

    // The "_" value of decoded objects: the stored name, read back.
    Ref decoded(PyUnicode_DecodeUTF8(rec->name.data(), (Py_ssize_t)rec->name.size(), "strict"));
    if (!decoded)
        return false;
    rec->py_name = PyOwned(decoded.release());

    Ref id_obj;
    const int has_id = dict_get_ref(entry, S.id, &id_obj);
    if (has_id < 0 || (has_id > 0 && !reduce_id(id_obj.get(), &rec->id)))
        return false;

    if (params.get() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return false;
    }
    if (!params) { // no "params": no fields
        build_key_table(rec);
        return build_decoded_template(rec);
    }
    // A private snapshot: nothing done while filling the fields can change
    // what is being walked.
    Ref items(PyList_AsTuple(params.get()));
    if (!items)
        return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    if (n > INT32_MAX) {
        PyErr_SetString(PyExc_MemoryError, "Cannot allocate memory for fields");
        return false;
    }
    try {
        rec->fields.reserve((size_t)n);
        rec->names.reserve((size_t)n);
    } catch (const std::bad_alloc &) {
        PyErr_SetString(PyExc_MemoryError, "Cannot allocate memory for fields");
        return false;
    }
    for (Py_ssize_t j = 0; j < n; j++) {
        rec->fields.emplace_back();
        rec->names.emplace_back();
        if (!fill_field(rec, (size_t)j, PyTuple_GET_ITEM(items.get(), j), b))
            return false;
    }
    build_key_table(rec);
    for (size_t j = 0; j < rec->fields.size() && j < 64; j++) {
        const TLField &f = rec->fields[j];
        if (f.role != TL_ROLE_VALUE || !f.is_optional)
            rec->always_written |= uint64_t{1} << j;
    }
    // Optional fields whose word no earlier field writes (a standard-profile
    // condition must name an earlier "#" field, so only the default profile
    // has them).
    if (rec->nwords > FlagWords::kInline)
        rec->rare |= kRareManyWords;
    std::vector<bool> word_seen(rec->nwords, false);
    for (TLField &f : rec->fields) {
        if (f.role != TL_ROLE_VALUE) {
            word_seen[f.flag_word] = true;
        } else if (f.is_optional && !word_seen[f.flag_word]) {
            f.bit_unread = true;
            rec->rare |= kRareUnreadBits;
        }
    }
    // Bits that more than one optional field claims, one of them carrying
    // bytes: pack checks that all of those are given once such a bit is set.
    // A field whose bit is never read is never written, so it claims none.
    std::vector<uint32_t> claimed(rec->nwords), again(rec->nwords), carried(rec->nwords);
    for (const TLField &f : rec->fields) {
        if (f.role != TL_ROLE_VALUE || !f.is_optional || f.bit_unread)
            continue;
        const uint32_t bit = 1u << f.flag_bit;
        again[f.flag_word] |= claimed[f.flag_word] & bit;
        claimed[f.flag_word] |= bit;
        if (f.carries_bytes())
            carried[f.flag_word] |= bit;
    }
    rec->shared_bits.assign(rec->nwords, 0);
    for (size_t w = 0; w < rec->nwords; w++) {
        rec->shared_bits[w] = again[w] & carried[w];
        rec->has_shared_bits = rec->has_shared_bits || rec->shared_bits[w] != 0;
    }
    for (size_t j = 0; j < rec->fields.size() && j < 64; j++) {
        const TLField &f = rec->fields[j];
        if (f.role == TL_ROLE_VALUE && f.is_optional && f.carries_bytes() && !f.bit_unread &&
            ((rec->shared_bits[f.flag_word] >> f.flag_bit) & 1u) != 0)
            rec->on_shared_bits |= uint64_t{1} << j;
    }
    return build_decoded_template(rec);
}

// The combined list: the constructors, then the methods, with in
// *constructor_count how many of it are constructors. Null with an
// exception set.
PyObject *combined_entries(PyObject *json_data, Py_ssize_t *constructor_count) {
    Ref schema;
    if (PyUnicode_Check(json_data)) {
        PyObject *json = PyDict_GetItemWithError(g_module_dict, S.json);
        if (json == nullptr) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_NameError, "name '%U' is not defined", S.json);
            return nullptr;
        }
        Ref json_ref(Py_NewRef(json));
        schema.reset(PyObject_CallMethodOneArg(json_ref.get(), S.loads, json_data));
        if (!schema) {
            // TL text where JSON is expected: say what reads it.
            Py_UCS4 first = 0;
            for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(json_data) && first == 0; i++) {
                const Py_UCS4 ch = PyUnicode_READ_CHAR(json_data, i);
                if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r')
                    first = ch;
            }
            if (PyErr_ExceptionMatches(PyExc_ValueError) && first != '{' && first != 0)
                add_hint("this is no JSON; a schema in the TL language is read by "
                         "Quarn.tl.schema_from_tl(text)");
            return nullptr;
        }
    } else {
        schema.reset(Py_NewRef(json_data));
    }
    if (schema.get() != Py_None && !PyDict_CheckExact(schema.get())) {
        expected_type("dict", schema.get());
        if (PyBytes_Check(schema.get()) || PyByteArray_Check(schema.get()))
            add_hint("a schema is JSON text (a str) or a dict: decode bytes first");
        return nullptr;
    }
    if (schema.get() == Py_None) {
        none_attribute("get");
        return nullptr;
    }

    Ref ctors, methods;
    const int has_ctors = dict_get_ref(schema.get(), S.constructors, &ctors);
    if (has_ctors < 0)
        return nullptr;
    if (has_ctors == 0) {
        ctors.reset(PyList_New(0));
        if (!ctors)
            return nullptr;
    }
    if (ctors.get() != Py_None && !PyList_CheckExact(ctors.get())) {
        expected_type("list", ctors.get());
        return nullptr;
    }
    if (ctors.get() == Py_None) {
        none_attribute("extend");
        return nullptr;
    }
    const int has_methods = dict_get_ref(schema.get(), S.methods, &methods);
    if (has_methods < 0)
        return nullptr;
    if (has_methods == 0) {
        methods.reset(PyList_New(0));
        if (!methods)
            return nullptr;
    }
    Ref all(PyList_GetSlice(ctors.get(), 0, PyList_GET_SIZE(ctors.get())));
    if (!all)
        return nullptr;
    *constructor_count = PyList_GET_SIZE(all.get());
    if (PyList_CheckExact(methods.get())) {
        const Py_ssize_t end = PyList_GET_SIZE(all.get());
        if (PyList_SetSlice(all.get(), end, end, methods.get()) < 0)
            return nullptr;
    } else {
        Ref r(PyObject_CallMethodOneArg(all.get(), S.extend, methods.get()));
        if (!r)
            return nullptr;
    }
    return all.release();
}

// Whether an object of `c` may take no bytes at all: no flags word, and no
// field that is not optional but a `true` or a bare object (which may
// itself take none).
bool may_be_empty(const TLConstructor *c) {
    for (const TLField &f : c->fields) {
        if (f.role != TL_ROLE_VALUE ||
            (!f.is_optional && f.type != TL_TYPE_TRUE && f.type != TL_TYPE_BARE_OBJECT))
            return false;
    }
    return true;
}

// The index of type names and constructor names (Build::result_types), and
// in the standard profile the types of the fields left pending. False with
// an exception set. May throw std::bad_alloc.
bool resolve_types(TLSchema *schema, Py_ssize_t constructor_count, Build *b) {
    for (Py_ssize_t i = 0; i < constructor_count; i++) {
        const TLConstructor *rec = &schema->constructors[(size_t)i];
        TLTypeEntry &t = schema->types[b->result_types[(size_t)i]];
        t.constructor_count++;
        t.last = rec;
        schema->constructor_names[rec->name] = rec;
    }
    // Twice, by the routine that resolves every type text: whether a
    // constructor may take no bytes depends on its fields' kinds, which a
    // type may name further on, so the first round finds the kinds (no
    // record is known to be empty yet, so none is refused for it) and the
    // second, with every record's emptiness known, applies all the checks.
    for (int round = 0; round < 2; round++) {
        for (PendingType &p : b->pending) {
            ResolvedType r;
            std::string why;
            if (!resolve_standard_type(*schema, p.text, true, &r, &why)) {
                field_error(p.rec, &p.rec->names[p.field],
                            "cannot resolve type '" + p.text + "': " + why);
                return false;
            }
            TLField &f = p.rec->fields[p.field];
            f.type = r.type;
            const TLVectorInfo *levels = r.levels.get();
            f.vec_elem = levels != nullptr && levels->bare == nullptr &&
                                 levels == &kVectorOf[levels->elem_type]
                             ? (uint8_t)levels->elem_type
                             : kVectorLevelsApart;
            p.rec->names[p.field].vec = std::move(r.levels);
        }
        if (round == 0) {
            for (TLConstructor &c : schema->constructors)
                c.may_take_no_bytes = may_be_empty(&c);
        }
    }
    return true;
}

// The levels of a vector whose innermost elements are strings, those read
// as bytes instead; null when they are not strings. May throw
// std::bad_alloc.
TLVectorLevels raw_string_levels(const TLVectorInfo *levels) {
    size_t n = 1;
    for (const TLVectorInfo *v = levels; v->next != v; v = v->next)
        n++;
    const TLVectorInfo *last = levels;
    while (last->next != last)
        last = last->next;
    if (last->elem_type != TL_TYPE_STRING)
        return TLVectorLevels(nullptr);
    if (n == 1)
        return TLVectorLevels(&kVectorOf[TL_TYPE_RAW_STRING]);
    // A 32-bit count, as in build_vector_info: no check of the array's size
    // whose runtime helper is newer than the wheels' baseline.
    if (n > UINT32_MAX)
        throw std::bad_alloc();
    std::unique_ptr<TLVectorInfo[]> copy(new TLVectorInfo[(uint32_t)n]);
    const TLVectorInfo *v = levels;
    for (size_t i = 0; i < n; i++, v = v->next) {
        copy[i] = *v;
        copy[i].next = &copy[i + 1 < n ? i + 1 : i];
    }
    copy[n - 1].elem_type = TL_TYPE_RAW_STRING;
    return TLVectorLevels(copy.release());
}

// Marks the fields that `bytes_fields` names (see
// TLSchemaCompilerObject::compile) as read as bytes. False with ValueError
// for a name that is no field of the schema, or no `string` field (or
// vector of them). May throw std::bad_alloc.
bool apply_bytes_fields(TLSchema *schema, PyObject *bytes_fields) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(bytes_fields); k++) {
        PyObject *item = PyTuple_GET_ITEM(bytes_fields, k);
        Py_ssize_t len;
        const char *utf8 = PyUnicode_AsUTF8AndSize(item, &len);
        if (utf8 == nullptr)
            return false;
        // The field's name is what follows the last dot: entry names have
        // dots of their own ("messages.sendMessage").
        const std::string_view whole(utf8, (size_t)len);
        const size_t dot = whole.rfind('.');
        bool named = false, string = true;
        for (TLConstructor &rec : schema->constructors) {
            if (dot == std::string_view::npos || rec.name != sub_view(whole, 0, dot))
                continue;
            for (size_t j = 0; j < rec.fields.size(); j++) {
                Py_ssize_t n;
                const char *field = PyUnicode_AsUTF8AndSize(rec.field_key(j), &n);
                if (field == nullptr)
                    return false;
                TLField &f = rec.fields[j];
                if (f.role != TL_ROLE_VALUE || std::string_view(field, (size_t)n) != sub_view(whole, dot + 1))
                    continue;
                named = true;
                if (f.type == TL_TYPE_STRING || f.type == TL_TYPE_RAW_STRING) {
                    f.type = TL_TYPE_RAW_STRING;
                } else if (f.type == TL_TYPE_VECTOR || f.type == TL_TYPE_BARE_VECTOR) {
                    TLVectorLevels raw = raw_string_levels(rec.vector_info(j));
                    if (!raw) {
                        string = false;
                        continue;
                    }
                    f.vec_elem = raw.get() == &kVectorOf[TL_TYPE_RAW_STRING]
                                     ? (uint8_t)TL_TYPE_RAW_STRING
                                     : kVectorLevelsApart;
                    rec.names[j].vec = std::move(raw);
                } else {
                    string = false;
                }
            }
        }
        if (!named || !string) {
            PyErr_Format(PyExc_ValueError,
                         named ? "bytes_fields: '%U' is not a string field"
                               : "bytes_fields: '%U' names no field of the schema",
                         item);
            return false;
        }
    }
    return true;
}

// A whole schema from `json_data`, or null with an exception set.
Shared<TLSchema> build_schema(PyObject *json_data, bool standard, PyObject *bytes_fields) {
    Py_ssize_t constructor_count = 0;
    Ref all(combined_entries(json_data, &constructor_count));
    if (!all)
        return nullptr;

    Shared<TLSchema> schema;
    try {
        schema = Shared<TLSchema>::make();
    } catch (const std::bad_alloc &) {
        PyErr_SetString(PyExc_MemoryError, "Cannot allocate memory for schema");
        return nullptr;
    }
    const Py_ssize_t n = PyList_GET_SIZE(all.get());
    try {
        if (n > INT32_MAX)
            throw std::bad_alloc();
        // Reserved once: the records never move, so the maps may point at them.
        schema->constructors.reserve((size_t)n);
    } catch (const std::bad_alloc &) {
        PyErr_SetString(PyExc_MemoryError, "Cannot allocate memory for constructors");
        return nullptr;
    }
    if (!schema->id_map.reserve((size_t)n) || !schema->name_map.reserve((size_t)n) ||
        !schema->str_map.reserve((size_t)n)) {
        PyErr_NoMemory();
        return nullptr;
    }

    // Every field of one name shares one str, its dict key in decoded
    // objects: each copy of a decoding template references those keys, and
    // a few shared objects stay in cache where one per field would not.
    Ref names(PyDict_New());
    if (!names)
        return nullptr;
    schema->standard = standard;
    Build b;
    b.standard = standard;
    b.names = names.get();
    b.result_types.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *entry = PyList_GET_ITEM(all.get(), i);
        if (entry != Py_None && !PyDict_CheckExact(entry)) {
            expected_type("dict", entry);
            return nullptr;
        }
        schema->constructors.emplace_back();
        TLConstructor *rec = &schema->constructors.back();
        if (!fill_constructor(rec, entry, &b))
            return nullptr;
        if (!schema->id_map.assign(rec) || !schema->name_map.assign(rec)) {
            PyErr_NoMemory();
            return nullptr;
        }
        schema->str_map.assign(rec);
    }
    if (!resolve_types(schema.get(), constructor_count, &b))
        return nullptr;
    if (bytes_fields != nullptr && !apply_bytes_fields(schema.get(), bytes_fields))
        return nullptr;
    return schema;
}

} // namespace

const TLConstructor *TLSchema::find_name(PyObject *name) const {
    // An exact str is looked for as it is: it can hold no NUL and no lone
    // surrogate when it matches a record's name. Its hash is computed when
    // not yet cached (a name that was never a dict key), which caches it
    // for the next message and cannot fail for an exact str.
    if (PyUnicode_CheckExact(name)) {
        Py_hash_t h = quarn::str_hash(name);
        if (h == -1)
            h = PyObject_Hash(name);
        if (h != -1) {
            if (const TLConstructor *c = str_map.find(name, h))
                return c;
        }
    }
    Py_ssize_t len;
    const char *utf8 = PyUnicode_AsUTF8AndSize(name, &len);
    if (utf8 == nullptr)
        return nullptr;
    return name_map.find(utf8, strnlen(utf8, (size_t)len));
}

bool TLSchemaCompilerObject::compile(PyObject *json_data, bool standard, PyObject *bytes_fields) {
    if (compiling) {
        PyErr_SetString(PyExc_RuntimeError, "TLSchemaCompiler.compile() is already running");
        return false;
    }
    compiling = 1;
    // A compiler holds one schema at a time: nothing of an earlier compile
    // stays reachable from it, whatever becomes of this one. Parsers that
    // hold the earlier schema keep it.
    _schema.reset();
    Shared<TLSchema> fresh;
    try {
        fresh = build_schema(json_data, standard, bytes_fields);
    } catch (const std::bad_alloc &) {
        fresh.reset();
        if (!PyErr_Occurred())
            PyErr_NoMemory();
    }
    if (fresh)
        _schema = std::move(fresh);
    compiling = 0;
    return _schema != nullptr;
}

namespace {

PyObject *compile_names[1];

PyObject *compiler_compile(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) {
    static const Sig sig = {"compile", 1, 1, compile_names};
    PyObject *json_data;
    if (!parse_args(sig, args, nargs, kwnames, &json_data))
        return nullptr;
    if (!reinterpret_cast<TLSchemaCompilerObject *>(self)->compile(json_data))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *compiler_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr)
        return nullptr;
    auto *c = reinterpret_cast<TLSchemaCompilerObject *>(self);
    new (&c->_schema) SchemaRef();
    c->compiling = 0;
    return self;
}

void compiler_dealloc(PyObject *self) {
    auto *c = reinterpret_cast<TLSchemaCompilerObject *>(self);
    PyObject *exc = PyErr_GetRaisedException();
    c->_schema.~SchemaRef();
    PyErr_SetRaisedException(exc);
    Py_TYPE(self)->tp_free(self);
}

// What help() shows: the text signature, then the text of the stubs.
PyDoc_STRVAR(compiler_doc,
    "TLSchemaCompiler()\n"
    "--\n"
    "\n"
    "Compiles a JSON TL schema into native constructor tables.\n"
    "\n"
    "``TLSchemaCompiler()`` creates a compiler that holds no schema yet. The\n"
    "schema is given to ``compile``, never here: arguments passed to the\n"
    "constructor are ignored at run time, and the type admits none so that a\n"
    "checker reports them. Instances cannot be pickled or copied.");

PyDoc_STRVAR(compile_doc,
    "compile($self, /, json_data)\n"
    "--\n"
    "\n"
    "Compile a schema, replacing any schema compiled before.\n"
    "\n"
    "``json_data`` is JSON text (parsed with this module's ``json.loads``) or\n"
    "an already parsed ``dict``; a ``dict`` given here is never changed.\n"
    "Constructors come first, then methods; of two entries with the same id\n"
    "or the same name, the later one is the one found.\n"
    "\n"
    "Raises ``TypeError`` for a top level, list, entry or parameter of the\n"
    "wrong type (``\"Expected dict, got bytes\"`` and the like),\n"
    "``AttributeError`` for a null schema, constructor list, entry or name,\n"
    "``KeyError`` for a parameter without ``\"name\"`` or ``\"type\"``,\n"
    "``ValueError`` for text that is not JSON, an id that ``int()`` cannot\n"
    "read or a malformed condition, and ``OverflowError`` for an id above\n"
    "0xFFFFFFFF or a bit number outside the signed 32-bit range.");

PyMethodDef compiler_methods[] = {
    {"compile", QUARN_FASTCALL(compiler_compile), METH_FASTCALL | METH_KEYWORDS, compile_doc},
    QUARN_PICKLE_REFUSAL,
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject make_compiler_type() {
    PyTypeObject t = quarn::static_type("Quarn.tl.TLSchemaCompiler",
                                        sizeof(TLSchemaCompilerObject), compiler_dealloc);
    t.tp_doc = compiler_doc;
    t.tp_methods = compiler_methods;
    t.tp_new = compiler_new;
    return t;
}

} // namespace

PyTypeObject TLSchemaCompilerType = make_compiler_type();

bool init_compiler_names() {
    compile_names[0] = PyUnicode_InternFromString("json_data");
    return compile_names[0] != nullptr;
}

} // namespace tl

// Classification of TL type texts and the element-type chains of vectors.
//
// The classification works on UTF-8 bytes: "?" and every name it compares
// are ASCII, so splitting and comparing bytes gives what splitting and
// comparing the text would.

#include "tl_compiler.h"

#include <new>
#include <stdint.h>
#include <string.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tl {

namespace {

inline bool equals(const char *p, size_t n, const char *lit, size_t lit_len) {
    return n == lit_len && memcmp(p, lit, n) == 0;
}

// Drops every "Vector<" (leftmost first, without overlaps), then every ">".
std::string strip_vector(const std::string &text) {
    static const char kOpen[] = "Vector<";
    const size_t open_len = sizeof kOpen - 1;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, open_len, kOpen) == 0) {
            i += open_len;
        } else {
            if (text[i] != '>')
                out.push_back(text[i]);
            i++;
        }
    }
    return out;
}

} // namespace

TLType classify_type(const char *text, size_t len) {
    const char *q = static_cast<const char *>(memchr(text, '?', len));
    if (q != nullptr) {
        // The piece between the first "?" and the next one (or the end).
        const char *start = q + 1;
        const size_t rest = len - (size_t)(start - text);
        const char *next = static_cast<const char *>(memchr(start, '?', rest));
        len = next ? (size_t)(next - start) : rest;
        text = start;
    }
    switch (len) {
    case 1:
        if (text[0] == '#')
            return TL_TYPE_INT;
        break;
    case 3:
        if (equals(text, len, "int", 3))
            return TL_TYPE_INT;
        break;
    case 4:
        if (equals(text, len, "long", 4))
            return TL_TYPE_LONG;
        if (equals(text, len, "byte", 4))
            return TL_TYPE_BYTES;
        if (equals(text, len, "Bool", 4))
            return TL_TYPE_BOOL;
        if (equals(text, len, "true", 4))
            return TL_TYPE_BOOL;
        break;
    case 5:
        if (equals(text, len, "bytes", 5))
            return TL_TYPE_BYTES;
        break;
    case 6:
        if (equals(text, len, "double", 6))
            return TL_TYPE_DOUBLE;
        if (equals(text, len, "string", 6))
            return TL_TYPE_STRING;
        break;
    default:
        break;
    }
    if (len >= 6 && memcmp(text, "Vector", 6) == 0)
        return TL_TYPE_VECTOR;
    return TL_TYPE_OBJECT;
}

const TLVectorInfo kVectorOf[kTypeCount] = {
    {TL_TYPE_INT, &kVectorOf[0]},          {TL_TYPE_LONG, &kVectorOf[1]},
    {TL_TYPE_DOUBLE, &kVectorOf[2]},       {TL_TYPE_STRING, &kVectorOf[3]},
    {TL_TYPE_BYTES, &kVectorOf[4]},        {TL_TYPE_BOOL, &kVectorOf[5]},
    {TL_TYPE_VECTOR, &kVectorOf[6]},       {TL_TYPE_OBJECT, &kVectorOf[7]},
    {TL_TYPE_SLONG, &kVectorOf[8]},        {TL_TYPE_INT128, &kVectorOf[9]},
    {TL_TYPE_INT256, &kVectorOf[10]},      {TL_TYPE_BOXED_BOOL, &kVectorOf[11]},
    {TL_TYPE_TRUE, &kVectorOf[12]},        {TL_TYPE_BARE_VECTOR, &kVectorOf[13]},
    {TL_TYPE_BARE_OBJECT, &kVectorOf[14]}, {TL_TYPE_RAW_STRING, &kVectorOf[15]},
};

TLVectorLevels build_vector_info(const std::string &type_text) {
    // A vector of vectors: every further level strips the text again, until
    // the text stops changing and the last level can point back at itself.
    std::vector<TLType> types;
    std::string elem = strip_vector(type_text);
    for (;;) {
        const TLType t = classify_type(elem.data(), elem.size());
        types.push_back(t);
        if (t != TL_TYPE_VECTOR)
            break;
        std::string again = strip_vector(elem);
        if (again == elem)
            break;
        elem = std::move(again);
    }
    // A 32-bit count, so that the size of the array cannot overflow and the
    // compiler emits no check for it, whose C++ runtime helper is newer than
    // the oldest libstdc++ the wheels support.
    if (types.size() > UINT32_MAX)
        throw std::bad_alloc();
    const uint32_t n = (uint32_t)types.size();
    if (n == 1)
        return TLVectorLevels(&kVectorOf[types[0]]);
    std::unique_ptr<TLVectorInfo[]> levels(new TLVectorInfo[n]);
    for (size_t i = 0; i < n; i++)
        levels[i] = TLVectorInfo{types[i], &levels[i + 1 < n ? i + 1 : i]};
    return TLVectorLevels(levels.release());
}

} // namespace tl

namespace tl {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The built-in kinds of the standard profile, by name; false for none.
bool standard_builtin(std::string_view text, TLType *out) {
    static const struct {
        const char *name;
        TLType type;
    } kBuiltins[] = {
        {"int", TL_TYPE_INT},        {"long", TL_TYPE_SLONG},     {"double", TL_TYPE_DOUBLE},
        {"string", TL_TYPE_STRING},  {"bytes", TL_TYPE_BYTES},    {"int128", TL_TYPE_INT128},
        {"int256", TL_TYPE_INT256},  {"Bool", TL_TYPE_BOXED_BOOL},
    };
    for (const auto &b : kBuiltins) {
        if (text == b.name) {
            *out = b.type;
            return true;
        }
    }
    return false;
}

// `%T`, a type name or a constructor name. False with the reason.
bool resolve_named(const TLSchema &schema, std::string_view text, TLType *type,
                   const TLConstructor **bare, std::string *why) {
    if (starts_with(text, "%")) {
        auto it = schema.types.find(std::string(sub_view(text, 1)));
        if (it == schema.types.end() || it->second.constructor_count != 1) {
            // Built in a string of its own: GCC 12 warns (-Wrestrict) of an
            // overlap that cannot happen when "'" starts the reason's.
            std::string reason(1, '\'');
            reason.append(text).append("' needs a type with one constructor");
            *why = std::move(reason);
            return false;
        }
        *type = TL_TYPE_BARE_OBJECT;
        *bare = it->second.last;
        return true;
    }
    const std::string key(text);
    if (schema.types.count(key) != 0) {
        *type = TL_TYPE_OBJECT;
        return true;
    }
    auto c = schema.constructor_names.find(key);
    if (c != schema.constructor_names.end()) {
        *type = TL_TYPE_BARE_OBJECT;
        *bare = c->second;
        return true;
    }
    *why = "'" + key + "' is not a type of the schema";
    return false;
}

// The element levels of a value whose kinds, from the value down, are
// `kinds` (every one but the last a vector), the last being a bare object
// of `bare` or a kind that needs no description. Null when the value needs
// none. May throw std::bad_alloc.
TLVectorLevels link_levels(const std::vector<TLType> &kinds, const TLConstructor *bare) {
    const size_t vectors = kinds.size() - 1;
    const size_t n = vectors + (bare != nullptr ? 1 : 0);
    if (n == 0)
        return TLVectorLevels(nullptr);
    if (n == 1 && bare == nullptr)
        return TLVectorLevels(&kVectorOf[kinds[1]]);
    if (n > UINT32_MAX)
        throw std::bad_alloc();
    std::unique_ptr<TLVectorInfo[]> levels(new TLVectorInfo[(uint32_t)n]);
    for (size_t i = 0; i < n; i++) {
        levels[i].elem_type = i < vectors ? kinds[i + 1] : TL_TYPE_OBJECT;
        levels[i].next = &levels[i + 1 < n ? i + 1 : i];
        levels[i].bare = i == vectors ? bare : nullptr;
    }
    return TLVectorLevels(levels.release());
}

} // namespace

bool resolve_standard_type(const TLSchema &schema, std::string_view text, bool top,
                           ResolvedType *out, std::string *why) {
    std::vector<TLType> kinds;
    const TLConstructor *bare = nullptr;
    for (bool outer = top;; outer = false) {
        TLType t;
        if (outer && text == "true") {
            t = TL_TYPE_TRUE;
        } else if (outer && text.size() > 1 && text[0] == '!') {
            t = TL_TYPE_OBJECT; // a generic query's argument: any boxed object
        } else if (standard_builtin(text, &t)) {
        } else if ((starts_with(text, "Vector<") || starts_with(text, "vector<")) &&
                   text.size() > 8 && text.back() == '>') {
            kinds.push_back(text[0] == 'V' ? TL_TYPE_VECTOR : TL_TYPE_BARE_VECTOR);
            text = sub_view(text, 7, text.size() - 8);
            continue;
        } else if (!resolve_named(schema, text, &t, &bare, why)) {
            return false;
        }
        kinds.push_back(t);
        break;
    }
    out->type = kinds[0];
    out->levels = link_levels(kinds, bare);
    // A vector's count is bounded by the bytes left only when every element
    // takes some: elements of no bytes would let a small message announce
    // any number of them, and vectors of such vectors the square of it.
    const TLVectorInfo *v = out->levels.get();
    for (size_t level = 0; level + 1 < kinds.size(); level++, v = v->next) {
        if (v->elem_type == TL_TYPE_BARE_OBJECT && v->next->bare->may_take_no_bytes) {
            *why = "a vector of '" + v->next->bare->name + "', which may take no bytes";
            return false;
        }
    }
    return true;
}

bool resolve_default_type(const TLSchema &schema, std::string_view text, ResolvedType *out,
                          std::string *why) {
    const std::string whole(text);
    if (whole.find('?') != std::string::npos) {
        *why = "'" + whole + "' is not a type of the schema";
        return false;
    }
    const TLType t = classify_type(whole.data(), whole.size());
    if (t == TL_TYPE_OBJECT) {
        const TLConstructor *bare = nullptr;
        TLType named;
        if (!resolve_named(schema, text, &named, &bare, why))
            return false;
        out->type = named;
        out->levels = link_levels({named}, bare);
        return true;
    }
    out->type = t;
    if (t != TL_TYPE_VECTOR)
        return true;
    out->levels = build_vector_info(whole);
    // Elements that are objects are boxed objects of a type of the schema.
    const TLVectorInfo *v = out->levels.get();
    while (v->elem_type == TL_TYPE_VECTOR && v->next != v)
        v = v->next;
    if (v->elem_type == TL_TYPE_OBJECT) {
        std::string elem;
        for (size_t i = 0; i < whole.size();) {
            if (whole.compare(i, 7, "Vector<") == 0) {
                i += 7;
            } else {
                if (whole[i] != '>')
                    elem.push_back(whole[i]);
                i++;
            }
        }
        if (schema.types.count(elem) == 0) {
            *why = "'" + elem + "' is not a type of the schema";
            return false;
        }
    }
    return true;
}

} // namespace tl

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

const TLVectorInfo kVectorOf[8] = {
    {TL_TYPE_INT, &kVectorOf[0]},    {TL_TYPE_LONG, &kVectorOf[1]},
    {TL_TYPE_DOUBLE, &kVectorOf[2]}, {TL_TYPE_STRING, &kVectorOf[3]},
    {TL_TYPE_BYTES, &kVectorOf[4]},  {TL_TYPE_BOOL, &kVectorOf[5]},
    {TL_TYPE_VECTOR, &kVectorOf[6]}, {TL_TYPE_OBJECT, &kVectorOf[7]},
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

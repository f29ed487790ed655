// Classification of TL type texts and the element-type chains of vectors.
//
// The classification works on UTF-8 bytes: "?" and every name it compares
// are ASCII, so splitting and comparing bytes gives what splitting and
// comparing the text would.

#include "tl_compiler.h"

#include <string.h>

namespace tl {

namespace {

inline bool equals(const char *p, size_t n, const char *lit, size_t lit_len) {
    return n == lit_len && memcmp(p, lit, n) == 0;
}

// Drops every "Vector<" (leftmost first, without overlaps), then every ">".
// Returns a new NUL-terminated text, or null when memory runs out.
char *strip_vector(const char *text) {
    static const char kOpen[] = "Vector<";
    const size_t open_len = sizeof kOpen - 1;
    const size_t n = strlen(text);
    char *tmp = static_cast<char *>(PyMem_Malloc(n + 1));
    if (tmp == nullptr)
        return nullptr;
    size_t m = 0;
    for (size_t i = 0; i < n;) {
        if (n - i >= open_len && memcmp(text + i, kOpen, open_len) == 0) {
            i += open_len;
        } else {
            tmp[m++] = text[i++];
        }
    }
    size_t k = 0;
    for (size_t i = 0; i < m; i++)
        if (tmp[i] != '>')
            tmp[k++] = tmp[i];
    tmp[k] = '\0';
    return tmp;
}

TLVectorInfo *new_info(char *elem_name) {
    auto *info = static_cast<TLVectorInfo *>(PyMem_Calloc(1, sizeof(TLVectorInfo)));
    if (info == nullptr)
        return nullptr;
    info->elem_name = elem_name;
    info->elem_type = classify_type(elem_name, strlen(elem_name));
    return info;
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

TLVectorInfo *make_vector_info(const char *text) {
    char *elem = strip_vector(text);
    TLVectorInfo *head = elem ? new_info(elem) : nullptr;
    if (head == nullptr) {
        PyMem_Free(elem);
        PyErr_NoMemory();
        return nullptr;
    }
    // A vector of vectors: every further level strips the text again, until
    // the text stops changing and the chain can point back at itself.
    for (TLVectorInfo *cur = head; cur->elem_type == TL_TYPE_VECTOR;) {
        char *again = strip_vector(cur->elem_name);
        if (again == nullptr) {
            free_vector_info(head);
            PyErr_NoMemory();
            return nullptr;
        }
        if (strcmp(again, cur->elem_name) == 0) {
            PyMem_Free(again);
            cur->next = cur;
            cur->owns_next = 0;
            break;
        }
        TLVectorInfo *next = new_info(again);
        if (next == nullptr) {
            PyMem_Free(again);
            free_vector_info(head);
            PyErr_NoMemory();
            return nullptr;
        }
        cur->next = next;
        cur->owns_next = 1;
        cur = next;
    }
    return head;
}

void free_vector_info(TLVectorInfo *info) {
    while (info != nullptr) {
        TLVectorInfo *next = info->owns_next ? info->next : nullptr;
        PyMem_Free(info->elem_name);
        PyMem_Free(info);
        info = next;
    }
}

} // namespace tl

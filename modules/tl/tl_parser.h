// TLParser: packs dictionaries into TL messages and unpacks them, through one
// working buffer per parser. Decoding lives in tl_decode.cpp, encoding in
// tl_encode.cpp, the object and its two entry points in tl_parser.cpp.
#ifndef QUARN_TL_PARSER_H
#define QUARN_TL_PARSER_H

#include "tl.h"
#include "tl_compiler.h"

#include <stddef.h>
#include <stdint.h>

namespace tl {

constexpr uint32_t kVectorId = 0x1cb5c415u;
constexpr size_t kMaxFramedLength = 0xFFFFFF; // three length bytes

struct TLParserObject {
    PyObject_HEAD
    TLSchema *_schema;      // borrowed from _compiler
    PyObject *_compiler;    // strong; None once the collector has cleared it
    uint8_t *_buffer;
    uint64_t _buffer_alloc_size;
    uint64_t _buffer_size;
    uint64_t _position;
    int32_t _error;
    // Set while pack() runs. pack() calls caller code (conversion hooks,
    // iterators, item access), which must not start another call on the same
    // parser: that call would reset the shared buffer under the first one.
    int32_t _busy;

    // The compiler whose maps the walk consults, or null (with RuntimeError
    // set) when the collector has already cleared it.
    TLSchemaCompilerObject *compiler();

    // Decoding. A vector's element type comes from the chain worked out at
    // compile time from its type text.
    PyObject *_read_object();
    PyObject *_read_value(TLType field_type, const TLVectorInfo *vec);
    PyObject *_read_vector(const TLVectorInfo *vec);
    // The next n input bytes, or null with the failure flag set and the
    // position left where it was.
    const uint8_t *_take(size_t n);
    uint32_t _read_int32();
    uint64_t _read_int64();
    double _read_double();
    PyObject *_read_bytes();
    PyObject *_read_string();

    // Encoding; each returns false with an exception set.
    bool _write_object(PyObject *value);
    bool _write_value(PyObject *value, TLType field_type, const TLVectorInfo *vec);
    bool _write_vector(PyObject *vector, const TLVectorInfo *vec);
    bool _write_int32(uint32_t value);
    bool _write_int64(uint64_t value);
    bool _write_double(double value);
    bool _write_bytes(PyObject *data);
    bool _write_string(PyObject *data);
    bool _ensure_buffer(size_t needed);

    // The entry points' walks, below the argument checks.
    PyObject *unpack_bytes(PyObject *data);
    PyObject *pack_value(PyObject *value);
};

extern PyTypeObject TLParserType;
bool init_parser_names();

} // namespace tl

#endif // QUARN_TL_PARSER_H

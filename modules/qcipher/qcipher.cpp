// Quarn.qcipher: the Python face of the AES engine.
//
// Every constructor and data method has one shape: parse the arguments, pin
// the bytes-like ones, check lengths (ValueError on the first failure),
// allocate the result, drop the interpreter lock around one engine call,
// take it back, unpin, return. The engine cannot fail, so nothing is checked
// after it runs and no caller buffer is ever left half written by an error.
//
// Module state (types, interned strings) is process-wide: the module loads
// into one interpreter, once.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "../common/py_helpers.h"
#include "qcipher_aes.h"

using quarn::Sig;
using quarn::BufView;
using quarn::parse_args;
using quarn::Ref;
using quarn::ViewPair;

namespace {

// ---- process-wide constants ---------------------------------------------------

struct Strings {
    PyObject *key, *iv, *data, *state, *pos;
};
Strings S;

bool build_strings() {
    struct {
        PyObject **slot;
        const char *text;
    } table[] = {
        {&S.key, "key"},     {&S.iv, "iv"},   {&S.data, "data"},
        {&S.state, "state"}, {&S.pos, "pos"},
    };
    for (auto &e : table) {
        if (*e.slot != nullptr)
            continue;
        *e.slot = PyUnicode_InternFromString(e.text);
        if (*e.slot == nullptr)
            return false;
    }
    return true;
}

// Runs an engine call with the interpreter lock released.
template <typename F> inline void without_gil(F &&f) {
    PyThreadState *ts = PyEval_SaveThread();
    f();
    PyEval_RestoreThread(ts);
}

inline PyObject *value_error(PyObject *message) {
    PyErr_SetObject(PyExc_ValueError, message);
    return nullptr;
}

// Copies positional and keyword arguments of a tp_new call into vectorcall
// form, so that subclass instantiation shares the fast constructor.
class VectorArgs {
public:
    VectorArgs() = default;
    VectorArgs(const VectorArgs &) = delete;
    VectorArgs &operator=(const VectorArgs &) = delete;
    ~VectorArgs() {
        PyMem_Free(stack_);
        Py_XDECREF(kwnames_);
    }

    bool build(PyObject *args, PyObject *kwds) {
        nargs_ = PyTuple_GET_SIZE(args);
        const Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
        if (nkw == 0) {
            vec_ = &PyTuple_GET_ITEM(args, 0);
            return true;
        }
        stack_ = static_cast<PyObject **>(PyMem_Malloc((size_t)(nargs_ + nkw) * sizeof(PyObject *)));
        kwnames_ = PyTuple_New(nkw);
        if (stack_ == nullptr || kwnames_ == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        for (Py_ssize_t i = 0; i < nargs_; i++)
            stack_[i] = PyTuple_GET_ITEM(args, i);
        Py_ssize_t pos = 0, i = 0;
        PyObject *k, *v;
        while (PyDict_Next(kwds, &pos, &k, &v)) {
            PyTuple_SET_ITEM(kwnames_, i, Py_NewRef(k));
            stack_[nargs_ + i] = v; // borrowed from kwds for the call
            i++;
        }
        vec_ = stack_;
        return true;
    }

    PyObject *const *vec() const { return vec_; }
    Py_ssize_t nargs() const { return nargs_; }
    PyObject *kwnames() const { return kwnames_; }

private:
    PyObject *const *vec_ = nullptr;
    PyObject **stack_ = nullptr;
    PyObject *kwnames_ = nullptr;
    Py_ssize_t nargs_ = 0;
};

// ---- AesIge256 and AesCbc256 --------------------------------------------------------

using BlockFn = void (*)(const qc_aes256_t *, const uint8_t *, size_t, const uint8_t *, uint8_t *);

struct BlockObject {
    PyObject_HEAD
    qc_aes256_t ctx;
};

// What tells the two block-mode classes apart.
struct BlockMode {
    const char *class_name;
    Py_ssize_t iv_len;
    BlockFn encrypt;
    BlockFn decrypt;
    const char *key_text;
    const char *iv_text;
    const char *len_text;
    PyObject *key_msg = nullptr;
    PyObject *iv_msg = nullptr;
    PyObject *len_msg = nullptr;
};

BlockMode g_ige = {"AesIge256",
                   32,
                   qc_ige256_encrypt,
                   qc_ige256_decrypt,
                   "ige256 key must be 32 bytes",
                   "ige256 iv must be 32 bytes",
                   "ige256 data length must be a multiple of 16"};

BlockMode g_cbc = {"AesCbc256",
                   16,
                   qc_cbc256_encrypt,
                   qc_cbc256_decrypt,
                   "cbc256 key must be 32 bytes",
                   "cbc256 iv must be 16 bytes",
                   "cbc256 data length must be a multiple of 16"};

bool build_mode_strings(BlockMode &m) {
    m.key_msg = m.key_msg ? m.key_msg : PyUnicode_InternFromString(m.key_text);
    m.iv_msg = m.iv_msg ? m.iv_msg : PyUnicode_InternFromString(m.iv_text);
    m.len_msg = m.len_msg ? m.len_msg : PyUnicode_InternFromString(m.len_text);
    return m.key_msg && m.iv_msg && m.len_msg;
}

PyObject *block_names[1];
PyObject *block_method_names[2];

template <BlockMode &M>
PyObject *block_new_vector(PyTypeObject *type, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) {
    static const Sig sig = {M.class_name, 1, 1, block_names};
    PyObject *key_obj;
    if (!parse_args(sig, args, nargs, kwnames, &key_obj))
        return nullptr;

    BufView kview;
    Py_ssize_t key_len;
    const uint8_t *key = kview.readonly(key_obj, &key_len);
    if (key == nullptr)
        return nullptr;
    if (key_len != 32)
        return value_error(M.key_msg);

    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr)
        return nullptr;
    qc_aes256_t *ctx = &reinterpret_cast<BlockObject *>(self)->ctx;
    without_gil([&] { qc_aes256_init(ctx, key); });
    return self;
}

template <BlockMode &M>
PyObject *block_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                           PyObject *kwnames) {
    return block_new_vector<M>(reinterpret_cast<PyTypeObject *>(type), args,
                               PyVectorcall_NARGS(nargsf), kwnames);
}

template <BlockMode &M> PyObject *block_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    VectorArgs va;
    if (!va.build(args, kwds))
        return nullptr;
    return block_new_vector<M>(type, va.vec(), va.nargs(), va.kwnames());
}

template <BlockMode &M, bool Decrypt, bool InPlace>
PyObject *block_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames) {
    static const Sig sig = {
        Decrypt ? (InPlace ? "decrypt_into" : "decrypt") : (InPlace ? "encrypt_into" : "encrypt"),
        2, 2, block_method_names};
    PyObject *argv[2];
    if (!parse_args(sig, args, nargs, kwnames, argv))
        return nullptr;

    ViewPair views; // dview, then iview
    Py_ssize_t data_len, iv_len;
    const uint8_t *in;
    uint8_t *out = nullptr;
    if (InPlace) {
        out = views.first.writable(argv[0], &data_len);
        in = out;
    } else {
        in = views.first.readonly(argv[0], &data_len);
    }
    if (in == nullptr)
        return nullptr;
    const uint8_t *iv_ptr = views.second.readonly(argv[1], &iv_len);
    if (iv_ptr == nullptr)
        return nullptr;
    if (iv_len != M.iv_len)
        return value_error(M.iv_msg);
    if (data_len == 0) {
        if (InPlace)
            Py_RETURN_NONE;
        return PyBytes_FromStringAndSize(nullptr, 0);
    }
    if (data_len % 16 != 0)
        return value_error(M.len_msg);

    // The IV may lie inside `data` (two views of one buffer); a private copy
    // keeps in-place calls exact in that case too.
    uint8_t iv[32];
    memcpy(iv, iv_ptr, (size_t)M.iv_len);

    Ref result;
    if (!InPlace) {
        result.reset(PyBytes_FromStringAndSize(nullptr, data_len));
        if (!result)
            return nullptr;
        out = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(result.get()));
    }
    const qc_aes256_t *ctx = &reinterpret_cast<BlockObject *>(self)->ctx;
    BlockFn fn = Decrypt ? M.decrypt : M.encrypt;
    without_gil([&] { fn(ctx, in, (size_t)data_len, iv, out); });
    if (InPlace)
        Py_RETURN_NONE;
    return result.release();
}

void block_dealloc(PyObject *self) {
    // Round keys are secrets; wipe them before the memory is reused.
    quarn::secure_wipe(&reinterpret_cast<BlockObject *>(self)->ctx, sizeof(qc_aes256_t));
    Py_TYPE(self)->tp_free(self);
}

// What help() shows: the text signature, then the text of the stubs. The
// two block modes share all but their constructor and `encrypt`, whose texts
// name the mode's own errors.
PyDoc_STRVAR(ige_doc,
    "AesIge256(key)\n"
    "--\n"
    "\n"
    "AES-256 in IGE mode, a key ready for both directions.\n"
    "\n"
    "The 32-byte IV is the ciphertext block preceding the first block,\n"
    "followed by the plaintext block preceding it. To continue a message in a\n"
    "later call, pass the last ciphertext block followed by the last plaintext\n"
    "block. Objects are read-only and may be shared between threads.\n"
    "\n"
    "``AesIge256(key)`` expands ``key`` (exactly 32 bytes) into both key\n"
    "schedules; it raises ``ValueError(\"ige256 key must be 32 bytes\")``.");

PyDoc_STRVAR(ige_encrypt_doc,
    "encrypt($self, /, data, iv)\n"
    "--\n"
    "\n"
    "Encrypt ``data`` (a multiple of 16 bytes) into new bytes.\n"
    "\n"
    "Raises ``ValueError`` with ``\"ige256 iv must be 32 bytes\"`` or\n"
    "``\"ige256 data length must be a multiple of 16\"``.");

PyDoc_STRVAR(cbc_doc,
    "AesCbc256(key)\n"
    "--\n"
    "\n"
    "AES-256 in CBC mode, a key ready for both directions.\n"
    "\n"
    "The IV is 16 bytes; to continue a message, pass the last ciphertext\n"
    "block. No padding is added or removed. Objects are read-only and may be\n"
    "shared between threads.\n"
    "\n"
    "``AesCbc256(key)`` expands ``key`` (exactly 32 bytes) into both key\n"
    "schedules; it raises ``ValueError(\"cbc256 key must be 32 bytes\")``.");

PyDoc_STRVAR(cbc_encrypt_doc,
    "encrypt($self, /, data, iv)\n"
    "--\n"
    "\n"
    "Encrypt ``data`` (a multiple of 16 bytes) into new bytes.\n"
    "\n"
    "Raises ``ValueError`` with ``\"cbc256 iv must be 16 bytes\"`` or\n"
    "``\"cbc256 data length must be a multiple of 16\"``.");

PyDoc_STRVAR(decrypt_doc,
    "decrypt($self, /, data, iv)\n"
    "--\n"
    "\n"
    "Decrypt ``data`` (a multiple of 16 bytes) into new bytes.");

PyDoc_STRVAR(encrypt_into_doc,
    "encrypt_into($self, /, data, iv)\n"
    "--\n"
    "\n"
    "Encrypt the writable buffer ``data`` in place.");

PyDoc_STRVAR(decrypt_into_doc,
    "decrypt_into($self, /, data, iv)\n"
    "--\n"
    "\n"
    "Decrypt the writable buffer ``data`` in place.");

template <BlockMode &M> PyMethodDef block_methods[7] = {
    {"encrypt", QUARN_FASTCALL((block_method<M, false, false>)), METH_FASTCALL | METH_KEYWORDS,
     &M == &g_ige ? ige_encrypt_doc : cbc_encrypt_doc},
    {"decrypt", QUARN_FASTCALL((block_method<M, true, false>)), METH_FASTCALL | METH_KEYWORDS,
     decrypt_doc},
    {"encrypt_into", QUARN_FASTCALL((block_method<M, false, true>)), METH_FASTCALL | METH_KEYWORDS,
     encrypt_into_doc},
    {"decrypt_into", QUARN_FASTCALL((block_method<M, true, true>)), METH_FASTCALL | METH_KEYWORDS,
     decrypt_into_doc},
    QUARN_PICKLE_REFUSAL,
    {nullptr, nullptr, 0, nullptr},
};

template <BlockMode &M> PyTypeObject make_block_type(const char *qualified) {
    PyTypeObject t = quarn::static_type(qualified, sizeof(BlockObject), block_dealloc);
    t.tp_doc = &M == &g_ige ? ige_doc : cbc_doc;
    t.tp_methods = block_methods<M>;
    t.tp_new = block_new<M>;
    t.tp_vectorcall = block_vectorcall<M>;
    return t;
}

PyTypeObject AesIge256Type = make_block_type<g_ige>("Quarn.qcipher.AesIge256");
PyTypeObject AesCbc256Type = make_block_type<g_cbc>("Quarn.qcipher.AesCbc256");

// ---- AesCtr256 ------------------------------------------------------------------------

struct CtrObject {
    PyObject_HEAD
    qc_aes256_t ctx;
    qc_ctr_t st;
    // 1 while a call reads or moves `st`, 0 otherwise; see StreamUse.
    alignas(std::atomic_ref<uint32_t>::required_alignment) uint32_t busy;
};

struct CtrMessages {
    PyObject *key, *iv, *state, *seek, *busy;
};
CtrMessages g_ctr_msg;

// Exclusive use of one object's stream record for one call. The engine's
// stream functions serve one caller at a time and run without the
// interpreter lock, so two threads that shared an object could otherwise
// both start from the same counter block and hand out the same keystream
// twice. A call that finds the record taken is refused with RuntimeError and
// never waits.
//
// The flag is read and written only with the interpreter lock held (taken
// before the lock is released for the engine call, given back after it is
// retaken), and these modules run only where the interpreter has that lock
// (they declare no free-threaded support, so a free-threaded interpreter
// turns it back on). Checking and setting the flag is therefore one step
// that no other thread can split, and the lock's own release and acquire
// make every write of the previous holder visible to the next: no locked
// instruction is needed, and an unshared object pays two plain memory
// accesses. A build for a free-threaded interpreter takes the flag with a
// compare-and-swap instead.
//
// A call takes the record only after its last step that can fail or run
// caller code (argument conversion, buffer export, allocation), so the one
// path out after a successful take is the destructor.
class StreamUse {
public:
    explicit StreamUse(CtrObject *obj) : busy_(obj->busy) {
#ifdef Py_GIL_DISABLED
        uint32_t idle = 0;
        taken_ = busy_.compare_exchange_strong(idle, 1, std::memory_order_acquire,
                                               std::memory_order_relaxed);
#else
        taken_ = busy_.load(std::memory_order_relaxed) == 0;
        if (taken_)
            busy_.store(1, std::memory_order_relaxed);
#endif
        if (!taken_)
            PyErr_SetObject(PyExc_RuntimeError, g_ctr_msg.busy);
    }
    StreamUse(const StreamUse &) = delete;
    StreamUse &operator=(const StreamUse &) = delete;
    ~StreamUse() {
        if (taken_)
            busy_.store(0, std::memory_order_release);
    }
    // False with RuntimeError set: another call holds the record.
    bool taken() const { return taken_; }

private:
    std::atomic_ref<uint32_t> busy_;
    bool taken_;
};

PyObject *ctr_names[3];
PyObject *ctr_data_names[1];
PyObject *ctr_pos_names[1];

PyObject *ctr_new_vector(PyTypeObject *type, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
    static const Sig sig = {"AesCtr256", 3, 2, ctr_names};
    PyObject *argv[3];
    if (!parse_args(sig, args, nargs, kwnames, argv))
        return nullptr;

    ViewPair views; // kview, then iview
    Py_ssize_t key_len, iv_len;
    const uint8_t *key = views.first.readonly(argv[0], &key_len);
    if (key == nullptr)
        return nullptr;
    const uint8_t *iv = views.second.readonly(argv[1], &iv_len);
    if (iv == nullptr)
        return nullptr;
    if (key_len != 32)
        return value_error(g_ctr_msg.key);
    if (iv_len != 16)
        return value_error(g_ctr_msg.iv);
    long long state = 0;
    if (argv[2] != nullptr) {
        state = PyLong_AsLongLong(argv[2]);
        if (state == -1 && PyErr_Occurred())
            return nullptr;
    }
    if (state < 0 || state > 15)
        return value_error(g_ctr_msg.state);

    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr)
        return nullptr;
    CtrObject *obj = reinterpret_cast<CtrObject *>(self);
    without_gil([&] {
        qc_aes256_init_enc(&obj->ctx, key);
        qc_ctr_init(&obj->ctx, &obj->st, iv, (uint8_t)state);
    });
    return self;
}

PyObject *ctr_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                         PyObject *kwnames) {
    return ctr_new_vector(reinterpret_cast<PyTypeObject *>(type), args, PyVectorcall_NARGS(nargsf),
                          kwnames);
}

PyObject *ctr_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    VectorArgs va;
    if (!va.build(args, kwds))
        return nullptr;
    return ctr_new_vector(type, va.vec(), va.nargs(), va.kwnames());
}

template <bool InPlace>
PyObject *ctr_crypt(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const Sig sig = {InPlace ? "crypt_into" : "crypt", 1, 1, ctr_data_names};
    PyObject *data_obj;
    if (!parse_args(sig, args, nargs, kwnames, &data_obj))
        return nullptr;

    BufView dview;
    Py_ssize_t len;
    const uint8_t *in;
    uint8_t *out = nullptr;
    if (InPlace) {
        out = dview.writable(data_obj, &len);
        in = out;
    } else {
        in = dview.readonly(data_obj, &len);
    }
    if (in == nullptr)
        return nullptr;
    if (len == 0) {
        if (InPlace)
            Py_RETURN_NONE;
        return PyBytes_FromStringAndSize(nullptr, 0);
    }
    Ref result;
    if (!InPlace) {
        result.reset(PyBytes_FromStringAndSize(nullptr, len));
        if (!result)
            return nullptr;
        out = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(result.get()));
    }
    CtrObject *obj = reinterpret_cast<CtrObject *>(self);
    {
        StreamUse use(obj);
        if (!use.taken())
            return nullptr;
        without_gil([&] { qc_ctr_xor(&obj->ctx, &obj->st, in, (size_t)len, out); });
    }
    if (InPlace)
        Py_RETURN_NONE;
    return result.release();
}

PyObject *ctr_seek(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const Sig sig = {"seek", 1, 1, ctr_pos_names};
    PyObject *pos_obj;
    if (!parse_args(sig, args, nargs, kwnames, &pos_obj))
        return nullptr;
    const long long pos = PyLong_AsLongLong(pos_obj);
    if (pos == -1 && PyErr_Occurred())
        return nullptr;
    if (pos < 0)
        return value_error(g_ctr_msg.seek);
    CtrObject *obj = reinterpret_cast<CtrObject *>(self);
    StreamUse use(obj);
    if (!use.taken())
        return nullptr;
    without_gil([&] { qc_ctr_seek(&obj->ctx, &obj->st, (uint64_t)pos); });
    Py_RETURN_NONE;
}

// The getters take the record too: a call on another thread may be halfway
// through moving it.
PyObject *ctr_get_offset(PyObject *self, void *) {
    CtrObject *obj = reinterpret_cast<CtrObject *>(self);
    uint64_t offset;
    {
        StreamUse use(obj);
        if (!use.taken())
            return nullptr;
        offset = obj->st.offset;
    }
    return PyLong_FromUnsignedLongLong(offset);
}

PyObject *ctr_get_state(PyObject *self, void *) {
    CtrObject *obj = reinterpret_cast<CtrObject *>(self);
    uint8_t state;
    {
        StreamUse use(obj);
        if (!use.taken())
            return nullptr;
        state = obj->st.state;
    }
    return PyLong_FromLong(state);
}

void ctr_dealloc(PyObject *self) {
    CtrObject *obj = reinterpret_cast<CtrObject *>(self);
    quarn::secure_wipe(&obj->ctx, sizeof obj->ctx);
    quarn::secure_wipe(&obj->st, sizeof obj->st);
    Py_TYPE(self)->tp_free(self);
}

// What help() shows: the text signature, then the text of the stubs.
PyDoc_STRVAR(ctr_doc,
    "AesCtr256(key, iv, state=0)\n"
    "--\n"
    "\n"
    "AES-256 in CTR mode: a seekable keystream.\n"
    "\n"
    "The keystream byte at position ``p`` is byte ``p % 16`` of the\n"
    "encryption of the counter block ``iv + p // 16`` (a 128-bit big-endian\n"
    "integer, wrapping modulo 2**128). Successive calls continue one stream,\n"
    "so a message may be processed in pieces of any size. Encryption and\n"
    "decryption are the same operation.\n"
    "\n"
    "An object serves one call at a time: a method call or a read of\n"
    "``offset`` or ``state`` made while another thread is inside a call on\n"
    "the same object raises ``RuntimeError(\"AesCtr256 object is already in\n"
    "use by another thread\")`` at once, and changes nothing.\n"
    "\n"
    "``AesCtr256(key, iv, state=0)`` starts the stream for ``key`` (32\n"
    "bytes) and ``iv`` (16 bytes) at position ``state`` (0..15), as if\n"
    "followed by ``seek(state)``. It raises ``ValueError`` with ``\"ctr256 key must be 32 bytes\"``,\n"
    "``\"ctr256 iv must be 16 bytes\"`` or\n"
    "``\"ctr256 state must be within 0..15\"``, in that order.");

PyDoc_STRVAR(ctr_crypt_doc,
    "crypt($self, /, data)\n"
    "--\n"
    "\n"
    "XOR ``data`` with the next ``len(data)`` keystream bytes.");

PyDoc_STRVAR(ctr_crypt_into_doc,
    "crypt_into($self, /, data)\n"
    "--\n"
    "\n"
    "XOR the writable buffer ``data`` in place with the next keystream\n"
    "bytes.");

PyDoc_STRVAR(ctr_seek_doc,
    "seek($self, /, pos)\n"
    "--\n"
    "\n"
    "Move the stream to position ``pos`` (0 to 2**63 - 1), forwards or\n"
    "backwards. Raises ``ValueError(\"ctr256 seek position must be\n"
    "non-negative\")``.");

PyDoc_STRVAR(ctr_offset_doc,
    "The stream position of the next byte.");

PyDoc_STRVAR(ctr_state_doc,
    "``offset % 16``, or 16 on a block boundary (nothing cached).");

PyMethodDef ctr_methods[] = {
    {"crypt", QUARN_FASTCALL(ctr_crypt<false>), METH_FASTCALL | METH_KEYWORDS, ctr_crypt_doc},
    {"crypt_into", QUARN_FASTCALL(ctr_crypt<true>), METH_FASTCALL | METH_KEYWORDS,
     ctr_crypt_into_doc},
    {"seek", QUARN_FASTCALL(ctr_seek), METH_FASTCALL | METH_KEYWORDS, ctr_seek_doc},
    QUARN_PICKLE_REFUSAL,
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef ctr_getset[] = {
    {"offset", ctr_get_offset, nullptr, ctr_offset_doc, nullptr},
    {"state", ctr_get_state, nullptr, ctr_state_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject make_ctr_type() {
    PyTypeObject t =
        quarn::static_type("Quarn.qcipher.AesCtr256", sizeof(CtrObject), ctr_dealloc);
    t.tp_doc = ctr_doc;
    t.tp_methods = ctr_methods;
    t.tp_getset = ctr_getset;
    t.tp_new = ctr_new;
    t.tp_vectorcall = ctr_vectorcall;
    return t;
}

PyTypeObject AesCtr256Type = make_ctr_type();

// ---- module functions ------------------------------------------------------------------

PyObject *mod_backend_id(PyObject *, PyObject *) { return PyLong_FromLong(qc_backend_id()); }

PyObject *mod_backend(PyObject *, PyObject *) {
    const char *name = qc_backend_name();
    return PyUnicode_DecodeUTF8(name, (Py_ssize_t)strlen(name), "strict");
}

PyObject *mod_features(PyObject *, PyObject *) {
    qc_caps_t caps;
    qc_get_caps(&caps);
    Ref d(PyDict_New());
    if (!d)
        return nullptr;
    const struct {
        const char *key;
        int value;
    } flags[] = {
        {"aes_ni", caps.aes_ni}, {"pclmulqdq", caps.pclmulqdq}, {"ssse3", caps.ssse3},
        {"sse4_1", caps.sse4_1}, {"avx2", caps.avx2},           {"arm_crypto", caps.arm_crypto},
        {"backend_id", caps.backend_id},
    };
    for (const auto &f : flags) {
        Ref v(PyLong_FromLong(f.value));
        if (!v || PyDict_SetItemString(d.get(), f.key, v.get()) < 0)
            return nullptr;
    }
    const char *name = caps.backend_name ? caps.backend_name : "";
    Ref name_obj(PyUnicode_DecodeUTF8(name, (Py_ssize_t)strlen(name), "strict"));
    if (!name_obj || PyDict_SetItemString(d.get(), "backend", name_obj.get()) < 0)
        return nullptr;
    return d.release();
}

// What help() shows: the text signature, then the text of the stubs.
PyDoc_STRVAR(features_doc,
    "features($module, /)\n"
    "--\n"
    "\n"
    "What the engine detected and chose.\n"
    "\n"
    "A new dict with the keys ``\"aes_ni\"``, ``\"pclmulqdq\"``, ``\"ssse3\"``,\n"
    "``\"sse4_1\"``, ``\"avx2\"``, ``\"arm_crypto\"`` (each 0 or 1: raw CPUID bits\n"
    "on x86-64, the AES instructions as the operating system reports them on\n"
    "aarch64; the other architecture's flags are 0), ``\"backend_id\"`` and\n"
    "``\"backend\"``, in that order.");

PyDoc_STRVAR(backend_doc,
    "backend($module, /)\n"
    "--\n"
    "\n"
    "Name of the selected backend: ``\"soft\"``, ``\"x86-aesni\"``, ``\"arm-crypto\"`` or ``\"vperm\"``.");

PyDoc_STRVAR(backend_id_doc,
    "backend_id($module, /)\n"
    "--\n"
    "\n"
    "Id of the selected backend: 0 (``\"soft\"``), 1 (``\"x86-aesni\"``), 2 (``\"arm-crypto\"``)\n"
    "or 3 (``\"vperm\"``).");

PyDoc_STRVAR(module_doc,
    "AES-256 in IGE, CBC and CTR modes over any bytes-like object.\n"
    "\n"
    "The engine chooses its backend once per process, at import: the processor's\n"
    "AES instructions when it has them (AES-NI on x86-64, the Cryptography\n"
    "Extension on aarch64), else constant-time vector permutes (SSSE3 or NEON),\n"
    "else lookup tables. The environment variable ``QCIPHER_BACKEND`` set to\n"
    "``\"soft\"`` forces the tables, set to ``\"vperm\"`` the vector permutes where\n"
    "they run. Every engine call runs with the interpreter lock released.");

PyMethodDef module_functions[] = {
    {"features", mod_features, METH_NOARGS, features_doc},
    {"backend", mod_backend, METH_NOARGS, backend_doc},
    {"backend_id", mod_backend_id, METH_NOARGS, backend_id_doc},
    {nullptr, nullptr, 0, nullptr},
};

// ---- module initialisation -------------------------------------------------------------

quarn::LoadOnce g_load;

int qcipher_exec(PyObject *module) {
    if (!g_load.begin("Quarn.qcipher"))
        return -1;

    if (!build_strings() || !build_mode_strings(g_ige) || !build_mode_strings(g_cbc))
        return -1;
    struct {
        PyObject **slot;
        const char *text;
    } ctr_texts[] = {
        {&g_ctr_msg.key, "ctr256 key must be 32 bytes"},
        {&g_ctr_msg.iv, "ctr256 iv must be 16 bytes"},
        {&g_ctr_msg.state, "ctr256 state must be within 0..15"},
        {&g_ctr_msg.seek, "ctr256 seek position must be non-negative"},
        {&g_ctr_msg.busy, "AesCtr256 object is already in use by another thread"},
    };
    for (auto &e : ctr_texts) {
        if (*e.slot == nullptr && (*e.slot = PyUnicode_InternFromString(e.text)) == nullptr)
            return -1;
    }
    block_names[0] = S.key;
    block_method_names[0] = S.data;
    block_method_names[1] = S.iv;
    ctr_names[0] = S.key;
    ctr_names[1] = S.iv;
    ctr_names[2] = S.state;
    ctr_data_names[0] = S.data;
    ctr_pos_names[0] = S.pos;

    const struct {
        PyTypeObject *type;
        const char *name;
    } types[] = {
        {&AesIge256Type, "AesIge256"},
        {&AesCbc256Type, "AesCbc256"},
        {&AesCtr256Type, "AesCtr256"},
    };
    for (const auto &t : types) {
        if (PyType_Ready(t.type) < 0)
            return -1;
        if (PyModule_AddObjectRef(module, t.name, reinterpret_cast<PyObject *>(t.type)) < 0)
            return -1;
    }

    // Tables, CPU detection and QCIPHER_BACKEND, with the lock held.
    (void)qc_init();

    if (PyModule_AddFunctions(module, module_functions) < 0)
        return -1;

    g_load.done();
    return 0;
}

PyModuleDef_Slot qcipher_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(qcipher_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef qcipher_module = {
    PyModuleDef_HEAD_INIT,
    "Quarn.qcipher", // m_name
    module_doc,      // m_doc
    0,               // m_size: no per-module state
    nullptr,         // m_methods: added by the exec step
    qcipher_slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit_qcipher(void) { return PyModuleDef_Init(&qcipher_module); }

// The engine archive's importer reads the archive as slices of its bytes: the directory, or one
// member. Each slice copies only the bytes asked for out of the payload, and checks the chunks they
// lie in.
#include "host/payload_bytes.h"

namespace host {

namespace {

using core::support::Ref;

struct PayloadBytes {
    PyObject_HEAD
    Payload* payload;
    uint64_t offset;
    uint64_t size;
    DamageHandler damaged;
};

PayloadBytes* as_bytes(PyObject* self) { return reinterpret_cast<PayloadBytes*>(self); }

Py_ssize_t length(PyObject* self) { return static_cast<Py_ssize_t>(as_bytes(self)->size); }

// The interpreter has made negative bounds count from the end; what lies outside is cut off, as a
// string's slice does.
PyObject* slice(PyObject* self, Py_ssize_t low, Py_ssize_t high) {
    PayloadBytes* bytes = as_bytes(self);
    const uint64_t size = bytes->size;
    const uint64_t start = low < 0 ? 0 : static_cast<uint64_t>(low) > size ? size : static_cast<uint64_t>(low);
    const uint64_t end = high < 0 ? 0 : static_cast<uint64_t>(high) > size ? size : static_cast<uint64_t>(high);
    const uint64_t count = end > start ? end - start : 0;
    Ref string = Ref::steal(PyString_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count)));
    if (!string) return nullptr;
    auto* target = reinterpret_cast<unsigned char*>(PyString_AS_STRING(string.get()));
    if (!bytes->payload->copy(bytes->offset + start, count, target)) bytes->damaged();
    return string.release();
}

PySequenceMethods sequence_methods{};

void deallocate(PyObject* self) { PyObject_Del(self); }

// Filled in when the first object is made.
PyTypeObject payload_bytes_type{};

}  // namespace

Ref payload_bytes(Payload& payload, uint64_t offset, uint64_t size, DamageHandler damaged) {
    if (payload_bytes_type.tp_as_sequence == nullptr) {
        sequence_methods.sq_length = length;
        sequence_methods.sq_slice = slice;
        // A static type: its one reference is never released.
        Py_REFCNT(&payload_bytes_type) = 1;
        payload_bytes_type.tp_name = "quendrill.payload_bytes";
        payload_bytes_type.tp_basicsize = sizeof(PayloadBytes);
        payload_bytes_type.tp_dealloc = deallocate;
        payload_bytes_type.tp_flags = Py_TPFLAGS_DEFAULT;
        payload_bytes_type.tp_as_sequence = &sequence_methods;
        if (PyType_Ready(&payload_bytes_type) != 0) {
            payload_bytes_type.tp_as_sequence = nullptr;
            return Ref();
        }
    }
    PayloadBytes* bytes = PyObject_New(PayloadBytes, &payload_bytes_type);
    if (bytes == nullptr) return Ref();
    bytes->payload = &payload;
    bytes->offset = offset;
    bytes->size = size;
    bytes->damaged = damaged;
    return Ref::steal(reinterpret_cast<PyObject*>(bytes));
}

}  // namespace host

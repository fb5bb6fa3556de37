// The engine archive's importer reads the archive as it reads a file: a seek, then a read of the
// directory or of one member. Each read copies only the bytes asked for out of the mapped payload,
// after the chunks they lie in have been checked.
#include "host/payload_file.h"

#include <cerrno>
#include <climits>

namespace quendrill_onefile {

namespace {

using core::support::Ref;

struct PayloadFile {
    PyObject_HEAD
    Payload* payload;
    uint64_t offset;
    uint64_t size;
    uint64_t position;
    DamageHandler damaged;
};

PayloadFile* as_file(PyObject* self) { return reinterpret_cast<PayloadFile*>(self); }

PyObject* read(PyObject* self, PyObject* args) {
    PayloadFile* file = as_file(self);
    PY_LONG_LONG wanted = -1;
    if (!PyArg_ParseTuple(args, "|L:read", &wanted)) return nullptr;
    const uint64_t available = file->position < file->size ? file->size - file->position : 0;
    const uint64_t count =
        wanted < 0 || static_cast<uint64_t>(wanted) > available ? available : static_cast<uint64_t>(wanted);
    const uint64_t start = file->offset + file->position;
    if (!file->payload->check(start, count)) file->damaged();
    Ref bytes = Ref::steal(PyString_FromStringAndSize(reinterpret_cast<const char*>(file->payload->data + start),
                                                      static_cast<Py_ssize_t>(count)));
    if (bytes) file->position += count;
    return bytes.release();
}

PyObject* seek(PyObject* self, PyObject* args) {
    PayloadFile* file = as_file(self);
    PY_LONG_LONG offset = 0;
    int whence = 0;
    if (!PyArg_ParseTuple(args, "L|i:seek", &offset, &whence)) return nullptr;
    PY_LONG_LONG base = 0;
    if (whence == 1) {
        base = static_cast<PY_LONG_LONG>(file->position);
    } else if (whence == 2) {
        base = static_cast<PY_LONG_LONG>(file->size);
    } else if (whence != 0) {
        errno = EINVAL;
        return PyErr_SetFromErrno(PyExc_IOError);
    }
    // Both are below 2**63: the payload's size and a position reached by seeking within it.
    if ((offset < 0 && base + offset < 0) || (offset > 0 && offset > LLONG_MAX - base)) {
        errno = EINVAL;
        return PyErr_SetFromErrno(PyExc_IOError);
    }
    file->position = static_cast<uint64_t>(base + offset);
    Py_RETURN_NONE;
}

PyObject* tell(PyObject* self, PyObject*) {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned PY_LONG_LONG>(as_file(self)->position));
}

// The payload stays mapped as long as the process lives: there is nothing to release.
PyObject* close(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef methods[] = {
    {const_cast<char*>("read"), read, METH_VARARGS, nullptr},
    {const_cast<char*>("seek"), seek, METH_VARARGS, nullptr},
    {const_cast<char*>("tell"), tell, METH_NOARGS, nullptr},
    {const_cast<char*>("close"), close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void deallocate(PyObject* self) { PyObject_Del(self); }

// Filled in when the first file is made.
PyTypeObject payload_file_type{};

}  // namespace

Ref payload_file(Payload& payload, uint64_t offset, uint64_t size, DamageHandler damaged) {
    if (payload_file_type.tp_methods == nullptr) {
        // A static type: its one reference is never released.
        Py_REFCNT(&payload_file_type) = 1;
        payload_file_type.tp_name = "quendrill.payload_file";
        payload_file_type.tp_basicsize = sizeof(PayloadFile);
        payload_file_type.tp_dealloc = deallocate;
        payload_file_type.tp_flags = Py_TPFLAGS_DEFAULT;
        payload_file_type.tp_methods = methods;
        if (PyType_Ready(&payload_file_type) != 0) {
            payload_file_type.tp_methods = nullptr;
            return Ref();
        }
    }
    PayloadFile* file = PyObject_New(PayloadFile, &payload_file_type);
    if (file == nullptr) return Ref();
    file->payload = &payload;
    file->offset = offset;
    file->size = size;
    file->position = 0;
    file->damaged = damaged;
    return Ref::steal(reinterpret_cast<PyObject*>(file));
}

}  // namespace quendrill_onefile

// Console output with the rules of the print statement.
#include "core/support/operations.h"

#include <cctype>

namespace core::support {

// Returns the borrowed sys.stdout, or null with a RuntimeError set when it is missing.
PyObject* get_stdout() noexcept {
    PyObject* stream = PySys_GetObject(const_cast<char*>("stdout"));
    if (stream == nullptr) PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
    return stream;
}

// Behaves like print item. PyFile_SoftSpace(stream, 0) returns the pending-blank flag and clears
// it, so a blank is written only when earlier output left one pending.
Status print_one(PyObject* stream, PyObject* item) noexcept {
    if (stream == nullptr) {
        stream = get_stdout();
        if (stream == nullptr) return Status::failed;
    }
    if (PyFile_SoftSpace(stream, 0) != 0 && PyFile_WriteString(" ", stream) != 0)
        return Status::failed;
    if (PyFile_WriteObject(item, stream, Py_PRINT_RAW) != 0) return Status::failed;
    if (PyFile_WriteString("\n", stream) != 0) return Status::failed;
    return Status::ok;
}

namespace {
// A byte string ending in white space other than the blank leaves no pending blank after it.
bool ends_in_line_space(PyObject* item) noexcept {
    // For example, "a\n" ends in a newline and returns true, so the next item gets no blank, while
    // "a " returns false.
    if (!PyString_Check(item) || PyString_GET_SIZE(item) < 1) return false;
    const auto last = static_cast<unsigned char>(PyString_AS_STRING(item)[PyString_GET_SIZE(item) - 1]);
    return last != ' ' && std::isspace(last) != 0;
}
}  // namespace

Status print_items(PyObject* items) noexcept {
    PyObject* stream = get_stdout();
    if (stream == nullptr) return Status::failed;
    const Py_ssize_t count = PyTuple_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items, i);
        // Setting the flag to 1 returns its previous value, so every item but the first is
        // preceded by a blank.
        if (PyFile_SoftSpace(stream, 1) != 0 && PyFile_WriteString(" ", stream) != 0)
            return Status::failed;
        if (PyFile_WriteObject(item, stream, Py_PRINT_RAW) != 0) return Status::failed;
        if (ends_in_line_space(item)) (void)PyFile_SoftSpace(stream, 0);
    }
    if (PyFile_WriteString("\n", stream) != 0) return Status::failed;
    (void)PyFile_SoftSpace(stream, 0);
    return Status::ok;
}

}  // namespace core::support

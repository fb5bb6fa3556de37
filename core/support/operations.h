// Interpreter support operations: console output with the print-statement rules, imports,
// module-attribute look-up, truth test and the handled-exception protocol of try statements.
#pragma once

#include "core/support/failure.h"
#include "core/support/python.h"
#include "core/support/ref.h"

#include <cstring>
#include <initializer_list>

namespace core::support {

// sys.stdout as bound now (borrowed), or nullptr with RuntimeError "lost sys.stdout".
PyObject* get_stdout() noexcept;
// One item and a line end, to `stream` or, when it is nullptr, to standard output.
Status print_one(PyObject* stream, PyObject* item) noexcept;
// The items of a tuple separated by blanks, then a line end, to standard output.
Status print_items(PyObject* items) noexcept;

// __import__(name, globals of core, {}, names_to_fetch or []).
Ref import_module(PyObject* name, PyObject* names_to_fetch) noexcept;
// namespace.name, or nullptr with NameError whose value is the name.
Ref get_global(PyObject* namespace_object, PyObject* name) noexcept;

// 1, 0, or -1 with the truth test's exception pending; True, False and None need no call.
inline int is_true(PyObject* object) noexcept {
    if (object == Py_True) return 1;
    if (object == Py_False || object == Py_None) return 0;
    return PyObject_IsTrue(object);
}

// A handled-exception triple; any part may be empty.
struct ExceptionState {
    Ref type, value, traceback;
};

// Takes the pending exception, normalised, as the thread's handled exception and gives the
// caller its own references to it. On failure `out` is empty and the new exception pending.
Status get_handled_exception(ExceptionState& out) noexcept;
ExceptionState save_exception_state() noexcept;
void restore_exception_state(ExceptionState&& saved) noexcept;

// An except clause taking the pending failure: its traceback entry for `function_name`, then
// get_handled_exception. When that fails, `saved` is put back and the new failure goes on.
Status take_exception(const char* function_name, int clause_line, ExceptionState& saved,
                      ExceptionState& handled) noexcept;

// True for the names of the module type's data descriptors (__dict__ and __class__), which the
// generic attribute look-up puts before the module's dictionary.
inline bool is_module_type_descriptor(PyObject* name) noexcept {
    const char* text = PyString_AS_STRING(name);
    return text[0] == '_' && text[1] == '_' &&
           (std::strcmp(text, "__dict__") == 0 || std::strcmp(text, "__class__") == 0);
}

// A plain module's attribute straight from its dictionary (borrowed), as the generic look-up
// finds it there; nullptr where the generic look-up must answer: another kind of object or
// name, a name of the module type's data descriptors, or a name missing from the dictionary.
// Every module attribute the launcher reads passes here: the generic protocol searches the
// module type for a descriptor first, which about doubles the cost of each look-up.
inline PyObject* module_entry(PyObject* object, PyObject* name) noexcept {
    if (!PyModule_CheckExact(object) || !PyString_CheckExact(name) || is_module_type_descriptor(name))
        return nullptr;
    PyObject* dict = PyModule_GetDict(object);
    if (dict == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    return PyDict_GetItem(dict, name);
}

// Small wrappers that own what the interpreter returns.
inline Ref attr(PyObject* object, PyObject* name) noexcept {
    if (PyObject* found = module_entry(object, name)) return Ref::borrow(found);
    return Ref::steal(PyObject_GetAttr(object, name));
}
inline Ref call(PyObject* callable, PyObject* args, PyObject* kwargs = nullptr) noexcept {
    return Ref::steal(PyObject_Call(callable, args, kwargs));
}

}  // namespace core::support

namespace core::support {

// A new list holding the given objects.
Ref new_list(std::initializer_list<PyObject*> items) noexcept;
// from module_name import member: the member, fetched as a plain attribute.
Ref import_from(PyObject* module_name, PyObject* member) noexcept;

}  // namespace core::support

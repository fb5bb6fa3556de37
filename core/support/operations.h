// Interpreter support operations: console output with the print-statement rules, imports,
// module-attribute look-up, truth test and the handled-exception protocol of try statements.
#pragma once

#include "core/support/exception_state.h"
#include "core/support/failure.h"
#include "core/support/python.h"
#include "core/support/ref.h"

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

// Takes the pending exception, normalised, as the thread's handled exception and gives the
// caller its own references to it.
ExceptionState get_handled_exception() noexcept;
ExceptionState save_exception_state() noexcept;
void restore_exception_state(ExceptionState&& saved) noexcept;

// An except clause taking the pending failure: its traceback entry for `function_name`, then
// get_handled_exception.
ExceptionState take_exception(const char* function_name) noexcept;

// Small wrappers that own what the interpreter returns.
inline Ref attr(PyObject* object, PyObject* name) noexcept {
    return Ref::steal(PyObject_GetAttr(object, name));
}
inline Ref call(PyObject* callable, PyObject* args, PyObject* kwargs = nullptr) noexcept {
    return Ref::steal(PyObject_Call(callable, args, kwargs));
}

// A new list holding the given objects.
Ref new_list(std::initializer_list<PyObject*> items) noexcept;
// from module_name import member: the member, fetched as a plain attribute.
Ref import_from(PyObject* module_name, PyObject* member) noexcept;

}  // namespace core::support

// The handled-exception triple of the calling thread, as try statements save and restore it.
#include "core/support/operations.h"
#include "core/support/traceback.h"

static constexpr char source_file[] = "core/support/exception_state.cpp";

namespace core::support {

namespace {
// Installs a new handled triple; the old one is released only after the new one is in place.
void install_handled(PyObject* type, PyObject* value, PyObject* traceback) noexcept {
    PyThreadState* thread = PyThreadState_GET();
    ExceptionState old{Ref::steal(thread->exc_type), Ref::steal(thread->exc_value),
                       Ref::steal(thread->exc_traceback)};
    thread->exc_type = type;
    thread->exc_value = value;
    thread->exc_traceback = traceback;
}
}  // namespace

Status get_handled_exception(ExceptionState& out) noexcept {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (PyErr_Occurred()) {
        out = {};
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return Status::failed;
    }
    out = {Ref::borrow(type), Ref::borrow(value), Ref::borrow(traceback)};
    install_handled(type, value, traceback);
    return Status::ok;
}

ExceptionState save_exception_state() noexcept {
    PyThreadState* thread = PyThreadState_GET();
    return {Ref::borrow(thread->exc_type), Ref::borrow(thread->exc_value),
            Ref::borrow(thread->exc_traceback)};
}

void restore_exception_state(ExceptionState&& saved) noexcept {
    install_handled(saved.type.release(), saved.value.release(), saved.traceback.release());
}

Status take_exception(const char* function_name, int clause_line, ExceptionState& saved,
                      ExceptionState& handled) noexcept {
    add_traceback_entry(function_name);
    if (get_handled_exception(handled) == Status::ok) return Status::ok;
    const Status failed = CORE_FAILED(clause_line);
    restore_exception_state(std::move(saved));
    return failed;
}

}  // namespace core::support

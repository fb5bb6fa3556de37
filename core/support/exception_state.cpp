// The handled-exception triple of the calling thread, as try statements save and restore it.
#include "core/support/operations.h"
#include "core/support/traceback.h"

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

ExceptionState get_handled_exception() noexcept {
    ExceptionState taken = ExceptionState::take_pending_normalized();
    ExceptionState handled{Ref::borrow(taken.type.get()), Ref::borrow(taken.value.get()),
                           Ref::borrow(taken.traceback.get())};
    install_handled(taken.type.release(), taken.value.release(), taken.traceback.release());
    return handled;
}

ExceptionState save_exception_state() noexcept {
    PyThreadState* thread = PyThreadState_GET();
    return {Ref::borrow(thread->exc_type), Ref::borrow(thread->exc_value),
            Ref::borrow(thread->exc_traceback)};
}

void restore_exception_state(ExceptionState&& saved) noexcept {
    install_handled(saved.type.release(), saved.value.release(), saved.traceback.release());
}

ExceptionState take_exception(const char* function_name) noexcept {
    add_traceback_entry(function_name);
    return get_handled_exception();
}

}  // namespace core::support

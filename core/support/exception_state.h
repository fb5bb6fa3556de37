// ExceptionState: an exception triple, owned. The module's try statements hold the thread's
// handled exception in it; the module and the host take the pending exception out into it.
#pragma once

#include "core/support/python.h"
#include "core/support/ref.h"

namespace core::support {

// Any part may be empty.
struct ExceptionState {
    Ref type, value, traceback;

    // The pending exception taken out of the thread state as it is: nothing runs while it is
    // taken. Nothing pending gives three empty parts.
    [[nodiscard]] static ExceptionState take_pending() noexcept {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        return {Ref::steal(type), Ref::steal(value), Ref::steal(traceback)};
    }

    // The pending exception taken out and normalised, so that the interpreter can be called while
    // it is looked at. Normalising leaves nothing pending: an exception that cannot be made is
    // replaced by the one its making raised.
    [[nodiscard]] static ExceptionState take_pending_normalized() noexcept {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        return {Ref::steal(type), Ref::steal(value), Ref::steal(traceback)};
    }

    // Makes it the pending exception again; it is left empty.
    void restore_pending() noexcept { PyErr_Restore(type.release(), value.release(), traceback.release()); }
};

}  // namespace core::support

// Helpers shared by the steps of the launcher.
#include "core/launcher/launcher.h"
#include "core/state.h"

static constexpr char source_file[] = "core/launcher/common.cpp";

namespace core::launcher {

// The first name is read from the core module's globals and each further name as an attribute of
// the previous result. The chain stops at the first failure and returns null with the exception
// set. names must not be empty.
Ref global_chain(std::initializer_list<PyObject*> names) noexcept {
    auto name = names.begin();
    Ref object = support::get_global(g_state.module, *name);
    for (++name; object && name != names.end(); ++name) object = support::attr(object.get(), *name);
    return object;
}

// The result is Status::ok only when the exit callable returns normally.
Status call_sys_exit(PyObject* exit_args, int script_line) noexcept {
    Ref exit = global_chain({names().sys, names().exit});
    if (!exit) return CORE_FAILED(script_line);
    if (!support::call(exit.get(), exit_args)) return CORE_FAILED(script_line);
    return Status::ok;
}

}  // namespace core::launcher

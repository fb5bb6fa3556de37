/*
 * Makes a failure inside compiled code appear as a line of main.py. It builds an empty code object
 * named after the function, with the file and line taken from this thread's failure location. That
 * code object is wrapped in a frame over core's globals, and PyTraceBack_Here attaches the frame
 * to the pending exception.
 */
#include "core/support/traceback.h"

#include "core/state.h"
#include "core/support/operations.h"

namespace core::support {

namespace {
constexpr const char* script_file = "main.py";
}

void add_traceback_entry(const char* function_name) noexcept {
    const FailureLocation where = g_failure;
    Ref file = Ref::steal(PyString_FromString(script_file));
    if (!file) return;
    Ref code_name = Ref::steal(
        where.impl_line != 0
            ? PyString_FromFormat("%s (%s:%d)", function_name, where.impl_file, where.impl_line)
            : PyString_FromString(function_name));
    if (!code_name) return;
    PyObject* globals = PyModule_GetDict(g_state.module);
    if (globals == nullptr) return;
    PyObject* empty = g_state.empty_tuple;
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(
        PyCode_New(0, 0, 0, 0, g_state.empty_string, empty, empty, empty, empty, empty,
                   file.get(), code_name.get(), where.script_line, g_state.empty_string)));
    if (!code) return;
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_GET(), reinterpret_cast<PyCodeObject*>(code.get()), globals, nullptr)));
    if (!frame) return;
    auto* frame_object = reinterpret_cast<PyFrameObject*>(frame.get());
    frame_object->f_lineno = where.script_line;
    (void)PyTraceBack_Here(frame_object);
}

}  // namespace core::support

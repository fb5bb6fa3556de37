// run: argument binding, the body of the launcher, and the failure policy around it.
#include "core/run.h"

#include <cstring>

#include "core/launcher/launcher.h"
#include "core/state.h"
#include "core/support/line_map.h"
#include "core/support/traceback.h"

static constexpr char source_file[] = "core/run.cpp";

namespace core {

namespace {

using launcher::RunLocals;
using support::ExceptionState;
using support::Ref;
using support::Status;

// The key must already be a string. Interned keys match by pointer; any other key matches when its
// length and bytes equal params.
bool is_params_keyword(PyObject* key) noexcept {
    PyObject* params = names().params;
    return key == params || (PyString_GET_SIZE(key) == PyString_GET_SIZE(params) &&
                             std::memcmp(PyString_AS_STRING(key), PyString_AS_STRING(params),
                                         static_cast<size_t>(PyString_GET_SIZE(params))) == 0);
}

// run accepts one argument, params, by position or by keyword.
Status bind_params(PyObject* args, PyObject* kwargs, Ref& params) noexcept {
    // The error text follows the interpreter's own, e.g. run() takes at most 1 positional argument
    // (2 given).
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given >= 2) {
        PyErr_Format(PyExc_TypeError, "%s() takes %s %zd positional argument%s (%zd given)", "run",
                     "at most", static_cast<Py_ssize_t>(1), "", given);
        return CORE_FAILED(line::bind_arguments);
    }
    params = Ref::borrow(given == 1 ? PyTuple_GET_ITEM(args, 0) : Py_None);
    if (kwargs == nullptr || PyDict_Size(kwargs) == 0) return Status::ok;

    // left counts keywords not yet accounted for. With a positional argument, a params keyword is
    // not taken here and later fails as a duplicate.
    Py_ssize_t left = PyDict_Size(kwargs);
    if (given == 0) {
        if (PyObject* value = PyDict_GetItem(kwargs, names().params)) {
            params = Ref::borrow(value);
            --left;
        }
    }
    if (left == 0) return Status::ok;

    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Visits every keyword, the params key included, which is only rebound to the same value. The
    // first bad key in dictionary order decides which TypeError is raised.
    while (PyDict_Next(kwargs, &position, &key, &value)) {
        const bool is_string = PyString_Check(key);
        if (given == 0 && is_string && is_params_keyword(key)) {
            params = Ref::borrow(value);
        } else if (!is_string) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", "run");
            return CORE_FAILED(line::bind_arguments);
        } else if (is_params_keyword(key)) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%s'", "run",
                         "params");
            return CORE_FAILED(line::bind_arguments);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", "run",
                         PyString_AS_STRING(key));
            return CORE_FAILED(line::bind_arguments);
        }
    }
    return Status::ok;
}

// Each step runs only if the one before succeeded. The version and infohash reports run only when
// scan_command_line set their flags, and dispatch_mode runs last.
Status run_body(RunLocals& locals) noexcept {
    if (launcher::prepare_environment(locals) != Status::ok) return Status::failed;
    if (launcher::scan_command_line(locals) != Status::ok) return Status::failed;
    if (locals.show_version && launcher::report_version(locals) != Status::ok) return Status::failed;
    if (locals.get_infohash && launcher::report_infohash(locals) != Status::ok) return Status::failed;
    return launcher::dispatch_mode(locals);
}

// os._exit skips the flush of the interpreter's streams; what was printed before must not be lost.
void flush_standard_streams() noexcept {
    for (const char* name : {"stdout", "stderr"}) {
        Ref stream = Ref::borrow(PySys_GetObject(const_cast<char*>(name)));
        if (!stream) continue;
        Ref flush = support::attr(stream.get(), names().flush);
        // Flush failures are cleared, so a broken stream cannot stop the exit that follows.
        if (!flush || !support::call(flush.get(), g_state.empty_tuple)) PyErr_Clear();
    }
}

// The except clause of run: print the handled exception's traceback and end the process.
Status print_traceback_and_exit() noexcept {
    // print_exc is found through the module's globals, where load_module bound it from traceback.
    Ref print_exc = launcher::global_chain({names().print_exc});
    if (!print_exc) return CORE_FAILED(line::print_traceback);
    if (!support::call(print_exc.get(), g_state.empty_tuple)) return CORE_FAILED(line::print_traceback);
    // The reference is dropped before os._exit, since nothing runs after the process ends.
    print_exc.reset();
    Ref os_exit = launcher::global_chain({names().os, names().os_exit});
    if (!os_exit) return CORE_FAILED(line::exit_process);
    flush_standard_streams();
    // process_exit holds (1,), so this is os._exit(1).
    if (!support::call(os_exit.get(), g_state.exits.process_exit)) return CORE_FAILED(line::exit_process);
    return Status::ok;
}

PyObject* run(PyObject* /*self*/, PyObject* args, PyObject* kwargs) noexcept {
    // Set only when init_module dropped the module after a failed load.
    if (g_state.module == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "core.run() is unavailable: the module failed to initialise");
        return nullptr;
    }
    RunLocals locals;
    // Binding happens outside the try, so argument errors propagate and are never printed.
    if (bind_params(args, kwargs, locals.params) != Status::ok) {
        support::add_traceback_entry(support::in_run);
        return nullptr;
    }

    // try: body  except Exception, e: print_exc(); os._exit(1)
    ExceptionState saved = support::save_exception_state();
    if (run_body(locals) == Status::ok) Py_RETURN_NONE;
    // Only exceptions matching the cached builtin Exception are handled; others, such as
    // SystemExit and KeyboardInterrupt in Python 2.5 and later, propagate with the saved state
    // restored.
    if (!PyErr_ExceptionMatches(g_state.exception)) {
        support::restore_exception_state(std::move(saved));
        support::add_traceback_entry(support::in_run);
        return nullptr;
    }
    ExceptionState handled = support::take_exception(support::in_run);
    const Status clause = print_traceback_and_exit();
    support::restore_exception_state(std::move(saved));
    // The handled exception is released only after the saved state is back in place.
    handled = {};
    if (clause != Status::ok) {
        support::add_traceback_entry(support::in_run);
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

// Cast through a plain function pointer because run takes three arguments; METH_KEYWORDS makes the
// interpreter call it that way.
PyMethodDef run_method = {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run)),
                          METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace core

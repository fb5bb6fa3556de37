// The host of quendrill: embeds the interpreter, confined to the program's own files, and starts
// the engine through core.run(). The distribution folder's host library and the single-file
// program both run it.
#include "host/host.h"

#include "core/support/python.h"
#include "core/support/ref.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <stdio_ext.h>
#include <unistd.h>

namespace {

using core::support::Ref;

constexpr char program_name[] = "quendrill";

struct Distribution {
    std::string executable;
    std::string folder;
    std::string home;  // lives as long as the interpreter, which keeps a pointer to it
};

std::string interpreter_version() {
    return std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
}

// The interpreter sees nothing outside the distribution: no PYTHON* variables, no site module or
// user site-packages, its home in the folder, and no compiled files written anywhere.
void confine_interpreter(Distribution& distribution) {
    Py_IgnoreEnvironmentFlag = 1;
    Py_NoSiteFlag = 1;
    Py_NoUserSiteDirectory = 1;
    Py_DontWriteBytecodeFlag = 1;
    distribution.home = distribution.folder;
    Py_SetPythonHome(const_cast<char*>(distribution.home.c_str()));
    Py_SetProgramName(const_cast<char*>(distribution.executable.c_str()));
}

Ref string_object(const std::string& text) {
    return Ref::steal(PyString_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

bool set_sys_list(const char* name, PyObject* list) {
    return list != nullptr && PySys_SetObject(const_cast<char*>(name), list) == 0;
}

// sys.argv: this executable's absolute path, then the command line as given.
bool set_argv(const Distribution& distribution, int argc, char** argv) {
    Ref list = Ref::steal(PyList_New(argc > 0 ? argc : 1));
    if (!list) return false;
    for (int i = 0; i < (argc > 0 ? argc : 1); ++i) {
        Ref item = i == 0 ? string_object(distribution.executable) : Ref::steal(PyString_FromString(argv[i]));
        if (!item) return false;
        PyList_SET_ITEM(list.get(), i, item.release());
    }
    return set_sys_list("argv", list.get());
}

// sys.path: the folder itself (core.so, the engine), the standard library archive and the
// interpreter's extension modules, all inside the distribution.
bool set_folder_path(const std::string& folder) {
    const std::string version = interpreter_version();
    const std::string version_digits = std::to_string(PY_MAJOR_VERSION) + std::to_string(PY_MINOR_VERSION);
    const std::string entries[] = {
        folder,
        folder + "/lib/python" + version_digits + ".zip",
        folder + "/lib/python" + version + "/lib-dynload",
    };
    return quendrill_host::set_sys_path(entries, entries + sizeof entries / sizeof entries[0]);
}

bool call_core_run() {
    Ref core = Ref::steal(PyImport_ImportModule("core"));
    if (!core) return false;
    Ref result = Ref::steal(PyObject_CallMethod(core.get(), const_cast<char*>("run"), nullptr));
    return static_cast<bool>(result);
}

enum class Ending { finished, interrupted, broken_pipe };

struct Outcome {
    Ending ending = Ending::finished;
    int status = 0;
};

void write_to_sys_stderr(PyObject* text, const char* line_end) {
    PyObject* stream = PySys_GetObject(const_cast<char*>("stderr"));
    if (stream == nullptr || PyFile_WriteObject(text, stream, Py_PRINT_RAW) != 0 ||
        PyFile_WriteString(line_end, stream) != 0) {
        PyErr_Clear();
    }
}

// The status a SystemExit asks for, as the interpreter itself reads it: None is 0, an integer is
// itself, anything else is printed on standard error and gives 1.
int system_exit_status() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref type_ref = Ref::steal(type), value_ref = Ref::steal(value), traceback_ref = Ref::steal(traceback);
    Ref code = value != nullptr && PyExceptionInstance_Check(value)
                   ? Ref::steal(PyObject_GetAttrString(value, "code"))
                   : Ref::borrow(value);
    if (!code) {
        PyErr_Clear();
        return 1;
    }
    if (code.get() == Py_None) return 0;
    if (PyInt_Check(code.get())) return static_cast<int>(PyInt_AsLong(code.get()));
    write_to_sys_stderr(code.get(), "\n");
    return 1;
}

// How the engine ended: returned, asked to exit, interrupted, or failed with a traceback.
Outcome outcome_of_engine(bool completed) {
    Outcome outcome;
    if (completed) return outcome;
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        outcome.status = system_exit_status();
    } else if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        outcome.ending = Ending::interrupted;
        outcome.status = 128 + SIGINT;
    } else {
        PyErr_Print();
        outcome.status = 1;
    }
    return outcome;
}

bool pending_error_is_broken_pipe() {
    if (!PyErr_ExceptionMatches(PyExc_EnvironmentError)) return false;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref number = Ref::steal(value != nullptr ? PyObject_GetAttrString(value, "errno") : nullptr);
    const bool broken_pipe = number && PyInt_Check(number.get()) && PyInt_AsLong(number.get()) == EPIPE;
    PyErr_Restore(type, value, traceback);
    return broken_pipe;
}

// One line on the process's standard error, written without the interpreter's file objects,
// which may be the very thing that failed.
void report_failed_write(const char* stream_name) {
    std::string line = std::string(program_name) + ": cannot write " + stream_name;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    Ref type_ref = Ref::steal(type), value_ref = Ref::steal(value), traceback_ref = Ref::steal(traceback);
    Ref text = Ref::steal(value != nullptr ? PyObject_Str(value) : nullptr);
    if (text && PyString_Check(text.get()) && PyString_GET_SIZE(text.get()) > 0) {
        line += std::string(": ") + PyString_AS_STRING(text.get());
    }
    PyErr_Clear();
    line += "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    static_cast<void>(ignored);
}

// Flushes sys.stdout or sys.stderr. A stream that could not be written drops what it still holds,
// so that closing it at finalisation neither fails again nor writes late.
void flush_stream(const char* name, Outcome& outcome) {
    PyObject* stream = PySys_GetObject(const_cast<char*>(name));
    if (stream == nullptr || stream == Py_None) return;
    Ref result = Ref::steal(PyObject_CallMethod(stream, const_cast<char*>("flush"), nullptr));
    if (result) return;
    if (PyFile_Check(stream) && PyFile_AsFile(stream) != nullptr) __fpurge(PyFile_AsFile(stream));
    if (pending_error_is_broken_pipe()) {
        PyErr_Clear();
        if (outcome.ending != Ending::interrupted) outcome.ending = Ending::broken_pipe;
        return;
    }
    report_failed_write(std::strcmp(name, "stdout") == 0 ? "standard output" : "standard error");
    if (outcome.status == 0) outcome.status = 1;
}

void flush_standard_streams(Outcome& outcome) {
    flush_stream("stdout", outcome);
    flush_stream("stderr", outcome);
}

// Finalisation joins the engine's remaining threads, then calls sys.exitfunc, then tears the
// interpreter down. The streams are flushed and checked at that point, after everything the engine
// may still write, so the host puts itself in as the last exit function.
Outcome* final_outcome = nullptr;
PyObject* engine_exit_function = nullptr;

PyObject* end_of_engine(PyObject*, PyObject*) {
    Ref engine_function = Ref::steal(engine_exit_function);
    engine_exit_function = nullptr;
    if (engine_function) {
        Ref result = Ref::steal(PyObject_CallObject(engine_function.get(), nullptr));
        if (!result && PyErr_ExceptionMatches(PyExc_SystemExit)) {
            final_outcome->status = system_exit_status();
        } else if (!result) {
            PySys_WriteStderr("Error in sys.exitfunc:\n");
            PyErr_Print();
        }
    }
    flush_standard_streams(*final_outcome);
    Py_RETURN_NONE;
}

PyMethodDef end_of_engine_definition = {"end_of_engine", end_of_engine, METH_NOARGS, nullptr};

// Where the exit function cannot be put in place, the streams are flushed at once.
void check_streams_at_finalisation(Outcome& outcome) {
    final_outcome = &outcome;
    Ref function = Ref::steal(PyCFunction_New(&end_of_engine_definition, nullptr));
    Ref engine_function = Ref::borrow(PySys_GetObject(const_cast<char*>("exitfunc")));
    if (function && PySys_SetObject(const_cast<char*>("exitfunc"), function.get()) == 0) {
        engine_exit_function = engine_function.release();
        return;
    }
    PyErr_Clear();
    flush_standard_streams(outcome);
}

// Ends the process the way the outcome asks: an interrupted or broken-pipe run dies by its signal,
// as a shell expects of a program it started.
int end_process(const Outcome& outcome) {
    const int signal_number = outcome.ending == Ending::interrupted   ? SIGINT
                              : outcome.ending == Ending::broken_pipe ? SIGPIPE
                                                                      : 0;
    if (signal_number == 0) return outcome.status;
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    return 128 + signal_number;
}

}  // namespace

std::string quendrill_host::folder_of(const std::string& executable) {
    const size_t slash = executable.rfind('/');
    return executable.substr(0, slash == 0 ? 1 : slash);
}

bool quendrill_host::set_sys_path(const std::string* begin, const std::string* end) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return false;
    for (const std::string* entry = begin; entry != end; ++entry) {
        Ref item = string_object(*entry);
        if (!item || PyList_Append(list.get(), item.get()) != 0) return false;
    }
    return set_sys_list("path", list.get());
}

int quendrill_host::run_engine(int argc, char** argv, const char* executable, const InterpreterLayout& layout) {
    Distribution distribution;
    distribution.executable = executable;
    distribution.folder = folder_of(distribution.executable);

    confine_interpreter(distribution);
    Py_Initialize();
    const bool completed = set_argv(distribution, argc, argv) && layout.set_path(distribution.folder) &&
                           (layout.before_core == nullptr || layout.before_core(distribution.folder)) &&
                           call_core_run();
    Outcome outcome = outcome_of_engine(completed);
    check_streams_at_finalisation(outcome);
    Py_Finalize();
    return end_process(outcome);
}

// Runs the engine for the program at `executable` (absolute, links resolved), the interpreter's
// home being the folder it lies in; returns the process's exit status.
extern "C" __attribute__((visibility("default"))) int quendrill_host_main(int argc, char** argv,
                                                                          const char* executable) {
    return quendrill_host::run_engine(argc, argv, executable, {set_folder_path, nullptr});
}

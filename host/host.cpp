// The host of quendrill: embeds the interpreter, confined to the program's own files, and starts
// the engine through core.run(). The distribution folder's host library and the single-file
// program both run it.
#include "host/host.h"

#include "core/support/exception_state.h"
#include "core/support/python.h"
#include "host/prebuilt_importer.h"
#ifndef _WIN32
#include "host/prefault.h"
#endif
#include "host/program_start.h"
#include "core/support/ref.h"
#include "quendrill_layout.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <stdio_ext.h>
#include <unistd.h>
#endif

namespace {

using core::support::ExceptionState;
using core::support::Ref;
using host::program_name;

#ifdef _WIN32
#define QUENDRILL_SEPARATOR "\\"
#else
#define QUENDRILL_SEPARATOR "/"
#endif

// The folder is the interpreter's home, which the interpreter keeps a pointer to: a Distribution
// lives until the interpreter has been finalised.
struct Distribution {
    const char* executable;  // the program's own, for the whole process
    host::Path folder;
};

// The interpreter sees nothing outside the distribution: no PYTHON* variables, no site module or
// user site-packages, its home in the folder, and no compiled files written anywhere.
void confine_interpreter(const Distribution& distribution) {
    Py_IgnoreEnvironmentFlag = 1;
    Py_NoSiteFlag = 1;
    Py_NoUserSiteDirectory = 1;
    Py_DontWriteBytecodeFlag = 1;
    Py_SetPythonHome(const_cast<char*>(distribution.folder.text));
    Py_SetProgramName(const_cast<char*>(distribution.executable));
}

bool set_sys_list(const char* name, PyObject* list) {
    return list != nullptr && PySys_SetObject(const_cast<char*>(name), list) == 0;
}

// sys.argv: this executable's absolute path, then the command line as given.
bool set_argv(const Distribution& distribution, int argc, char** argv) {
    Ref list = Ref::steal(PyList_New(argc > 0 ? argc : 1));
    if (!list) return false;
    for (int i = 0; i < (argc > 0 ? argc : 1); ++i) {
        Ref item = Ref::steal(PyString_FromString(i == 0 ? distribution.executable : argv[i]));
        if (!item) return false;
        PyList_SET_ITEM(list.get(), i, item.release());
    }
    return set_sys_list("argv", list.get());
}

// sys.path: the standard library archive, the folder itself (core.so, the engine), the
// interpreter's extension modules, then the third-party modules the engine imports (an archive, and
// a folder for extension modules), all inside the distribution. The archive comes first: a module
// is found there from its directory, which the interpreter holds, while a look-up in a folder
// costs a failed open for each name the module might have.
bool append_new(PyObject* list, PyObject* new_item) {
    Ref item = Ref::steal(new_item);
    return item && PyList_Append(list, item.get()) == 0;
}

#ifdef _WIN32
// On Windows the interpreter's extension modules lie in lib\ beside the archives.
Ref folder_path(const char* folder) {
    Ref list = Ref::steal(PyList_New(0));
    const bool complete =
        list &&
        append_new(list.get(),
                   PyString_FromFormat("%s\\" QUENDRILL_LAYOUT_STANDARD_LIBRARY_ARCHIVE, folder, PY_MAJOR_VERSION,
                                       PY_MINOR_VERSION)) &&
        append_new(list.get(), PyString_FromString(folder)) &&
        append_new(list.get(), PyString_FromFormat("%s\\" QUENDRILL_LAYOUT_EXTENSION_FOLDER, folder)) &&
        append_new(list.get(), PyString_FromFormat("%s\\" QUENDRILL_LAYOUT_THIRD_PARTY_ARCHIVE, folder)) &&
        append_new(list.get(), PyString_FromFormat("%s\\" QUENDRILL_LAYOUT_THIRD_PARTY_FOLDER, folder));
    if (!complete) return Ref();
    return list;
}
#else
Ref folder_path(const char* folder) {
    Ref list = Ref::steal(PyList_New(0));
    const bool complete =
        list &&
        append_new(list.get(),
                   PyString_FromFormat("%s/" QUENDRILL_LAYOUT_STANDARD_LIBRARY_ARCHIVE, folder, PY_MAJOR_VERSION,
                                       PY_MINOR_VERSION)) &&
        append_new(list.get(), PyString_FromString(folder)) &&
        append_new(list.get(), PyString_FromFormat("%s/" QUENDRILL_LAYOUT_EXTENSION_FOLDER, folder, PY_MAJOR_VERSION,
                                                   PY_MINOR_VERSION)) &&
        append_new(list.get(), PyString_FromFormat("%s/" QUENDRILL_LAYOUT_THIRD_PARTY_ARCHIVE, folder)) &&
        append_new(list.get(), PyString_FromFormat("%s/" QUENDRILL_LAYOUT_THIRD_PARTY_FOLDER, folder));
    if (!complete) return Ref();
    return list;
}
#endif

// Imports core, with the prebuilt modules served when the layout asks for their importer: all that
// the start imports before the engine runs.
Ref import_core(const char* folder, const host::InterpreterLayout& layout) {
    Ref prebuilt;
#ifndef _WIN32  // the Windows form imports every module from its archive
    if (layout.prebuilt_importer) {
        const host::Path prefix = host::path_in(folder, "");
        if (prefix.text[0] != '\0') prebuilt = host::install_prebuilt_importer(prefix.text);
    }
#endif
    Ref core;
    if (layout.before_core == nullptr || layout.before_core(folder)) core = Ref::steal(PyImport_ImportModule("core"));
#ifndef _WIN32
    host::remove_prebuilt_importer(prebuilt.get());
#endif
    if (core && layout.after_core != nullptr) layout.after_core();
    return core;
}

bool call_run(PyObject* core) {
    Ref result = Ref::steal(PyObject_CallMethod(core, const_cast<char*>("run"), nullptr));
    return static_cast<bool>(result);
}

enum class Ending { finished, interrupted, broken_pipe };

#ifdef _WIN32
// What a Windows console program ends with when Ctrl+C ends it, and when its output pipe is closed
// (ERROR_NO_DATA, "the pipe is being closed").
constexpr int interrupted_status = static_cast<int>(STATUS_CONTROL_C_EXIT);
constexpr int broken_pipe_status = ERROR_NO_DATA;
#else
constexpr int interrupted_status = 128 + SIGINT;
#endif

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
    const ExceptionState exit_request = ExceptionState::take_pending_normalized();
    PyObject* value = exit_request.value.get();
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
        outcome.status = interrupted_status;
    } else {
        PyErr_Print();
        outcome.status = 1;
    }
    return outcome;
}

bool is_broken_pipe(PyObject* failure) {
    if (failure == nullptr || !PyErr_GivenExceptionMatches(failure, PyExc_EnvironmentError)) return false;
    Ref number = Ref::steal(PyObject_GetAttrString(failure, "errno"));
    if (!number) PyErr_Clear();
    return number && PyInt_Check(number.get()) && PyInt_AsLong(number.get()) == EPIPE;
}

// One line on the process's standard error, written without the interpreter's file objects,
// which may be the very thing that failed.
void report_failed_write(const char* stream_name, PyObject* failure) {
    Ref text = Ref::steal(failure != nullptr ? PyObject_Str(failure) : nullptr);
    const char* reason = text && PyString_Check(text.get()) ? PyString_AS_STRING(text.get()) : "";
    PyErr_Clear();
    char line[1024];
    const int length = std::snprintf(line, sizeof line, "%s: cannot write %s%s%s\n", program_name, stream_name,
                                     *reason != '\0' ? ": " : "", reason);
    if (length < 0) return;
    const size_t size = std::min(static_cast<size_t>(length), sizeof line - 1);
    line[size - 1] = '\n';  // a reason too long is cut, the line still ends
#ifdef _WIN32
    const int ignored = _write(2, line, static_cast<unsigned>(size));
#else
    const ssize_t ignored = write(STDERR_FILENO, line, size);
#endif
    static_cast<void>(ignored);
}

// Flushes sys.stdout or sys.stderr. A stream that could not be written drops what it still holds,
// so that closing it at finalisation neither fails again nor writes late.
void flush_stream(const char* name, Outcome& outcome) {
    PyObject* stream = PySys_GetObject(const_cast<char*>(name));
    if (stream == nullptr || stream == Py_None) return;
    Ref result = Ref::steal(PyObject_CallMethod(stream, const_cast<char*>("flush"), nullptr));
    if (result) return;
#ifndef _WIN32  // the C runtime of Windows drops a buffer that it could not write
    if (PyFile_Check(stream) && PyFile_AsFile(stream) != nullptr) __fpurge(PyFile_AsFile(stream));
#endif
    const ExceptionState failure = ExceptionState::take_pending_normalized();
    if (is_broken_pipe(failure.value.get())) {
        if (outcome.ending != Ending::interrupted) outcome.ending = Ending::broken_pipe;
        return;
    }
    report_failed_write(std::strcmp(name, "stdout") == 0 ? "standard output" : "standard error", failure.value.get());
    if (outcome.status == 0) outcome.status = 1;
}

void flush_standard_streams(Outcome& outcome) {
    flush_stream("stdout", outcome);
    flush_stream("stderr", outcome);
}

// Finalisation joins the engine's remaining threads, then calls sys.exitfunc, then tears the
// interpreter down. The streams are flushed and checked at that point, after everything the engine
// may still write, so the host puts itself in as the last exit function. That function holds the
// engine's own sys.exitfunc as its self object (None when there was none) and calls it first; the
// outcome it completes lives until finalisation is over.
Outcome* final_outcome = nullptr;

PyObject* end_of_engine(PyObject* engine_function, PyObject*) {
    if (engine_function != Py_None) {
        Ref result = Ref::steal(PyObject_CallObject(engine_function, nullptr));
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
    PyObject* engine_function = PySys_GetObject(const_cast<char*>("exitfunc"));
    Ref function = Ref::steal(
        PyCFunction_New(&end_of_engine_definition, engine_function != nullptr ? engine_function : Py_None));
    if (function && PySys_SetObject(const_cast<char*>("exitfunc"), function.get()) == 0) {
        final_outcome = &outcome;
        return;
    }
    PyErr_Clear();
    flush_standard_streams(outcome);
}

// Ends the process the way the outcome asks: an interrupted or broken-pipe run dies by its signal,
// as a shell expects of a program it started.
#ifdef _WIN32
int end_process(const Outcome& outcome) {
    return outcome.ending == Ending::broken_pipe ? broken_pipe_status : outcome.status;
}
#else
int end_process(const Outcome& outcome) {
    const int signal_number = outcome.ending == Ending::interrupted   ? SIGINT
                              : outcome.ending == Ending::broken_pipe ? SIGPIPE
                                                                      : 0;
    if (signal_number == 0) return outcome.status;
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    return 128 + signal_number;
}
#endif

}  // namespace

int host::run_engine(int argc, char** argv, const char* executable, const InterpreterLayout& layout) {
    Distribution distribution{executable, folder_of(executable, QUENDRILL_SEPARATOR[0])};

    confine_interpreter(distribution);
    Py_Initialize();
    const char* folder = distribution.folder.text;
    Ref core = set_argv(distribution, argc, argv) && set_sys_list("path", layout.path(folder).get())
                   ? import_core(folder, layout)
                   : Ref();
    const bool completed = core && call_run(core.get());
    core.reset();
    Outcome outcome = outcome_of_engine(completed);
    check_streams_at_finalisation(outcome);
    Py_Finalize();
    final_outcome = nullptr;
    return end_process(outcome);
}

// Runs the engine for the program at `executable` (absolute, links resolved) from the distribution
// folder it lies in; returns the process's exit status.
#ifdef _WIN32
#define QUENDRILL_HOST_EXPORT __declspec(dllexport)
#else
#define QUENDRILL_HOST_EXPORT __attribute__((visibility("default")))
#endif
extern "C" QUENDRILL_HOST_EXPORT int quendrill_host_main(int argc, char** argv, const char* executable) {
#ifndef _WIN32
    host::prefault_start_memory();
#endif
    return host::run_engine(argc, argv, executable, {folder_path, nullptr, nullptr, true});
}

// Instructions of one call of core.run, beside the same launcher as a plain Python function
// (plain_launcher.run) and beside the floor: the interpreter calls the behaviour needs, made
// straight through the C API (the *_floor functions below). bench/measure.py runs it under
// callgrind; the figures are information, not targets.
//
// All three run in one embedded interpreter, with a fixture engine whose entry points return at
// once already imported, and with the compatibility importer off, so that repeated calls do not
// grow sys.path.
//
//   quendrill_inprocess_bench --dirs=ENGINE:DIST:BENCH --check
//       calls every launcher once on every path and compares what they printed.
//   quendrill_inprocess_bench --dirs=ENGINE:DIST:BENCH --count LAUNCHER PATH N
//       200 warm-up calls, then N calls between two callgrind collection toggles: run it under
//       valgrind --tool=callgrind --collect-atstart=no for the instructions of N calls.
//
// ENGINE holds the fixture engine, DIST core.so, BENCH plain_launcher.py.
#include "core/support/ref.h"

#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using core::support::Ref;

enum class Path { dispatch, version, unknown_mode };
enum class Launcher { core, plain, floor };

constexpr int path_count = 3;
constexpr int launcher_count = 3;
const char* const path_names[path_count] = {"dispatch", "version", "unknown_mode"};
const char* const launcher_names[launcher_count] = {"core", "plain", "floor"};

// What the calls use, made once at set-up. Never released: the interpreter is never finalised.
struct Setup {
    Ref argv[path_count];  // sys.argv for each path
    Ref core_run;
    Ref plain_run;
    Ref empty_tuple;
    // For the floor.
    Ref os, sys, builtins;
    Ref import_globals;  // a module's dictionary, as the import statement passes it
    Ref s_path, s_abspath, s_dirname, s_argv, s_import, s_start, s_exit, s_version, s_version_rev;
    Ref console_module, version_module, fromlist_start, fromlist_version;
    Ref apptype, version_label, revision_label, unknown_label, unknown_mode, exit_0, exit_1;
};
Setup& g = *new Setup;

[[noreturn]] void die(const char* what) {
    if (PyErr_Occurred()) PyErr_Print();
    std::fprintf(stderr, "quendrill_inprocess_bench: %s\n", what);
    std::exit(2);
}

Ref required(PyObject* new_reference, const char* what) {
    if (new_reference == nullptr) die(what);
    return Ref::steal(new_reference);
}

Ref interned(const char* text) { return required(PyString_InternFromString(text), text); }

Ref main_global(const char* name) {
    PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
    if (main_module == nullptr) die("__main__");
    return required(PyObject_GetAttrString(main_module, name), name);
}

// ---- The floor through the C API: only the calls the behaviour needs. ----

Ref os_path_member(PyObject* name) {
    Ref path = Ref::steal(PyObject_GetAttr(g.os.get(), g.s_path.get()));
    if (!path) return {};
    return Ref::steal(PyObject_GetAttr(path.get(), name));
}

// os.path.abspath(os.path.dirname(sys.argv[0])), every name looked up as the expression does.
Ref program_dir_floor() {
    Ref abspath = os_path_member(g.s_abspath.get());
    if (!abspath) return {};
    Ref dirname = os_path_member(g.s_dirname.get());
    if (!dirname) return {};
    Ref argv = Ref::steal(PyObject_GetAttr(g.sys.get(), g.s_argv.get()));
    if (!argv) return {};
    Ref first = Ref::steal(PySequence_GetItem(argv.get(), 0));
    if (!first) return {};
    Ref directory = Ref::steal(PyObject_CallFunctionObjArgs(dirname.get(), first.get(), nullptr));
    if (!directory) return {};
    return Ref::steal(PyObject_CallFunctionObjArgs(abspath.get(), directory.get(), nullptr));
}

// __import__(name, globals, None, fromlist), as the import statement calls it.
Ref import_floor(PyObject* name, PyObject* fromlist) {
    Ref import = Ref::steal(PyObject_GetAttr(g.builtins.get(), g.s_import.get()));
    if (!import) return {};
    return Ref::steal(PyObject_CallFunctionObjArgs(import.get(), name, g.import_globals.get(), Py_None,
                                                   fromlist, nullptr));
}

bool print_item(PyObject* stream, PyObject* item, bool last) {
    return PyFile_WriteObject(item, stream, Py_PRINT_RAW) == 0 &&
           PyFile_WriteString(last ? "\n" : " ", stream) == 0;
}

Ref sys_exit_floor(PyObject* exit_args) {
    Ref exit = Ref::steal(PyObject_GetAttr(g.sys.get(), g.s_exit.get()));
    if (!exit) return {};
    return Ref::steal(PyObject_Call(exit.get(), exit_args, nullptr));
}

Ref dispatch_floor() {
    Ref program_dir = program_dir_floor();
    if (!program_dir) return {};
    Ref module = import_floor(g.console_module.get(), g.fromlist_start.get());
    if (!module) return {};
    Ref start = Ref::steal(PyObject_GetAttr(module.get(), g.s_start.get()));
    if (!start) return {};
    return Ref::steal(PyObject_CallFunctionObjArgs(start.get(), g.apptype.get(), program_dir.get(), nullptr));
}

Ref version_floor() {
    if (!program_dir_floor()) return {};
    Ref module = import_floor(g.version_module.get(), g.fromlist_version.get());
    if (!module) return {};
    Ref version = Ref::steal(PyObject_GetAttr(module.get(), g.s_version.get()));
    if (!version) return {};
    Ref revision = Ref::steal(PyObject_GetAttr(module.get(), g.s_version_rev.get()));
    if (!revision) return {};
    PyObject* stream = PySys_GetObject(const_cast<char*>("stdout"));  // borrowed
    if (stream == nullptr || !print_item(stream, g.version_label.get(), false) ||
        !print_item(stream, version.get(), false) || !print_item(stream, g.revision_label.get(), false) ||
        !print_item(stream, revision.get(), true))
        return {};
    return sys_exit_floor(g.exit_0.get());
}

Ref unknown_mode_floor() {
    if (!program_dir_floor()) return {};
    PyObject* stream = PySys_GetObject(const_cast<char*>("stdout"));  // borrowed
    if (stream == nullptr || !print_item(stream, g.unknown_label.get(), false) ||
        !print_item(stream, g.unknown_mode.get(), true))
        return {};
    return sys_exit_floor(g.exit_1.get());
}

// ---- One call of a launcher on a path. ----

Ref call_launcher(Launcher launcher, Path path) {
    switch (launcher) {
        case Launcher::core: return Ref::steal(PyObject_Call(g.core_run.get(), g.empty_tuple.get(), nullptr));
        case Launcher::plain: return Ref::steal(PyObject_Call(g.plain_run.get(), g.empty_tuple.get(), nullptr));
        case Launcher::floor: break;
    }
    switch (path) {
        case Path::dispatch: return dispatch_floor();
        case Path::version: return version_floor();
        case Path::unknown_mode: return unknown_mode_floor();
    }
    return {};
}

// The dispatch path returns; the two others end in SystemExit, caught here as a host would.
// Returns false after printing anything else.
bool call_once(Launcher launcher, Path path) {
    if (call_launcher(launcher, path)) return path == Path::dispatch;
    if (path != Path::dispatch && PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_Clear();
        return true;
    }
    if (PyErr_Occurred()) PyErr_Print();
    return false;
}

void select_path(Path path) {
    if (PySys_SetObject(const_cast<char*>("argv"), g.argv[static_cast<int>(path)].get()) != 0) die("sys.argv");
}

void set_up(const std::string& engine_dir, const std::string& dist_dir, const std::string& bench_dir) {
    Py_SetProgramName(const_cast<char*>("quendrill_inprocess_bench"));
    Py_Initialize();
    PyObject* main_dict = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
    for (const auto& [name, value] : {std::pair{"ENGINE_DIR", engine_dir}, {"DIST_DIR", dist_dir},
                                      {"BENCH_DIR", bench_dir}}) {
        Ref text = required(PyString_FromString(value.c_str()), name);
        if (PyDict_SetItemString(main_dict, name, text.get()) != 0) die(name);
    }
    // The fixture engine comes first, so that its quendrillengine and Quendrill are the ones found.
    const char* setup =
        "import os, sys\n"
        "sys.dont_write_bytecode = True\n"
        "sys.path[0:0] = [ENGINE_DIR, DIST_DIR, BENCH_DIR]\n"
        "sys.argv = [os.path.join(DIST_DIR, 'quendrill')]\n"
        "import core, plain_launcher\n"
        "core.use_pycompat = plain_launcher.use_pycompat = False\n"
        "import Quendrill.Plugin.EngineConsole, Quendrill.version\n"
        "program = os.path.join(DIST_DIR, 'quendrill')\n"
        "ARGV = [[program, '--mode', 'client_console'], [program, '-v'],\n"
        "        [program, '--mode', 'no_such_mode']]\n"
        "IMPORT_GLOBALS = vars(plain_launcher)\n"
        "sys.stdout = open(os.devnull, 'w')\n";
    if (PyRun_SimpleString(setup) != 0) die("setup of the interpreter failed");

    Ref argv = main_global("ARGV");
    for (int p = 0; p < path_count; ++p) g.argv[p] = Ref::borrow(PyList_GetItem(argv.get(), p));
    g.core_run = required(PyObject_GetAttrString(PyImport_AddModule("core"), "run"), "core.run");
    g.plain_run = required(PyObject_GetAttrString(PyImport_AddModule("plain_launcher"), "run"), "plain.run");
    g.empty_tuple = required(PyTuple_New(0), "()");

    g.os = required(PyImport_ImportModule("os"), "os");
    g.sys = required(PyImport_ImportModule("sys"), "sys");
    g.builtins = required(PyImport_ImportModule("__builtin__"), "__builtin__");
    g.import_globals = main_global("IMPORT_GLOBALS");
    g.s_path = interned("path");
    g.s_abspath = interned("abspath");
    g.s_dirname = interned("dirname");
    g.s_argv = interned("argv");
    g.s_import = interned("__import__");
    g.s_start = interned("start");
    g.s_exit = interned("exit");
    g.s_version = interned("VERSION");
    g.s_version_rev = interned("VERSION_REV");
    g.console_module = interned("Quendrill.Plugin.EngineConsole");
    g.version_module = interned("Quendrill.version");
    g.fromlist_start = required(PyTuple_Pack(1, g.s_start.get()), "fromlist");
    g.fromlist_version = required(PyTuple_Pack(2, g.s_version.get(), g.s_version_rev.get()), "fromlist");
    g.apptype = required(PyString_FromString("quendrill"), "apptype");
    g.version_label = required(PyString_FromString("version:"), "label");
    g.revision_label = required(PyString_FromString("revision:"), "label");
    g.unknown_label = required(PyString_FromString("unknown mode:"), "label");
    g.unknown_mode = required(PyString_FromString("no_such_mode"), "mode");
    Ref zero = required(PyInt_FromLong(0), "0");
    Ref one = required(PyInt_FromLong(1), "1");
    g.exit_0 = required(PyTuple_Pack(1, zero.get()), "(0,)");
    g.exit_1 = required(PyTuple_Pack(1, one.get()), "(1,)");
}

// Every launcher on every path once, with stdout caught and the console entry point
// replaced by one that records its arguments: all three must agree.
bool check_launchers() {
    const char* capture =
        "import cStringIO, Quendrill.Plugin.EngineConsole as console\n"
        "SAVED = sys.stdout, console.start\n"
        "CAPTURE = sys.stdout = cStringIO.StringIO()\n"
        "def recording_start(apptype, program_dir):\n"
        "    print 'start', repr(apptype), repr(program_dir)\n"
        "console.start = recording_start\n";
    const char* release = "sys.stdout, console.start = SAVED\n";
    bool same = true;
    for (int p = 0; p < path_count; ++p) {
        select_path(static_cast<Path>(p));
        std::string first;
        for (int l = 0; l < launcher_count; ++l) {
            if (PyRun_SimpleString(capture) != 0) die("capture");
            const bool ok = call_once(static_cast<Launcher>(l), static_cast<Path>(p));
            if (PyRun_SimpleString(release) != 0) die("capture");
            Ref text = required(PyObject_CallMethod(main_global("CAPTURE").get(), const_cast<char*>("getvalue"),
                                                    nullptr),
                                "capture");
            const std::string out = PyString_AsString(text.get());
            std::printf("%-12s %-6s %s %s", path_names[p], launcher_names[l], ok ? "ok  " : "FAIL", out.c_str());
            if (l == 0) {
                first = out;
            } else if (out != first) {
                std::printf("  differs from core's output\n");
                same = false;
            }
            same = same && ok;
        }
    }
    return same;
}

int index_of(const char* name, const char* const* names, int count) {
    for (int i = 0; i < count; ++i)
        if (std::strcmp(names[i], name) == 0) return i;
    die(name);
}

void count_instructions(const char* launcher_name, const char* path_name, long calls) {
    const auto launcher = static_cast<Launcher>(index_of(launcher_name, launcher_names, launcher_count));
    const auto path = static_cast<Path>(index_of(path_name, path_names, path_count));
    select_path(path);
    // The first calls fill caches (the import cache, interned strings, free lists).
    for (int i = 0; i < 200; ++i)
        if (!call_once(launcher, path)) die("warm-up call failed");
    CALLGRIND_TOGGLE_COLLECT;
    for (long i = 0; i < calls; ++i)
        if (!call_once(launcher, path)) die("call failed");
    CALLGRIND_TOGGLE_COLLECT;
}

}  // namespace

int main(int argc, char** argv) {
    const bool check = argc == 3 && std::strcmp(argv[2], "--check") == 0;
    const bool count = argc == 6 && std::strcmp(argv[2], "--count") == 0;
    if (!(check || count) || std::strncmp(argv[1], "--dirs=", 7) != 0) {
        std::fprintf(stderr, "usage: %s --dirs=ENGINE:DIST:BENCH (--check | --count LAUNCHER PATH N)\n", argv[0]);
        return 2;
    }
    const std::string dirs = argv[1] + 7;
    const auto first_colon = dirs.find(':');
    const auto second_colon = dirs.find(':', first_colon + 1);
    if (first_colon == std::string::npos || second_colon == std::string::npos) die("--dirs needs three folders");
    set_up(dirs.substr(0, first_colon), dirs.substr(first_colon + 1, second_colon - first_colon - 1),
           dirs.substr(second_colon + 1));
    if (check) return check_launchers() ? 0 : 1;
    count_instructions(argv[3], argv[4], std::atol(argv[5]));
    return 0;
}

// In-process cost of one call of core.run, against the same launcher as a plain Python
// function (plain_launcher.run) and against the floor: the interpreter calls that the
// behaviour needs, once as the plainest Python (floor_launcher) and once made straight
// through the C API (the *_floor_c functions below).
//
// Every launcher runs in one embedded interpreter with the engine modules already imported
// and the compatibility importer off, so that repeated calls do not grow sys.path.
//
//   quendrill_inprocess_bench SETUP_DIRS [benchmark options]
//       times every path and launcher with Google Benchmark.
//   quendrill_inprocess_bench SETUP_DIRS --count LAUNCHER PATH N
//       runs N calls between two callgrind collection toggles (run it under
//       valgrind --tool=callgrind --collect-atstart=no for the instructions of N calls).
//   quendrill_inprocess_bench SETUP_DIRS --check
//       runs every launcher once on every path and compares what they printed.
//
// SETUP_DIRS is "--dirs=ENGINE:DIST:BENCH": the fixture engine, the folder of core.so and the
// folder of plain_launcher.py and floor_launcher.py.
#include <Python.h>

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class Path { dispatch, version, unknown };
enum class Launcher { core, plain, floor_py, floor_c };

const char* const path_names[] = {"dispatch", "version", "unknown_mode"};
const char* const launcher_names[] = {"core", "plain", "floor_py", "floor_c"};

struct Interpreter {
    PyObject* empty_tuple = nullptr;
    PyObject* argv[3] = {};         // sys.argv for each path
    PyObject* launcher[3][3] = {};  // [path][core, plain, floor_py] callables
    PyObject* launcher_args[3] = {};  // argument tuples for floor_py per path

    // For the C-level floor.
    PyObject* os = nullptr;
    PyObject* sys = nullptr;
    PyObject* builtins = nullptr;
    PyObject* globals = nullptr;  // floor_launcher's dictionary, as __import__'s globals
    PyObject* s_path = nullptr;
    PyObject* s_abspath = nullptr;
    PyObject* s_dirname = nullptr;
    PyObject* s_argv = nullptr;
    PyObject* s_import = nullptr;
    PyObject* s_start = nullptr;
    PyObject* s_exit = nullptr;
    PyObject* s_version = nullptr;
    PyObject* s_version_rev = nullptr;
    PyObject* s_console_module = nullptr;
    PyObject* s_version_module = nullptr;
    PyObject* fromlist_start = nullptr;
    PyObject* fromlist_version = nullptr;
    PyObject* apptype = nullptr;
    PyObject* version_label = nullptr;
    PyObject* revision_label = nullptr;
    PyObject* unknown_label = nullptr;
    PyObject* unknown_mode = nullptr;
    PyObject* exit_0 = nullptr;
    PyObject* exit_1 = nullptr;
} g;

[[noreturn]] void die(const char* what) {
    if (PyErr_Occurred()) PyErr_Print();
    std::fprintf(stderr, "quendrill_inprocess_bench: %s\n", what);
    std::exit(2);
}

PyObject* interned(const char* text) {
    PyObject* s = PyString_InternFromString(text);
    if (s == nullptr) die("out of memory");
    return s;
}

PyObject* main_global(const char* name) {
    PyObject* main_module = PyImport_AddModule("__main__");
    PyObject* value = main_module ? PyObject_GetAttrString(main_module, name) : nullptr;
    if (value == nullptr) die(name);
    return value;
}

// ---- The floor through the C API: only the calls the behaviour needs. ----

PyObject* os_path_member(PyObject* name) {
    PyObject* path = PyObject_GetAttr(g.os, g.s_path);
    if (path == nullptr) return nullptr;
    PyObject* member = PyObject_GetAttr(path, name);
    Py_DECREF(path);
    return member;
}

// os.path.abspath(os.path.dirname(sys.argv[0])), every name looked up as the expression does.
PyObject* program_dir_c() {
    PyObject* abspath = os_path_member(g.s_abspath);
    PyObject* dirname = os_path_member(g.s_dirname);
    PyObject* argv = PyObject_GetAttr(g.sys, g.s_argv);
    PyObject* result = nullptr;
    if (abspath != nullptr && dirname != nullptr && argv != nullptr) {
        PyObject* first = PySequence_GetItem(argv, 0);
        if (first != nullptr) {
            PyObject* directory = PyObject_CallFunctionObjArgs(dirname, first, nullptr);
            if (directory != nullptr) {
                result = PyObject_CallFunctionObjArgs(abspath, directory, nullptr);
                Py_DECREF(directory);
            }
            Py_DECREF(first);
        }
    }
    Py_XDECREF(argv);
    Py_XDECREF(dirname);
    Py_XDECREF(abspath);
    return result;
}

// __import__(name, globals, None, fromlist), as the import statement calls it.
PyObject* import_c(PyObject* name, PyObject* fromlist) {
    PyObject* import = PyObject_GetAttr(g.builtins, g.s_import);
    if (import == nullptr) return nullptr;
    PyObject* module = PyObject_CallFunctionObjArgs(import, name, g.globals, Py_None, fromlist, nullptr);
    Py_DECREF(import);
    return module;
}

int print_item_c(PyObject* stream, PyObject* item, bool last) {
    if (PyFile_WriteObject(item, stream, Py_PRINT_RAW) != 0) return -1;
    return PyFile_WriteString(last ? "\n" : " ", stream);
}

PyObject* sys_exit_c(PyObject* status) {
    PyObject* exit = PyObject_GetAttr(g.sys, g.s_exit);
    if (exit == nullptr) return nullptr;
    PyObject* result = PyObject_Call(exit, status, nullptr);
    Py_DECREF(exit);
    return result;
}

PyObject* dispatch_floor_c() {
    PyObject* program_dir = program_dir_c();
    if (program_dir == nullptr) return nullptr;
    PyObject* module = import_c(g.s_console_module, g.fromlist_start);
    PyObject* start = module ? PyObject_GetAttr(module, g.s_start) : nullptr;
    Py_XDECREF(module);
    PyObject* result = start ? PyObject_CallFunctionObjArgs(start, g.apptype, program_dir, nullptr) : nullptr;
    Py_XDECREF(start);
    Py_DECREF(program_dir);
    return result;
}

PyObject* version_floor_c() {
    PyObject* program_dir = program_dir_c();
    if (program_dir == nullptr) return nullptr;
    Py_DECREF(program_dir);
    PyObject* module = import_c(g.s_version_module, g.fromlist_version);
    if (module == nullptr) return nullptr;
    PyObject* version = PyObject_GetAttr(module, g.s_version);
    PyObject* version_rev = PyObject_GetAttr(module, g.s_version_rev);
    Py_DECREF(module);
    PyObject* stream = PySys_GetObject(const_cast<char*>("stdout"));
    int failed = version == nullptr || version_rev == nullptr || stream == nullptr;
    if (!failed)
        failed = print_item_c(stream, g.version_label, false) || print_item_c(stream, version, false) ||
                 print_item_c(stream, g.revision_label, false) || print_item_c(stream, version_rev, true);
    Py_XDECREF(version);
    Py_XDECREF(version_rev);
    return failed ? nullptr : sys_exit_c(g.exit_0);
}

PyObject* unknown_floor_c() {
    PyObject* program_dir = program_dir_c();
    if (program_dir == nullptr) return nullptr;
    Py_DECREF(program_dir);
    PyObject* stream = PySys_GetObject(const_cast<char*>("stdout"));
    if (stream == nullptr || print_item_c(stream, g.unknown_label, false) ||
        print_item_c(stream, g.unknown_mode, true))
        return nullptr;
    return sys_exit_c(g.exit_1);
}

// ---- One call of a launcher on a path. ----

PyObject* call_launcher(Launcher launcher, Path path) {
    const int p = static_cast<int>(path);
    if (launcher == Launcher::floor_c) {
        switch (path) {
            case Path::dispatch: return dispatch_floor_c();
            case Path::version: return version_floor_c();
            case Path::unknown: return unknown_floor_c();
        }
    }
    PyObject* args = launcher == Launcher::floor_py ? g.launcher_args[p] : g.empty_tuple;
    return PyObject_Call(g.launcher[p][static_cast<int>(launcher)], args, nullptr);
}

// The dispatch path returns; the two others end in SystemExit, caught here as a host would.
// Returns false after printing anything else.
bool call_once(Launcher launcher, Path path) {
    PyObject* result = call_launcher(launcher, path);
    if (result != nullptr) {
        Py_DECREF(result);
        return path == Path::dispatch;
    }
    if (path != Path::dispatch && PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_Clear();
        return true;
    }
    if (PyErr_Occurred()) PyErr_Print();
    return false;
}

void select_path(Path path) {
    if (PySys_SetObject(const_cast<char*>("argv"), g.argv[static_cast<int>(path)]) != 0) die("sys.argv");
}

void set_up(const std::string& engine_dir, const std::string& dist_dir, const std::string& bench_dir) {
    Py_SetProgramName(const_cast<char*>("quendrill_inprocess_bench"));
    Py_Initialize();
    PyObject* main_module = PyImport_AddModule("__main__");
    if (main_module == nullptr) die("__main__");
    PyObject* main_dict = PyModule_GetDict(main_module);
    for (const auto& [name, value] : {std::pair{"ENGINE_DIR", engine_dir}, {"DIST_DIR", dist_dir},
                                      {"BENCH_DIR", bench_dir}}) {
        PyObject* text = PyString_FromString(value.c_str());
        if (text == nullptr || PyDict_SetItemString(main_dict, name, text) != 0) die("setup");
        Py_DECREF(text);
    }
    // The fixture engine comes first, so that its quendrillengine and Quendrill are the ones found.
    const char* setup =
        "import os, sys\n"
        "sys.dont_write_bytecode = True\n"
        "sys.path[0:0] = [ENGINE_DIR, DIST_DIR, BENCH_DIR]\n"
        "sys.argv = [os.path.join(DIST_DIR, 'quendrill')]\n"
        "import core, plain_launcher, floor_launcher\n"
        "for launcher in (core, plain_launcher, floor_launcher):\n"
        "    launcher.use_pycompat = False\n"
        "import Quendrill.Plugin.EngineConsole, Quendrill.version\n"
        "program = os.path.join(DIST_DIR, 'quendrill')\n"
        "ARGV = [[program, '--mode', 'client_console'], [program, '-v'],\n"
        "        [program, '--mode', 'no_such_mode']]\n"
        "LAUNCHERS = [[core.run, plain_launcher.run, floor_launcher.start_console],\n"
        "             [core.run, plain_launcher.run, floor_launcher.show_version],\n"
        "             [core.run, plain_launcher.run, floor_launcher.unknown_mode]]\n"
        "FLOOR_ARGS = [(), (), ('no_such_mode',)]\n"
        "FLOOR_GLOBALS = vars(floor_launcher)\n"
        "REAL_STDOUT = sys.stdout\n"
        "sys.stdout = open(os.devnull, 'w')\n";
    if (PyRun_SimpleString(setup) != 0) die("setup of the interpreter failed");

    g.empty_tuple = PyTuple_New(0);
    PyObject* argv = main_global("ARGV");
    PyObject* launchers = main_global("LAUNCHERS");
    PyObject* floor_args = main_global("FLOOR_ARGS");
    for (int p = 0; p < 3; ++p) {
        g.argv[p] = PyList_GetItem(argv, p);
        g.launcher_args[p] = PyList_GetItem(floor_args, p);
        for (int l = 0; l < 3; ++l) g.launcher[p][l] = PyList_GetItem(PyList_GetItem(launchers, p), l);
    }
    // The lists stay referenced from __main__ for the life of the process.
    Py_DECREF(argv);
    Py_DECREF(launchers);
    Py_DECREF(floor_args);

    g.os = PyImport_ImportModule("os");
    g.sys = PyImport_ImportModule("sys");
    g.builtins = PyImport_ImportModule("__builtin__");
    g.globals = main_global("FLOOR_GLOBALS");
    if (g.os == nullptr || g.sys == nullptr || g.builtins == nullptr) die("modules");
    g.s_path = interned("path");
    g.s_abspath = interned("abspath");
    g.s_dirname = interned("dirname");
    g.s_argv = interned("argv");
    g.s_import = interned("__import__");
    g.s_start = interned("start");
    g.s_exit = interned("exit");
    g.s_version = interned("VERSION");
    g.s_version_rev = interned("VERSION_REV");
    g.s_console_module = interned("Quendrill.Plugin.EngineConsole");
    g.s_version_module = interned("Quendrill.version");
    g.fromlist_start = PyTuple_Pack(1, g.s_start);
    g.fromlist_version = PyTuple_Pack(2, g.s_version, g.s_version_rev);
    g.apptype = PyString_FromString("quendrill");
    g.version_label = PyString_FromString("version:");
    g.revision_label = PyString_FromString("revision:");
    g.unknown_label = PyString_FromString("unknown mode:");
    g.unknown_mode = PyString_FromString("no_such_mode");
    PyObject* zero = PyInt_FromLong(0);
    PyObject* one = PyInt_FromLong(1);
    g.exit_0 = PyTuple_Pack(1, zero);
    g.exit_1 = PyTuple_Pack(1, one);
    if (PyErr_Occurred()) die("constants");
}

// Every launcher on every path once, with stdout caught and the console entry point
// replaced by one that records its arguments: all four must agree.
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
    for (int p = 0; p < 3; ++p) {
        select_path(static_cast<Path>(p));
        std::string first;
        for (int l = 0; l < 4; ++l) {
            if (PyRun_SimpleString(capture) != 0) die("capture");
            const bool ok = call_once(static_cast<Launcher>(l), static_cast<Path>(p));
            if (PyRun_SimpleString(release) != 0) die("capture");
            PyObject* text = PyObject_CallMethod(main_global("CAPTURE"), const_cast<char*>("getvalue"), nullptr);
            if (text == nullptr) die("capture");
            const std::string out = PyString_AsString(text);
            Py_DECREF(text);
            std::printf("%-12s %-8s %s %s", path_names[p], launcher_names[l], ok ? "ok  " : "FAIL", out.c_str());
            if (l == 0) first = out;
            else if (out != first) {
                std::printf("  differs from core's output\n");
                same = false;
            }
            same = same && ok;
        }
    }
    return same;
}

void bench_call(benchmark::State& state, Launcher launcher, Path path) {
    select_path(path);
    for (auto _ : state) {
        if (!call_once(launcher, path)) {
            state.SkipWithError("unexpected outcome of the call");
            break;
        }
    }
}

int count_instructions(const char* launcher_name, const char* path_name, long calls) {
    int launcher = -1;
    int path = -1;
    for (int i = 0; i < 4; ++i)
        if (std::strcmp(launcher_names[i], launcher_name) == 0) launcher = i;
    for (int i = 0; i < 3; ++i)
        if (std::strcmp(path_names[i], path_name) == 0) path = i;
    if (launcher < 0 || path < 0) die("unknown launcher or path");
    select_path(static_cast<Path>(path));
    // Warm-up: first calls fill caches (import cache, interned strings, free lists).
    for (int i = 0; i < 200; ++i)
        if (!call_once(static_cast<Launcher>(launcher), static_cast<Path>(path))) die("warm-up call failed");
    CALLGRIND_TOGGLE_COLLECT;
    for (long i = 0; i < calls; ++i)
        if (!call_once(static_cast<Launcher>(launcher), static_cast<Path>(path))) die("call failed");
    CALLGRIND_TOGGLE_COLLECT;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strncmp(argv[1], "--dirs=", 7) != 0) {
        std::fprintf(stderr, "usage: %s --dirs=ENGINE:DIST:BENCH [--check | --count LAUNCHER PATH N | "
                             "benchmark options]\n", argv[0]);
        return 2;
    }
    const std::string dirs = argv[1] + 7;
    const auto first_colon = dirs.find(':');
    const auto second_colon = dirs.find(':', first_colon + 1);
    if (first_colon == std::string::npos || second_colon == std::string::npos) die("--dirs needs three folders");
    set_up(dirs.substr(0, first_colon), dirs.substr(first_colon + 1, second_colon - first_colon - 1),
           dirs.substr(second_colon + 1));

    if (argc >= 3 && std::strcmp(argv[2], "--check") == 0) return check_launchers() ? 0 : 1;
    if (argc == 6 && std::strcmp(argv[2], "--count") == 0)
        return count_instructions(argv[3], argv[4], std::atol(argv[5]));

    for (int p = 0; p < 3; ++p)
        for (int l = 0; l < 4; ++l) {
            const std::string name = std::string(path_names[p]) + "/" + launcher_names[l];
            benchmark::RegisterBenchmark(name.c_str(), bench_call, static_cast<Launcher>(l), static_cast<Path>(p));
        }
    int bench_argc = argc - 1;
    std::vector<char*> bench_argv(argv + 1, argv + argc);
    bench_argv[0] = argv[0];
    benchmark::Initialize(&bench_argc, bench_argv.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

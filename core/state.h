// Module state: objects made once at load and kept for the life of the process.
#pragma once

#include "core/support/python.h"

#include <iterator>

#include "core/modes.h"
#include "quendrill_layout.h"

namespace core {

// Identifiers and dotted module paths, created interned.
#define CORE_IDENTIFIERS(X)                                                   \
    CORE_IMPORTED_MODULES(X)                                                  \
    X(print_exc, "print_exc")                                                 \
    X(quendrillengine, "quendrillengine")                                     \
    X(pycompat, "pycompat")                                                   \
    X(use_pycompat, "use_pycompat")                                           \
    X(apptype, "apptype")                                                     \
    X(quendrill, "quendrill")                                                 \
    X(run, "run")                                                             \
    X(core, "core")                                                           \
    X(test, "__test__")                                                       \
    X(builtins, "__builtins__")                                               \
    X(name, "__name__")                                                       \
    X(main_name, "__main__")                                                  \
    X(import, "__import__")                                                   \
    X(xrange, "xrange")                                                       \
    X(exception, "Exception")                                                 \
    X(path, "path")                                                           \
    X(abspath, "abspath")                                                     \
    X(dirname, "dirname")                                                     \
    X(argv, "argv")                                                           \
    X(path_hooks, "path_hooks")                                               \
    X(insert, "insert")                                                       \
    X(compat, "compat")                                                       \
    X(join, "join")                                                           \
    X(stdout_name, "stdout")                                                  \
    X(stderr_name, "stderr")                                                  \
    X(flush, "flush")                                                         \
    X(exit, "exit")                                                           \
    X(os_exit, "_exit")                                                       \
    X(params, "params")                                                       \
    X(quendrill_version, "Quendrill.version")                                 \
    X(version, "VERSION")                                                     \
    X(version_rev, "VERSION_REV")                                             \
    X(quendrill_torrentdef, "Quendrill.Core.TorrentDef")                      \
    X(torrentdef, "TorrentDef")                                               \
    X(load, "load")                                                           \
    X(hexlify, "hexlify")                                                     \
    X(get_infohash, "get_infohash")                                           \
    X(fake_client, "fake_client")

// Messages, option words and other literals, created as plain strings.
#define CORE_LITERALS(X)                                                      \
    X(not_using_pycompat, "not using pycompat")                               \
    X(option_v, "-v")                                                         \
    X(option_version, "--version")                                            \
    X(option_mode, "--mode")                                                  \
    X(option_get_infohash, "--get-infohash")                                  \
    X(missing_path, "missing path")                                           \
    X(version_label, "version:")                                              \
    X(revision_label, "revision:")                                            \
    X(unknown_error, "unknown error")                                         \
    X(missing_mode, "missing --mode parameter")                               \
    X(unknown_mode, "unknown mode:")                                          \
    X(pycompat_file, QUENDRILL_LAYOUT_ENGINE_ARCHIVE)

// One PyObject pointer per entry of both lists, null until make_strings creates it; adding a list
// entry adds both its field and its creation.
struct Names {
#define CORE_NAME_FIELD(field, text) PyObject* field = nullptr;
    CORE_IDENTIFIERS(CORE_NAME_FIELD)
    CORE_LITERALS(CORE_NAME_FIELD)
#undef CORE_NAME_FIELD
};

// The argument tuples of the exit calls, one per call site.
struct ExitArgs {
    // make_exit_args packs status 1 here and in infohash_error, missing_mode, unknown_mode and
    // process_exit, and status 0 in version and infohash.
    PyObject* missing_path = nullptr;
    PyObject* version = nullptr;
    PyObject* infohash = nullptr;
    PyObject* infohash_error = nullptr;
    PyObject* missing_mode = nullptr;
    PyObject* unknown_mode = nullptr;
    PyObject* process_exit = nullptr;  // os._exit's
};

// The strings of a row of the mode table, created interned.
struct ModeNames {
    PyObject* name = nullptr;
    PyObject* module = nullptr;
    PyObject* function = nullptr;
};

// Plain pointers, never released: the interpreter may be gone when static destructors run.
struct ModuleState {
    // An owned reference to the module; run refuses to work while it is null.
    PyObject* module = nullptr;  // cleared when the load fails
    PyObject* builtins = nullptr;  // borrowed: the interpreter keeps __builtin__ alive
    // The argument tuple for calls without arguments, such as flush, print_exc and run itself.
    PyObject* empty_tuple = nullptr;
    PyObject* empty_string = nullptr;
    Names names;
    // Sized by the mode table, so adding a row to modes adds its strings here.
    ModeNames mode_names[std::size(modes)];  // row by row, as in core::modes
    // Made before the exit tuples, which hold them as their status.
    PyObject* zero = nullptr;
    PyObject* one = nullptr;
    PyObject* xrange = nullptr;
    // The builtin found under the name Exception at load; run handles only exceptions that match
    // it.
    PyObject* exception = nullptr;
    ExitArgs exits;
};

// An inline variable, so every file that includes this header shares one instance.
inline ModuleState g_state;

// Read-only access to the names; only make_strings writes them.
inline const Names& names() noexcept { return g_state.names; }

}  // namespace core

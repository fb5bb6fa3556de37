// Module initialisation: the module state, then the module's top-level statements in order.
#include "core/run.h"
#include "core/state.h"
#include "core/support/line_map.h"
#include "core/support/operations.h"
#include "core/support/traceback.h"

// The name CORE_FAILED records for every failure this file detects; it must stay this file's
// project path for failure reports to point here.
static constexpr char source_file[] = "core/main.cpp";

namespace core {

namespace {

using support::ExceptionState;
using support::Ref;
using support::Status;

// The module gets no methods through its table, only the all-null terminating row; run is bound
// later as a function object by publish_run.
PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

// Fills every Names field from the two X-macro lists, then the three strings of each mode row. It
// stops at the first failed allocation, which leaves earlier fields set and later ones null. Every
// failure is charged to the first script statement because none of the statements has run yet.
Status make_strings() noexcept {
    Names& n = g_state.names;
// Identifiers are interned, so a lookup can match them by pointer, as is_params_keyword does
// before it compares bytes.
#define CORE_MAKE_IDENTIFIER(field, text) \
    if ((n.field = PyString_InternFromString(text)) == nullptr) return CORE_FAILED(line::setup_and_import_os);
#define CORE_MAKE_LITERAL(field, text) \
    if ((n.field = PyString_FromString(text)) == nullptr) return CORE_FAILED(line::setup_and_import_os);
    CORE_IDENTIFIERS(CORE_MAKE_IDENTIFIER)
    CORE_LITERALS(CORE_MAKE_LITERAL)
#undef CORE_MAKE_IDENTIFIER
#undef CORE_MAKE_LITERAL
    for (std::size_t row = 0; row < std::size(modes); ++row) {
        const Mode& mode = modes[row];
        ModeNames& strings = g_state.mode_names[row];
        for (auto [slot, text] : {std::pair{&strings.name, mode.name}, {&strings.module, mode.module},
                                  {&strings.function, mode.function}}) {
            if ((*slot = PyString_InternFromString(text)) == nullptr)
                return CORE_FAILED(line::setup_and_import_os);
        }
    }
    return Status::ok;
}

// The builtin `name`, kept for the life of the process.
Status cache_builtin(PyObject*& slot, PyObject* name) noexcept {
    // The owned reference from get_global is released into the slot and never dropped; a null
    // result is reported as a failure of the setup statement.
    slot = support::get_global(g_state.builtins, name).release();
    return slot != nullptr ? Status::ok : CORE_FAILED(line::setup_and_import_os);
}

// Builds each exit call's one-element argument tuple once: (1,) for missing_path, infohash_error,
// missing_mode, unknown_mode and process_exit, and (0,) for version and infohash. It packs
// g_state.zero and g_state.one, so it must run after they exist.
Status make_exit_args() noexcept {
    ExitArgs& e = g_state.exits;
    for (auto [slot, status] : {std::pair{&e.missing_path, g_state.one}, {&e.version, g_state.zero},
                                {&e.infohash, g_state.zero}, {&e.infohash_error, g_state.one},
                                {&e.missing_mode, g_state.one}, {&e.unknown_mode, g_state.one},
                                {&e.process_exit, g_state.one}}) {
        if ((*slot = PyTuple_Pack(1, status)) == nullptr) return CORE_FAILED(line::setup_and_import_os);
    }
    return Status::ok;
}

// Everything the statements rely on, made before the first of them runs.
Status make_module_state() noexcept {
    // The order is required. Strings need nothing, builtins need the module and the names, and the
    // exit tuples need zero and one.
    ModuleState& s = g_state;
    if ((s.empty_tuple = PyTuple_New(0)) == nullptr) return CORE_FAILED(line::setup_and_import_os);
    if ((s.empty_string = PyString_FromStringAndSize("", 0)) == nullptr)
        return CORE_FAILED(line::setup_and_import_os);
    // Py_InitModule4 returns a borrowed reference; borrowing and then releasing gives g_state an
    // owned one, which init_module drops if the load fails.
    PyObject* module = Py_InitModule4("core", no_methods, nullptr, nullptr, PYTHON_API_VERSION);
    if (module == nullptr) return CORE_FAILED(line::setup_and_import_os);
    s.module = Ref::borrow(module).release();
    // PyImport_AddModule returns a borrowed __builtin__, which the interpreter keeps alive. It is
    // also bound as the module's __builtins__ global.
    if ((s.builtins = PyImport_AddModule("__builtin__")) == nullptr ||
        PyObject_SetAttrString(s.module, "__builtins__", s.builtins) < 0)
        return CORE_FAILED(line::setup_and_import_os);
    // Runs before the builtin lookups below, which read names.xrange and names.exception.
    if (make_strings() != Status::ok) return Status::failed;
    if ((s.zero = PyInt_FromLong(0)) == nullptr || (s.one = PyInt_FromLong(1)) == nullptr)
        return CORE_FAILED(line::setup_and_import_os);
    if (cache_builtin(s.xrange, s.names.xrange) != Status::ok) return Status::failed;
    if (cache_builtin(s.exception, s.names.exception) != Status::ok) return Status::failed;
    return make_exit_args();
}

// Binding a global is setting an attribute on the module. It returns failed without recording a
// location, so each caller records its own script line.
Status set_global(PyObject* name, PyObject* value) noexcept {
    return PyObject_SetAttr(g_state.module, name, value) < 0 ? Status::failed : Status::ok;
}

// import `name` as `name`.
Status import_as_global(PyObject* name, int script_line) noexcept {
    Ref module = support::import_module(name, nullptr);
    if (!module || set_global(name, module.get()) != Status::ok) return CORE_FAILED(script_line);
    return Status::ok;
}

// from module import member, bound under the member's name.
Status import_member_as_global(PyObject* module, PyObject* member, int script_line) noexcept {
    Ref value = support::import_from(module, member);
    if (!value || set_global(member, value.get()) != Status::ok) return CORE_FAILED(script_line);
    return Status::ok;
}

// The try body: bind pycompat from quendrillengine, then set use_pycompat to True. If the import
// fails, the flag is left for the except clause to set.
Status probe_compat() noexcept {
    const Names& n = names();
    if (import_member_as_global(n.quendrillengine, n.pycompat, line::probe_import) != Status::ok)
        return Status::failed;
    if (set_global(n.use_pycompat, Py_True) != Status::ok) return CORE_FAILED(line::probe_set_flag);
    return Status::ok;
}

// try: from quendrillengine import pycompat  except: print "not using pycompat"
Status run_compat_probe() noexcept {
    // The previous handled exception is saved so that the except clause's exception does not
    // outlive the try.
    ExceptionState saved = support::save_exception_state();
    if (probe_compat() == Status::ok) return Status::ok;
    // This acts like a bare except: any failure of the body is caught. The pending exception gets
    // a traceback entry and becomes the handled one until it is restored below.
    ExceptionState handled = support::take_exception(support::in_probe);
    Status clause = Status::ok;
    // A null stream means sys.stdout. If printing fails, use_pycompat is never set to False.
    if (support::print_one(nullptr, names().not_using_pycompat) != Status::ok)
        clause = CORE_FAILED(line::probe_report);
    else if (set_global(names().use_pycompat, Py_False) != Status::ok)
        clause = CORE_FAILED(line::probe_clear_flag);
    support::restore_exception_state(std::move(saved));
    return clause;
}

Status publish_run() noexcept {
    // The function has a null self and module name "core". Steal takes the new reference, and the
    // module's global holds its own.
    Ref function = Ref::steal(PyCFunction_NewEx(&run_method, nullptr, names().core));
    if (!function || set_global(names().run, function.get()) != Status::ok) return CORE_FAILED(line::define_run);
    return Status::ok;
}

// if __name__ == "__main__": run()
Status run_as_main_program() noexcept {
    Ref name = support::get_global(g_state.module, names().name);
    if (!name) return CORE_FAILED(line::main_test);
    // Compares by value with ==, as the script does; is_true returns -1 when the result's truth
    // test raises.
    Ref equal = Ref::steal(PyObject_RichCompare(name.get(), names().main_name, Py_EQ));
    if (!equal) return CORE_FAILED(line::main_test);
    const int is_main = support::is_true(equal.get());
    if (is_main < 0) return CORE_FAILED(line::main_test);
    // When the module is not __main__, nothing is called and the load goes on.
    if (is_main == 0) return Status::ok;
    Ref run = support::get_global(g_state.module, names().run);
    // Called with the empty tuple and no keywords, so params binds to None.
    if (!run || !support::call(run.get(), g_state.empty_tuple)) return CORE_FAILED(line::main_call);
    return Status::ok;
}

// Runs the top-level statements in script order and stops at the first failure. __test__ is bound
// only after run returns, so run never sees it.
Status load_module() noexcept {
    const Names& n = names();
    if (make_module_state() != Status::ok) return Status::failed;
    if (import_as_global(n.os, line::setup_and_import_os) != Status::ok) return Status::failed;
    if (import_as_global(n.sys, line::import_sys) != Status::ok) return Status::failed;
    if (import_member_as_global(n.traceback, n.print_exc, line::import_print_exc) != Status::ok)
        return Status::failed;
    if (run_compat_probe() != Status::ok) return Status::failed;
    if (set_global(n.apptype, n.quendrill) != Status::ok) return CORE_FAILED(line::set_apptype);
    if (publish_run() != Status::ok) return Status::failed;
    if (run_as_main_program() != Status::ok) return Status::failed;
    Ref test = Ref::steal(PyDict_New());
    if (!test || set_global(n.test, test.get()) != Status::ok) return CORE_FAILED(line::set_test);
    return Status::ok;
}

}  // namespace

// When the module exists, a failure gets a traceback entry and the module reference is dropped, so
// a later run() reports that the module failed to initialise. A failure before the module existed
// gets an ImportError only if nothing is pending yet.
void init_module() noexcept {
    if (load_module() == Status::ok) return;
    if (g_state.module != nullptr) {
        support::add_traceback_entry(support::in_init);
        // Steal takes g_state's owned reference, and the Ref releases it at the end of this scope.
        Ref dropped = Ref::steal(g_state.module);
        g_state.module = nullptr;
    } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, "init core");
    }
}

}  // namespace core

#if defined(_WIN32) && defined(QUENDRILL_SINGLE_FILE)  // linked into a program, which exports nothing
#define CORE_EXPORT
#elif defined(_WIN32)
#define CORE_EXPORT __declspec(dllexport)
#else
#define CORE_EXPORT __attribute__((visibility("default")))
#endif
// Python 2 finds an extension module named core through init plus its name; extern "C" keeps that
// symbol unmangled.
extern "C" CORE_EXPORT void initcore(void) { core::init_module(); }

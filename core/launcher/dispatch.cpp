// Mode dispatch: the selected mode picks one engine entry point.
#include "core/launcher/launcher.h"
#include "core/state.h"
#include "core/support/line_map.h"

namespace core::launcher {

namespace {

enum class Arguments { apptype_and_params, params_only, apptype_and_params_as_fake_client, apptype_and_program_dir };

struct ModeRow {
    PyObject* Names::*mode;
    PyObject* Names::*module;
    PyObject* Names::*entry;  // main or start
    Arguments arguments;
    line::ModeLines lines;
};

// Tested in this order; the first equal row is taken.
constexpr ModeRow mode_table[] = {
    {&Names::stream, &Names::module_createlivestream, &Names::main, Arguments::apptype_and_params, line::mode_stream},
    {&Names::node, &Names::module_createnode, &Names::main, Arguments::apptype_and_params, line::mode_node},
    {&Names::create_multi_stream, &Names::module_create_multi_torrent, &Names::main, Arguments::params_only,
     line::mode_create_multi_stream},
    {&Names::cnode, &Names::module_createnode, &Names::main, Arguments::apptype_and_params_as_fake_client,
     line::mode_cnode},
    {&Names::client_console, &Names::module_engine_console, &Names::start, Arguments::apptype_and_program_dir,
     line::mode_client_console},
    {&Names::client_gtk, &Names::module_engine_gtk, &Names::start, Arguments::apptype_and_program_dir,
     line::mode_client_gtk},
    {&Names::client_wx, &Names::module_engine_wx, &Names::start, Arguments::apptype_and_program_dir,
     line::mode_client_wx},
    {&Names::tracker, &Names::module_createtracker, &Names::main, Arguments::apptype_and_params, line::mode_tracker},
};

Status start_entry_point(RunLocals& locals, const ModeRow& row) noexcept {
    const Names& n = names();
    Ref& entry = row.entry == &Names::start ? locals.start : locals.main;
    entry = support::import_from(n.*row.module, n.*row.entry);
    if (!entry) return CORE_FAILED(row.lines.import);

    Ref args;
    if (row.arguments == Arguments::params_only) {
        args = Ref::steal(PyTuple_Pack(1, locals.params.get()));
    } else {
        Ref apptype = global_chain({n.apptype});
        if (!apptype) return CORE_FAILED(row.lines.call);
        PyObject* second = row.arguments == Arguments::apptype_and_program_dir ? locals.program_dir.get()
                                                                                : locals.params.get();
        args = Ref::steal(PyTuple_Pack(2, apptype.get(), second));
    }
    if (!args) return CORE_FAILED(row.lines.call);
    Ref keywords;
    if (row.arguments == Arguments::apptype_and_params_as_fake_client) {
        keywords = Ref::steal(PyDict_New());
        if (!keywords || PyDict_SetItem(keywords.get(), n.fake_client, Py_True) < 0)
            return CORE_FAILED(row.lines.call);
    }
    if (!support::call(entry.get(), args.get(), keywords.get())) return CORE_FAILED(row.lines.call);
    return Status::ok;
}

}  // namespace

Status dispatch_mode(RunLocals& locals) noexcept {
    const Names& n = names();
    PyObject* mode = locals.selected_mode.get();
    if (mode == Py_None) {
        if (support::print_one(nullptr, n.missing_mode) != Status::ok)
            return CORE_FAILED(line::report_missing_mode);
        if (call_sys_exit(g_state.exits.missing_mode, line::exit_missing_mode) != Status::ok)
            return Status::failed;
    }
    for (const ModeRow& row : mode_table) {
        if (PyString_CheckExact(mode)) {
            // Two exact strings: their rich comparison is the comparison of their bytes.
            if (_PyString_Eq(mode, n.*row.mode)) return start_entry_point(locals, row);
            continue;
        }
        Ref equal = Ref::steal(PyObject_RichCompare(mode, n.*row.mode, Py_EQ));
        if (!equal) return CORE_FAILED(row.lines.test);
        const int taken = support::is_true(equal.get());
        if (taken < 0) return CORE_FAILED(row.lines.test);
        if (taken == 1) return start_entry_point(locals, row);
    }
    Ref report = Ref::steal(PyTuple_Pack(2, n.unknown_mode, mode));
    if (!report) return CORE_FAILED(line::report_unknown_mode);
    if (support::print_items(report.get()) != Status::ok) return CORE_FAILED(line::report_unknown_mode);
    report.reset();
    return call_sys_exit(g_state.exits.unknown_mode, line::exit_unknown_mode);
}

}  // namespace core::launcher

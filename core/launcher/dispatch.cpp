// Mode dispatch: the selected mode picks one engine entry point.
#include "core/launcher/launcher.h"
#include "core/modes.h"
#include "core/state.h"
#include "core/support/line_map.h"

static constexpr char source_file[] = "core/launcher/dispatch.cpp";

namespace core::launcher {

namespace {

// Imports the mode's function from its module into locals.entry_point and calls it with (params,)
// for params_only, (apptype, program_dir) for apptype_and_program_dir, and (apptype, params) for
// any other kind. apptype_and_params_as_fake_client also passes fake_client=True as a keyword. An
// import failure is charged to the mode's import line, and every later failure to its call line.
Status start_entry_point(RunLocals& locals, const Mode& mode, const ModeNames& strings) noexcept {
    locals.entry_point = support::import_from(strings.module, strings.function);
    if (!locals.entry_point) return CORE_FAILED(mode.lines.import);

    Ref args;
    if (mode.arguments == EntryArguments::params_only) {
        args = Ref::steal(PyTuple_Pack(1, locals.params.get()));
    } else {
        // apptype is read from core's globals on every call, so a value reassigned between calls
        // is seen.
        Ref apptype = global_chain({names().apptype});
        if (!apptype) return CORE_FAILED(mode.lines.call);
        PyObject* second = mode.arguments == EntryArguments::apptype_and_program_dir ? locals.program_dir.get()
                                                                                      : locals.params.get();
        args = Ref::steal(PyTuple_Pack(2, apptype.get(), second));
    }
    if (!args) return CORE_FAILED(mode.lines.call);
    Ref keywords;
    if (mode.arguments == EntryArguments::apptype_and_params_as_fake_client) {
        keywords = Ref::steal(PyDict_New());
        if (!keywords || PyDict_SetItem(keywords.get(), names().fake_client, Py_True) < 0)
            return CORE_FAILED(mode.lines.call);
    }
    if (!support::call(locals.entry_point.get(), args.get(), keywords.get()))
        return CORE_FAILED(mode.lines.call);
    return Status::ok;
}

}  // namespace

Status dispatch_mode(RunLocals& locals) noexcept {
    const Names& n = names();
    PyObject* selected = locals.selected_mode.get();
    // None means the scan took no mode option.
    if (selected == Py_None) {
        if (support::print_one(nullptr, n.missing_mode) != Status::ok)
            return CORE_FAILED(line::report_missing_mode);
        if (call_sys_exit(g_state.exits.missing_mode, line::exit_missing_mode) != Status::ok)
            return Status::failed;
    }
    // Modes are tested in table order with == and then a truth test, as a chain of if/elif
    // comparisons would test them. The first equal name wins. An error from either step fails at
    // that mode's test line. mode_names is indexed by the same row as modes.
    for (std::size_t row = 0; row < std::size(modes); ++row) {
        const Mode& mode = modes[row];
        const ModeNames& strings = g_state.mode_names[row];
        Ref equal = Ref::steal(PyObject_RichCompare(selected, strings.name, Py_EQ));
        if (!equal) return CORE_FAILED(mode.lines.test);
        const int taken = support::is_true(equal.get());
        if (taken < 0) return CORE_FAILED(mode.lines.test);
        if (taken == 1) return start_entry_point(locals, mode, strings);
    }
    // No name matched, so the unknown-mode label and the selected value are printed as one print
    // of two items. For example, a selected value of 'no_such_mode' is printed after the label,
    // and then the call exits.
    Ref report = Ref::steal(PyTuple_Pack(2, n.unknown_mode, selected));
    if (!report) return CORE_FAILED(line::report_unknown_mode);
    if (support::print_items(report.get()) != Status::ok) return CORE_FAILED(line::report_unknown_mode);
    // The tuple is released before sys.exit, so it is not held while the exit's exception
    // propagates.
    report.reset();
    return call_sys_exit(g_state.exits.unknown_mode, line::exit_unknown_mode);
}

}  // namespace core::launcher

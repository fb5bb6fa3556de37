// The version report and the infohash report; each ends the call with sys.exit.
#include "core/launcher/launcher.h"
#include "core/state.h"
#include "core/support/line_map.h"
#include "core/support/traceback.h"

static constexpr char source_file[] = "core/launcher/reports.cpp";

namespace core::launcher {

using support::ExceptionState;

// Imports the version module with a list of the version and revision names as fromlist, as a
// from-import would, and keeps both values in locals. It prints them after their labels as one
// print of four items, then exits with the prepared version arguments.
Status report_version(RunLocals& locals) noexcept {
    const Names& n = names();
    Ref fetch = support::new_list({n.version, n.version_rev});
    if (!fetch) return CORE_FAILED(line::import_version);
    Ref module = support::import_module(n.quendrill_version, fetch.get());
    if (!module) return CORE_FAILED(line::import_version);
    // Each temporary is reset as soon as it has served, so only the values kept in locals are
    // still held when sys.exit raises.
    fetch.reset();
    locals.version = support::attr(module.get(), n.version);
    if (!locals.version) return CORE_FAILED(line::import_version);
    locals.version_rev = support::attr(module.get(), n.version_rev);
    if (!locals.version_rev) return CORE_FAILED(line::import_version);
    module.reset();
    Ref report = Ref::steal(PyTuple_Pack(4, n.version_label, locals.version.get(), n.revision_label,
                                       locals.version_rev.get()));
    if (!report) return CORE_FAILED(line::print_version);
    if (support::print_items(report.get()) != Status::ok) return CORE_FAILED(line::print_version);
    report.reset();
    return call_sys_exit(g_state.exits.version, line::exit_version);
}

namespace {

// Loads the torrent through the class's load with torrent_path and calls get_infohash() with no
// arguments. The result is hexlified through the binascii module, printed with no stream given,
// and the call exits with the infohash arguments. Any failure here surfaces in report_infohash,
// which decides whether it is caught.
Status print_infohash(RunLocals& locals) noexcept {
    const Names& n = names();
    Ref load = support::attr(locals.torrent_def_class.get(), n.load);
    if (!load) return CORE_FAILED(line::load_torrent);
    locals.torrent_def = call_with(load.get(), locals.torrent_path.get());
    if (!locals.torrent_def) return CORE_FAILED(line::load_torrent);
    load.reset();
    Ref hexlify = support::attr(locals.binascii.get(), n.hexlify);
    if (!hexlify) return CORE_FAILED(line::print_infohash);
    Ref get_infohash = support::attr(locals.torrent_def.get(), n.get_infohash);
    if (!get_infohash) return CORE_FAILED(line::print_infohash);
    Ref infohash = support::call(get_infohash.get(), g_state.empty_tuple);
    if (!infohash) return CORE_FAILED(line::print_infohash);
    get_infohash.reset();
    Ref hex = call_with(hexlify.get(), infohash.get());
    if (!hex) return CORE_FAILED(line::print_infohash);
    infohash.reset();
    hexlify.reset();
    if (support::print_one(nullptr, hex.get()) != Status::ok) return CORE_FAILED(line::print_infohash);
    hex.reset();
    return call_sys_exit(g_state.exits.infohash, line::exit_infohash);
}

// message = str(e), or "unknown error" when that raises anything at all.
void make_error_message(RunLocals& locals) noexcept {
    // The state saved here is restored at the end, so the exception the caller is handling becomes
    // the current one again after any fallback.
    ExceptionState saved = support::save_exception_state();
    locals.message = call_with(reinterpret_cast<PyObject*>(&PyString_Type), locals.caught_exception.get());
    if (locals.message) return;
    (void)CORE_FAILED(line::error_text);
    ExceptionState handled = support::take_exception(support::in_run);
    locals.message = Ref::borrow(names().unknown_error);
    handled = {};
    support::restore_exception_state(std::move(saved));
}

Status print_error(RunLocals& locals) noexcept {
    make_error_message(locals);
    // The message goes to sys.stderr as looked up at this moment. Then the call ends through
    // sys.exit with the infohash_error arguments.
    Ref stderr_stream = global_chain({names().sys, names().stderr_name});
    if (!stderr_stream) return CORE_FAILED(line::print_error);
    if (support::print_one(stderr_stream.get(), locals.message.get()) != Status::ok)
        return CORE_FAILED(line::print_error);
    stderr_stream.reset();
    return call_sys_exit(g_state.exits.infohash_error, line::exit_error);
}

}  // namespace

Status report_infohash(RunLocals& locals) noexcept {
    const Names& n = names();
    // Both imports sit before the try, so their failures propagate without reaching the handler.
    locals.binascii = support::import_module(n.binascii, nullptr);
    if (!locals.binascii) return CORE_FAILED(line::import_binascii);
    locals.torrent_def_class = support::import_from(n.quendrill_torrentdef, n.torrentdef);
    if (!locals.torrent_def_class) return CORE_FAILED(line::import_torrentdef);

    // try: ... except Exception, e:
    ExceptionState saved = support::save_exception_state();
    // SystemExit from the sys.exit at the end of print_infohash does not derive from Exception. It
    // fails the match below and passes through with the saved state restored.
    if (print_infohash(locals) == Status::ok) return Status::ok;
    if (!PyErr_ExceptionMatches(g_state.exception)) {
        support::restore_exception_state(std::move(saved));
        return Status::failed;
    }
    // The matched exception becomes the handled one. caught_exception takes its own reference to
    // the value, so it stays valid after handled is cleared.
    ExceptionState handled = support::take_exception(support::in_run);
    locals.caught_exception = Ref::borrow(handled.value.get());
    const Status clause = print_error(locals);
    // The handled exception is dropped before the saved state comes back. The clause's status,
    // normally the failure from its sys.exit, is returned.
    handled = {};
    support::restore_exception_state(std::move(saved));
    return clause;
}

}  // namespace core::launcher

// The steps of the body of run, in the order in which they run, and the locals they share.
#pragma once

#include "core/support/operations.h"

namespace core::launcher {

using support::Ref;
using support::Status;

// The locals of one call of run; each is released when the call ends, by whatever path.
struct RunLocals {
    Ref params;
    Ref program_dir;
    bool show_version = false;
    bool get_infohash = false;
    Ref selected_mode;
    Ref torrent_path;
    Ref version;
    Ref version_rev;
    Ref binascii;
    Ref torrent_def_class;
    Ref torrent_def;
    Ref caught_exception;
    Ref message;
    Ref entry_point;  // main or start of the mode's module
};

// Program directory, and the engine's compatibility importer when the probe found it.
Status prepare_environment(RunLocals& locals) noexcept;
// Default of params and the scan for the first recognised option.
Status scan_command_line(RunLocals& locals) noexcept;
// Engine version and revision, then sys.exit(0).
Status report_version(RunLocals& locals) noexcept;
// Infohash of the torrent at torrent_path, or the reason it cannot be had.
Status report_infohash(RunLocals& locals) noexcept;
// The engine entry point of the selected mode, or a report of a missing or unknown mode.
Status dispatch_mode(RunLocals& locals) noexcept;

// A module attribute of core followed by attributes of it: chain({os, path, join}) is os.path.join.
Ref global_chain(std::initializer_list<PyObject*> names) noexcept;
// callable(args...) with positional arguments only.
template <typename... Args>
Ref call_with(PyObject* callable, Args... args) noexcept {
    Ref packed = Ref::steal(PyTuple_Pack(sizeof...(Args), args...));
    if (!packed) return {};
    return support::call(callable, packed.get());
}
// sys.exit with one of the prepared argument tuples. Fails with the exit's SystemExit.
Status call_sys_exit(PyObject* exit_args, int script_line) noexcept;

}  // namespace core::launcher

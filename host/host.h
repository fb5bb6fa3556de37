// The host: runs the engine in an embedded interpreter, for the distribution folder's host library
// and for the single-file program alike.
#pragma once

#include <string>

namespace quendrill_host {

// Where a form of the program finds its modules.
struct InterpreterLayout {
    // Sets sys.path for the program lying in `folder`.
    bool (*set_path)(const std::string& folder);
    // Runs once the interpreter has started and sys.path is set, before core is imported; may be
    // null.
    bool (*before_core)(const std::string& folder);
};

// Starts the interpreter confined to the program at `executable` (absolute, links resolved), its
// home being the folder it lies in, runs core.run() with the command line, and finalises the
// interpreter; returns the process's exit status. The caller sets up what the interpreter needs
// before it starts.
int run_engine(int argc, char** argv, const char* executable, const InterpreterLayout& layout);

// The folder `executable` lies in.
std::string folder_of(const std::string& executable);

// Sets sys.path to the entries from begin to end.
bool set_sys_path(const std::string* begin, const std::string* end);

}  // namespace quendrill_host

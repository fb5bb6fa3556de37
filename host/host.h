// The host: runs the engine in an embedded interpreter, for the distribution folder's host library
// and for the single-file program alike.
#pragma once

#include "core/support/ref.h"

namespace host {

// Where a form of the program finds its modules.
struct InterpreterLayout {
    // The entries of sys.path for the program lying in `folder`: a new list, or null with the
    // failure pending.
    core::support::Ref (*path)(const char* folder);
    // Runs once the interpreter has started and sys.path is set, before core is imported; may be
    // null.
    bool (*before_core)(const char* folder);
    // Runs once core is imported, before the engine runs; may be null.
    void (*after_core)();
    // Whether core is imported with the prebuilt modules' importer first in sys.meta_path.
    bool prebuilt_importer;
};

// Starts the interpreter confined to the program at `executable` (absolute, links resolved), its
// home being the folder it lies in and its program name `executable`, runs core.run() with the
// command line, and finalises the interpreter; returns the process's exit status. The caller sets
// up what the interpreter needs before it starts.
int run_engine(int argc, char** argv, const char* executable, const InterpreterLayout& layout);

}  // namespace host

// Serves the modules every start imports from code objects built into the program
// (tools/prebuild_modules.py), for as long as the program starts.
#pragma once

#include "core/support/ref.h"

namespace quendrill_host {

// Puts the importer first in sys.meta_path; the file names the table holds are taken relative to
// `prefix`. Returns the importer, or null (nothing pending) when it could not be put in place: the
// modules are then imported as usual.
core::support::Ref install_prebuilt_importer(const char* prefix);

// Takes the importer out of sys.meta_path again, so that the engine sees the import machinery as
// the interpreter sets it up; the modules it served stay imported.
void remove_prebuilt_importer(PyObject* importer);

}  // namespace quendrill_host

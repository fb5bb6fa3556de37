// The modules every start imports, as code objects built into the program
// (quendrilltools.prebuild): served by an importer while the distribution folder's program
// starts, and to the single file's frozen import.
#pragma once

#include "core/support/ref.h"
#include "host/prebuilt_modules.h"

namespace host {

// The prebuilt module `name`, or null.
quendrill_prebuilt_module* prebuilt_module(const char* name);

// The module's code object, completed on first use: a new reference, or null with the failure
// pending.
PyObject* prebuilt_code(quendrill_prebuilt_module& module);

// Puts the importer first in sys.meta_path; the file names the table holds are taken relative to
// `prefix`. Returns the importer, or null (nothing pending) when it could not be put in place: the
// modules are then imported as usual.
core::support::Ref install_prebuilt_importer(const char* prefix);

// Takes the importer out of sys.meta_path again, so that the engine sees the import machinery as
// the interpreter sets it up; the modules it served stay imported.
void remove_prebuilt_importer(PyObject* importer);

}  // namespace host

// The modules every start imports, as code objects built into the program
// (quendrilltools.prebuild): served by an importer while the distribution folder's program
// starts, and to the single file's frozen import.
#pragma once

#include "core/support/ref.h"

namespace quendrill_host {

// The code object of the prebuilt module `name`, completed on first use: a new reference; null
// with nothing pending when there is no such module, or with the failure pending.
PyObject* prebuilt_code(const char* name);

// Puts the importer first in sys.meta_path; the file names the table holds are taken relative to
// `prefix`. Returns the importer, or null (nothing pending) when it could not be put in place: the
// modules are then imported as usual.
core::support::Ref install_prebuilt_importer(const char* prefix);

// Takes the importer out of sys.meta_path again, so that the engine sees the import machinery as
// the interpreter sets it up; the modules it served stay imported.
void remove_prebuilt_importer(PyObject* importer);

}  // namespace quendrill_host

// The extension modules of the single file's payload, and the private shared libraries they link,
// loaded from anonymous memory files: nothing is written to any file system.
#pragma once

#include "core/support/ref.h"
#include "host/onefile_payload.h"
#include "host/payload_bytes.h"

namespace host {

// Puts on sys.meta_path an importer of the payload's extension modules by their dotted names, which
// gives each the __file__ that the payload names under `program_folder`. `payload` outlives it; a
// part of it that does not match the seal calls `damaged`. False with the failure pending.
bool serve_extensions(Payload& payload, const char* program_folder, DamageHandler damaged);

}  // namespace host

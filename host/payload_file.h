// A part of the single file's payload as a read-only file object of the interpreter, for the
// engine archive's importer: each read checks the chunks it touches against the seal first.
#pragma once

#include "core/support/ref.h"
#include "host/onefile_payload.h"

namespace quendrill_onefile {

// Called when a read meets a chunk that does not match the seal; does not return.
using DamageHandler = void (*)();

// A new file object (read, seek, tell, close) of bytes [offset, offset + size) of the payload's
// data, or null with the failure pending. `payload` outlives it.
core::support::Ref payload_file(Payload& payload, uint64_t offset, uint64_t size, DamageHandler damaged);

}  // namespace quendrill_onefile

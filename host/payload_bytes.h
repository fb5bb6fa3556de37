// A part of the single file's payload as a read-only sequence of bytes for the engine archive's
// importer, which takes its members as slices: each slice checks the chunks it touches against the
// seal first. It keeps no position, so no read shares any state with another, in any thread.
#pragma once

#include "core/support/ref.h"
#include "host/onefile_payload.h"

namespace host {

// Called when a slice meets a chunk that does not match the seal; does not return.
using DamageHandler = void (*)();

// A new object of bytes [offset, offset + size) of the payload's data that has a length and gives
// strings as its slices, or null with the failure pending. `payload` outlives it.
core::support::Ref payload_bytes(Payload& payload, uint64_t offset, uint64_t size, DamageHandler damaged);

}  // namespace host

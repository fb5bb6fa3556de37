// Memory that every start writes, populated in a few system calls before the start writes it,
// rather than faulted in page by page.
#pragma once

#include <cstddef>

#include <sys/mman.h>

namespace host {

// Populates the writable data of every object loaded so far (`.data` and `.bss`; the part the
// loader relocated is there already) and the first MiB of the heap. Called once, as early as
// the objects that the start runs are loaded.
void prefault_start_memory();

// The flags to map memory with, for a call of mmap64 from the interpreter's library (which is built
// with 64-bit file offsets): its object allocator maps its arenas one at a time and a start fills
// every pool of each, so an arena is populated as it is mapped. Both forms put this in front of
// the C library's mmap64: the single file at link time, the folder's program by interposing it.
inline int arena_map_flags(size_t size, int protection, int flags) {
    constexpr size_t interpreter_arena_size = size_t{256} << 10;
    const bool is_arena =
        size == interpreter_arena_size && (flags & MAP_ANONYMOUS) != 0 && (protection & PROT_WRITE) != 0;
    return is_arena ? flags | MAP_POPULATE : flags;
}

}  // namespace host

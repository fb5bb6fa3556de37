// Memory that every start writes, populated in a few system calls before the start writes it,
// rather than faulted in page by page.
#pragma once

namespace quendrill_host {

// Populates the writable data of every object loaded so far (`.data` and `.bss`; the part the
// loader relocated is there already) and the first MiB of the heap. Called once, as early as
// the objects that the start runs are loaded.
void prefault_start_memory();

}  // namespace quendrill_host

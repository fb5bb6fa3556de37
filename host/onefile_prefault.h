// Pages that every start of the single file writes, populated in few system calls rather than
// faulted in one by one.
#pragma once

namespace quendrill_onefile {

// Populates the program's `.data` and `.bss`; the first thing a start does.
void prefault_start_memory();

}  // namespace quendrill_onefile

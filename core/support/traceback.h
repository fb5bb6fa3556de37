// Traceback entries that report a failure against the script file "main.py".
#pragma once

namespace core::support {

// The function names that entries carry.
inline constexpr const char* in_run = "core.run";
inline constexpr const char* in_probe = "core";
inline constexpr const char* in_init = "init core";

// Adds an entry for this thread's failure location to the pending exception. On lack of
// memory no entry is added and the allocation's exception is left pending.
void add_traceback_entry(const char* function_name) noexcept;

}  // namespace core::support

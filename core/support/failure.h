// Failure location: where the last failure of this thread was detected.
#pragma once

namespace core::support {

enum class [[nodiscard]] Status { ok, failed };

struct FailureLocation {
    int script_line = 0;
    const char* impl_file = nullptr;
    int impl_line = 0;
};

// Per thread: between a failure site and its traceback entry a release may run code that
// lets another thread fail in between.
inline thread_local FailureLocation g_failure;

inline Status failed_at(int script_line, const char* impl_file, int impl_line) noexcept {
    g_failure = {script_line, impl_file, impl_line};
    return Status::failed;
}

}  // namespace core::support

// Records the failing statement and the source position that detected it. Each file that records
// failures names itself once, by its path in the project:
//     static constexpr char source_file[] = "core/run.cpp";
// Failure reports show that name, whatever path the compiler was given for the file.
#define CORE_FAILED(script_line) ::core::support::failed_at((script_line), source_file, __LINE__)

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

// Records the failing statement and the source position that detected it. The position names the
// file by the constant `source_file`, which every file that records failures defines once as its
// path in the project, e.g. static constexpr char source_file[] = "core/run.cpp"; so that no build
// setting decides what failure reports show.
#define CORE_FAILED(script_line) ::core::support::failed_at((script_line), source_file, __LINE__)

// quendrill.exe: finds the distribution folder it lies in and starts the host library from there.
//
// Nothing is looked up by name along a search path: the DLL search is narrowed to System32 before
// anything loads, and the host library is loaded by its full path, the interpreter's DLL beside it
// found in its own folder. A python27.dll in the working directory or on PATH is never loaded.
#include "host/program_start.h"
#include "host/program_windows_path.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include <windows.h>

namespace {

using host::program_name;
using host::windows_path_size;

constexpr wchar_t host_library[] = L"quendrill-host.dll";
constexpr char host_entry[] = "quendrill_host_main";

}  // namespace

int main(int argc, char** argv) {
    // Only System32 for every load by name from here on, the interpreter's included; the working
    // directory leaves the legacy search order too.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    SetDllDirectoryW(L"");
    if (host::is_help_request(argc, argv)) return host::print_usage();

    static wchar_t executable[windows_path_size];
    static char executable_ansi[MAX_PATH * 4];
    if (!host::own_executable(executable) || !host::ansi_path(executable, executable_ansi, sizeof executable_ansi)) {
        std::fprintf(stderr, "%s: cannot find the path of this program\n", program_name);
        return 1;
    }
    static wchar_t library[windows_path_size];
    const wchar_t* backslash = std::wcsrchr(executable, L'\\');
    const int folder_length = static_cast<int>(backslash - executable);
    const int length =
        std::swprintf(library, windows_path_size, L"%.*ls\\%ls", folder_length, executable, host_library);
    // The host library's own folder first for what it imports (python27.dll), then System32.
    HMODULE host = length > 0 ? LoadLibraryExW(library, nullptr,
                                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)
                              : nullptr;
    using HostMain = int (*)(int, char**, const char*);
    auto* host_main =
        host != nullptr ? reinterpret_cast<HostMain>(reinterpret_cast<void*>(GetProcAddress(host, host_entry)))
                        : nullptr;
    if (host_main == nullptr) {
        std::fprintf(stderr, "%s: cannot load %ls: error %lu\n", program_name, library, GetLastError());
        return 1;
    }
    return host_main(argc, host::ansi_arguments(argc, argv), executable_ansi);
}

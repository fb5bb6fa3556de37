// quendrill.exe: finds the distribution folder it lies in and starts the host library from there.
//
// Nothing is looked up by name along a search path: the DLL search is narrowed to System32 before
// anything loads, and the host library is loaded by its full path, the interpreter's DLL beside it
// found in its own folder. A python27.dll in the working directory or on PATH is never loaded.
#include "host/program_start.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include <windows.h>

namespace {

using host::program_name;

constexpr wchar_t host_library[] = L"quendrill-host.dll";
constexpr char host_entry[] = "quendrill_host_main";
constexpr DWORD wide_path_size = 32768;

// The interpreter takes paths in the ANSI code page. A path it cannot spell there is given in its
// short form, which is ASCII where the volume keeps short names; false when neither spells it.
bool ansi_path(const wchar_t* path, char* ansi, int size) {
    BOOL lossy = FALSE;
    int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, path, -1, ansi, size, nullptr, &lossy);
    if (length > 0 && !lossy) return true;
    static wchar_t short_path[wide_path_size];
    if (GetShortPathNameW(path, short_path, wide_path_size) == 0) return false;
    lossy = FALSE;
    length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, short_path, -1, ansi, size, nullptr, &lossy);
    return length > 0 && !lossy;
}

// The program's own file with every link resolved, without the \\?\ prefix of the final path.
bool own_executable(wchar_t* path) {
    static wchar_t module_path[wide_path_size];
    const DWORD length = GetModuleFileNameW(nullptr, module_path, wide_path_size);
    if (length == 0 || length >= wide_path_size) return false;
    HANDLE file = CreateFileW(module_path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const DWORD final_length = GetFinalPathNameByHandleW(file, path, wide_path_size, FILE_NAME_NORMALIZED);
    CloseHandle(file);
    if (final_length == 0 || final_length >= wide_path_size) return false;
    constexpr wchar_t unc_prefix[] = L"\\\\?\\UNC\\";
    constexpr wchar_t local_prefix[] = L"\\\\?\\";
    if (std::wcsncmp(path, unc_prefix, 8) == 0) {
        path[6] = L'\\';  // \\?\UNC\server\share -> \\server\share
        std::wmemmove(path + 1, path + 6, std::wcslen(path + 6) + 1);
    } else if (std::wcsncmp(path, local_prefix, 4) == 0) {
        std::wmemmove(path, path + 4, std::wcslen(path + 4) + 1);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Only System32 for every load by name from here on, the interpreter's included; the working
    // directory leaves the legacy search order too.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    SetDllDirectoryW(L"");
    if (host::is_help_request(argc, argv)) return host::print_usage();

    static wchar_t executable[wide_path_size];
    static char executable_ansi[MAX_PATH * 4];
    if (!own_executable(executable) || !ansi_path(executable, executable_ansi, sizeof executable_ansi)) {
        std::fprintf(stderr, "%s: cannot find the path of this program\n", program_name);
        return 1;
    }
    static wchar_t library[wide_path_size];
    const wchar_t* backslash = std::wcsrchr(executable, L'\\');
    const int folder_length = static_cast<int>(backslash - executable);
    const int length =
        std::swprintf(library, wide_path_size, L"%.*ls\\%ls", folder_length, executable, host_library);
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
    return host_main(argc, argv, executable_ansi);
}

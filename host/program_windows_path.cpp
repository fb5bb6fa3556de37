// How both Windows forms of the program find their own file.
#include "host/program_windows_path.h"

#include <cwchar>

#include <windows.h>

namespace quendrill_program {

bool ansi_path(const wchar_t* path, char* ansi, int size) {
    BOOL lossy = FALSE;
    int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, path, -1, ansi, size, nullptr, &lossy);
    if (length > 0 && !lossy) return true;
    static wchar_t short_path[windows_path_size];
    if (GetShortPathNameW(path, short_path, windows_path_size) == 0) return false;
    lossy = FALSE;
    length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, short_path, -1, ansi, size, nullptr, &lossy);
    return length > 0 && !lossy;
}

bool own_executable(wchar_t* path) {
    static wchar_t module_path[windows_path_size];
    const DWORD length = GetModuleFileNameW(nullptr, module_path, windows_path_size);
    if (length == 0 || length >= windows_path_size) return false;
    HANDLE file = CreateFileW(module_path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const DWORD final_length = GetFinalPathNameByHandleW(file, path, windows_path_size, FILE_NAME_NORMALIZED);
    CloseHandle(file);
    if (final_length == 0 || final_length >= windows_path_size) return false;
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

}  // namespace quendrill_program

// How both Windows forms of the program find their own file.
#include "host/program_windows_path.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <windows.h>

#include <shellapi.h>

namespace host {

// WC_NO_BEST_FIT_CHARS with the lossy flag makes a character that has no exact spelling in the
// code page a failure instead of a look-alike; only then is the short name tried, so a path that
// converts exactly is given unchanged.
bool ansi_path(const wchar_t* path, char* ansi, int size) {
    BOOL lossy = FALSE;
    int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, path, -1, ansi, size, nullptr, &lossy);
    if (length > 0 && !lossy) return true;
    static wchar_t short_path[windows_path_size];
    // This fails for a file that does not exist, so such a path gives false.
    if (GetShortPathNameW(path, short_path, windows_path_size) == 0) return false;
    lossy = FALSE;
    length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, short_path, -1, ansi, size, nullptr, &lossy);
    return length > 0 && !lossy;
}

bool own_executable(wchar_t* path) {
    static wchar_t module_path[windows_path_size];
    const DWORD length = GetModuleFileNameW(nullptr, module_path, windows_path_size);
    // A length that fills the buffer means the name was cut short.
    if (length == 0 || length >= windows_path_size) return false;
    // Opened with no access rights just to read its final path; backup semantics lets this open
    // folders too.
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
        // \\?\C:\dir\q.exe becomes C:\dir\q.exe; the +1 moves the terminator as well.
        std::wmemmove(path, path + 4, std::wcslen(path + 4) + 1);
    }
    return true;
}

char** ansi_arguments(int argc, char** argv) {
    int count = 0;
    // The wide command line still holds what the runtime's argv lost to the code page; if it
    // cannot be split, argv is returned as it is.
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return argv;
    // Only a split with argv's count is used, so that wide[i] and argv[i] name the same argument.
    char** arguments = count == argc ? static_cast<char**>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char*)))
                                     : nullptr;
    static char spelled[windows_path_size * 2];
    for (int i = 0; arguments != nullptr && i < argc; ++i) {
        BOOL lossy = FALSE;
        // This is a size query only: an argument that converts exactly keeps the runtime's
        // spelling from argv[i].
        const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide[i], -1, nullptr, 0, nullptr, &lossy);
        arguments[i] = argv[i];
        if (length > 0 && !lossy) continue;
        if (!ansi_path(wide[i], spelled, sizeof spelled)) continue;
        arguments[i] = static_cast<char*>(std::malloc(std::strlen(spelled) + 1));
        if (arguments[i] == nullptr) {
            arguments = nullptr;  // short of memory: the C runtime's, as they are
            break;
        }
        std::strcpy(arguments[i], spelled);
    }
    LocalFree(wide);
    return arguments != nullptr ? arguments : argv;
}

}  // namespace host

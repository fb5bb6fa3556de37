// The single file's own folders on Windows. Paths inside them join with '/', which Windows takes as
// a separator too, so that a frozen package's __path__ is the folder of its __file__ (the
// interpreter cuts __file__ at its last '/'). Nothing stands between the program's file-system calls
// and these folders as on Linux: the program neither searches them (its sys.path names none of
// them but the engine archive, served from memory) nor reads a module's __file__.
#include "host/onefile_folders.h"

#include "core/support/python.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include <windows.h>

namespace {

using host::ModuleFolder;

constexpr char compat_package[] = QUENDRILL_LAYOUT_COMPAT_PACKAGE;

struct OwnFolder {
    char path[PATH_MAX] = "";
    size_t length = 0;
    // The package that the folder holds.
    const char* package = nullptr;
};

// As the distribution folder lays them out (host/host.cpp, quendrilltools.windows_bundle).
enum { standard_library, third_party, compat, folder_count };
OwnFolder own_folders[folder_count];

bool set_folder(OwnFolder& folder, const char* program_folder, const char* inside, const char* package) {
    const int length = std::snprintf(folder.path, sizeof folder.path, "%s\\%s", program_folder, inside);
    if (length < 0 || static_cast<size_t>(length) >= sizeof folder.path) return false;
    folder.length = static_cast<size_t>(length);
    folder.package = package;
    return true;
}

// The own folder that holds `entry`, made absolute against the working directory with '.', '..'
// and either separator resolved as text, and in `rest` the part of it after the folder (empty, or
// starting with a backslash); null when there is none.
const OwnFolder* holding_folder(const char* entry, char (&absolute)[2 * PATH_MAX], const char** rest) {
    const DWORD length = GetFullPathNameA(entry, sizeof absolute, absolute, nullptr);
    if (length == 0 || length >= sizeof absolute) return nullptr;
    for (const OwnFolder& folder : own_folders) {
        if (folder.length == 0 || CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, absolute,
                                                 static_cast<int>(std::min<size_t>(length, folder.length)),
                                                 folder.path, static_cast<int>(folder.length)) != CSTR_EQUAL) {
            continue;
        }
        const char next = absolute[folder.length];
        if (next != '\0' && next != '\\') continue;
        *rest = absolute + folder.length;
        return &folder;
    }
    return nullptr;
}

}  // namespace

bool host::set_own_folders(const char* program_folder) {
    char archive[32];
    std::snprintf(archive, sizeof archive, QUENDRILL_LAYOUT_STANDARD_LIBRARY_ARCHIVE, PY_MAJOR_VERSION,
                  PY_MINOR_VERSION);
    return set_folder(own_folders[standard_library], program_folder, archive, "") &&
           set_folder(own_folders[third_party], program_folder, QUENDRILL_LAYOUT_THIRD_PARTY_ARCHIVE, "") &&
           set_folder(own_folders[compat], program_folder, compat_package, compat_package);
}

bool host::module_file(const char* name, bool is_package, ModuleFolder folder, char* file, size_t size) {
    bool in_compat = false;
    const char* below = name_below_folder(name, &in_compat);
    const OwnFolder& own = in_compat ? own_folders[compat]
                           : folder == ModuleFolder::third_party ? own_folders[third_party]
                                                                 : own_folders[standard_library];
    return write_module_file(own.path, below, is_package, file, size);
}

bool host::frozen_folder(const char* entry, char* package, size_t size) {
    char absolute[2 * PATH_MAX];
    const char* rest = nullptr;
    const OwnFolder* folder = holding_folder(entry, absolute, &rest);
    if (folder == nullptr) return false;
    if (package == nullptr) return true;
    return write_package_name(folder->package, rest, '\\', package, size);
}

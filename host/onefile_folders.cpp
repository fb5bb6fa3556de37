// The single file's own folders, and the file-system calls that never reach them.
#include "host/onefile_folders.h"

#include "core/support/python.h"
#include "host/program_start.h"
#include "quendrill_layout.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using host::ModuleFolder;

constexpr char compat_package[] = QUENDRILL_LAYOUT_COMPAT_PACKAGE;

struct OwnFolder {
    host::Path path;
    size_t length = 0;
    // The package that the folder holds, for a folder of frozen modules; null otherwise.
    const char* package = nullptr;
};

// As the distribution folder lays them out (quendrilltools.layout): the
// standard library's archive, the third-party archive, the compatibility package, the engine
// archive and the folder of the engine's extension modules.
enum { standard_library, third_party, compat, engine_archive, engine_extensions, folder_count };
OwnFolder own_folders[folder_count];

bool set_folder(OwnFolder& folder, const char* program_folder, const char* inside, const char* package) {
    folder.path = host::path_in(program_folder, inside);
    folder.length = std::strlen(folder.path.text);
    folder.package = package;
    return folder.length != 0;
}

// `path` made absolute against the working directory, with `.`, `..` and repeated slashes resolved
// as text, in `out`; false when the working directory is unknown.
bool lexically_absolute(const char* path, char (&out)[2 * PATH_MAX + 2]) {
    size_t length = 0;
    if (path[0] != '/') {
        if (getcwd(out, PATH_MAX) == nullptr) return false;
        length = std::strlen(out);
        if (length == 1) length = 0;  // the root
    }
    const char* part = path;
    while (*part != '\0') {
        while (*part == '/') ++part;
        const char* end = part;
        while (*end != '\0' && *end != '/') ++end;
        const size_t part_length = static_cast<size_t>(end - part);
        if (part_length == 0 || (part_length == 1 && part[0] == '.')) {
            // nothing
        } else if (part_length == 2 && part[0] == '.' && part[1] == '.') {
            while (length > 0 && out[length - 1] != '/') --length;
            if (length > 0) --length;
        } else {
            if (length + 1 + part_length >= sizeof out) return false;
            out[length++] = '/';
            std::memcpy(out + length, part, part_length);
            length += part_length;
        }
        part = end;
    }
    if (length == 0) out[length++] = '/';
    out[length] = '\0';
    return true;
}

// The own folder that holds `path`, and in `rest` where in it `path` points (the text after the
// folder: empty, or starting with a slash), which lies in `absolute`; null when there is none.
const OwnFolder* holding_folder(const char* path, char (&absolute)[2 * PATH_MAX + 2], const char** rest) {
    if (own_folders[standard_library].length == 0 || !lexically_absolute(path, absolute)) return nullptr;
    for (const OwnFolder& folder : own_folders) {
        if (folder.length == 0 || std::strncmp(absolute, folder.path.text, folder.length) != 0) continue;
        const char next = absolute[folder.length];
        if (next != '\0' && next != '/') continue;
        *rest = absolute + folder.length;
        return &folder;
    }
    return nullptr;
}

bool refused(const char* path) {
    if (path == nullptr || !host::is_own_path(path)) return false;
    errno = ENOENT;
    return true;
}

// The mode argument that open takes with O_CREAT or O_TMPFILE.
mode_t open_mode(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

}  // namespace

bool host::set_own_folders(const char* program_folder) {
    char archive[32];
    std::snprintf(archive, sizeof archive, QUENDRILL_LAYOUT_STANDARD_LIBRARY_ARCHIVE, PY_MAJOR_VERSION,
                  PY_MINOR_VERSION);
    return set_folder(own_folders[third_party], program_folder, QUENDRILL_LAYOUT_THIRD_PARTY_ARCHIVE, "") &&
           set_folder(own_folders[compat], program_folder, compat_package, compat_package) &&
           set_folder(own_folders[engine_archive], program_folder, QUENDRILL_LAYOUT_ENGINE_ARCHIVE, nullptr) &&
           set_folder(own_folders[engine_extensions], program_folder, QUENDRILL_LAYOUT_ENGINE_FOLDER, nullptr) &&
           // last: the folders count from when this one is set
           set_folder(own_folders[standard_library], program_folder, archive, "");
}

bool host::is_own_path(const char* path) {
    char absolute[2 * PATH_MAX + 2];
    const char* rest = nullptr;
    return holding_folder(path, absolute, &rest) != nullptr;
}

bool host::module_file(const char* name, bool is_package, ModuleFolder folder, char* file, size_t size) {
    bool in_compat = false;
    const char* below = name_below_folder(name, &in_compat);
    const OwnFolder& own = in_compat ? own_folders[compat]
                           : folder == ModuleFolder::third_party ? own_folders[third_party]
                                                                 : own_folders[standard_library];
    return write_module_file(own.path.text, below, is_package, file, size);
}

bool host::frozen_folder(const char* entry, char* package, size_t size) {
    char absolute[2 * PATH_MAX + 2];
    const char* rest = nullptr;
    const OwnFolder* folder = holding_folder(entry, absolute, &rest);
    if (folder == nullptr || folder->package == nullptr) return false;
    if (package == nullptr) return true;
    return write_package_name(folder->package, rest, '/', package, size);
}

// The file-system calls of the whole program, wrapped by the linker (--wrap): a call that names a
// path in an own folder fails as for a missing file; any other is the C library's.
extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
FILE* __real_fopen(const char* path, const char* mode);
FILE* __real_fopen64(const char* path, const char* mode);
int __real_stat(const char* path, struct stat* buffer);
int __real_stat64(const char* path, struct stat64* buffer);
int __real_lstat(const char* path, struct stat* buffer);
int __real_lstat64(const char* path, struct stat64* buffer);
int __real_access(const char* path, int mode);
DIR* __real_opendir(const char* path);
ssize_t __real_readlink(const char* path, char* buffer, size_t size);
int __real_chdir(const char* path);
void* __real_dlopen(const char* path, int flags);

int __wrap_open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = open_mode(flags, arguments);
    va_end(arguments);
    return refused(path) ? -1 : __real_open(path, flags, mode);
}
int __wrap_open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = open_mode(flags, arguments);
    va_end(arguments);
    return refused(path) ? -1 : __real_open64(path, flags, mode);
}
FILE* __wrap_fopen(const char* path, const char* mode) { return refused(path) ? nullptr : __real_fopen(path, mode); }
FILE* __wrap_fopen64(const char* path, const char* mode) {
    return refused(path) ? nullptr : __real_fopen64(path, mode);
}
int __wrap_stat(const char* path, struct stat* buffer) { return refused(path) ? -1 : __real_stat(path, buffer); }
int __wrap_stat64(const char* path, struct stat64* buffer) {
    return refused(path) ? -1 : __real_stat64(path, buffer);
}
int __wrap_lstat(const char* path, struct stat* buffer) { return refused(path) ? -1 : __real_lstat(path, buffer); }
int __wrap_lstat64(const char* path, struct stat64* buffer) {
    return refused(path) ? -1 : __real_lstat64(path, buffer);
}
int __wrap_access(const char* path, int mode) { return refused(path) ? -1 : __real_access(path, mode); }
DIR* __wrap_opendir(const char* path) { return refused(path) ? nullptr : __real_opendir(path); }
ssize_t __wrap_readlink(const char* path, char* buffer, size_t size) {
    return refused(path) ? -1 : __real_readlink(path, buffer, size);
}
int __wrap_chdir(const char* path) { return refused(path) ? -1 : __real_chdir(path); }
// dlerror() then reports no error; the interpreter says "unknown dlopen() error" and the module.
void* __wrap_dlopen(const char* path, int flags) { return refused(path) ? nullptr : __real_dlopen(path, flags); }
}

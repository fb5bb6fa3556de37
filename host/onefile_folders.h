// The single file's own folders: the places under the program's folder where the distribution
// folder keeps its modules and the engine's files. The single file gives its modules paths there,
// as the folder does, but nothing of the single file lies on disk: whatever is found at those paths
// was put there by someone else, so the program never looks. Every file-system call that reaches
// one of them fails with ENOENT before the kernel sees it (the calls are wrapped at link time, see
// cmake/Onefile.cmake), whichever code makes it: the interpreter, its extension modules, their
// libraries or the engine.
#pragma once

#include <cstddef>
#include <cstring>

#include "quendrill_layout.h"

namespace host {

// The folder a module of the payload lies in: its __file__ is FOLDER/a/b.pyc, or
// FOLDER/a/b/__init__.pyc for a package.
enum class ModuleFolder { standard_library, third_party };

// Sets the folders for a program in `program_folder` (absolute, links resolved); before that,
// no path is the program's own. False when a folder's path is too long.
bool set_own_folders(const char* program_folder);

// Whether `path`, absolute or relative to the working directory, names one of the own folders or
// something inside one, once `.`, `..` and repeated slashes are resolved (links are not: a path
// that merely passes through an own folder is refused as well).
bool is_own_path(const char* path);

// The __file__ of the payload's module `name` in `folder` (the compatibility package has a folder
// of its own, as in the distribution folder); false when it does not fit in `size` bytes.
bool module_file(const char* name, bool is_package, ModuleFolder folder, char* file, size_t size);

// Whether `entry`, a module search path entry, names a folder of modules of the payload. When
// `package` is not null, the dotted name of the package that the folder holds ("" for the top) is
// written there, and false returned when it does not fit in `size` bytes.
bool frozen_folder(const char* entry, char* package, size_t size);

// For the forms' module_file: a module of the compatibility package lies below the package's own
// folder; `in_compat` says whether `name` is one, and the result is the part of `name` below the
// folder its file lies in.
inline const char* name_below_folder(const char* name, bool* in_compat) {
    constexpr char compat_package[] = QUENDRILL_LAYOUT_COMPAT_PACKAGE;
    constexpr size_t compat_length = sizeof compat_package - 1;
    *in_compat = std::strncmp(name, compat_package, compat_length) == 0 &&
                 (name[compat_length] == '\0' || name[compat_length] == '.');
    const char* below = *in_compat ? name + compat_length : name;
    return *below == '.' ? below + 1 : below;
}

// Writes FOLDER/a/b.pyc, or FOLDER/a/b/__init__.pyc for a package, for `below` "a.b"; false when it
// does not fit in `size` bytes.
inline bool write_module_file(const char* folder, const char* below, bool is_package, char* file, size_t size) {
    const char* ending = is_package ? "/__init__.pyc" : ".pyc";
    const size_t folder_length = std::strlen(folder);
    const size_t separator_length = *below != '\0' ? 1 : 0;
    const size_t ending_length = std::strlen(ending);
    if (folder_length + separator_length + std::strlen(below) + ending_length >= size) return false;
    char* end = file;
    std::memcpy(end, folder, folder_length);
    end += folder_length;
    if (separator_length != 0) *end++ = '/';
    for (const char* c = below; *c != '\0'; ++c) *end++ = *c == '.' ? '/' : *c;
    std::memcpy(end, ending, ending_length + 1);
    return true;
}

// Writes the dotted name of the package whose folder is `rest`, the part of a path below an own
// folder that holds the package `folder_package` ("" for the top), its parts joined by
// `separator`; false when it does not fit in `size` bytes.
inline bool write_package_name(const char* folder_package, const char* rest, char separator, char* package,
                               size_t size) {
    if (*rest == separator) ++rest;
    const size_t folder_length = std::strlen(folder_package);
    const size_t dot_length = folder_length != 0 && *rest != '\0' ? 1 : 0;
    if (folder_length + dot_length + std::strlen(rest) >= size) return false;
    char* end = package;
    std::memcpy(end, folder_package, folder_length);
    end += folder_length;
    if (dot_length != 0) *end++ = '.';
    for (const char* c = rest; *c != '\0'; ++c) *end++ = *c == separator ? '.' : *c;
    *end = '\0';
    return true;
}

}  // namespace host

// The single file's own folders: the places under the program's folder where the distribution
// folder keeps its modules and the engine's files. The single file gives its modules paths there,
// as the folder does, but nothing of the single file lies on disk: whatever is found at those paths
// was put there by someone else, so the program never looks. Every file-system call that reaches
// one of them fails with ENOENT before the kernel sees it (the calls are wrapped at link time, see
// cmake/Onefile.cmake), whichever code makes it: the interpreter, its extension modules, their
// libraries or the engine.
#pragma once

#include <cstddef>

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

}  // namespace host

// How both Windows forms of the program find their own file.
#pragma once

namespace host {

// Room for the longest wide path Windows has.
constexpr unsigned long windows_path_size = 32768;

// The interpreter takes paths in the ANSI code page. A path it cannot spell there is given in its
// short form, which is ASCII where the volume keeps short names; false when neither spells it.
bool ansi_path(const wchar_t* path, char* ansi, int size);

// The program's own file with every link resolved, without the \\?\ prefix of the final path, in
// `path` of windows_path_size characters; false when it cannot be known.
bool own_executable(wchar_t* path);

// The command line for the interpreter, which takes it in the ANSI code page: each argument that the
// code page cannot spell, given in its short form when it names a file that has one (as ansi_path),
// else as the C runtime gives it. `argv` itself when nothing needs that, or memory is short.
char** ansi_arguments(int argc, char** argv);

}  // namespace host

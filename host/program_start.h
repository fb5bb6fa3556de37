// What both forms of the program do before any interpreter starts.
#pragma once

#include <climits>
#include <cstdio>
#include <cstring>

namespace host {

// The command users type, as the build names it (QUENDRILL_PROGRAM_NAME).
constexpr char program_name[] = QUENDRILL_PROGRAM_NAME;

// A path, or an empty text when it could not be made.
struct Path {
    char text[PATH_MAX] = "";
};

// The folder that the file at `path`, absolute, lies in: the text before its last separator, or
// the root itself.
inline Path folder_of(const char* path, char separator = '/') {
    Path folder;
    const char* last = std::strrchr(path, separator);
    const size_t length = last == nullptr ? 0 : last == path ? 1 : static_cast<size_t>(last - path);
    if (length < sizeof folder.text) {
        std::snprintf(folder.text, sizeof folder.text, "%.*s", static_cast<int>(length), path);
    }
    return folder;
}

// The path of `name` in `folder`, an absolute folder: "/name" in the root, not "//name". An empty
// name gives the folder's prefix of the paths in it.
inline Path path_in(const char* folder, const char* name, char separator = '/') {
    Path path;
    const bool root = folder[0] == separator && folder[1] == '\0';
    const int length =
        std::snprintf(path.text, sizeof path.text, "%s%c%s", root ? "" : folder, separator, name);
    if (length < 0 || length >= static_cast<int>(sizeof path.text)) path.text[0] = '\0';
    return path;
}

// A set-user-ID or set-group-ID copy would read, for any caller, files that only its owner may
// (the engine opens whatever path it is given): such a run ends here, after one line on standard
// error and without any exit handler.
void refuse_borrowed_identity();

// Whether the command line is -h or --help alone.
bool is_help_request(int argc, char** argv);

// Prints the usage text, the modes as the module's mode table lists them; returns the exit status.
int print_usage();

// Whether the dynamic loader was run as the program, with this executable's path as its argument.
bool started_by_loader();

// The absolute path of this executable with every link resolved. When it cannot be known, says so
// on standard error and returns an empty path.
Path own_executable(const char* argv0);

}  // namespace host

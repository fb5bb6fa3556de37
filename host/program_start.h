// What both forms of the program do before any interpreter starts.
#pragma once

#include <climits>

namespace quendrill_program {

// The command users type, as the build names it (QUENDRILL_PROGRAM_NAME).
constexpr char program_name[] = QUENDRILL_PROGRAM_NAME;

// A path, or an empty text when it could not be made.
struct Path {
    char text[PATH_MAX] = "";
};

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

}  // namespace quendrill_program

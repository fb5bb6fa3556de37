// What both forms of the program do before any interpreter starts.
#pragma once

#include <string>

namespace quendrill_program {

constexpr char program_name[] = "quendrill";

// Whether the command line is -h or --help alone.
bool is_help_request(int argc, char** argv);

// Prints the usage text; returns the exit status.
int print_usage();

// The absolute path of this executable with every link resolved, or "" when it cannot be known.
std::string own_executable(const char* argv0);

}  // namespace quendrill_program

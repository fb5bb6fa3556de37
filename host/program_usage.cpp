// The usage text that every form of the program answers -h/--help with, the modes listed from the
// module's mode table.
#include "host/program_start.h"

#include "core/modes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host {

namespace {

// QUENDRILL_PROGRAM_NAME is joined to these lines by the preprocessor, so it must expand to a
// string literal.
constexpr char usage_head[] =
    "usage: " QUENDRILL_PROGRAM_NAME " --mode MODE [ARGUMENT...]\n"
    "       " QUENDRILL_PROGRAM_NAME " -v | --version\n"
    "       " QUENDRILL_PROGRAM_NAME " --get-infohash PATH\n"
    "\n"
    "Starts the engine in one of its modes; the arguments after the mode go to the engine.\n"
    "\n"
    "modes:\n";

constexpr char usage_options[] =
    "\n"
    "options:\n"
    "  -v, --version         print the engine's version and revision\n"
    "  --get-infohash PATH   print the infohash of the torrent file PATH\n"
    "  -h, --help            print this text (only as the sole argument)\n";

// Stops at the first failed write so that errno still holds its cause for print_usage; the closing
// fflush catches write errors that buffering held back.
bool write_usage() {
    if (std::fputs(usage_head, stdout) < 0) return false;
    for (const core::Mode& mode : core::modes) {
        // Names are padded to 21 columns, which with the two-space indent lines the descriptions
        // up with those in usage_options.
        if (std::printf("  %-21s %s\n", mode.name, mode.description) < 0) return false;
    }
    return std::fputs(usage_options, stdout) >= 0 && std::fflush(stdout) == 0;
}

}  // namespace

bool is_help_request(int argc, char** argv) {
    // Only a sole argument counts: -h followed by anything else is no help request.
    return argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
}

int print_usage() {
    if (write_usage()) return 0;
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", program_name, std::strerror(errno));
    return 1;
}

}  // namespace host

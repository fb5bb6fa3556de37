// What both forms of the program do before any interpreter starts: answer --help, and find the
// path of their own file.
#include "host/program_start.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace quendrill_program {

namespace {

constexpr char usage_text[] =
    "usage: quendrill --mode MODE [ARGUMENT...]\n"
    "       quendrill -v | --version\n"
    "       quendrill --get-infohash PATH\n"
    "\n"
    "Starts the engine in one of its modes; the arguments after the mode go to the engine.\n"
    "\n"
    "modes:\n"
    "  client_console        the engine with a console front end\n"
    "  client_gtk            the engine with a GTK front end\n"
    "  client_wx             the engine with a wx front end\n"
    "  stream                live-stream creation\n"
    "  create_multi_stream   multi-stream creation\n"
    "  node                  a node\n"
    "  cnode                 a node as a fake client\n"
    "  tracker               a tracker\n"
    "\n"
    "options:\n"
    "  -v, --version         print the engine's version and revision\n"
    "  --get-infohash PATH   print the infohash of the torrent file PATH\n"
    "  -h, --help            print this text (only as the sole argument)\n";

std::string resolved(const std::string& path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? std::string(real) : std::string();
}

bool is_executable_file(const std::string& path) {
    struct stat status{};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

// argv[0] as a shell finds it: a name with a slash is a path from the working directory; a bare
// name is looked up along PATH, an empty entry meaning the working directory.
std::string search_like_a_shell(const char* argv0) {
    const std::string name = argv0 != nullptr ? argv0 : "";
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return resolved(name);
    const char* search_path = std::getenv("PATH");
    const std::string entries = search_path != nullptr ? search_path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= entries.size()) {
        size_t end = entries.find(':', start);
        if (end == std::string::npos) end = entries.size();
        const std::string folder = entries.substr(start, end - start);
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (is_executable_file(candidate)) return resolved(candidate);
        start = end + 1;
    }
    return {};
}

}  // namespace

bool is_help_request(int argc, char** argv) {
    return argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
}

int print_usage() {
    if (std::fputs(usage_text, stdout) >= 0 && std::fflush(stdout) == 0) return 0;
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", program_name, std::strerror(errno));
    return 1;
}

std::string own_executable(const char* argv0) {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) return std::string(path, static_cast<size_t>(length));
    return search_like_a_shell(argv0);
}

}  // namespace quendrill_program

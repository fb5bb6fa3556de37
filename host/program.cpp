// quendrill: finds the distribution folder it lies in and starts the host library from there.
//
// The program itself links no interpreter: the dynamic loader could only find one through a run
// path relative to the program, which it cannot work out where /proc is missing. The host library
// is loaded by its full path instead, and finds the interpreter library beside itself.
#include "core/modes.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char program_name[] = "quendrill";
constexpr char host_library[] = "lib/libquendrill-host.so";
constexpr char host_entry[] = "quendrill_host_main";

constexpr char usage_head[] =
    "usage: quendrill --mode MODE [ARGUMENT...]\n"
    "       quendrill -v | --version\n"
    "       quendrill --get-infohash PATH\n"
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

bool is_help_request(int argc, char** argv) {
    return argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
}

// The modes as the module's mode table lists them, in its order.
bool write_usage() {
    if (std::fputs(usage_head, stdout) < 0) return false;
    for (const core::Mode& mode : core::modes) {
        if (std::printf("  %-21s %s\n", mode.name, mode.description) < 0) return false;
    }
    return std::fputs(usage_options, stdout) >= 0 && std::fflush(stdout) == 0;
}

int print_usage() {
    if (write_usage()) return 0;
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", program_name, std::strerror(errno));
    return 1;
}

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

// The absolute path of this executable with every link resolved, or "" when it cannot be known.
// When the file was replaced or removed after the start, the kernel adds " (deleted)" to the path
// it gives: what lies at the path now is the distribution to start.
std::string own_executable(const char* argv0) {
    constexpr char deleted_mark[] = " (deleted)";
    constexpr size_t deleted_mark_length = sizeof deleted_mark - 1;
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return search_like_a_shell(argv0);
    std::string executable(path, static_cast<size_t>(length));
    if (executable.size() > deleted_mark_length &&
        executable.compare(executable.size() - deleted_mark_length, deleted_mark_length, deleted_mark) == 0) {
        executable.resize(executable.size() - deleted_mark_length);
    }
    return executable;
}

// A set-user-ID or set-group-ID copy would read, for any caller, files that only its owner may
// (the engine opens whatever path it is given); it does not run at all.
bool runs_with_borrowed_identity() {
    return getuid() != geteuid() || getgid() != getegid();
}

}  // namespace

int main(int argc, char** argv) {
    if (runs_with_borrowed_identity()) {
        std::fprintf(stderr, "%s: refusing to run set-user-ID or set-group-ID\n", program_name);
        return 1;
    }
    if (is_help_request(argc, argv)) return print_usage();

    const std::string executable = own_executable(argc > 0 ? argv[0] : nullptr);
    const size_t slash = executable.rfind('/');
    if (slash == std::string::npos) {
        std::fprintf(stderr, "%s: cannot find the path of this program\n", program_name);
        return 1;
    }
    const std::string library = executable.substr(0, slash + 1) + host_library;
    // Global, so that the interpreter's extension modules see the interpreter library it brings.
    void* host = dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
    using HostMain = int (*)(int, char**, const char*);
    auto* host_main = host != nullptr ? reinterpret_cast<HostMain>(dlsym(host, host_entry)) : nullptr;
    if (host_main == nullptr) {
        std::fprintf(stderr, "%s: cannot load %s\n", program_name, dlerror());
        return 1;
    }
    return host_main(argc, argv, executable.c_str());
}

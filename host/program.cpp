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

// A path, or an empty text when it could not be made.
struct Path {
    char text[PATH_MAX] = "";
};

Path resolved(const char* path) {
    Path real;
    if (realpath(path, real.text) == nullptr) real.text[0] = '\0';
    return real;
}

bool is_executable_file(const char* path) {
    struct stat status{};
    return stat(path, &status) == 0 && S_ISREG(status.st_mode) && access(path, X_OK) == 0;
}

// argv[0] as a shell finds it: a name with a slash is a path from the working directory; a bare
// name is looked up along PATH, an empty entry meaning the working directory.
Path search_like_a_shell(const char* argv0) {
    if (argv0 == nullptr || *argv0 == '\0') return {};
    if (std::strchr(argv0, '/') != nullptr) return resolved(argv0);
    const char* search_path = std::getenv("PATH");
    const char* entry = search_path != nullptr ? search_path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const char* end = std::strchr(entry, ':');
        if (end == nullptr) end = entry + std::strlen(entry);
        const char* folder = end > entry ? entry : ".";
        const int folder_length = end > entry ? static_cast<int>(end - entry) : 1;
        Path candidate;
        const int length =
            std::snprintf(candidate.text, sizeof candidate.text, "%.*s/%s", folder_length, folder, argv0);
        if (length > 0 && length < PATH_MAX && is_executable_file(candidate.text)) return resolved(candidate.text);
        if (*end == '\0') return {};
        entry = end + 1;
    }
}

// The absolute path of this executable with every link resolved, or "" when it cannot be known.
// When the file was replaced or removed after the start, the kernel adds " (deleted)" to the path
// it gives: what lies at the path now is the distribution to start.
Path own_executable(const char* argv0) {
    constexpr char deleted_mark[] = " (deleted)";
    constexpr size_t deleted_mark_length = sizeof deleted_mark - 1;
    Path executable;
    const ssize_t length = readlink("/proc/self/exe", executable.text, sizeof executable.text - 1);
    if (length <= 0) return search_like_a_shell(argv0);
    size_t end = static_cast<size_t>(length);
    if (end > deleted_mark_length && std::memcmp(executable.text + end - deleted_mark_length, deleted_mark,
                                                 deleted_mark_length) == 0) {
        end -= deleted_mark_length;
    }
    executable.text[end] = '\0';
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
        // Ends at once: no exit handler runs with the borrowed identity either.
        std::fprintf(stderr, "%s: refusing to run set-user-ID or set-group-ID\n", program_name);
        _exit(1);
    }
    if (is_help_request(argc, argv)) return print_usage();

    const Path executable = own_executable(argc > 0 ? argv[0] : nullptr);
    const char* slash = std::strrchr(executable.text, '/');
    if (slash == nullptr) {
        std::fprintf(stderr, "%s: cannot find the path of this program\n", program_name);
        return 1;
    }
    Path library;
    const int length = std::snprintf(library.text, sizeof library.text, "%.*s/%s",
                                     static_cast<int>(slash - executable.text), executable.text, host_library);
    if (length < 0 || length >= PATH_MAX) {
        std::fprintf(stderr, "%s: cannot load %s: %s\n", program_name, host_library, std::strerror(ENAMETOOLONG));
        return 1;
    }
    // Global, so that the interpreter's extension modules see the interpreter library it brings.
    // Lazy: of the interpreter library's thousand functions a start calls a few hundred.
    void* host = dlopen(library.text, RTLD_LAZY | RTLD_GLOBAL);
    using HostMain = int (*)(int, char**, const char*);
    auto* host_main = host != nullptr ? reinterpret_cast<HostMain>(dlsym(host, host_entry)) : nullptr;
    if (host_main == nullptr) {
        std::fprintf(stderr, "%s: cannot load %s\n", program_name, dlerror());
        return 1;
    }
    return host_main(argc, argv, executable.text);
}

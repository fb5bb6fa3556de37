// What both forms of the program do before any interpreter starts: refuse a borrowed identity
// and find the path of their own file.
#include "host/program_start.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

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

// When the file was replaced or removed after the start, the kernel adds " (deleted)" to the path
// it gives, and what lies at the path now is the program to start; unless the running file itself
// lies there under a name that ends so.
Path found_executable(const char* argv0) {
    if (started_by_loader()) return search_like_a_shell(argv0);
    constexpr char deleted_mark[] = " (deleted)";
    constexpr size_t deleted_mark_length = sizeof deleted_mark - 1;
    Path executable;
    const ssize_t length = readlink("/proc/self/exe", executable.text, sizeof executable.text - 1);
    if (length <= 0) return search_like_a_shell(argv0);
    size_t end = static_cast<size_t>(length);
    executable.text[end] = '\0';
    struct stat running{}, named{};
    if (end > deleted_mark_length &&
        std::memcmp(executable.text + end - deleted_mark_length, deleted_mark, deleted_mark_length) == 0 &&
        !(stat("/proc/self/exe", &running) == 0 && stat(executable.text, &named) == 0 &&
          running.st_dev == named.st_dev && running.st_ino == named.st_ino)) {
        executable.text[end - deleted_mark_length] = '\0';
    }
    return executable;
}

}  // namespace

// A dynamically linked program started by the kernel has the loader as its interpreter, whose load
// address the kernel passes; when the loader is run as the program itself, with this file as its
// argument, there is none: /proc/self/exe then names the loader, and argv[0] this file.
bool started_by_loader() { return getauxval(AT_BASE) == 0; }

void refuse_borrowed_identity() {
    if (getuid() == geteuid() && getgid() == getegid()) return;
    std::fprintf(stderr, "%s: refusing to run set-user-ID or set-group-ID\n", program_name);
    _exit(1);
}

Path own_executable(const char* argv0) {
    Path executable = found_executable(argv0);
    if (executable.text[0] == '\0') {
        std::fprintf(stderr, "%s: cannot find the path of this program\n", program_name);
    }
    return executable;
}

}  // namespace host

// quendrill: finds the distribution folder it lies in and starts the host library from there.
//
// The program itself links no interpreter: the dynamic loader could only find one through a run
// path relative to the program, which it cannot work out where /proc is missing. The host library
// is loaded by its full path instead, and finds the interpreter library beside itself.
#include "host/prefault.h"
#include "host/program_start.h"
#include "quendrill_layout.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr char host_library[] = QUENDRILL_LAYOUT_HOST_LIBRARY;
constexpr char host_entry[] = "quendrill_host_main";

}  // namespace

// The program comes first in the dynamic loader's search, so the interpreter library's calls of
// mmap64 come here (the C library's own calls do not). Exported by the link (host/CMakeLists.txt).
extern "C" __attribute__((visibility("default"))) void* mmap64(void* address, size_t size, int protection, int flags,
                                                               int fd, off64_t offset) {
    return reinterpret_cast<void*>(syscall(SYS_mmap, address, size, protection,
                                           host::arena_map_flags(size, protection, flags), fd, offset));
}

int main(int argc, char** argv) {
    using namespace host;
    refuse_borrowed_identity();
    if (is_help_request(argc, argv)) return print_usage();

    const Path executable = own_executable(argc > 0 ? argv[0] : nullptr);
    if (executable.text[0] == '\0') return 1;
    const Path library = path_in(folder_of(executable.text).text, host_library);
    if (library.text[0] == '\0') {
        std::fprintf(stderr, "%s: cannot load %s: %s\n", program_name, host_library, std::strerror(ENAMETOOLONG));
        return 1;
    }
    // Global, so that the interpreter's extension modules see the interpreter library it brings.
    // Lazy: of the interpreter library's thousand functions a start calls a few hundred.
    void* library_handle = dlopen(library.text, RTLD_LAZY | RTLD_GLOBAL);
    using HostMain = int (*)(int, char**, const char*);
    auto* host_main =
        library_handle != nullptr ? reinterpret_cast<HostMain>(dlsym(library_handle, host_entry)) : nullptr;
    if (host_main == nullptr) {
        std::fprintf(stderr, "%s: cannot load %s\n", program_name, dlerror());
        return 1;
    }
    return host_main(argc, argv, executable.text);
}

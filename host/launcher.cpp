// quendrill: finds the distribution folder it lies in and starts the host library from there.
//
// The program itself links no interpreter: the dynamic loader could only find one through a run
// path relative to the program, which it cannot work out where /proc is missing. The host library
// is loaded by its full path instead, and finds the interpreter library beside itself.
#include "host/program_start.h"

#include <cstdio>
#include <string>

#include <dlfcn.h>

namespace {

using quendrill_program::program_name;

constexpr char host_library[] = "lib/libquendrill-host.so";
constexpr char host_entry[] = "quendrill_host_main";

}  // namespace

int main(int argc, char** argv) {
    using namespace quendrill_program;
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

// quendrill as one file: the program, the interpreter with its extension modules and `core` built
// in, and behind the image a sealed payload with the standard-library modules, the compatibility
// package and the engine archive. It extracts and writes nothing: the payload is read into memory
// and checked before the interpreter starts, its modules are served as frozen modules, and the
// engine archive from memory under the path where the distribution folder keeps it.
#include "core/support/python.h"
#include "core/support/ref.h"
#include "host/host.h"
#include "host/onefile_payload.h"
#include "host/program_start.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" void initcore(void);

namespace {

using core::support::Ref;
using quendrill_program::program_name;

constexpr char archive_name[] = "pycompat27.pyd";

// What the interpreter reports as its executable and prefix, in place of the search of its
// installation that a program linking it would make: the program is its own installation.
std::string program_path;
std::string program_folder;

quendrill_onefile::Payload payload;
std::vector<struct _frozen> frozen_modules;

// Only the file's own entries: the engine archive, which core.run() puts first.
bool set_no_path(const std::string&) { return quendrill_host::set_sys_path(nullptr, nullptr); }

// quendrillengine.archive_importer serves <folder>/pycompat27.pyd from the payload's bytes, so a
// file of that name beside the program is never read. When the package cannot be imported, core's
// probe says so as it loads.
bool serve_engine_archive(const std::string& folder) {
    Ref importer = Ref::steal(PyImport_ImportModule("quendrillengine.archive_importer"));
    if (!importer) {
        PyErr_Clear();
        return true;
    }
    const std::string path = folder + (folder.back() == '/' ? "" : "/") + archive_name;
    Ref path_object = Ref::steal(PyString_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    Ref archive = Ref::steal(
        PyString_FromStringAndSize(payload.archive, static_cast<Py_ssize_t>(payload.archive_size)));
    if (!path_object || !archive) return false;
    Ref result = Ref::steal(PyObject_CallMethod(importer.get(), const_cast<char*>("serve_from_memory"),
                                                const_cast<char*>("OO"), path_object.get(), archive.get()));
    return static_cast<bool>(result);
}

bool open_payload(const std::string& executable) {
    // /proc/self/exe is this very file even if its path has been replaced since the start.
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) fd = open(executable.c_str(), O_RDONLY | O_CLOEXEC);
    std::string reason;
    if (fd < 0) {
        reason = std::string("cannot read it: ") + std::strerror(errno);
    } else {
        quendrill_onefile::read_payload(fd, payload, reason);
        close(fd);
    }
    if (reason.empty()) return true;
    std::fprintf(stderr, "%s: damaged program file %s: %s\n", program_name, executable.c_str(), reason.c_str());
    return false;
}

void install_frozen_modules() {
    for (const quendrill_onefile::Module& module : payload.modules) {
        // A negative size marks a package.
        frozen_modules.push_back({const_cast<char*>(module.name), const_cast<unsigned char*>(module.code),
                                  module.is_package ? -module.size : module.size});
    }
    frozen_modules.push_back({nullptr, nullptr, 0});
    PyImport_FrozenModules = frozen_modules.data();
}

}  // namespace

extern "C" {
char* Py_GetProgramFullPath(void) { return const_cast<char*>(program_path.c_str()); }
char* Py_GetPrefix(void) { return const_cast<char*>(program_folder.c_str()); }
char* Py_GetExecPrefix(void) { return const_cast<char*>(program_folder.c_str()); }
char* Py_GetPath(void) { return const_cast<char*>(""); }
}

int main(int argc, char** argv) {
    using namespace quendrill_program;
    if (is_help_request(argc, argv)) return print_usage();

    program_path = own_executable(argc > 0 ? argv[0] : nullptr);
    if (program_path.find('/') == std::string::npos) {
        std::fprintf(stderr, "%s: cannot find the path of this program\n", program_name);
        return 1;
    }
    if (!open_payload(program_path)) return 1;
    program_folder = quendrill_host::folder_of(program_path);
    install_frozen_modules();
    if (PyImport_AppendInittab(const_cast<char*>("core"), initcore) != 0) return 1;
    return quendrill_host::run_engine(argc, argv, program_path.c_str(), {set_no_path, serve_engine_archive});
}

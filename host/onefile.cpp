// quendrill as one file: the program, the interpreter with its extension modules and `core` built
// in, and behind the image a sealed payload with the standard-library modules, the compatibility
// package, the extension modules not built in and the engine archive. It extracts and writes
// nothing (extension modules are loaded from anonymous memory files): the payload is mapped read-only,
// its seal and index are checked before the interpreter starts and each part of it when first used;
// its modules are served as frozen modules, and the engine archive from memory under the path where
// the distribution folder keeps it. Every module gets the path that the distribution folder would
// give it, under the program's folder, where nothing is ever read (host/onefile_folders.h). The
// modules every start imports are handed to the frozen import as code objects built in, and the
// objects the start makes are kept out of every later collection.
#include "core/support/python.h"
#include "core/support/ref.h"
#include "host/host.h"
#include "host/onefile_folders.h"
#include "host/onefile_payload.h"
#include "host/payload_bytes.h"
#include "host/payload_extensions.h"
#include "host/prebuilt_importer.h"
#include "host/program_start.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
void initcore(void);
// The interpreter's, as tools/python2-static.patch adds them.
extern PyObject* (*_PyImport_FrozenCode)(const char* name);
extern PyObject* (*_PyImport_FrozenFile)(const char* name, int is_package);
extern int (*_PyImport_FrozenFolder)(const char* entry, char* package, size_t size);
void _PyGC_HoldCollection(void);
void _PyGC_KeepStartObjects(void);
}

namespace {

using core::support::Ref;
using quendrill_program::Path;
using quendrill_program::program_name;

constexpr char archive_name[] = "pycompat27.pyd";

quendrill_onefile::Payload payload;
std::unique_ptr<struct _frozen[]> frozen_modules;
const char* program_file = "";

// A part of the payload that does not match its seal ends the program as a damaged file does at its
// start, whatever is running: an engine must not go on with code or data other than what was built.
[[noreturn]] void refuse_damaged_payload() {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: damaged program file %s: its payload does not match its seal\n", program_name,
                 program_file);
    _exit(1);
}

// Only the file's own entries: the engine archive, which core.run() puts first.
Ref no_path(const char*) { return Ref::steal(PyList_New(0)); }

// quendrillengine.archive_importer serves <folder>/pycompat27.pyd from the payload's bytes, so a
// file of that name beside the program is never read. When the package cannot be imported, core's
// probe says so as it loads. The payload's extension modules are served by an importer of their own.
bool serve_payload(const char* folder) {
    if (!quendrill_onefile::serve_extensions(payload, folder, refuse_damaged_payload)) return false;
    Ref importer = Ref::steal(PyImport_ImportModule("quendrillengine.archive_importer"));
    if (!importer) {
        PyErr_Clear();
        return true;
    }
    const bool in_root = std::strcmp(folder, "/") == 0;
    Ref path_object = Ref::steal(PyString_FromFormat("%s%s%s", folder, in_root ? "" : "/", archive_name));
    Ref archive = quendrill_onefile::payload_bytes(payload, payload.archive_offset, payload.archive_size,
                                                   refuse_damaged_payload);
    if (!path_object || !archive) return false;
    Ref result = Ref::steal(PyObject_CallMethod(importer.get(), const_cast<char*>("serve_from_memory"),
                                                const_cast<char*>("OO"), path_object.get(), archive.get()));
    return static_cast<bool>(result);
}

bool install_frozen_modules() {
    frozen_modules.reset(new (std::nothrow) struct _frozen[payload.module_count + 1]());
    if (frozen_modules == nullptr) return false;
    size_t count = 0;
    for (size_t i = 0; i < payload.module_count; ++i) {
        const quendrill_onefile::Module& module = payload.modules[i];
        if (module.is_extension || module.is_library) continue;
        // A negative size marks a package.
        frozen_modules[count++] = {const_cast<char*>(module.name), const_cast<unsigned char*>(module.code),
                                   module.is_package ? -module.size : module.size};
    }
    PyImport_FrozenModules = frozen_modules.get();
    return true;
}

bool open_payload(const char* executable) {
    program_file = executable;
    // /proc/self/exe is this very file even if its path has been replaced since the start, unless the
    // dynamic loader was run as the program, with this file as its argument.
    int fd = quendrill_program::started_by_loader() ? -1 : open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) fd = open(executable, O_RDONLY | O_CLOEXEC);
    quendrill_onefile::Failure failure = quendrill_onefile::Failure::unreadable;
    const char* reason = std::strerror(errno);
    if (fd >= 0) {
        const bool opened = payload.open(fd, failure, reason);
        close(fd);
        if (opened && install_frozen_modules()) return true;
        if (opened) failure = quendrill_onefile::Failure::no_memory;
    }
    switch (failure) {
    case quendrill_onefile::Failure::unreadable:
        std::fprintf(stderr, "%s: cannot read program file %s: %s\n", program_name, executable, reason);
        break;
    case quendrill_onefile::Failure::no_memory:
        std::fprintf(stderr, "%s: not enough memory for the payload of program file %s\n", program_name,
                     executable);
        break;
    case quendrill_onefile::Failure::damaged:
        std::fprintf(stderr, "%s: damaged program file %s: %s\n", program_name, executable, reason);
        break;
    }
    return false;
}

// The address space that the interpreter's start and core's import need beyond the payload. Short of
// it, the interpreter's initialisation cannot fail cleanly: it aborts ("Fatal Python error") or
// crashes. Asked for once, before it runs, so that such a start says why it cannot start.
constexpr size_t start_space = size_t{3} << 20;

bool has_start_space() {
    void* space = mmap(nullptr, start_space, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (space == MAP_FAILED) return false;
    munmap(space, start_space);
    return true;
}

// A module of the payload is checked when it is first imported, unless it is built in.
PyObject* frozen_code(const char* name) {
    PyObject* code = quendrill_host::prebuilt_code(name);
    if (code != nullptr || PyErr_Occurred()) return code;
    const quendrill_onefile::Module* module = payload.module(name);
    if (module != nullptr &&
        !payload.check(static_cast<uint64_t>(module->code - payload.data), static_cast<uint64_t>(module->size))) {
        refuse_damaged_payload();
    }
    return nullptr;
}

// The __file__ of a frozen module, where the distribution folder keeps it.
PyObject* frozen_file(const char* name, int is_package) {
    const quendrill_onefile::Module* module = payload.module(name);
    if (module == nullptr) {
        PyErr_Format(PyExc_ImportError, "%.200s is not a module of the program", name);
        return nullptr;
    }
    char file[PATH_MAX];
    if (!quendrill_onefile::module_file(name, is_package != 0,
                                        module->is_third_party ? quendrill_onefile::ModuleFolder::third_party
                                                               : quendrill_onefile::ModuleFolder::standard_library,
                                        file, sizeof file)) {
        PyErr_Format(PyExc_ImportError, "the path of module %.200s is too long", name);
        return nullptr;
    }
    return PyString_FromString(file);
}

int frozen_folder(const char* entry, char* package, size_t size) {
    return quendrill_onefile::frozen_folder(entry, package, size) ? 1 : 0;
}

}  // namespace

// What the interpreter reports as its executable and prefix, in place of the search of its
// installation that a program linking it would make: the program is its own installation. Its
// executable is the program name and its prefix the home that the host gives the interpreter.
extern "C" {
char* Py_GetProgramFullPath(void) { return Py_GetProgramName(); }
char* Py_GetPrefix(void) { return Py_GetPythonHome(); }
char* Py_GetExecPrefix(void) { return Py_GetPythonHome(); }
char* Py_GetPath(void) { return const_cast<char*>(""); }
}

int main(int argc, char** argv) {
    using namespace quendrill_program;
    refuse_borrowed_identity();
    if (is_help_request(argc, argv)) return print_usage();

    const Path executable = own_executable(argc > 0 ? argv[0] : nullptr);
    if (executable.text[0] == '\0' || !open_payload(executable.text)) return 1;
    if (!has_start_space()) {
        std::fprintf(stderr, "%s: not enough memory to start program file %s\n", program_name, executable.text);
        return 1;
    }
    Path folder = executable;
    *std::strrchr(folder.text, '/') = '\0';
    if (!quendrill_onefile::set_own_folders(folder.text[0] != '\0' ? folder.text : "/")) {
        std::fprintf(stderr, "%s: the path of its folder is too long: %s\n", program_name, executable.text);
        return 1;
    }
    _PyImport_FrozenCode = frozen_code;
    _PyImport_FrozenFile = frozen_file;
    _PyImport_FrozenFolder = frozen_folder;
    if (PyImport_AppendInittab(const_cast<char*>("core"), initcore) != 0) return 1;
    // What the start makes lives as long as the program: collecting it would find nothing to free.
    _PyGC_HoldCollection();
    return quendrill_host::run_engine(argc, argv, executable.text,
                                      {no_path, serve_payload, _PyGC_KeepStartObjects, false});
}

// quendrill as one file: the program, the interpreter with its extension modules and `core` built
// in, and behind the image a sealed payload with the standard-library modules, the compatibility
// package, the extension modules not built in and the engine archive. It extracts and writes
// nothing (extension modules are loaded from anonymous memory files): the payload is mapped read-only
// and read through the program's file while that is open, its seal and index are checked before the
// interpreter starts and each part of it when first used;
// its modules are served as frozen modules, and the engine archive from memory under the path where
// the distribution folder keeps it. Every module gets the path that the distribution folder would
// give it, under the program's folder, where nothing is ever read (host/onefile_folders.h). The
// modules every start imports are handed to the frozen import as code objects built in, and the
// objects the start makes are kept out of every later collection. The Windows form (windows/) is the
// same program with the interpreter's extension modules built in as well, its own folders those of
// host/onefile_folders_windows.cpp, and no modules built in as code objects.
#include "core/support/python.h"
#include "core/support/ref.h"
#include "host/host.h"
#include "host/onefile_folders.h"
#include "host/onefile_payload.h"
#include "host/payload_bytes.h"
#include "host/program_start.h"
#include "quendrill_layout.h"

#include <marshal.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "host/program_windows_path.h"
#else
#include <sys/mman.h>
#include <unistd.h>

#include "host/payload_extensions.h"
#include "host/prebuilt_importer.h"
#include "host/prebuilt_modules.h"
#include "host/prefault.h"
#endif

extern "C" {
void initcore(void);
#ifdef _WIN32
// The interpreter's extension modules, built into it as well (windows/python).
extern struct _inittab quendrill_builtin_extensions[];
#endif
}

namespace {

using core::support::Ref;
using host::program_name;

constexpr char archive_name[] = QUENDRILL_LAYOUT_ENGINE_ARCHIVE;
#ifdef _WIN32
constexpr char separator = '\\';
#else
constexpr char separator = '/';
#endif

host::Payload payload;
// The interpreter's frozen modules: the payload's modules but its extension modules and libraries,
// in the same order.
std::unique_ptr<struct _frozen[]> frozen_modules;
// The payload's module of each frozen module.
std::unique_ptr<const host::Module*[]> frozen_payload_modules;
#ifndef _WIN32
// The prebuilt module of each frozen module, or null.
std::unique_ptr<quendrill_prebuilt_module*[]> prebuilt_modules;
#endif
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
#ifndef _WIN32
    if (!host::serve_extensions(payload, folder, refuse_damaged_payload)) return false;
#endif
    Ref importer = Ref::steal(PyImport_ImportModule("quendrillengine.archive_importer"));
    if (!importer) {
        PyErr_Clear();
        return true;
    }
    const host::Path path = host::path_in(folder, archive_name, separator);
    Ref path_object = Ref::steal(PyString_FromString(path.text));
    Ref archive = host::payload_bytes(payload, payload.archive_offset, payload.archive_size, refuse_damaged_payload);
    if (path.text[0] == '\0' || !path_object || !archive) return false;
    Ref result = Ref::steal(PyObject_CallMethod(importer.get(), const_cast<char*>("serve_from_memory"),
                                                const_cast<char*>("OO"), path_object.get(), archive.get()));
    return static_cast<bool>(result);
}

size_t index_of(const struct _frozen* entry) { return static_cast<size_t>(entry - frozen_modules.get()); }
const host::Module& payload_module(const struct _frozen* entry) { return *frozen_payload_modules[index_of(entry)]; }

// A module of the payload is read and checked when it is imported.
PyObject* payload_code(const struct _frozen* entry) {
    const host::Module& module = payload_module(entry);
    std::unique_ptr<unsigned char[]> code(new (std::nothrow) unsigned char[module.size > 0 ? module.size : 1]);
    if (code == nullptr) return PyErr_NoMemory();
    if (!payload.copy(static_cast<uint64_t>(module.code - payload.data), static_cast<uint64_t>(module.size),
                      code.get())) {
        refuse_damaged_payload();
    }
    return PyMarshal_ReadObjectFromString(reinterpret_cast<char*>(code.get()), module.size);
}

#ifndef _WIN32
// One the image carries prebuilt is not read from the payload.
PyObject* prebuilt_code(const struct _frozen* entry) {
    return host::prebuilt_code(*prebuilt_modules[index_of(entry)]);
}
#endif

// The __file__ of a module, where the distribution folder keeps it.
PyObject* module_file(const struct _frozen* entry) {
    const host::Module& module = payload_module(entry);
    char file[PATH_MAX];
    if (!host::module_file(module.name, module.is_package,
                           module.is_third_party ? host::ModuleFolder::third_party
                                                 : host::ModuleFolder::standard_library,
                           file, sizeof file)) {
        PyErr_Format(PyExc_ImportError, "the path of module %.200s is too long", module.name);
        return nullptr;
    }
    return PyString_FromString(file);
}

int frozen_folder(const char* entry, char* package, size_t size) {
    return host::frozen_folder(entry, package, size) ? 1 : 0;
}

bool install_frozen_modules() {
    const size_t modules = payload.module_count;
    frozen_modules.reset(new (std::nothrow) struct _frozen[modules + 1]());
    frozen_payload_modules.reset(new (std::nothrow) const host::Module*[modules]);
    std::unique_ptr<size_t[]> frozen_index(new (std::nothrow) size_t[modules]);
    if (!frozen_modules || !frozen_payload_modules || !frozen_index) return false;
    size_t count = 0;
    for (size_t i = 0; i < modules; ++i) {
        const host::Module& module = payload.modules[i];
        frozen_index[i] = count;
        // Extension modules and their libraries are served by an importer of their own.
        if (module.is_extension || module.is_library) continue;
        frozen_payload_modules[count] = &module;
        // A negative size marks a package.
        frozen_modules[count++] = {const_cast<char*>(module.name), const_cast<unsigned char*>(module.code),
                                   module.is_package ? -module.size : module.size, payload_code, module_file};
    }
#ifndef _WIN32
    prebuilt_modules.reset(new (std::nothrow) quendrill_prebuilt_module*[modules]());
    if (prebuilt_modules == nullptr) return false;
    for (quendrill_prebuilt_module* prebuilt = quendrill_prebuilt_modules; prebuilt->name != nullptr; ++prebuilt) {
        const host::Module* module = payload.module(prebuilt->name);
        if (module == nullptr || module->is_extension || module->is_library) continue;
        const size_t entry = frozen_index[static_cast<size_t>(module - payload.modules.get())];
        prebuilt_modules[entry] = prebuilt;
        frozen_modules[entry].get_code = prebuilt_code;
    }
#endif
    PyImport_FrozenModules = frozen_modules.get();
    return true;
}

#ifdef _WIN32
using OwnFileName = wchar_t;

// The program's own file, which Windows keeps from being replaced while it runs.
int open_own_file(const wchar_t* executable) { return _wopen(executable, _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
#else
using OwnFileName = char;

// /proc/self/exe is this very file even if its path has been replaced since the start, unless the
// dynamic loader was run as the program, with this file as its argument.
int open_own_file(const char* executable) {
    const int fd = host::started_by_loader() ? -1 : open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? fd : open(executable, O_RDONLY | O_CLOEXEC);
}
#endif

bool open_payload(const char* executable, const OwnFileName* own_file) {
    program_file = executable;
    const int fd = open_own_file(own_file);
    host::Failure failure = host::Failure::unreadable;
    const char* reason = std::strerror(errno);
    if (fd >= 0) {
        const bool opened = payload.open(fd, failure, reason);
        if (!opened || !payload.read_through(fd)) close(fd);
        if (opened && install_frozen_modules()) return true;
        if (opened) failure = host::Failure::no_memory;
    }
    switch (failure) {
    case host::Failure::unreadable:
        std::fprintf(stderr, "%s: cannot read program file %s: %s\n", program_name, executable, reason);
        break;
    case host::Failure::no_memory:
        std::fprintf(stderr, "%s: not enough memory for the payload of program file %s\n", program_name,
                     executable);
        break;
    case host::Failure::damaged:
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
#ifdef _WIN32
    void* space = VirtualAlloc(nullptr, start_space, MEM_RESERVE, PAGE_NOACCESS);
    if (space == nullptr) return false;
    VirtualFree(space, 0, MEM_RELEASE);
#else
    void* space = mmap(nullptr, start_space, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (space == MAP_FAILED) return false;
    munmap(space, start_space);
#endif
    return true;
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
#ifdef _WIN32
// The DLL form activates its own manifest's context around loading an extension module; the
// program is no DLL and has no such context.
ULONG_PTR _Py_ActivateActCtx(void) { return 0; }
void _Py_DeactivateActCtx(ULONG_PTR) {}
#else
// See host::arena_map_flags.
void* __real_mmap64(void* address, size_t size, int protection, int flags, int fd, off64_t offset);
void* __wrap_mmap64(void* address, size_t size, int protection, int flags, int fd, off64_t offset) {
    return __real_mmap64(address, size, protection, host::arena_map_flags(size, protection, flags), fd,
                         offset);
}
#endif
}

int main(int argc, char** argv) {
#ifdef _WIN32
    // Only System32 for every library loaded by name (the interpreter's extension modules are built in).
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    SetDllDirectoryW(L"");
#else
    host::prefault_start_memory();
    host::refuse_borrowed_identity();
#endif
    if (host::is_help_request(argc, argv)) return host::print_usage();

#ifdef _WIN32
    static wchar_t own_file[host::windows_path_size];
    host::Path executable;
    if (!host::own_executable(own_file) || !host::ansi_path(own_file, executable.text, sizeof executable.text)) {
        std::fprintf(stderr, "%s: cannot find the path of this program\n", program_name);
        return 1;
    }
#else
    const host::Path executable = host::own_executable(argc > 0 ? argv[0] : nullptr);
    const char* own_file = executable.text;
#endif
    if (executable.text[0] == '\0' || !open_payload(executable.text, own_file)) return 1;
    if (!has_start_space()) {
        std::fprintf(stderr, "%s: not enough memory to start program file %s\n", program_name, executable.text);
        return 1;
    }
    if (!host::set_own_folders(host::folder_of(executable.text, separator).text)) {
        std::fprintf(stderr, "%s: the path of its folder is too long: %s\n", program_name, executable.text);
        return 1;
    }
    _PyImport_FrozenFolder = frozen_folder;
    if (PyImport_AppendInittab(const_cast<char*>("core"), initcore) != 0) return 1;
#ifdef _WIN32
    if (PyImport_ExtendInittab(quendrill_builtin_extensions) != 0) return 1;
    argv = host::ansi_arguments(argc, argv);
#endif
    // What the start makes lives as long as the program: collecting it would find nothing to free.
    _PyGC_HoldCollection();
    return host::run_engine(argc, argv, executable.text,
                            {no_path, serve_payload, _PyGC_KeepStartObjects, false});
}

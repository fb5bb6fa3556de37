// An extension module of the payload is loaded as the interpreter loads one from a folder, but from
// an anonymous memory file: the file's bytes are written into it and sealed against any change, and
// the dynamic loader opens it as /proc/self/fd/N. The private libraries it links are loaded the same
// way first, so that the loader finds each by its soname among the loaded objects rather than on
// disk. Where the kernel or /proc cannot serve, the import fails with an ImportError that says why.
#include "host/payload_extensions.h"

#include "host/meta_path_importer.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

using core::support::Ref;

Payload* carried = nullptr;
DamageHandler refuse_damaged = nullptr;
char folder[PATH_MAX] = "";
// Per entry of the payload, the number of the descriptor whose path was handed to the loader for
// it, or -1. Both the dynamic loader and the interpreter know a loaded file by its path alone: an
// entry is given one memory file once, and a path once used must never name another file, even if
// the engine closes the descriptor and the number comes back.
std::unique_ptr<int[]> loaded_as;

struct ExtensionEntry {
    const char* location;  // where the program says it lies, below its folder
    const char* libraries;  // sonames, each with its NUL, ended by an empty one
    const unsigned char* file;
    size_t file_size;
};

// The parts of an extension module's data (quendrilltools.payload_format), checked against the seal.
bool parse_extension(const Module& module, ExtensionEntry& entry) {
    const auto offset = static_cast<uint64_t>(module.code - carried->data);
    if (!carried->check(offset, static_cast<uint64_t>(module.size))) refuse_damaged();
    const auto* text = reinterpret_cast<const char*>(module.code);
    const char* end = text + module.size;
    const auto* location_end = static_cast<const char*>(std::memchr(text, '\0', static_cast<size_t>(end - text)));
    if (location_end == nullptr) return false;
    const char* position = location_end + 1;
    entry.location = text;
    entry.libraries = position;
    while (position < end && *position != '\0') {
        const auto* name_end = static_cast<const char*>(std::memchr(position, '\0', static_cast<size_t>(end - position)));
        if (name_end == nullptr) return false;
        position = name_end + 1;
    }
    if (position >= end) return false;
    entry.file = reinterpret_cast<const unsigned char*>(position + 1);
    entry.file_size = static_cast<size_t>(end - position - 1);
    return true;
}

bool cannot_load(const char* module, const char* what, int error) {
    PyErr_Format(PyExc_ImportError, "cannot load extension module %.200s from memory: %s (%s)", module, what,
                 std::strerror(error));
    return false;
}

bool number_used(int fd) {
    for (size_t i = 0; i < carried->module_count; ++i) {
        if (loaded_as[i] == fd) return true;
    }
    return false;
}

int& loaded_number(const Module& entry) { return loaded_as[static_cast<size_t>(&entry - carried->modules.get())]; }

void proc_path(int fd, char (&path)[64]) { std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }

// An anonymous memory file that holds the bytes of `entry` (from `bytes`), sealed, and its path in
// `path`; its descriptor stays open for the life of the process, since the loaded object keeps that
// path as its name.
bool memory_file(const char* module, const Module& entry, const char* name, const unsigned char* bytes, size_t size,
                 char (&path)[64]) {
    int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return cannot_load(module, "the kernel gives no anonymous memory file (memfd_create)", errno);
    size_t written = 0;
    while (written < size) {
        const ssize_t count = write(fd, bytes + written, size - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            const int error = count < 0 ? errno : EIO;
            close(fd);
            return cannot_load(module, "its memory file cannot be written", error);
        }
        written += static_cast<size_t>(count);
    }
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        const int error = errno;
        close(fd);
        return cannot_load(module, "its memory file cannot be sealed", error);
    }
    while (number_used(fd)) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, fd + 1);
        const int error = errno;
        close(fd);
        if (moved < 0) return cannot_load(module, "its memory file cannot be given a new number", error);
        fd = moved;
    }
    proc_path(fd, path);
    // The loader opens the path: it must name this very file, and nothing else mounted there.
    struct stat by_path{};
    struct stat by_descriptor{};
    if (stat(path, &by_path) != 0) {
        const int error = errno;
        close(fd);
        return cannot_load(module, "/proc does not serve its memory file (is /proc mounted?)", error);
    }
    if (fstat(fd, &by_descriptor) != 0 || by_path.st_dev != by_descriptor.st_dev ||
        by_path.st_ino != by_descriptor.st_ino) {
        close(fd);
        return cannot_load(module, "/proc/self/fd does not name its memory file", ENOENT);
    }
    loaded_number(entry) = fd;
    return true;
}

bool load_library(const char* module, const char* soname) {
    const Module* library = carried->module(soname);
    if (library == nullptr || !library->is_library) {
        PyErr_Format(PyExc_ImportError, "extension module %.200s needs %.200s, which the program does not carry",
                     module, soname);
        return false;
    }
    if (loaded_number(*library) >= 0) return true;
    if (!carried->check(static_cast<uint64_t>(library->code - carried->data), static_cast<uint64_t>(library->size))) {
        refuse_damaged();
    }
    char path[64];
    if (!memory_file(module, *library, soname, library->code, static_cast<size_t>(library->size), path)) return false;
    // Never closed: the module needs it for as long as the process runs.
    if (dlopen(path, RTLD_NOW | RTLD_LOCAL) == nullptr) {
        const char* reason = dlerror();
        PyErr_Format(PyExc_ImportError, "cannot load %.200s, which extension module %.200s links: %.400s", soname,
                     module, reason != nullptr ? reason : "unknown dlopen() error");
        return false;
    }
    return true;
}

PyObject* load_extension(const char* name, const Module& module) {
    ExtensionEntry entry{};
    if (!parse_extension(module, entry)) {
        PyErr_Format(PyExc_ImportError, "extension module %.200s of the program is malformed", name);
        return nullptr;
    }
    for (const char* library = entry.libraries; *library != '\0'; library += std::strlen(library) + 1) {
        if (!load_library(name, library)) return nullptr;
    }
    // Imported again after its removal from sys.modules, it is loaded from the same path: the
    // interpreter then copies the module it loaded first, as for a file.
    char path[64];
    const char* base = std::strrchr(entry.location, '/');
    if (loaded_number(module) >= 0) {
        proc_path(loaded_number(module), path);
    } else if (!memory_file(name, module, base != nullptr ? base + 1 : entry.location, entry.file, entry.file_size,
                            path)) {
        return nullptr;
    }
    Ref imp = Ref::steal(PyImport_ImportModule("imp"));
    if (!imp) return nullptr;
    Ref loaded = Ref::steal(PyObject_CallMethod(imp.get(), const_cast<char*>("load_dynamic"),
                                                const_cast<char*>("ss"), name, path));
    if (!loaded) return nullptr;
    const bool in_root = std::strcmp(folder, "/") == 0;
    Ref file = Ref::steal(PyString_FromFormat("%s/%s", in_root ? "" : folder, entry.location));
    if (!file || PyObject_SetAttrString(loaded.get(), "__file__", file.get()) != 0) return nullptr;
    return loaded.release();
}

const Module* extension_of(const char* name) {
    const Module* module = carried->module(name);
    return module != nullptr && module->is_extension ? module : nullptr;
}

PyObject* find_module(PyObject* importer, PyObject* args) {
    const char* name = nullptr;
    PyObject* path = nullptr;
    if (!PyArg_ParseTuple(args, "s|O:find_module", &name, &path)) return nullptr;
    PyObject* found = extension_of(name) != nullptr ? importer : Py_None;
    Py_INCREF(found);
    return found;
}

PyObject* load_module(PyObject*, PyObject* args) {
    const char* name = nullptr;
    if (!PyArg_ParseTuple(args, "s:load_module", &name)) return nullptr;
    // A reload keeps the module loaded, as for an extension module loaded from a folder.
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* existing = PyDict_GetItemString(modules, name);  // borrowed
    if (existing != nullptr) {
        Py_INCREF(existing);
        return existing;
    }
    const Module* module = extension_of(name);
    if (module == nullptr) {
        PyErr_Format(PyExc_ImportError, "No module named %.200s", name);
        return nullptr;
    }
    return load_extension(name, *module);
}

PyMethodDef find_module_definition = {"find_module", find_module, METH_VARARGS, nullptr};
PyMethodDef load_module_definition = {"load_module", load_module, METH_VARARGS, nullptr};

}  // namespace

bool serve_extensions(Payload& payload, const char* program_folder, DamageHandler damaged) {
    size_t extensions = 0;
    for (size_t i = 0; i < payload.module_count; ++i) extensions += payload.modules[i].is_extension ? 1 : 0;
    if (extensions == 0) return true;
    if (std::snprintf(folder, sizeof folder, "%s", program_folder) >= static_cast<int>(sizeof folder)) {
        PyErr_SetString(PyExc_ValueError, "the program's folder is too long");
        return false;
    }
    loaded_as.reset(new (std::nothrow) int[payload.module_count]);
    if (loaded_as == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    for (size_t i = 0; i < payload.module_count; ++i) loaded_as[i] = -1;
    carried = &payload;
    refuse_damaged = damaged;
    Ref importer = meta_path_importer("quendrill_extensions", find_module_definition, load_module_definition);
    PyObject* meta_path = PySys_GetObject(const_cast<char*>("meta_path"));
    return importer && meta_path != nullptr && PyList_Check(meta_path) && PyList_Append(meta_path, importer.get()) == 0;
}

}  // namespace host

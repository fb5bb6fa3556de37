// quendrill: embeds the interpreter and starts the engine through core.run().
#include "core/support/python.h"

#include <climits>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

// The folder of this executable, where core.so and the engine's files lie.
std::string program_folder(const char* argv0) {
    char path[PATH_MAX];
    // readlink adds no terminator, so the length it returns builds the string; argv[0] stands in
    // when /proc cannot be read.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string program = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string(argv0);
    const auto slash = program.rfind('/');
    // /opt/q/quendrill gives /opt/q, /quendrill gives / and a bare quendrill gives the current
    // folder.
    return slash == std::string::npos ? std::string(".") : program.substr(0, slash == 0 ? 1 : slash);
}

bool set_argv(int argc, char** argv) {
    PyObject* list = PyList_New(argc);
    if (list == nullptr) return false;
    for (int i = 0; i < argc; ++i) {
        PyObject* item = PyString_FromString(argv[i]);
        if (item == nullptr) {
            // Items set so far are owned by the list, so releasing it frees them too.
            Py_DECREF(list);
            return false;
        }
        PyList_SET_ITEM(list, i, item);
    }
    const int result = PySys_SetObject(const_cast<char*>("argv"), list);
    Py_DECREF(list);
    return result == 0;
}

bool put_first_on_path(const std::string& folder) {
    // path is borrowed and left alone; entry is owned and released on every way out.
    PyObject* path = PySys_GetObject(const_cast<char*>("path"));
    PyObject* entry = PyString_FromStringAndSize(folder.data(), static_cast<Py_ssize_t>(folder.size()));
    if (path == nullptr || entry == nullptr || !PyList_Check(path)) {
        Py_XDECREF(entry);
        // PySys_GetObject sets no exception when sys.path is missing, so one is set here for
        // PyErr_Print in main.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "sys.path is not a list");
        return false;
    }
    // At index 0, the program folder is searched before every other entry.
    const int result = PyList_Insert(path, 0, entry);
    Py_DECREF(entry);
    return result == 0;
}

bool call_core_run() {
    PyObject* core = PyImport_ImportModule("core");
    if (core == nullptr) return false;
    PyObject* result = PyObject_CallMethod(core, const_cast<char*>("run"), nullptr);
    Py_DECREF(core);
    Py_XDECREF(result);
    return result != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    Py_SetProgramName(argv[0]);
    Py_Initialize();
    // The && chain stops at the first failure with its exception pending; the folder goes on
    // sys.path before core is imported.
    const bool ok = set_argv(argc, argv) && put_first_on_path(program_folder(argv[0])) && call_core_run();
    if (!ok) {
        // Prints the traceback as the interpreter would; a SystemExit ends the process with its status.
        PyErr_Print();
        Py_Finalize();
        return 1;
    }
    Py_Finalize();
    return 0;
}

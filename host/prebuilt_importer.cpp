// The prebuilt modules' code objects, completed when a module is first imported, and the importer
// that serves them to the distribution folder's start. The importer runs a module as the
// interpreter's own importer would run it, with the same __file__, __path__ and __loader__.
#include "host/prebuilt_importer.h"

#include "host/meta_path_importer.h"

#include "core/support/exception_state.h"
#include "core/support/python.h"

#include <marshal.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

using core::support::ExceptionState;
using core::support::Ref;

// The prefix of the table's file names, for as long as the program runs.
char served_prefix[PATH_MAX + 2];

PyObject* singleton(long which) {
    switch (which) {
        case 0: return Py_None;
        case 1: return Py_True;
        case 2: return Py_False;
        default: return Py_Ellipsis;
    }
}

// Whether the running interpreter hashes strings as the one that wrote the table: unknown until
// first asked. (A plain variable, not a guarded local static, which would need the C++ runtime;
// the interpreter's lock serialises the callers.)
enum class HashesHold { unknown, yes, no } built_in_hashes = HashesHold::unknown;

bool built_in_hashes_hold() {
    if (built_in_hashes == HashesHold::unknown) {
        Ref probe = Ref::steal(PyString_FromString(quendrill_prebuilt_hash_probe.text));
        const long hash = probe ? PyObject_Hash(probe.get()) : -1;
        PyErr_Clear();
        built_in_hashes = hash == quendrill_prebuilt_hash_probe.hash ? HashesHold::yes : HashesHold::no;
    }
    return built_in_hashes == HashesHold::yes;
}

// The interpreter's own object for an interned string: the static one becomes it when the
// interpreter has none yet, as a string just unmarshalled would (but the empty string, which is
// always the shared one). Returns a new reference.
PyObject* interned_string(PyObject* static_string) {
    if (!built_in_hashes_hold()) reinterpret_cast<PyStringObject*>(static_string)->ob_shash = -1;
    PyObject* string = PyString_GET_SIZE(static_string) == 0 ? PyString_FromStringAndSize(nullptr, 0) : static_string;
    if (string == static_string) Py_INCREF(string);
    if (string != nullptr) PyString_InternInPlace(&string);
    return string;
}

// Fills in what the module's static objects leave open: first their types, which interning looks
// at, then the interned strings, then every other slot. A slot already filled (by an attempt that
// failed part way) is left as it is.
bool complete(quendrill_prebuilt_module& module) {
    for (long i = 0; i < module.patch_count; ++i) {
        const quendrill_patch& patch = module.patches[i];
        PyTypeObject** type_slot = static_cast<PyTypeObject**>(module.slots[i]);
        if (patch.kind == QP_TYPE_STRING) *type_slot = &PyString_Type;
        if (patch.kind == QP_TYPE_TUPLE) *type_slot = &PyTuple_Type;
        if (patch.kind == QP_TYPE_CODE) *type_slot = &PyCode_Type;
    }
    for (long i = 0; i < module.interned_count; ++i) {
        PyObject* string = interned_string(module.interned[i]);
        if (string == nullptr) return false;
        module.interned[i] = string;  // the table keeps it
    }
    for (long i = 0; i < module.patch_count; ++i) {
        const quendrill_patch& patch = module.patches[i];
        PyObject** slot = static_cast<PyObject**>(module.slots[i]);
        if (*slot != nullptr) continue;
        PyObject* object = nullptr;  // new reference
        switch (patch.kind) {
            case QP_SINGLETON:
                object = singleton(patch.value);
                Py_INCREF(object);
                break;
            case QP_INT: object = PyInt_FromLong(patch.value); break;
            case QP_EMPTY_STRING: object = PyString_FromStringAndSize(nullptr, 0); break;
            case QP_EMPTY_TUPLE: object = PyTuple_New(0); break;
            case QP_INTERNED:
                object = module.interned[patch.value];
                Py_INCREF(object);
                break;
            case QP_MARSHALLED:
                object = PyMarshal_ReadObjectFromString(const_cast<char*>(module.marshalled + patch.data_offset),
                                                        patch.value);
                break;
            default: PyErr_SetString(PyExc_SystemError, "unknown patch of a prebuilt module"); return false;
        }
        if (object == nullptr) return false;
        *slot = object;
    }
    module.completed = 1;
    return true;
}

Ref prefixed(const char* relative) { return Ref::steal(PyString_FromFormat("%s%s", served_prefix, relative)); }

bool set_item(PyObject* dict, const char* key, PyObject* value) {
    return value != nullptr && PyDict_SetItemString(dict, key, value) == 0;
}

// What zipimport puts in a module it serves: the importer of its archive, as sys.path_importer_cache
// holds it.
bool set_loader(PyObject* dict, const char* archive) {
    Ref key = prefixed(archive);
    if (!key) return false;
    PyObject* cache = PySys_GetObject(const_cast<char*>("path_importer_cache"));
    PyObject* loader = cache != nullptr && PyDict_Check(cache) ? PyDict_GetItem(cache, key.get()) : nullptr;
    return loader == nullptr || loader == Py_None || set_item(dict, "__loader__", loader);
}

PyObject* find_module(PyObject* importer, PyObject* args) {
    const char* name = nullptr;
    PyObject* path = nullptr;
    if (!PyArg_ParseTuple(args, "s|O:find_module", &name, &path)) return nullptr;
    PyObject* found = host::prebuilt_module(name) != nullptr ? importer : Py_None;
    Py_INCREF(found);
    return found;
}

PyObject* load_module(PyObject*, PyObject* args) {
    const char* name = nullptr;
    if (!PyArg_ParseTuple(args, "s:load_module", &name)) return nullptr;
    quendrill_prebuilt_module* row = host::prebuilt_module(name);
    if (row == nullptr) {
        PyErr_Format(PyExc_ImportError, "no prebuilt module %s", name);
        return nullptr;
    }
    if (!row->completed && !complete(*row)) return nullptr;
    PyObject* module = PyImport_AddModule(name);  // borrowed
    if (module == nullptr) return nullptr;
    PyObject* dict = PyModule_GetDict(module);
    if (row->loader_archive != nullptr && !set_loader(dict, row->loader_archive)) return nullptr;
    if (row->is_package) {
        Ref entry = prefixed(row->package_path);
        Ref path = entry ? Ref::steal(Py_BuildValue("[O]", entry.get())) : Ref();
        if (!set_item(dict, "__path__", path.get())) return nullptr;
    }
    Ref file = prefixed(row->file);
    if (!file) return nullptr;
    return PyImport_ExecCodeModuleEx(const_cast<char*>(name), row->code, PyString_AS_STRING(file.get()));
}

PyMethodDef find_module_definition = {"find_module", find_module, METH_VARARGS, nullptr};
PyMethodDef load_module_definition = {"load_module", load_module, METH_VARARGS, nullptr};

}  // namespace

Ref host::install_prebuilt_importer(const char* prefix) {
    if (std::snprintf(served_prefix, sizeof served_prefix, "%s", prefix) >= static_cast<int>(sizeof served_prefix)) {
        return Ref();
    }
    Ref importer = meta_path_importer("quendrill_prebuilt", find_module_definition, load_module_definition);
    PyObject* meta_path = PySys_GetObject(const_cast<char*>("meta_path"));
    if (!importer || meta_path == nullptr || !PyList_Check(meta_path) || PyList_Insert(meta_path, 0, importer.get()) != 0) {
        PyErr_Clear();
        return Ref();
    }
    return importer;
}

void host::remove_prebuilt_importer(PyObject* importer) {
    PyObject* meta_path = PySys_GetObject(const_cast<char*>("meta_path"));
    if (importer == nullptr || meta_path == nullptr || !PyList_Check(meta_path)) return;
    ExceptionState pending = ExceptionState::take_pending();
    for (Py_ssize_t i = PyList_GET_SIZE(meta_path) - 1; i >= 0; --i) {
        if (PyList_GET_ITEM(meta_path, i) == importer && PyList_SetSlice(meta_path, i, i + 1, nullptr) != 0) {
            PyErr_Clear();
        }
    }
    pending.restore_pending();
}

quendrill_prebuilt_module* host::prebuilt_module(const char* name) {
    for (quendrill_prebuilt_module* row = quendrill_prebuilt_modules; row->name != nullptr; ++row) {
        if (std::strcmp(row->name, name) == 0) return row;
    }
    return nullptr;
}

PyObject* host::prebuilt_code(quendrill_prebuilt_module& module) {
    if (!module.completed && !complete(module)) return nullptr;
    Py_INCREF(module.code);
    return module.code;
}

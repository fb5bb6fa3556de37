// Imports by name and module-attribute look-up.
#include "core/state.h"
#include "core/support/operations.h"

namespace core::support {

// Builds the four positional arguments of __import__: core's module dict as globals, a fresh empty
// dict as locals, and the fromlist. No level argument is passed.
Ref import_module(PyObject* name, PyObject* names_to_fetch) noexcept {
    // Fetched afresh: a hook installed as __import__ is used from its next call on.
    Ref import = attr(g_state.builtins, names().import);
    if (!import) return {};
    Ref empty_names;
    // An empty fromlist makes __import__ return the top package of a dotted name, so "a.b" gives
    // back a.
    if (names_to_fetch == nullptr) {
        empty_names = Ref::steal(PyList_New(0));
        if (!empty_names) return {};
        names_to_fetch = empty_names.get();
    }
    PyObject* globals = PyModule_GetDict(g_state.module);
    if (globals == nullptr) return {};
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return {};
    Ref args = Ref::steal(PyTuple_Pack(4, name, globals, locals.get(), names_to_fetch));
    if (!args) return {};
    return call(import.get(), args.get());
}

Ref get_global(PyObject* namespace_object, PyObject* name) noexcept {
    Ref value = attr(namespace_object, name);
    // Whatever attr left pending, an AttributeError or any other exception, is replaced by this
    // NameError.
    if (!value) PyErr_SetObject(PyExc_NameError, name);
    return value;
}

Ref new_list(std::initializer_list<PyObject*> items) noexcept {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return {};
    Py_ssize_t index = 0;
    // PyList_SET_ITEM takes over a reference, so each item is given a new one of its own here.
    for (PyObject* item : items) PyList_SET_ITEM(list.get(), index++, Ref::borrow(item).release());
    return list;
}

Ref import_from(PyObject* module_name, PyObject* member) noexcept {
    // A non-empty fromlist makes __import__ return the named module itself, not its top package.
    Ref fetch = new_list({member});
    if (!fetch) return {};
    Ref module = import_module(module_name, fetch.get());
    if (!module) return {};
    return attr(module.get(), member);
}

}  // namespace core::support

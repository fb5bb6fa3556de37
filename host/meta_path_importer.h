// Importers that the program puts on sys.meta_path: module objects rather than classes, since they
// need no type and the interpreter only looks their two functions up by name.
#pragma once

#include "core/support/python.h"
#include "core/support/ref.h"

#include <initializer_list>

namespace host {

// A new module `name` with `find_module` and `load_module` bound to it, or null with the failure
// pending.
inline core::support::Ref meta_path_importer(const char* name, PyMethodDef& find_module, PyMethodDef& load_module) {
    using core::support::Ref;
    Ref importer = Ref::steal(PyModule_New(const_cast<char*>(name)));
    if (!importer) return importer;
    for (PyMethodDef* definition : {&find_module, &load_module}) {
        Ref function = Ref::steal(PyCFunction_New(definition, importer.get()));
        if (!function || PyObject_SetAttrString(importer.get(), definition->ml_name, function.get()) != 0) {
            return Ref();
        }
    }
    return importer;
}

}  // namespace host

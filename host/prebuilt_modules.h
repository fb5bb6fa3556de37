/* The code objects of the modules every start imports, as static objects that
   tools/prebuild_modules.py writes (C) and prebuilt_importer.cpp serves (C++). What cannot be
   static (the object types, the interpreter's shared objects, numbers other than ints) is filled
   in by the patches, once, when the module is first imported. */
#ifndef QUENDRILL_PREBUILT_MODULES_H
#define QUENDRILL_PREBUILT_MODULES_H

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

enum quendrill_patch_kind {
    QP_TYPE_STRING,   /* the slot is an object's type */
    QP_TYPE_TUPLE,
    QP_TYPE_CODE,
    QP_SINGLETON,     /* value: 0 None, 1 True, 2 False, 3 Ellipsis */
    QP_INT,           /* value */
    QP_EMPTY_STRING,
    QP_EMPTY_TUPLE,
    QP_INTERNED,      /* value: index into the module's interned strings */
    QP_MARSHALLED     /* data, value bytes long: one marshalled object */
};

struct quendrill_patch {
    void* slot;
    int kind;
    long value;
    const char* data;
};

struct quendrill_prebuilt_module {
    const char* name; /* null ends the table */
    int is_package;
    /* __file__, the package's __path__ entry and the archive whose importer is __loader__, each
       after the prefix the host gives: the program folder in the distribution folder, nothing in
       the single file. */
    const char* file;
    const char* package_path;
    int package_path_is_list; /* a frozen package's __path__ is its name alone */
    const char* loader_archive;
    PyObject* code;
    const struct quendrill_patch* patches;
    long patch_count;
    PyObject** interned; /* static strings, then the interpreter's interned ones */
    long interned_count;
    int completed;
};

extern struct quendrill_prebuilt_module quendrill_prebuilt_modules[];

#ifdef __cplusplus
}
#endif

#endif

/* The code objects of the modules every start imports, as static objects that
   quendrilltools.prebuild writes (C) and prebuilt_importer.cpp hands out (C++). What cannot be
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
    QP_MARSHALLED     /* value bytes at data_offset of the module's marshalled bytes: one object */
};

/* Without pointers, so that the table needs no relocation: the slot each patch fills is in the
   module's slots, at the same index. */
struct quendrill_patch {
    long value;
    unsigned int data_offset;
    unsigned char kind;
};

struct quendrill_prebuilt_module {
    const char* name; /* null ends the table */
    int is_package;
    /* __file__, the package's __path__ entry and the archive whose importer is __loader__, each
       after the program folder: the distribution folder's importer sets them. Null in the single
       file, whose frozen import sets them itself. */
    const char* file;
    const char* package_path;
    const char* loader_archive;
    PyObject* code;
    void* const* slots;
    const struct quendrill_patch* patches;
    const char* marshalled;
    long patch_count;
    PyObject** interned; /* static strings, then the interpreter's interned ones */
    long interned_count;
    int completed;
};

extern struct quendrill_prebuilt_module quendrill_prebuilt_modules[];

/* The interned strings carry the hashes of the interpreter that wrote the table; they hold when it
   hashes `text` to `hash` as the running one does (not with hash randomisation, for one). */
struct quendrill_hash_probe {
    const char* text;
    long hash;
};
extern const struct quendrill_hash_probe quendrill_prebuilt_hash_probe;

#ifdef __cplusplus
}
#endif

#endif

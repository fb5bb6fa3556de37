/* A third-party extension module that imports a function from its private DLL, MODULE_NAME_count.dll,
   which lies beside it. Built twice: as a package's module and as a module of its own. */
#include <Python.h>

__declspec(dllimport) int third_party_count(void);

static PyObject *count(PyObject *self, PyObject *unused)
{
    return PyInt_FromLong(third_party_count());
}

static PyMethodDef methods[] = {
    {"count", count, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL}
};

#define JOINED(first, second) first##second
#define INIT_FUNCTION(name) JOINED(init, name)
#define QUOTED(name) #name
#define NAME_STRING(name) QUOTED(name)

PyMODINIT_FUNC INIT_FUNCTION(MODULE_NAME)(void)
{
    Py_InitModule(NAME_STRING(MODULE_NAME), methods);
}

/* An engine package's extension module, Quendrill.Core._native, for the tests of lib/engine. */
#include <Python.h>

static PyObject *answer(PyObject *self, PyObject *unused)
{
    return PyInt_FromLong(42);
}

static PyMethodDef methods[] = {
    {"answer", answer, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL}
};

PyMODINIT_FUNC init_native(void)
{
    Py_InitModule("_native", methods);
}

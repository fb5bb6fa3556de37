// The one include of the interpreter's headers: Python.h must come before any standard header.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wregister"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <Python.h>
#include <frameobject.h>
#pragma GCC diagnostic pop

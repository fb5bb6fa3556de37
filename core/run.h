// run(params=None): the launcher's entry function.
#pragma once

#include "core/support/python.h"

namespace core {

// The method definition from which the module makes its function object `run`.
extern PyMethodDef run_method;

}  // namespace core

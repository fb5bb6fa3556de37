// The static interpreter with `core` built in, registered as the single-file program registers
// it: the module's tests run against it as they run against core.so.
#include "core/support/python.h"

extern "C" void initcore(void);

int main(int argc, char** argv) {
    if (PyImport_AppendInittab(const_cast<char*>("core"), initcore) != 0) return 1;
    return Py_Main(argc, argv);
}

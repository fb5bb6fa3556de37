// The module state that initcore leaves.
#include "tests/support/embedded.h"

namespace core_test {
namespace {

using core::g_state;

class StateTest : public EmbeddedTest {};

// The borrowed sys.modules lookups show that g_state.module is the registered 'core' module and
// g_state.builtins is the __builtin__ module itself.
TEST_F(StateTest, ModuleAndBuiltins) {
    ASSERT_NE(g_state.module, nullptr);
    EXPECT_EQ(g_state.module, PyDict_GetItemString(PyImport_GetModuleDict(), "core"));
    EXPECT_EQ(g_state.builtins, PyDict_GetItemString(PyImport_GetModuleDict(), "__builtin__"));
    bind("module", g_state.module);
    // The module's __builtins__ must be that same builtins module.
    EXPECT_TRUE(check("module.__builtins__ is __builtin__ and module.__name__ == 'core'"));
}

// The cached constants have exact types and the expected values. xrange and exception are the
// interpreter's own range type and Exception class.
TEST_F(StateTest, Constants) {
    ASSERT_TRUE(PyTuple_CheckExact(g_state.empty_tuple));
    EXPECT_EQ(PyTuple_GET_SIZE(g_state.empty_tuple), 0);
    ASSERT_TRUE(PyString_CheckExact(g_state.empty_string));
    EXPECT_EQ(PyString_GET_SIZE(g_state.empty_string), 0);
    ASSERT_TRUE(PyInt_CheckExact(g_state.zero) && PyInt_CheckExact(g_state.one));
    EXPECT_EQ(PyInt_AS_LONG(g_state.zero), 0);
    EXPECT_EQ(PyInt_AS_LONG(g_state.one), 1);
    EXPECT_EQ(g_state.xrange, reinterpret_cast<PyObject*>(&PyRange_Type));
    EXPECT_EQ(g_state.exception, PyExc_Exception);
}

}  // namespace
}  // namespace core_test

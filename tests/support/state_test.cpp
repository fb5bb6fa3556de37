// The module state that initcore leaves.
#include "tests/support/embedded.h"

#include <cstring>

namespace core_test {
namespace {

using core::g_state;

class StateTest : public EmbeddedTest {};

TEST_F(StateTest, ModuleAndBuiltins) {
    ASSERT_NE(g_state.module, nullptr);
    EXPECT_EQ(g_state.module, PyDict_GetItemString(PyImport_GetModuleDict(), "core"));
    EXPECT_EQ(g_state.builtins, PyDict_GetItemString(PyImport_GetModuleDict(), "__builtin__"));
    bind("module", g_state.module);
    EXPECT_TRUE(check("module.__builtins__ is __builtin__ and module.__name__ == 'core'"));
}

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

TEST_F(StateTest, ExitArgumentTuples) {
    const core::ExitArgs& e = g_state.exits;
    const std::pair<PyObject*, PyObject*> tuples[] = {
        {e.missing_path, g_state.one}, {e.version, g_state.zero},      {e.infohash, g_state.zero},
        {e.infohash_error, g_state.one}, {e.missing_mode, g_state.one}, {e.unknown_mode, g_state.one},
        {e.process_exit, g_state.one}};
    for (const auto& [tuple, status] : tuples) {
        ASSERT_TRUE(tuple != nullptr && PyTuple_CheckExact(tuple));
        ASSERT_EQ(PyTuple_GET_SIZE(tuple), 1);
        EXPECT_EQ(PyTuple_GET_ITEM(tuple, 0), status);
    }
}

// Identifiers and dotted module paths are interned; messages and other literals are plain.
TEST_F(StateTest, StringConstants) {
    const core::Names& n = g_state.names;
#define CHECK_IDENTIFIER(field, text)                                     \
    ASSERT_NE(n.field, nullptr) << #field;                                \
    EXPECT_TRUE(PyString_CheckExact(n.field)) << #field;                  \
    EXPECT_STREQ(PyString_AS_STRING(n.field), text) << #field;            \
    EXPECT_NE(PyString_CHECK_INTERNED(n.field), SSTATE_NOT_INTERNED) << #field;
#define CHECK_LITERAL(field, text)                                        \
    ASSERT_NE(n.field, nullptr) << #field;                                \
    EXPECT_TRUE(PyString_CheckExact(n.field)) << #field;                  \
    EXPECT_STREQ(PyString_AS_STRING(n.field), text) << #field;            \
    EXPECT_EQ(PyString_CHECK_INTERNED(n.field), SSTATE_NOT_INTERNED) << #field;
    CORE_IDENTIFIERS(CHECK_IDENTIFIER)
    CORE_LITERALS(CHECK_LITERAL)
#undef CHECK_IDENTIFIER
#undef CHECK_LITERAL
}

TEST_F(StateTest, LiteralTexts) {
    const core::Names& n = g_state.names;
    const std::pair<PyObject*, const char*> literals[] = {
        {n.not_using_pycompat, "not using pycompat"}, {n.option_v, "-v"},
        {n.option_version, "--version"},              {n.option_mode, "--mode"},
        {n.option_get_infohash, "--get-infohash"},    {n.missing_path, "missing path"},
        {n.version_label, "version:"},                {n.revision_label, "revision:"},
        {n.unknown_error, "unknown error"},           {n.missing_mode, "missing --mode parameter"},
        {n.unknown_mode, "unknown mode:"},            {n.pycompat_file, "pycompat27.pyd"},
        {n.quendrill, "quendrill"},                   {n.main_name, "__main__"},
    };
    for (const auto& [object, text] : literals) EXPECT_STREQ(PyString_AS_STRING(object), text);
}

}  // namespace
}  // namespace core_test

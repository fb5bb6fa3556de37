// add_traceback_entry and the failure location it reports.
#include "tests/support/embedded.h"

#include "core/support/traceback.h"

namespace core_test {
namespace {

using core::support::add_traceback_entry;
using core::support::failed_at;
using core::support::g_failure;

// Fixture whose helper moves the pending exception's traceback into the Python namespace as `tb`.
class TracebackTest : public EmbeddedTest {
protected:
    // Takes the pending exception and binds its traceback as `tb` in the test's namespace.
    void bind_traceback() {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        // PyErr_Fetch clears the error indicator and hands over owned references, which the
        // XDECREFs below release.
        PyErr_Fetch(&type, &value, &traceback);
        // Py_None stands in when no traceback exists, so `tb` is always bound.
        bind("tb", traceback != nullptr ? traceback : Py_None);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
};

TEST_F(TracebackTest, EntryNamesTheScriptLineAndTheSourcePosition) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    (void)failed_at(17, "core/launcher/environment.cpp", 26);
    // failed_at, called just before, recorded the script line, source file and source line in
    // g_failure, which this entry reads.
    add_traceback_entry(core::support::in_run);
    bind_traceback();
    bind("core_dict", PyModule_GetDict(core::g_state.module));
    exec("frame, code = tb.tb_frame, tb.tb_frame.f_code\n");
    EXPECT_TRUE(check("tb.tb_next is None and tb.tb_lineno == 17 and frame.f_lineno == 17"));
    EXPECT_TRUE(check("code.co_filename == 'main.py'"));
    EXPECT_TRUE(check("code.co_name == 'core.run (core/launcher/environment.cpp:26)'"));
    EXPECT_TRUE(check("code.co_firstlineno == 17 and code.co_lnotab == '' and code.co_code == ''"));
    EXPECT_TRUE(check("(code.co_argcount, code.co_nlocals, code.co_stacksize, code.co_flags) == (0, 0, 0, 0)"));
    EXPECT_TRUE(check("code.co_consts == code.co_names == code.co_varnames == code.co_freevars == code.co_cellvars == ()"));
    EXPECT_TRUE(check("frame.f_globals is core_dict"));
    exec("import traceback\nprinted = traceback.format_tb(tb)\n");
    EXPECT_TRUE(check("printed[0].startswith('  File \"main.py\", line 17, in core.run (core/launcher/environment.cpp:26)\\n')"));
}

// Each function label prefixes the "(file:line)" part: in_run gives 'core.run', in_probe 'core',
// and in_init 'init core'.
TEST_F(TracebackTest, FunctionNames) {
    const std::pair<const char*, const char*> cases[] = {
        {core::support::in_run, "core.run (core/main.cpp:5)"},
        {core::support::in_probe, "core (core/main.cpp:5)"},
        {core::support::in_init, "init core (core/main.cpp:5)"},
    };
    for (const auto& [function, expected] : cases) {
        PyErr_SetString(PyExc_ValueError, "x");
        (void)failed_at(6, "core/main.cpp", 5);
        add_traceback_entry(function);
        bind_traceback();
        bind("expected", Ref::steal(PyString_FromString(expected)).get());
        EXPECT_TRUE(check("tb.tb_frame.f_code.co_name == expected and tb.tb_lineno == 6")) << expected;
    }
}

TEST_F(TracebackTest, WithoutSourceLineTheNameIsTheFunctionAlone) {
    PyErr_SetString(PyExc_ValueError, "x");
    (void)failed_at(9, "core/main.cpp", 0);
    add_traceback_entry(core::support::in_init);
    bind_traceback();
    EXPECT_TRUE(check("tb.tb_frame.f_code.co_name == 'init core' and tb.tb_lineno == 9"));
}

TEST_F(TracebackTest, NewEntryIsTheOutermost) {
    exec(R"(
def fails():
    raise ValueError('inside')
)");
    Ref result = Ref::steal(PyObject_CallObject(get("fails"), nullptr));
    ASSERT_FALSE(result);
    (void)failed_at(90, "core/launcher/dispatch.cpp", 60);
    add_traceback_entry(core::support::in_run);
    (void)failed_at(105, "core/run.cpp", 70);
    add_traceback_entry(core::support::in_run);
    bind_traceback();
    exec("lines = []\nwhile tb is not None:\n"
         "    lines.append((tb.tb_frame.f_code.co_filename, tb.tb_lineno, tb.tb_frame.f_code.co_name))\n"
         "    tb = tb.tb_next\n");
    EXPECT_TRUE(check("[line[1:] for line in lines] == [(105, 'core.run (core/run.cpp:70)'), "
                      "(90, 'core.run (core/launcher/dispatch.cpp:60)'), (3, 'fails')]"));
}

// The location comes from the last failed_at call, and the exception may be set after it.
TEST_F(TracebackTest, EachEntryUsesTheLocationRecordedLast) {
    (void)failed_at(20, "core/a.cpp", 1);
    (void)failed_at(21, "core/b.cpp", 2);
    PyErr_SetString(PyExc_ValueError, "x");
    add_traceback_entry(core::support::in_run);
    bind_traceback();
    EXPECT_TRUE(check("tb.tb_lineno == 21 and tb.tb_frame.f_code.co_name == 'core.run (core/b.cpp:2)'"));
    // The record stays as it was: reading it changes nothing.
    EXPECT_EQ(g_failure.script_line, 21);
    EXPECT_EQ(g_failure.impl_line, 2);
}

// While the exception is pending, its traceback frame holds a reference to the core dict.
// PyErr_Clear returns the count exactly to its baseline on every one of the 50 rounds.
TEST_F(TracebackTest, EntriesOwnTheirObjects) {
    // Many entries in a row: the traceback keeps its frames, the module keeps nothing.
    PyObject* globals = PyModule_GetDict(core::g_state.module);
    const Py_ssize_t globals_count = Py_REFCNT(globals);
    for (int i = 0; i < 50; ++i) {
        PyErr_SetString(PyExc_ValueError, "x");
        (void)failed_at(14, "core/run.cpp", 33);
        add_traceback_entry(core::support::in_run);
        EXPECT_GT(Py_REFCNT(globals), globals_count);
        PyErr_Clear();
        EXPECT_EQ(Py_REFCNT(globals), globals_count);
    }
}

}  // namespace
}  // namespace core_test

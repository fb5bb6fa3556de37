// import_module, get_global and is_true.
#include "tests/support/embedded.h"

namespace core_test {
namespace {

using core::g_state;
using core::support::get_global;
using core::support::import_module;
using core::support::is_true;

// Fixture that swaps __builtin__.__import__ for a recording wrapper in SetUp and puts the saved
// real_import back in TearDown, so every test sees each hook call as an (args, kwargs) pair in
// `calls`.
class ImportTest : public EmbeddedTest {
protected:
    // The base SetUp runs first. The Python snippet then saves the real hook as real_import, which
    // both the wrapper and TearDown need.
    void SetUp() override {
        EmbeddedTest::SetUp();
        // A hook in place of __builtin__.__import__ that keeps the arguments of each call.
        exec(R"(
calls = []
real_import = __builtin__.__import__
def recording_import(*args, **kwargs):
    calls.append((args, kwargs))
    return real_import(*args, **kwargs)
__builtin__.__import__ = recording_import
)");
        // Binding the core module's dict lets checks compare the globals argument given to the
        // hook by identity rather than by equality.
        bind("core_dict", PyModule_GetDict(g_state.module));
    }

    // TearDown restores real_import even after a test has installed another hook or deleted
    // __import__ outright, as Failures does. This keeps the replacement from outliving the test.
    void TearDown() override {
        exec("__builtin__.__import__ = real_import\n");
        EmbeddedTest::TearDown();
    }

    // The Ref takes over the new string's only reference, so the string is released when the Ref
    // goes out of scope.
    Ref name(const char* text) { return Ref::steal(PyString_FromString(text)); }
};

// With a null names list, the hook is called once with no keyword arguments and exactly four
// positional ones: the very name object, the core dict as globals, a fresh empty dict as locals,
// and an empty list as fromlist.
TEST_F(ImportTest, CallsTheHookWithFourPositionalArguments) {
    Ref os_name = name("os");
    bind("os_name", os_name.get());
    Ref module = import_module(os_name.get(), nullptr);
    // Streaming take_pending() into the failure message shows the pending Python exception when
    // the import returns null.
    ASSERT_TRUE(module) << take_pending();
    bind("module", module.get());
    EXPECT_TRUE(check("module is sys.modules['os']"));
    EXPECT_TRUE(check("len(calls) == 1 and calls[0][1] == {}"));
    exec("args = calls[0][0]\n");
    EXPECT_TRUE(check("len(args) == 4"));
    EXPECT_TRUE(check("args[0] is os_name"));
    EXPECT_TRUE(check("args[1] is core_dict"));
    // Locals must be a separate empty dict, not the globals dict passed a second time.
    EXPECT_TRUE(check("type(args[2]) is dict and args[2] == {} and args[2] is not core_dict"));
    EXPECT_TRUE(check("type(args[3]) is list and args[3] == []"));
}

// A non-null names list reaches the hook as the same object, in fourth position, with its contents
// unchanged.
TEST_F(ImportTest, PassesTheGivenListOfNames) {
    Ref names = eval("['path', 'sep']");
    bind("names", names.get());
    Ref module = import_module(name("os").get(), names.get());
    ASSERT_TRUE(module) << take_pending();
    EXPECT_TRUE(check("calls[0][0][3] is names and names == ['path', 'sep']"));
}

// Locals and fromlist are built anew for each call, so two imports never share either object.
TEST_F(ImportTest, EachCallGetsNewLocals) {
    Ref first = import_module(name("os").get(), nullptr);
    Ref second = import_module(name("os").get(), nullptr);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(check("calls[0][0][2] is not calls[1][0][2] and calls[0][0][3] is not calls[1][0][3]"));
}

// import_module reads __builtin__.__import__ at every call instead of caching it. After the swap,
// 'sys' goes only to later_import, and `calls` still holds just 'os'.
TEST_F(ImportTest, LooksTheHookUpAtEveryCall) {
    ASSERT_TRUE(import_module(name("os").get(), nullptr));
    exec(R"(
later = []
def later_import(*args):
    later.append(args[0])
    return real_import(*args)
__builtin__.__import__ = later_import
)");
    ASSERT_TRUE(import_module(name("sys").get(), nullptr));
    EXPECT_TRUE(check("[args[0] for args, kwargs in calls] == ['os'] and later == ['sys']"));
}

// Dotted names follow __import__ rules. With an empty fromlist, 'os.path' gives the top package
// os. With ['join'], it gives the os.path module itself. 'xml.dom' with no list gives xml.
TEST_F(ImportTest, DottedNames) {
    Ref top = import_module(name("os.path").get(), nullptr);
    bind("top", top.get());
    EXPECT_TRUE(check("top is sys.modules['os']"));

    Ref names = eval("['join']");
    Ref inner = import_module(name("os.path").get(), names.get());
    bind("inner", inner.get());
    EXPECT_TRUE(check("inner is sys.modules['os.path'] and inner is not top"));

    Ref package = import_module(name("xml.dom").get(), nullptr);
    bind("package", package.get());
    EXPECT_TRUE(check("package is sys.modules['xml']"));
}

// Each failure returns null and leaves the exception pending unchanged: the ImportError from the
// real hook, the hook's own KeyError, and an AttributeError when __builtin__ has no __import__ at
// all.
TEST_F(ImportTest, Failures) {
    EXPECT_FALSE(import_module(name("no_such_module_anywhere").get(), nullptr));
    // take_pending formats the pending exception as "Type: message".
    EXPECT_EQ(take_pending(), "ImportError: No module named no_such_module_anywhere");

    exec("def refusing(*args):\n    raise KeyError('refused')\n__builtin__.__import__ = refusing\n");
    EXPECT_FALSE(import_module(name("os").get(), nullptr));
    EXPECT_EQ(take_pending(), "KeyError: 'refused'");

    // TearDown assigns real_import back after this deletion.
    exec("del __builtin__.__import__\n");
    EXPECT_FALSE(import_module(name("os").get(), nullptr));
    EXPECT_EQ(take_pending(), "AttributeError: 'module' object has no attribute '__import__'");
}

// Reference balance over 100 calls that alternate between a names list and null. Only the returned
// Ref adds a reference to the module, and neither argument gains or loses one.
TEST_F(ImportTest, ReferencesComeBack) {
    Ref os_name = name("os");
    Ref names = eval("['path']");
    Ref module = eval("sys.modules['os']");
    // With the recording hook removed, `calls` stops keeping argument tuples alive. Those tuples
    // would raise the counts of os_name and names.
    exec("__builtin__.__import__ = real_import\n");
    const Py_ssize_t name_count = Py_REFCNT(os_name.get());
    const Py_ssize_t names_count = Py_REFCNT(names.get());
    const Py_ssize_t module_count = Py_REFCNT(module.get());
    for (int i = 0; i < 100; ++i) {
        Ref imported = import_module(os_name.get(), i % 2 == 0 ? names.get() : nullptr);
        ASSERT_EQ(imported.get(), module.get());
        // Exactly one extra reference exists here, because the previous iteration's `imported` was
        // destroyed at the end of its loop body.
        EXPECT_EQ(Py_REFCNT(module.get()), module_count + 1);
    }
    EXPECT_EQ(Py_REFCNT(os_name.get()), name_count);
    EXPECT_EQ(Py_REFCNT(names.get()), names_count);
    EXPECT_EQ(Py_REFCNT(module.get()), module_count);
}

class GlobalTest : public EmbeddedTest {};

// get_global returns a new reference. The baseline count N is taken while this test holds its own
// reference. With `value` alive the count is N again, and after the scope closes it is N-1.
TEST_F(GlobalTest, FoundGivesANewReference) {
    Ref apptype_name = Ref::steal(PyString_FromString("apptype"));
    PyObject* apptype = PyObject_GetAttr(g_state.module, apptype_name.get());
    ASSERT_NE(apptype, nullptr);
    const Py_ssize_t count = Py_REFCNT(apptype);
    // The raw pointer stays valid after this decref only because the module attribute still holds
    // the object.
    Py_DECREF(apptype);
    {
        Ref value = get_global(g_state.module, apptype_name.get());
        ASSERT_EQ(value.get(), apptype);
        EXPECT_EQ(Py_REFCNT(apptype), count);
        EXPECT_STREQ(PyString_AsString(value.get()), "quendrill");
    }
    EXPECT_EQ(Py_REFCNT(apptype), count - 1);
}

// A missing name raises NameError whose value is the very name object passed in, not a formatted
// message. PyErr_Restore hands the exception back to take_pending.
TEST_F(GlobalTest, MissingNameIsANameErrorWhoseValueIsTheName) {
    exec("import core\nsaved = core.apptype\ndel core.apptype\n");
    Ref apptype_name = Ref::steal(PyString_FromString("apptype"));
    EXPECT_FALSE(get_global(g_state.module, apptype_name.get()));
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    EXPECT_EQ(type, PyExc_NameError);
    EXPECT_EQ(value, apptype_name.get());
    PyErr_Restore(type, value, traceback);
    EXPECT_EQ(take_pending(), "NameError: apptype");
    // Restoring core.apptype keeps later tests from seeing the deletion.
    exec("core.apptype = saved\n");
}

// Whatever the fetch raises, the original exception is discarded and a NameError naming the
// requested name takes its place. This covers a ValueError from __getattr__, a KeyboardInterrupt
// from a property, and a name missing from the builtins module.
TEST_F(GlobalTest, AnyFailingFetchBecomesANameError) {
    exec(R"(
class Namespace(object):
    def __getattr__(self, name):
        raise ValueError('fetch failed for ' + name)
    @property
    def interrupted(self):
        raise KeyboardInterrupt()
namespace = Namespace()
)");
    Ref namespace_object = eval("namespace");
    EXPECT_FALSE(get_global(namespace_object.get(), Ref::steal(PyString_FromString("anything")).get()));
    EXPECT_EQ(take_pending(), "NameError: anything");
    EXPECT_FALSE(get_global(namespace_object.get(), Ref::steal(PyString_FromString("interrupted")).get()));
    EXPECT_EQ(take_pending(), "NameError: interrupted");
    EXPECT_FALSE(get_global(g_state.builtins, Ref::steal(PyString_FromString("no_such_builtin")).get()));
    EXPECT_EQ(take_pending(), "NameError: no_such_builtin");
}

class TruthTest : public EmbeddedTest {};

// is_true gives 1 or 0 by Python truth rules: numbers by zero, strings and containers by length,
// objects through __len__ or __nonzero__, and plain objects true.
TEST_F(TruthTest, Values) {
    EXPECT_EQ(is_true(Py_True), 1);
    EXPECT_EQ(is_true(Py_False), 0);
    EXPECT_EQ(is_true(Py_None), 0);
    exec(R"(
class Empty(object):
    def __len__(self):
        return 0
class Yes(object):
    def __nonzero__(self):
        return True
)");
    const std::pair<const char*, int> cases[] = {
        {"0", 0}, {"7", 1}, {"-1", 1}, {"0.0", 0}, {"''", 0}, {"'x'", 1}, {"u''", 0}, {"[]", 0}, {"[0]", 1},
        {"{}", 0}, {"()", 0}, {"object()", 1}, {"Empty()", 0}, {"Yes()", 1}, {"1 == 1", 1}, {"1 == 2", 0}};
    for (const auto& [source, expected] : cases) {
        Ref value = eval(source);
        ASSERT_TRUE(value) << source;
        EXPECT_EQ(is_true(value.get()), expected) << source;
        // An empty take_pending() result confirms that a successful test leaves no exception
        // pending.
        EXPECT_EQ(take_pending(), "") << source;
    }
}

// A failing truth test gives -1 with an exception pending. A raising __nonzero__ passes its
// ValueError through, and a negative __len__ makes the interpreter raise a ValueError of its own.
TEST_F(TruthTest, RaisingTruthTest) {
    exec(R"(
class Untrue(object):
    def __nonzero__(self):
        raise ValueError('no truth')
class BadLength(object):
    def __len__(self):
        return -5
)");
    Ref untrue = eval("Untrue()");
    EXPECT_EQ(is_true(untrue.get()), -1);
    EXPECT_EQ(take_pending(), "ValueError: no truth");
    Ref bad_length = eval("BadLength()");
    EXPECT_EQ(is_true(bad_length.get()), -1);
    EXPECT_EQ(take_pending(), "ValueError: __len__() should return >= 0");
}

}  // namespace
}  // namespace core_test

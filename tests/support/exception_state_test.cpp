// ExceptionState: the handled-exception protocol of try statements (get_handled_exception, save and
// restore) and the pending exception taken out and put back.
#include "tests/support/embedded.h"

#include "core/support/traceback.h"

namespace core_test {
namespace {

using core::support::ExceptionState;
using core::support::failed_at;
using core::support::g_failure;
using core::support::get_handled_exception;
using core::support::restore_exception_state;
using core::support::save_exception_state;
using core::support::take_exception;

class ExceptionStateTest : public EmbeddedTest {
protected:
    void SetUp() override {
        EmbeddedTest::SetUp();
        exec(R"(
import weakref
seen_while_released = []
class Witness(Exception):
    """Notes what sys.exc_info() reports at the moment it is released."""
    def __del__(self):
        seen_while_released.append(sys.exc_info()[1])
class Picky(Exception):
    """Cannot be made from a plain argument: its constructor raises."""
    def __init__(self, *args):
        raise KeyError('picky')
)");
    }

    static PyThreadState* thread() { return PyThreadState_GET(); }

    // Makes `value` (an exception instance) the handled exception, held by the thread state alone.
    static void make_handled(Ref value) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.get())), value.get());
        value.reset();
        ExceptionState handled = get_handled_exception();
    }
};

TEST_F(ExceptionStateTest, TakesThePendingExceptionNormalised) {
    PyErr_SetString(PyExc_ValueError, "boom");
    ExceptionState handled = get_handled_exception();
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(handled.type.get(), PyExc_ValueError);
    ASSERT_TRUE(handled.value);
    EXPECT_TRUE(PyObject_IsInstance(handled.value.get(), PyExc_ValueError) == 1);
    EXPECT_FALSE(handled.traceback);
    // The thread state holds the same objects, with references of its own.
    EXPECT_EQ(thread()->exc_type, handled.type.get());
    EXPECT_EQ(thread()->exc_value, handled.value.get());
    EXPECT_EQ(thread()->exc_traceback, nullptr);
    EXPECT_EQ(Py_REFCNT(handled.value.get()), 2);
    bind("value", handled.value.get());
    EXPECT_TRUE(check("sys.exc_info()[0] is ValueError and sys.exc_info()[1] is value and sys.exc_info()[2] is None"));
    EXPECT_TRUE(check("str(value) == 'boom'"));
}

TEST_F(ExceptionStateTest, KeepsTheTraceback) {
    PyErr_SetString(PyExc_ValueError, "boom");
    (void)failed_at(61, "core/launcher/reports.cpp", 40);
    core::support::add_traceback_entry(core::support::in_run);
    ExceptionState handled = get_handled_exception();
    ASSERT_TRUE(handled.traceback);
    EXPECT_EQ(thread()->exc_traceback, handled.traceback.get());
    EXPECT_EQ(Py_REFCNT(handled.traceback.get()), 2);
    bind("tb", handled.traceback.get());
    EXPECT_TRUE(check("sys.exc_info()[2] is tb and tb.tb_lineno == 61 and tb.tb_next is None"));
}

TEST_F(ExceptionStateTest, ExceptionOfAFailingConstructorBecomesTheHandledOne) {
    // The interpreter's normalisation puts the constructor's exception in place of the one that
    // cannot be made; the argument of the lost one is released.
    Ref argument = Ref::steal(PyString_FromString("argument"));
    const Py_ssize_t argument_count = Py_REFCNT(argument.get());
    PyErr_SetObject(get("Picky"), argument.get());

    ExceptionState handled = get_handled_exception();
    EXPECT_EQ(take_pending(), "");
    EXPECT_EQ(handled.type.get(), PyExc_KeyError);
    EXPECT_EQ(thread()->exc_value, handled.value.get());
    bind("value", handled.value.get());
    EXPECT_TRUE(check("type(value) is KeyError and value.args == ('picky',)"));
    // Once the new exception and its traceback (whose frame holds the argument) are gone, so
    // is every reference to the argument.
    exec("del value\n");
    handled = {};
    restore_exception_state(ExceptionState{});
    EXPECT_EQ(Py_REFCNT(argument.get()), argument_count);
}

TEST_F(ExceptionStateTest, OldHandledIsReleasedAfterTheNewIsInPlace) {
    make_handled(eval("Witness('old')"));
    PyErr_SetString(PyExc_ValueError, "new");
    ExceptionState handled = get_handled_exception();
    bind("new", handled.value.get());
    EXPECT_TRUE(check("len(seen_while_released) == 1 and seen_while_released[0] is new"));
}

TEST_F(ExceptionStateTest, SaveTakesReferencesAndChangesNothing) {
    {
        // Nothing handled: the parts are absent (or None, as the interpreter leaves them after a
        // frame that caught something), exactly as the thread state has them.
        ExceptionState nothing = save_exception_state();
        EXPECT_EQ(nothing.type.get(), thread()->exc_type);
        EXPECT_EQ(nothing.value.get(), thread()->exc_value);
        EXPECT_EQ(nothing.traceback.get(), thread()->exc_traceback);
        EXPECT_FALSE(nothing.value || nothing.traceback);
    }
    PyErr_SetString(PyExc_ValueError, "boom");
    (void)failed_at(17, "core/launcher/environment.cpp", 26);
    core::support::add_traceback_entry(core::support::in_run);
    ExceptionState handled = get_handled_exception();
    const Py_ssize_t value_count = Py_REFCNT(handled.value.get());
    const Py_ssize_t traceback_count = Py_REFCNT(handled.traceback.get());
    {
        ExceptionState saved = save_exception_state();
        EXPECT_EQ(saved.type.get(), PyExc_ValueError);
        EXPECT_EQ(saved.value.get(), handled.value.get());
        EXPECT_EQ(saved.traceback.get(), handled.traceback.get());
        EXPECT_EQ(Py_REFCNT(handled.value.get()), value_count + 1);
        EXPECT_EQ(Py_REFCNT(handled.traceback.get()), traceback_count + 1);
        EXPECT_EQ(thread()->exc_value, handled.value.get());
    }
    EXPECT_EQ(Py_REFCNT(handled.value.get()), value_count);
    EXPECT_EQ(Py_REFCNT(handled.traceback.get()), traceback_count);
}

TEST_F(ExceptionStateTest, RestoreHandsTheReferencesOver) {
    Ref value = eval("KeyError('saved')");
    bind("value", value.get());
    const Py_ssize_t count = Py_REFCNT(value.get());
    ExceptionState saved{Ref::borrow(PyExc_KeyError), Ref::borrow(value.get()), Ref()};
    restore_exception_state(std::move(saved));
    EXPECT_FALSE(saved.type || saved.value || saved.traceback);
    EXPECT_EQ(thread()->exc_value, value.get());
    EXPECT_EQ(Py_REFCNT(value.get()), count + 1);
    EXPECT_TRUE(check("sys.exc_info()[1] is value"));

    // Restoring an empty state empties the handled exception and releases what it held.
    restore_exception_state(ExceptionState{});
    EXPECT_EQ(thread()->exc_type, nullptr);
    EXPECT_EQ(thread()->exc_value, nullptr);
    EXPECT_EQ(Py_REFCNT(value.get()), count);
}

TEST_F(ExceptionStateTest, RestoreReleasesTheOldAfterTheNewIsInPlace) {
    make_handled(eval("Witness('old')"));
    Ref value = eval("KeyError('saved')");
    restore_exception_state(ExceptionState{Ref::borrow(PyExc_KeyError), Ref::borrow(value.get()), Ref()});
    bind("value", value.get());
    EXPECT_TRUE(check("len(seen_while_released) == 1 and seen_while_released[0] is value"));
}

TEST_F(ExceptionStateTest, TryStatementPutsBackWhatWasHandledBefore) {
    make_handled(eval("LookupError('outer')"));
    Ref outer = Ref::borrow(thread()->exc_value);
    {
        ExceptionState saved = save_exception_state();
        exec("caught = Witness('inner')\n");
        PyErr_SetObject(get("Witness"), get("caught"));
        ExceptionState handled = get_handled_exception();
        EXPECT_TRUE(check("sys.exc_info()[1] is caught"));
        exec("del caught\n");
        handled = {};
        restore_exception_state(std::move(saved));
    }
    bind("outer", outer.get());
    EXPECT_TRUE(check("sys.exc_info()[1] is outer"));
    // The clause's exception is gone once the try statement ended, and it was released while
    // the outer one was already back in place.
    EXPECT_TRUE(check("len(seen_while_released) == 1 and seen_while_released[0] is outer"));
}

TEST_F(ExceptionStateTest, TakeExceptionAddsTheEntryAndHandlesIt) {
    make_handled(eval("LookupError('outer')"));
    ExceptionState saved = save_exception_state();
    PyErr_SetString(PyExc_ValueError, "taken");
    (void)failed_at(61, "core/launcher/reports.cpp", 70);
    ExceptionState handled = take_exception(core::support::in_run);
    EXPECT_EQ(thread()->exc_value, handled.value.get());
    bind("tb", handled.traceback.get());
    EXPECT_TRUE(check("tb.tb_lineno == 61 and tb.tb_frame.f_code.co_name == 'core.run (core/launcher/reports.cpp:70)'"));
    EXPECT_TRUE(saved.value);
    restore_exception_state(std::move(saved));
}

TEST_F(ExceptionStateTest, PendingIsTakenAsItIsAndRestored) {
    // Taken without normalising: the value stays the plain argument, and nothing runs.
    Ref argument = Ref::steal(PyString_FromString("argument"));
    PyErr_SetObject(get("Picky"), argument.get());
    ExceptionState pending = ExceptionState::take_pending();
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(pending.type.get(), get("Picky"));
    EXPECT_EQ(pending.value.get(), argument.get());
    EXPECT_FALSE(pending.traceback);
    const Py_ssize_t argument_count = Py_REFCNT(argument.get());

    pending.restore_pending();
    EXPECT_FALSE(pending.type || pending.value || pending.traceback);
    EXPECT_EQ(Py_REFCNT(argument.get()), argument_count);
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    EXPECT_EQ(type, get("Picky"));
    EXPECT_EQ(value, argument.get());
    EXPECT_EQ(traceback, nullptr);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);

    // Nothing pending: three empty parts, and restoring them leaves nothing pending.
    ExceptionState nothing = ExceptionState::take_pending();
    EXPECT_FALSE(nothing.type || nothing.value || nothing.traceback);
    nothing.restore_pending();
    EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace core_test

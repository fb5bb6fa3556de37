// The embedded interpreter with the module loaded, and small helpers for the support tests.
#pragma once

#include "core/support/python.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/state.h"
#include "core/support/operations.h"

extern "C" void initcore();

namespace core_test {

using core::support::Ref;
using core::support::Status;

// Starts the interpreter and loads the module once per process: initcore creates the module
// "core" (in sys.modules) and fills core::g_state.
inline void load_core() {
    if (Py_IsInitialized()) return;
    Py_Initialize();
    initcore();
    if (PyErr_Occurred() || core::g_state.module == nullptr) {
        PyErr_Print();
        std::abort();
    }
}

// The text of a pending exception, "Type: message", taken and cleared; "" when none is pending.
inline std::string take_pending() {
    if (!PyErr_Occurred()) return "";
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string text = PyExceptionClass_Check(type) ? PyExceptionClass_Name(type) : "?";
    const char* dot = std::strrchr(text.c_str(), '.');
    if (dot != nullptr) text = dot + 1;
    Ref message = Ref::steal(value != nullptr ? PyObject_Str(value) : nullptr);
    if (message) text += std::string(": ") + PyString_AsString(message.get());
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return text;
}

// Each test gets a fresh namespace in which it runs Python source.
class EmbeddedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { load_core(); }

    void SetUp() override {
        ns_ = Ref::steal(PyDict_New());
        ASSERT_TRUE(ns_);
        ASSERT_EQ(PyDict_SetItemString(ns_.get(), "__builtins__", PyEval_GetBuiltins()), 0);
        exec("import sys, __builtin__\n");
    }

    void TearDown() override {
        EXPECT_EQ(take_pending(), "") << "an exception was left pending";
        // No handled exception carries over into the next test.
        PyThreadState* thread = PyThreadState_GET();
        Py_CLEAR(thread->exc_type);
        Py_CLEAR(thread->exc_value);
        Py_CLEAR(thread->exc_traceback);
        ns_.reset();
    }

    // Runs statements in the test's namespace; a failure fails the test with its exception.
    void exec(const char* source) {
        Ref result = Ref::steal(PyRun_String(source, Py_file_input, ns_.get(), ns_.get()));
        if (!result) ADD_FAILURE() << "Python source failed: " << take_pending() << "\n" << source;
    }

    // The value of an expression in the test's namespace (new reference), or empty with the
    // failure reported.
    Ref eval(const char* expression) {
        Ref result = Ref::steal(PyRun_String(expression, Py_eval_input, ns_.get(), ns_.get()));
        if (!result) ADD_FAILURE() << "Python expression failed: " << take_pending() << "\n" << expression;
        return result;
    }

    // The truth of an expression; false when it fails.
    bool check(const char* expression) {
        Ref result = eval(expression);
        return result && PyObject_IsTrue(result.get()) == 1;
    }

    // Binds a name in the test's namespace.
    void bind(const char* name, PyObject* value) { ASSERT_EQ(PyDict_SetItemString(ns_.get(), name, value), 0); }

    // A name of the test's namespace, borrowed.
    PyObject* get(const char* name) { return PyDict_GetItemString(ns_.get(), name); }

    Ref ns_;
};

}  // namespace core_test

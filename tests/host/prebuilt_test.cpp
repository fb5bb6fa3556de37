// The prebuilt modules' code objects as the host hands them out: complete, with their names the
// interpreter's interned strings and the hashes those strings carry the running interpreter's, in
// an interpreter that hashes as the one that wrote the table and, with --hash-randomization, in
// one that does not.
#include "core/support/python.h"
#include "core/support/ref.h"
#include "host/prebuilt_importer.h"
#include "host/prebuilt_modules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using core::support::Ref;

bool hashes_randomized = false;

TEST(PrebuiltCode, TheTableHashesAsThisInterpreterDoesUnlessItRandomisesHashes) {
    Ref probe = Ref::steal(PyString_FromString(quendrill_prebuilt_hash_probe.text));
    ASSERT_TRUE(probe);
    EXPECT_EQ(PyObject_Hash(probe.get()) == quendrill_prebuilt_hash_probe.hash, !hashes_randomized);
}

// The names of `code` and of the code objects nested in it that fail a check, with the reason.
void check_names(PyObject* code, std::vector<std::string>& faults) {
    PyCodeObject* object = reinterpret_cast<PyCodeObject*>(code);
    for (PyObject* names : {object->co_names, object->co_varnames, object->co_freevars, object->co_cellvars}) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
            PyObject* name = PyTuple_GET_ITEM(names, i);
            const std::string text = PyString_AS_STRING(name);
            Ref fresh = Ref::steal(PyString_FromString(text.c_str()));
            // The fresh string's hash is computed now; the name's may have come with the table.
            if (PyObject_Hash(fresh.get()) != PyObject_Hash(name)) faults.push_back(text + ": hash");
            PyObject* interned = fresh.release();
            PyString_InternInPlace(&interned);
            if (interned != name) faults.push_back(text + ": not the interned string");
            Py_DECREF(interned);
        }
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(object->co_consts); ++i) {
        PyObject* constant = PyTuple_GET_ITEM(object->co_consts, i);
        if (PyCode_Check(constant)) check_names(constant, faults);
    }
}

TEST(PrebuiltCode, EveryModuleIsCompleteWithInternedNamesAndTheirHashes) {
    int modules = 0;
    for (quendrill_prebuilt_module* row = quendrill_prebuilt_modules; row->name != nullptr; ++row) {
        ASSERT_EQ(host::prebuilt_module(row->name), row);
        Ref code = Ref::steal(host::prebuilt_code(*row));
        ASSERT_TRUE(code && PyCode_Check(code.get())) << row->name;
        std::vector<std::string> faults;
        check_names(code.get(), faults);
        EXPECT_TRUE(faults.empty()) << row->name << ": " << faults.front();
        ++modules;
    }
    EXPECT_GT(modules, 5);
}

TEST(PrebuiltCode, RunsAsItsModule) {
    quendrill_prebuilt_module* posixpath = host::prebuilt_module("posixpath");
    ASSERT_NE(posixpath, nullptr);
    Ref code = Ref::steal(host::prebuilt_code(*posixpath));
    ASSERT_TRUE(code);
    Ref module = Ref::steal(PyImport_ExecCodeModule(const_cast<char*>("prebuilt_posixpath"), code.get()));
    ASSERT_TRUE(module) << (PyErr_Print(), "");
    Ref joined = Ref::steal(PyObject_CallMethod(module.get(), const_cast<char*>("join"), const_cast<char*>("ss"),
                                                "a", "b"));
    ASSERT_TRUE(joined && PyString_Check(joined.get()));
    EXPECT_STREQ(PyString_AS_STRING(joined.get()), "a/b");
}

TEST(PrebuiltCode, AModuleNotInTheTableIsNoFailure) {
    EXPECT_EQ(host::prebuilt_module("no_such_prebuilt_module"), nullptr);
    EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    hashes_randomized = argc > 1 && std::strcmp(argv[1], "--hash-randomization") == 0;
    if (hashes_randomized) {
#if PY_VERSION_HEX >= 0x02070300
        Py_HashRandomizationFlag = 1;
#else
        std::printf("this interpreter does not randomise hashes\n");
        return 77;
#endif
    }
    Py_Initialize();
    return RUN_ALL_TESTS();
}

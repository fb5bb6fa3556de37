// The command-line scan: the first recognised option is taken and removed from params.
#include "core/launcher/launcher.h"
#include "core/state.h"
#include "core/support/line_map.h"

namespace core::launcher {

namespace {

// params = sys.argv[1:] when the caller passed nothing; a new empty list for a short argv.
Status default_params(RunLocals& locals) noexcept {
    if (locals.params.get() != Py_None) return Status::ok;
    locals.params = Ref::steal(PyList_New(0));
    if (!locals.params) return CORE_FAILED(line::default_params);
    Ref argv = global_chain({names().sys, names().argv});
    if (!argv) return CORE_FAILED(line::argv_length);
    const Py_ssize_t length = PyObject_Size(argv.get());
    if (length < 0) return CORE_FAILED(line::argv_length);
    argv.reset();
    if (length < 2) return Status::ok;
    argv = global_chain({names().sys, names().argv});
    if (!argv) return CORE_FAILED(line::argv_slice);
    Ref rest = Ref::steal(PySequence_GetSlice(argv.get(), 1, PY_SSIZE_T_MAX));
    if (!rest) return CORE_FAILED(line::argv_slice);
    locals.params = std::move(rest);
    return Status::ok;
}

// params[index + offset] when params is an exact list, index an exact int and the position
// inside the list (borrowed): what the generic subscript gives, without its dispatch.
// nullptr where the generic subscript must answer, its errors included.
PyObject* list_element(PyObject* params, PyObject* index, long offset = 0) noexcept {
    if (!PyList_CheckExact(params) || !PyInt_CheckExact(index)) return nullptr;
    const long at = PyInt_AS_LONG(index) + offset;
    if (at < 0 || at >= PyList_GET_SIZE(params)) return nullptr;
    return PyList_GET_ITEM(params, at);
}

// 1 when params[index] == literal, 0 when not, -1 on failure.
int element_equals(PyObject* params, PyObject* index, PyObject* literal) noexcept {
    // An exact string compared with an exact string: equality of bytes, and no code can run.
    PyObject* fast = list_element(params, index);
    if (fast != nullptr && PyString_CheckExact(fast)) return _PyString_Eq(fast, literal);
    Ref element = Ref::steal(PyObject_GetItem(params, index));
    if (!element) return -1;
    Ref equal = Ref::steal(PyObject_RichCompare(element.get(), literal, Py_EQ));
    if (!equal) return -1;
    element.reset();
    return support::is_true(equal.get());
}

// index <op> len(params) - 1, with the length taken afresh.
int compare_with_last_index(PyObject* params, PyObject* index, int op) noexcept {
    const Py_ssize_t length = PyObject_Size(params);
    if (length < 0) return -1;
    if (PyInt_CheckExact(index)) {
        // Two ints compare by value; the integer object for the last index is not needed.
        const long at = PyInt_AS_LONG(index);
        return op == Py_LT ? at < length - 1 : at >= length - 1;
    }
    Ref last = Ref::steal(PyInt_FromSsize_t(length - 1));
    if (!last) return -1;
    Ref result = Ref::steal(PyObject_RichCompare(index, last.get(), op));
    if (!result) return -1;
    return support::is_true(result.get());
}

// Takes params[index + 1] as the option's value, then deletes the value and the option.
Status consume_option(PyObject* params, PyObject* index, Ref& value_out, int take_line,
                      int delete_value_line, int delete_option_line) noexcept {
    // An exact list holding both elements: the same fetch and deletions, in the same order,
    // without the integer objects and the generic subscript. value_out keeps the value alive,
    // so the first deletion runs no code and the option is still at `at`.
    if (PyObject* value = list_element(params, index, 1)) {
        const Py_ssize_t at = PyInt_AS_LONG(index);
        value_out = Ref::borrow(value);
        if (PyList_SetSlice(params, at + 1, at + 2, nullptr) < 0) return CORE_FAILED(delete_value_line);
        if (PyList_SetSlice(params, at, at + 1, nullptr) < 0) return CORE_FAILED(delete_option_line);
        return Status::ok;
    }
    Ref next = Ref::steal(PyNumber_Add(index, g_state.one));
    if (!next) return CORE_FAILED(take_line);
    Ref value = Ref::steal(PyObject_GetItem(params, next.get()));
    if (!value) return CORE_FAILED(take_line);
    value_out = std::move(value);
    next = Ref::steal(PyNumber_Add(index, g_state.one));
    if (!next) return CORE_FAILED(delete_value_line);
    if (PyObject_DelItem(params, next.get()) < 0) return CORE_FAILED(delete_value_line);
    if (PyObject_DelItem(params, index) < 0) return CORE_FAILED(delete_option_line);
    return Status::ok;
}

// Tests one element; `stop` is set when it was a recognised option.
Status scan_element(RunLocals& locals, PyObject* index, bool& stop) noexcept {
    const Names& n = names();
    PyObject* params = locals.params.get();

    int match = element_equals(params, index, n.option_v);
    if (match == 0) match = element_equals(params, index, n.option_version);
    if (match < 0) return CORE_FAILED(line::test_version);
    if (match == 1) {
        locals.show_version = true;
        stop = true;
        return Status::ok;
    }

    match = element_equals(params, index, n.option_mode);
    if (match == 1) match = compare_with_last_index(params, index, Py_LT);
    if (match < 0) return CORE_FAILED(line::test_mode);
    if (match == 1) {
        stop = true;
        return consume_option(params, index, locals.selected_mode, line::take_mode,
                              line::delete_mode_value, line::delete_mode_option);
    }

    match = element_equals(params, index, n.option_get_infohash);
    if (match < 0) return CORE_FAILED(line::test_infohash);
    if (match == 0) return Status::ok;
    const int missing = compare_with_last_index(params, index, Py_GE);
    if (missing < 0) return CORE_FAILED(line::test_path_missing);
    if (missing == 1) {
        Ref stderr_stream = global_chain({n.sys, n.stderr_name});
        if (!stderr_stream) return CORE_FAILED(line::report_missing_path);
        if (support::print_one(stderr_stream.get(), n.missing_path) != Status::ok)
            return CORE_FAILED(line::report_missing_path);
        stderr_stream.reset();
        if (call_sys_exit(g_state.exits.missing_path, line::exit_missing_path) != Status::ok)
            return Status::failed;
    }
    stop = true;
    if (consume_option(params, index, locals.torrent_path, line::take_path,
                       line::delete_path_value, line::delete_path_option) != Status::ok)
        return Status::failed;
    locals.get_infohash = true;
    return Status::ok;
}

}  // namespace

Status scan_command_line(RunLocals& locals) noexcept {
    if (default_params(locals) != Status::ok) return Status::failed;
    locals.selected_mode = Ref::borrow(Py_None);
    locals.torrent_path = Ref::borrow(Py_None);

    const Py_ssize_t length = PyObject_Size(locals.params.get());
    if (length < 0) return CORE_FAILED(line::scan_loop);
    if (g_state.xrange == reinterpret_cast<PyObject*>(&PyRange_Type)) {
        // The builtin xrange, whose iterator yields the ints 0 to length - 1: made here directly.
        for (Py_ssize_t i = 0; i < length; ++i) {
            Ref index = Ref::steal(PyInt_FromSsize_t(i));
            if (!index) return CORE_FAILED(line::scan_loop);
            bool stop = false;
            if (scan_element(locals, index.get(), stop) != Status::ok) return Status::failed;
            if (stop) return Status::ok;
        }
        return Status::ok;
    }
    Ref count = Ref::steal(PyInt_FromSsize_t(length));
    if (!count) return CORE_FAILED(line::scan_loop);
    Ref range = call_with(g_state.xrange, count.get());
    if (!range) return CORE_FAILED(line::scan_loop);
    Ref indices = Ref::steal(PyObject_GetIter(range.get()));
    if (!indices) return CORE_FAILED(line::scan_loop);
    range.reset();
    for (;;) {
        Ref index = Ref::steal(PyIter_Next(indices.get()));
        if (!index) {
            if (PyErr_Occurred()) return CORE_FAILED(line::scan_loop);
            return Status::ok;
        }
        bool stop = false;
        if (scan_element(locals, index.get(), stop) != Status::ok) return Status::failed;
        if (stop) return Status::ok;
    }
}

}  // namespace core::launcher

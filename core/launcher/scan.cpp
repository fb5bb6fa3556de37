// The command-line scan: the first recognised option is taken and removed from params.
#include "core/launcher/launcher.h"
#include "core/state.h"
#include "core/support/line_map.h"

static constexpr char source_file[] = "core/launcher/scan.cpp";

namespace core::launcher {

namespace {

// params = sys.argv[1:] when the caller passed nothing; a new empty list for a short argv.
Status default_params(RunLocals& locals) noexcept {
    // A caller-given params is used as it is; only None triggers the default. The length check and
    // the slice each read sys.argv afresh. For example, argv [prog, '-v'] has length 2 and gives
    // params ['-v'], while argv [prog] leaves params as the new empty list.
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
    // PY_SSIZE_T_MAX as the upper bound makes this the [1:] slice.
    Ref rest = Ref::steal(PySequence_GetSlice(argv.get(), 1, PY_SSIZE_T_MAX));
    if (!rest) return CORE_FAILED(line::argv_slice);
    locals.params = std::move(rest);
    return Status::ok;
}

// 1 when params[index] == literal, 0 when not, -1 on failure.
int element_equals(PyObject* params, PyObject* index, PyObject* literal) noexcept {
    // The element is subscripted with the index object itself. A failed subscript or comparison
    // returns -1 with the exception set.
    Ref element = Ref::steal(PyObject_GetItem(params, index));
    if (!element) return -1;
    Ref equal = Ref::steal(PyObject_RichCompare(element.get(), literal, Py_EQ));
    if (!equal) return -1;
    element.reset();
    return support::is_true(equal.get());
}

// index <op> len(params) - 1, with the length taken afresh.
int compare_with_last_index(PyObject* params, PyObject* index, int op) noexcept {
    // The length is read on each call rather than cached. For example, with params of length 2 and
    // index 0, the mode test evaluates 0 < 1.
    const Py_ssize_t length = PyObject_Size(params);
    if (length < 0) return -1;
    Ref last = Ref::steal(PyInt_FromSsize_t(length - 1));
    if (!last) return -1;
    Ref result = Ref::steal(PyObject_RichCompare(index, last.get(), op));
    if (!result) return -1;
    return support::is_true(result.get());
}

// Takes params[index + 1] as the option's value, then deletes the value and the option.
Status consume_option(PyObject* params, PyObject* index, Ref& value_out, int take_line,
                      int delete_value_line, int delete_option_line) noexcept {
    // index + 1 is computed once to read the value and again to delete it. The value is deleted
    // before the option, because deleting at index first would shift the value down onto index.
    // For example, params [option, 'x', 'y'] with index 0 takes 'x' and leaves ['y'].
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

    // The long version option is tested only when the short one did not match. An error in either
    // test fails at the version test line.
    int match = element_equals(params, index, n.option_v);
    if (match == 0) match = element_equals(params, index, n.option_version);
    if (match < 0) return CORE_FAILED(line::test_version);
    if (match == 1) {
        locals.show_version = true;
        stop = true;
        return Status::ok;
    }

    match = element_equals(params, index, n.option_mode);
    // The mode option is taken only when a value can follow it. For index 1 of two elements, 1 < 1
    // is false, so the option is not taken and the same element goes on to the infohash test.
    if (match == 1) match = compare_with_last_index(params, index, Py_LT);
    if (match < 0) return CORE_FAILED(line::test_mode);
    if (match == 1) {
        stop = true;
        return consume_option(params, index, locals.selected_mode, line::take_mode,
                              line::delete_mode_value, line::delete_mode_option);
    }

    // A non-matching element returns ok with stop unset, so the loop moves to the next index.
    match = element_equals(params, index, n.option_get_infohash);
    if (match < 0) return CORE_FAILED(line::test_infohash);
    if (match == 0) return Status::ok;
    // index >= len(params) - 1 means the option is the last element and has no path after it. The
    // missing-path message then goes to sys.stderr and sys.exit is called, which normally ends the
    // scan with its SystemExit.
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
    // stop is set before consume_option runs, and get_infohash is set only once it has succeeded.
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
    // Both start as None on every call, so a run without these options leaves them None for the
    // later steps.
    locals.selected_mode = Ref::borrow(Py_None);
    locals.torrent_path = Ref::borrow(Py_None);

    const Py_ssize_t length = PyObject_Size(locals.params.get());
    if (length < 0) return CORE_FAILED(line::scan_loop);
    Ref count = Ref::steal(PyInt_FromSsize_t(length));
    if (!count) return CORE_FAILED(line::scan_loop);
    // The indices come from iterating xrange(len(params)), with the length taken once before the
    // loop, as a for loop would. The scan stops at the first recognised option, so no element is
    // tested after params has been shortened.
    Ref range = call_with(g_state.xrange, count.get());
    if (!range) return CORE_FAILED(line::scan_loop);
    Ref indices = Ref::steal(PyObject_GetIter(range.get()));
    if (!indices) return CORE_FAILED(line::scan_loop);
    range.reset();
    for (;;) {
        Ref index = Ref::steal(PyIter_Next(indices.get()));
        if (!index) {
            // PyIter_Next returns null both at the end and on error; only a set exception counts
            // as a failure.
            if (PyErr_Occurred()) return CORE_FAILED(line::scan_loop);
            return Status::ok;
        }
        bool stop = false;
        if (scan_element(locals, index.get(), stop) != Status::ok) return Status::failed;
        if (stop) return Status::ok;
    }
}

}  // namespace core::launcher

// Program directory and the engine's compatibility importer.
#include "core/launcher/launcher.h"
#include "core/state.h"
#include "core/support/line_map.h"

static constexpr char source_file[] = "core/launcher/environment.cpp";

namespace core::launcher {

namespace {

// argv[0] as the interpreter indexes it: lists and tuples directly, other sequences by their
// item slot, anything else by subscript.
Ref first_element(PyObject* argv) noexcept {
    // An empty list or tuple skips both fast paths and reaches PySequence_GetItem, which raises
    // IndexError for index 0, so compute_program_dir fails at its line.
    if ((PyList_CheckExact(argv) && PyList_GET_SIZE(argv) > 0))
        return Ref::borrow(PyList_GET_ITEM(argv, 0));
    if ((PyTuple_CheckExact(argv) && PyTuple_GET_SIZE(argv) > 0))
        return Ref::borrow(PyTuple_GET_ITEM(argv, 0));
    PySequenceMethods* sequence = Py_TYPE(argv)->tp_as_sequence;
    if (sequence != nullptr && sequence->sq_item != nullptr)
        return Ref::steal(PySequence_GetItem(argv, 0));
    // Objects without sq_item, such as a dict, are subscripted with g_state.zero as the key.
    return Ref::steal(PyObject_GetItem(argv, g_state.zero));
}

// Mirrors os.path.abspath(os.path.dirname(sys.argv[0])). It looks up abspath, dirname and argv in
// that order before either call. For example, argv[0] 'dist/quendrill' gives dirname 'dist', which
// abspath then makes absolute against the current directory.
Status compute_program_dir(RunLocals& locals) noexcept {
    const Names& n = names();
    Ref abspath = global_chain({n.os, n.path, n.abspath});
    if (!abspath) return CORE_FAILED(line::program_dir);
    Ref dirname = global_chain({n.os, n.path, n.dirname});
    if (!dirname) return CORE_FAILED(line::program_dir);
    Ref argv = global_chain({n.sys, n.argv});
    if (!argv) return CORE_FAILED(line::program_dir);
    Ref program = first_element(argv.get());
    if (!program) return CORE_FAILED(line::program_dir);
    // program holds its own reference, so argv can be released before the two calls.
    argv.reset();
    Ref directory = call_with(dirname.get(), program.get());
    if (!directory) return CORE_FAILED(line::program_dir);
    Ref absolute = call_with(abspath.get(), directory.get());
    if (!absolute) return CORE_FAILED(line::program_dir);
    locals.program_dir = std::move(absolute);
    return Status::ok;
}

}  // namespace

Status prepare_environment(RunLocals& locals) noexcept {
    const Names& n = names();
    if (compute_program_dir(locals) != Status::ok) return Status::failed;

    // use_pycompat is read from core's globals on each call. Setting core.use_pycompat = False
    // before calling therefore skips both insertions below.
    Ref use_pycompat = global_chain({n.use_pycompat});
    if (!use_pycompat) return CORE_FAILED(line::compat_test);
    const int wanted = support::is_true(use_pycompat.get());
    if (wanted < 0) return CORE_FAILED(line::compat_test);
    use_pycompat.reset();
    if (wanted == 0) return Status::ok;

    // The hook goes to position 0 of sys.path_hooks before the archive path is added. It is
    // therefore already in place when the import system first meets that path entry.
    Ref insert_hook = global_chain({n.sys, n.path_hooks, n.insert});
    if (!insert_hook) return CORE_FAILED(line::insert_hook);
    Ref hook = global_chain({n.pycompat, n.compat});
    if (!hook) return CORE_FAILED(line::insert_hook);
    if (!call_with(insert_hook.get(), g_state.zero, hook.get())) return CORE_FAILED(line::insert_hook);

    Ref insert_path = global_chain({n.sys, n.path, n.insert});
    if (!insert_path) return CORE_FAILED(line::insert_path);
    Ref join = global_chain({n.os, n.path, n.join});
    if (!join) return CORE_FAILED(line::insert_path);
    // The archive path is program_dir joined with pycompat_file. It is put first in sys.path,
    // ahead of every existing entry.
    Ref archive = call_with(join.get(), locals.program_dir.get(), n.pycompat_file);
    if (!archive) return CORE_FAILED(line::insert_path);
    if (!call_with(insert_path.get(), g_state.zero, archive.get())) return CORE_FAILED(line::insert_path);
    return Status::ok;
}

}  // namespace core::launcher

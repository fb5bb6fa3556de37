// Preloaded into the interpreter (LD_PRELOAD) by the fault-injection test.
//
// It wraps every interpreter function through which the module core.so can fail. A call is
// counted only when its caller lies inside core.so; the N-th counted call (N from
// QUENDRILL_FAIL_AT) does not reach the interpreter but fails the way the interpreter's own
// function fails when memory runs out. Calls from anywhere else pass straight through.
//
// Environment:
//   QUENDRILL_FAIL_AT       N, the counted call to fail, or several separated by commas (N,M:
//                           both fail); unset or 0: none fails
//   QUENDRILL_FAIL_FROM     N: the N-th counted call and every one after it fail (memory that
//                           runs out for good)
//   QUENDRILL_FAULT_REPORT  file that receives "fired <N> <function> <offset> <stack>" when a
//                           failure is injected (for the first few) and "calls <count> failed
//                           <count>" when the process ends
//   QUENDRILL_FAULT_TRACE   file that receives "call <index> <function> <offset>" for every
//                           counted call
//   QUENDRILL_FAULT_MODULE  base name of the module whose calls are counted; default core.so
//   QUENDRILL_FAULT_CHECKPOINT  "K REQUESTS ANSWERS SECONDS": at the K-th counted call, before it
//                           is counted as failing or not, the process serves runs instead of going
//                           on (see serve_runs_from_checkpoint)
// <offset> is the caller's return address less the load address of core.so, in hexadecimal;
// <stack> the offsets of the return addresses of all frames in core.so, innermost first,
// separated by commas.
//
// Interpreter functions that core.so imports and that cannot fail, so are not wrapped:
// PyDict_Next, PyDict_Size (fails only for a non-dictionary), PyErr_Clear, PyErr_ExceptionMatches,
// PyErr_Fetch, PyErr_Occurred, PyErr_SetObject, PyFile_SoftSpace (swallows its own failures).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wregister"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <Python.h>
#include <frameobject.h>
#pragma GCC diagnostic pop

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// ---- where a call comes from ------------------------------------------------------------

struct Range {
    uintptr_t start, end, base;
    bool is_module;
};

constexpr int max_ranges = 256;
Range g_ranges[max_ranges];
int g_range_count = 0;

const char* module_name() noexcept {
    static const char* name = nullptr;
    if (name == nullptr) {
        const char* configured = std::getenv("QUENDRILL_FAULT_MODULE");
        name = configured != nullptr && *configured != '\0' ? configured : "core.so";
    }
    return name;
}

bool names_module(const char* path) noexcept {
    if (path == nullptr) return false;
    const char* base = std::strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    return std::strcmp(base, module_name()) == 0;
}

struct Search {
    uintptr_t address;
    bool found;
    Range range;
};

int find_object(dl_phdr_info* info, size_t, void* data) noexcept {
    auto* search = static_cast<Search*>(data);
    uintptr_t low = UINTPTR_MAX, high = 0;
    bool inside = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        const uintptr_t end = start + segment.p_memsz;
        if (start < low) low = start;
        if (end > high) high = end;
        if (search->address >= start && search->address < end) inside = true;
    }
    if (!inside) return 0;
    search->found = true;
    search->range = {low, high, info->dlpi_addr, names_module(info->dlpi_name)};
    return 1;
}

// True when `address` lies in core.so; `offset` is then its distance from the load address.
bool in_module(void* return_address, uintptr_t& offset) noexcept {
    const auto address = reinterpret_cast<uintptr_t>(return_address);
    for (int i = 0; i < g_range_count; ++i) {
        const Range& r = g_ranges[i];
        if (address >= r.start && address < r.end) {
            offset = address - r.base;
            return r.is_module;
        }
    }
    Search search{address, false, {}};
    dl_iterate_phdr(&find_object, &search);
    if (!search.found) return false;
    if (g_range_count < max_ranges) g_ranges[g_range_count++] = search.range;
    offset = address - search.range.base;
    return search.range.is_module;
}

// ---- counting and reporting -------------------------------------------------------------

constexpr int max_failures = 8;
long g_fail_at[max_failures];
int g_fail_count = -1;  // -1: not read yet
long g_fail_from = 0;   // 0: none
long g_count = 0;
long g_failed = 0;
bool g_reported = false;

// True when the counted call `index` is one of those to fail.
bool fails_at(long index) noexcept {
    if (g_fail_count < 0) {
        g_fail_count = 0;
        const char* from = std::getenv("QUENDRILL_FAIL_FROM");
        g_fail_from = from != nullptr ? std::strtol(from, nullptr, 10) : 0;
        const char* text = std::getenv("QUENDRILL_FAIL_AT");
        while (text != nullptr && *text != '\0' && g_fail_count < max_failures) {
            char* end = nullptr;
            const long value = std::strtol(text, &end, 10);
            if (end == text) break;
            if (value > 0) g_fail_at[g_fail_count++] = value;
            text = *end == ',' ? end + 1 : nullptr;
        }
    }
    for (int i = 0; i < g_fail_count; ++i) {
        if (g_fail_at[i] == index) return true;
    }
    return g_fail_from > 0 && index >= g_fail_from;
}

void append_line(const char* variable, const char* line) noexcept {
    const char* path = std::getenv(variable);
    if (path == nullptr || *path == '\0') return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    const size_t length = std::strlen(line);
    size_t written = 0;
    while (written < length) {
        const ssize_t n = write(fd, line + written, length - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    close(fd);
}

// ---- the interpreter's own functions ----------------------------------------------------

template <typename Function>
Function next_definition(const char* name) noexcept {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "fault injection: no definition of %s after the preload\n", name);
        std::abort();
    }
    Function function;
    std::memcpy(&function, &symbol, sizeof function);
    return function;
}

#define CORE_STRINGIZE2(x) #x
#define CORE_STRINGIZE(x) CORE_STRINGIZE2(x)
// The interpreter's definition of `name`, looked up once.
#define REAL(name)                                                                              \
    ([]() noexcept {                                                                            \
        static const auto function = next_definition<decltype(&name)>(CORE_STRINGIZE(name));  \
        return function;                                                                        \
    }())
// Evaluated in the body of each wrapper: the address the wrapper returns to.
#define CALLER __builtin_return_address(0)
#define FAILS(name) should_fail(CORE_STRINGIZE(name), CALLER)

// ---- runs from a checkpoint --------------------------------------------------------------
//
// Every run of a scenario makes the same calls up to the one that fails. A process that stops at
// the K-th call can fork each run with N >= K from there, instead of each run starting afresh: a
// run then costs the copies of the pages it writes from call K on. Each run still has a process of
// its own, which ends as it would have ended alone.
//
// Protocol on the inherited descriptors REQUESTS and ANSWERS: the checkpoint writes "ready", or
// "written" and ends when the process wrote output before the checkpoint; each
// request is a line with the byte count of its body, then the body: fields separated by NUL, the
// files for the run's standard output and error, then NAME=VALUE settings of the run's
// environment (the failing calls and the report file are read from it, as a run started alone
// reads them). The checkpoint forks the run, waits for it, and answers "ran <status>", the status
// negative for a signal. A request of 0 bytes, or the end of the requests, ends the checkpoint.

void write_all(int fd, const char* text, size_t length) noexcept {
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

bool read_exactly(int fd, char* buffer, size_t length) noexcept {
    while (length > 0) {
        const ssize_t n = read(fd, buffer, length);
        if (n <= 0) return false;
        buffer += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The next request's body; false at the end of the requests.
bool read_request(int fd, std::string& body) {
    std::string header;
    char c = 0;
    while (read_exactly(fd, &c, 1) && c != '\n') header += c;
    const unsigned long length = header.empty() ? 0 : std::strtoul(header.c_str(), nullptr, 10);
    if (c != '\n' || length == 0) return false;
    body.assign(length, '\0');
    return read_exactly(fd, &body[0], length);
}

[[noreturn]] void end_process(int status) noexcept {
    // The checkpoint is no run: the report belongs to the runs.
    REAL(_exit)(status);
    __builtin_unreachable();
}

// In the run: standard output and error to the request's files, its environment set; returns to
// go on with the call the checkpoint stopped at.
void become_run(const std::string& body, int requests, int answers, unsigned seconds) {
    close(requests);
    close(answers);
    unsetenv("QUENDRILL_FAULT_CHECKPOINT");
    size_t start = 0;
    for (int field = 0; start < body.size(); ++field) {
        size_t end = body.find('\0', start);
        if (end == std::string::npos) end = body.size();
        const std::string item = body.substr(start, end - start);
        start = end + 1;
        if (field < 2) {
            const int fd = open(item.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, field + 1) < 0) end_process(125);
            close(fd);
        } else {
            const size_t equals = item.find('=');
            if (equals == std::string::npos) end_process(125);
            setenv(item.substr(0, equals).c_str(), item.c_str() + equals + 1, 1);
        }
    }
    g_fail_count = -1;  // read the failing calls of this run
    alarm(seconds);
}

void serve_runs_from_checkpoint(const char* setting) noexcept {
    int requests = -1, answers = -1;
    unsigned seconds = 0;
    if (std::sscanf(setting, "%*d %d %d %u", &requests, &answers, &seconds) != 3) end_process(125);
    alarm(0);  // the time limit is each run's
    // Output written before the checkpoint would be missing from the runs' files.
    struct stat out {}, err {};
    if (fstat(1, &out) != 0 || fstat(2, &err) != 0 || out.st_size > 0 || err.st_size > 0) {
        write_all(answers, "written\n", 8);
        end_process(0);
    }
    write_all(answers, "ready\n", 6);
    try {
        std::string body;
        while (read_request(requests, body)) {
            const pid_t pid = fork();
            if (pid < 0) end_process(125);
            if (pid == 0) {
                become_run(body, requests, answers, seconds);
                return;
            }
            int status = 0;
            if (waitpid(pid, &status, 0) != pid) end_process(125);
            const int code = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
            char answer[32];
            const int length = std::snprintf(answer, sizeof answer, "ran %d\n", code);
            write_all(answers, answer, static_cast<size_t>(length));
        }
    } catch (...) {
        end_process(125);
    }
    end_process(0);
}

// The call at which this process serves runs (see above); 0: none.
long checkpoint_call() noexcept {
    static long call = -1;
    if (call < 0) {
        const char* setting = std::getenv("QUENDRILL_FAULT_CHECKPOINT");
        call = setting != nullptr ? std::strtol(setting, nullptr, 10) : 0;
    }
    return call;
}

// Counts a call of `function` made from `return_address`; true when this call is to fail.
bool should_fail(const char* function, void* return_address) noexcept {
    uintptr_t offset = 0;
    if (!in_module(return_address, offset)) return false;
    ++g_count;
    if (g_count == checkpoint_call()) serve_runs_from_checkpoint(std::getenv("QUENDRILL_FAULT_CHECKPOINT"));
    char line[160];
    if (std::getenv("QUENDRILL_FAULT_TRACE") != nullptr) {
        std::snprintf(line, sizeof line, "call %ld %s %lx\n", g_count, function,
                      static_cast<unsigned long>(offset));
        append_line("QUENDRILL_FAULT_TRACE", line);
    }
    if (!fails_at(g_count)) return false;
    if (++g_failed > max_failures) return true;
    char report[1024];
    int length = std::snprintf(report, sizeof report, "fired %ld %s %lx ", g_count, function,
                               static_cast<unsigned long>(offset));
    void* frames[64];
    const int depth = backtrace(frames, 64);
    const char* separator = "";
    for (int i = 0; i < depth && length < static_cast<int>(sizeof report) - 40; ++i) {
        uintptr_t frame_offset = 0;
        if (!in_module(frames[i], frame_offset)) continue;
        length += std::snprintf(report + length, sizeof report - static_cast<size_t>(length), "%s%lx", separator,
                                static_cast<unsigned long>(frame_offset));
        separator = ",";
    }
    std::snprintf(report + length, sizeof report - static_cast<size_t>(length), "\n");
    append_line("QUENDRILL_FAULT_REPORT", report);
    return true;
}

void report_end() noexcept {
    if (g_reported) return;
    g_reported = true;
    char line[80];
    std::snprintf(line, sizeof line, "calls %ld failed %ld\n", g_count, g_failed);
    append_line("QUENDRILL_FAULT_REPORT", line);
}

__attribute__((destructor)) void report_at_exit() { report_end(); }


}  // namespace

// ---- the wrappers ------------------------------------------------------------------------

extern "C" {

// Calls that fail with NULL and MemoryError pending.
#define WRAP_NULL(result, name, params, args)                 \
    result name params {                                      \
        if (FAILS(name)) return PyErr_NoMemory();            \
        return REAL(name) args;                               \
    }
// Calls that fail with -1 and MemoryError pending.
#define WRAP_MINUS_ONE(result, name, params, args)            \
    result name params {                                      \
        if (FAILS(name)) {                                    \
            PyErr_NoMemory();                                 \
            return -1;                                        \
        }                                                     \
        return REAL(name) args;                               \
    }

WRAP_NULL(PyObject*, PyCFunction_NewEx, (PyMethodDef* method, PyObject* self, PyObject* module),
          (method, self, module))
WRAP_NULL(PyObject*, PyDict_New, (void), ())
WRAP_NULL(PyObject*, PyImport_AddModule, (const char* name), (name))
WRAP_NULL(PyObject*, PyInt_FromLong, (long value), (value))
WRAP_NULL(PyObject*, PyInt_FromSsize_t, (Py_ssize_t value), (value))
WRAP_NULL(PyObject*, PyIter_Next, (PyObject* iterator), (iterator))
WRAP_NULL(PyObject*, PyList_New, (Py_ssize_t size), (size))
WRAP_NULL(PyObject*, PyModule_GetDict, (PyObject* module), (module))
WRAP_NULL(PyObject*, PyNumber_Add, (PyObject* a, PyObject* b), (a, b))
WRAP_NULL(PyObject*, PyObject_Call, (PyObject* callable, PyObject* args, PyObject* kwargs),
          (callable, args, kwargs))
WRAP_NULL(PyObject*, PyObject_GetAttr, (PyObject* object, PyObject* name), (object, name))
WRAP_NULL(PyObject*, PyObject_GetItem, (PyObject* object, PyObject* key), (object, key))
WRAP_NULL(PyObject*, PyObject_GetIter, (PyObject* object), (object))
WRAP_NULL(PyObject*, PyObject_RichCompare, (PyObject* a, PyObject* b, int op), (a, b, op))
WRAP_NULL(PyObject*, PySequence_GetItem, (PyObject* sequence, Py_ssize_t index), (sequence, index))
WRAP_NULL(PyObject*, PySequence_GetSlice, (PyObject* sequence, Py_ssize_t low, Py_ssize_t high),
          (sequence, low, high))
WRAP_NULL(PyObject*, PyString_FromString, (const char* text), (text))
WRAP_NULL(PyObject*, PyString_FromStringAndSize, (const char* text, Py_ssize_t size), (text, size))
WRAP_NULL(PyObject*, PyString_InternFromString, (const char* text), (text))
WRAP_NULL(PyObject*, PyTuple_New, (Py_ssize_t size), (size))
WRAP_NULL(PyObject*, Py_InitModule4,
          (const char* name, PyMethodDef* methods, const char* doc, PyObject* self, int api_version),
          (name, methods, doc, self, api_version))

PyCodeObject* PyCode_New(int argcount, int nlocals, int stacksize, int flags, PyObject* code,
                         PyObject* consts, PyObject* names, PyObject* varnames, PyObject* freevars,
                         PyObject* cellvars, PyObject* filename, PyObject* name, int firstlineno,
                         PyObject* lnotab) {
    if (FAILS(PyCode_New)) {
        PyErr_NoMemory();
        return nullptr;
    }
    return REAL(PyCode_New)(argcount, nlocals, stacksize, flags, code, consts, names, varnames, freevars,
                            cellvars, filename, name, firstlineno, lnotab);
}

PyFrameObject* PyFrame_New(PyThreadState* thread, PyCodeObject* code, PyObject* globals, PyObject* locals) {
    if (FAILS(PyFrame_New)) {
        PyErr_NoMemory();
        return nullptr;
    }
    return REAL(PyFrame_New)(thread, code, globals, locals);
}

WRAP_MINUS_ONE(int, PyDict_SetItem, (PyObject* dict, PyObject* key, PyObject* value), (dict, key, value))
WRAP_MINUS_ONE(int, PyFile_WriteObject, (PyObject* object, PyObject* file, int flags), (object, file, flags))
WRAP_MINUS_ONE(int, PyFile_WriteString, (const char* text, PyObject* file), (text, file))
WRAP_MINUS_ONE(int, PyObject_DelItem, (PyObject* object, PyObject* key), (object, key))
WRAP_MINUS_ONE(int, PyObject_IsTrue, (PyObject* object), (object))
WRAP_MINUS_ONE(int, PyObject_SetAttr, (PyObject* object, PyObject* name, PyObject* value), (object, name, value))
WRAP_MINUS_ONE(int, PyObject_SetAttrString, (PyObject* object, const char* name, PyObject* value),
               (object, name, value))
WRAP_MINUS_ONE(Py_ssize_t, PyObject_Size, (PyObject* object), (object))
WRAP_MINUS_ONE(int, PyTraceBack_Here, (PyFrameObject* frame), (frame))

// Variadic: rebuilt here the way the interpreter builds them.
PyObject* PyTuple_Pack(Py_ssize_t size, ...) {
    if (FAILS(PyTuple_Pack)) return PyErr_NoMemory();
    PyObject* tuple = REAL(PyTuple_New)(size);
    if (tuple == nullptr) return nullptr;
    va_list items;
    va_start(items, size);
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = va_arg(items, PyObject*);
        Py_INCREF(item);
        PyTuple_SET_ITEM(tuple, i, item);
    }
    va_end(items);
    return tuple;
}

PyObject* PyString_FromFormat(const char* format, ...) {
    if (FAILS(PyString_FromFormat)) return PyErr_NoMemory();
    va_list arguments;
    va_start(arguments, format);
    PyObject* text = PyString_FromFormatV(format, arguments);
    va_end(arguments);
    return text;
}

// The interpreter formats the message and sets the exception with it; when the message cannot
// be made, the exception is set without a value.
PyObject* PyErr_Format(PyObject* exception, const char* format, ...) {
    PyObject* text = nullptr;
    if (!FAILS(PyErr_Format)) {
        va_list arguments;
        va_start(arguments, format);
        text = PyString_FromFormatV(format, arguments);
        va_end(arguments);
    }
    PyErr_SetObject(exception, text);
    Py_XDECREF(text);
    return nullptr;
}

void PyErr_SetString(PyObject* exception, const char* message) {
    if (FAILS(PyErr_SetString)) {
        PyErr_SetObject(exception, nullptr);
        return;
    }
    REAL(PyErr_SetString)(exception, message);
}

// The interpreter's look-up swallows its own failures: NULL, no exception, as if absent.
PyObject* PyDict_GetItem(PyObject* dict, PyObject* key) {
    if (FAILS(PyDict_GetItem)) return nullptr;
    return REAL(PyDict_GetItem)(dict, key);
}

PyObject* PySys_GetObject(char* name) {
    if (FAILS(PySys_GetObject)) return nullptr;
    return REAL(PySys_GetObject)(name);
}

// When the exception cannot be instantiated, the interpreter replaces the triple by the
// exception that the instantiation raised (normalised, keeping the old traceback when the new
// one has none) and leaves nothing pending.
void PyErr_NormalizeException(PyObject** type, PyObject** value, PyObject** traceback) {
    if (!FAILS(PyErr_NormalizeException)) {
        REAL(PyErr_NormalizeException)(type, value, traceback);
        return;
    }
    Py_XDECREF(*type);
    Py_XDECREF(*value);
    PyErr_NoMemory();
    PyObject *new_type = nullptr, *new_value = nullptr, *new_traceback = nullptr;
    PyErr_Fetch(&new_type, &new_value, &new_traceback);
    REAL(PyErr_NormalizeException)(&new_type, &new_value, &new_traceback);
    *type = new_type;
    *value = new_value;
    if (new_traceback != nullptr) {
        Py_XDECREF(*traceback);
        *traceback = new_traceback;
    }
}

// os._exit skips the destructors: report before the process goes.
void _exit(int status) {
    report_end();
    REAL(_exit)(status);
    __builtin_unreachable();
}

}  // extern "C"

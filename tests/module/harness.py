"""Runs the built module in the real interpreter, in subprocesses, with fixture packages.

Environment (set by CTest):
  QUENDRILL_PYTHON     the Python 2 interpreter the module was built for
  QUENDRILL_DIST_DIR   the distribution folder: quendrill, core.so, quendrillengine, pycompat27.pyd
  QUENDRILL_PRELOAD    optional: libraries to preload into every interpreter started (sanitizers)
  QUENDRILL_BUILTIN_CORE  1 where QUENDRILL_PYTHON has core built in
"""
import ctypes
import errno
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

PYTHON = os.environ.get('QUENDRILL_PYTHON', sys.executable)
DIST_DIR = os.environ.get('QUENDRILL_DIST_DIR', '')
CORE_SO = os.path.join(DIST_DIR, 'core.so')
HOST = os.path.join(DIST_DIR, 'quendrill')
# Set where PYTHON has core built in, as the single-file program has it; core.so is still there.
BUILTIN_CORE = os.environ.get('QUENDRILL_BUILTIN_CORE') == '1'
# The interpreter the host program carries: its library, standard library and extension modules.
INTERPRETER_DIR = os.path.join(DIST_DIR, 'lib')


class Result(object):
    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    def __repr__(self):
        return 'Result(status=%r, out=%r, err=%r)' % (self.status, self.out, self.err)


def child_env(extra=None):
    env = dict(os.environ)
    env.pop('PYTHONPATH', None)
    env.pop('PYTHONHOME', None)
    # Children see the interpreter's own buffering, whatever the caller's environment says.
    env.pop('PYTHONUNBUFFERED', None)
    env['PYTHONDONTWRITEBYTECODE'] = '1'
    preload = os.environ.get('QUENDRILL_PRELOAD')
    if preload:
        env['LD_PRELOAD'] = preload
    if extra:
        env.update(extra)
    return env


# A debug interpreter (the one with sys.gettotalrefcount) prints its total reference count on
# standard error as it finalises, in every process it runs, which is no output of the test's.
DEBUG_INTERPRETER = hasattr(sys, 'gettotalrefcount')
REFS_AT_EXIT = re.compile(r'^\[\d+ refs\]\n\Z', re.M)


_LIBC = ctypes.CDLL(None, use_errno=True)
# Room for a posix_spawn_file_actions_t (80 bytes in glibc on 64-bit machines).
_FILE_ACTIONS_SIZE = 256


def _spawn_checked(status, what):
    if status != 0:
        raise OSError(status, '%s: %s' % (what, os.strerror(status)))


def _program_paths(executable, env):
    """The paths at which os.execvpe would try `executable`, in order."""
    if os.sep in executable:
        return [executable]
    path = (env if env is not None else os.environ).get('PATH', os.defpath)
    return [os.path.join(folder, executable) for folder in path.split(os.pathsep)]


class Popen(subprocess.Popen):
    """subprocess.Popen that starts its child with posix_spawn instead of fork and exec. A fork
    copies the page tables of the whole test process, and the test process and the child then take
    a page fault at every page either writes, which costs several times what a start of the module
    costs. The child gets the same arguments, environment, folder, standard streams and inherited
    descriptors as from subprocess.Popen; what posix_spawn cannot do (preexec_fn, close_fds, a
    shell, a pipe end among descriptors 0 to 2) goes to subprocess.Popen's own way."""

    def _execute_child(self, args, executable, preexec_fn, close_fds, cwd, env, universal_newlines,
                       startupinfo, creationflags, shell, *handles):
        # 2.7 passes the set of descriptors to close in the parent before the six pipe ends, 2.6 not.
        to_close = handles[0] if len(handles) == 7 else set()
        p2cread, p2cwrite, c2pread, c2pwrite, errread, errwrite = handles[-6:]
        if (preexec_fn is not None or close_fds or shell or
                [fd for fd in (p2cread, c2pwrite, errwrite) if fd is not None and fd <= 2]):
            return subprocess.Popen._execute_child(self, args, executable, preexec_fn, close_fds, cwd, env,
                                                   universal_newlines, startupinfo, creationflags, shell,
                                                   *handles)
        args = [args] if isinstance(args, basestring) else list(args)
        try:
            actions = ctypes.create_string_buffer(_FILE_ACTIONS_SIZE)
            _spawn_checked(_LIBC.posix_spawn_file_actions_init(actions), 'posix_spawn_file_actions_init')
            try:
                for fd, target in ((p2cread, 0), (c2pwrite, 1), (errwrite, 2)):
                    if fd is not None:
                        _spawn_checked(_LIBC.posix_spawn_file_actions_adddup2(actions, fd, target),
                                       'posix_spawn_file_actions_adddup2')
                for fd in set([p2cread, c2pwrite, errwrite, p2cwrite, c2pread, errread]) - set([None]):
                    _spawn_checked(_LIBC.posix_spawn_file_actions_addclose(actions, fd),
                                   'posix_spawn_file_actions_addclose')
                if cwd is not None:
                    _spawn_checked(_LIBC.posix_spawn_file_actions_addchdir_np(actions, cwd),
                                   'posix_spawn_file_actions_addchdir_np')
                self.pid = self._spawn(executable or args[0], args, env, actions)
                self._child_created = True
            finally:
                _LIBC.posix_spawn_file_actions_destroy(actions)
        finally:
            for child_end, parent_end in ((p2cread, p2cwrite), (c2pwrite, c2pread), (errwrite, errread)):
                if child_end is not None and parent_end is not None:
                    os.close(child_end)
                    to_close.discard(child_end)

    @staticmethod
    def _spawn(executable, args, env, actions):
        """The pid of the child, tried at each path as os.execvpe tries them."""
        argv = (ctypes.c_char_p * (len(args) + 1))(*(list(args) + [None]))
        variables = ['%s=%s' % item for item in (env if env is not None else os.environ).items()]
        envp = (ctypes.c_char_p * (len(variables) + 1))(*(variables + [None]))
        pid = ctypes.c_int()
        saved = last = None
        for path in _program_paths(executable, env):
            status = _LIBC.posix_spawn(ctypes.byref(pid), path, actions, None, argv, envp)
            if status == 0:
                return pid.value
            last = OSError(status, os.strerror(status))
            if saved is None and status not in (errno.ENOENT, errno.ENOTDIR):
                saved = last
        raise saved or last


def run_process(args, cwd=None, env=None, stdin_data=None):
    """Runs a command; stdout and stderr are pipes. Returns a Result."""
    process = Popen(args, cwd=cwd, env=child_env(env), stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate(stdin_data)
    if DEBUG_INTERPRETER:
        err = REFS_AT_EXIT.sub('', err)
    result = Result(process.returncode, out, err)
    check_no_sanitizer_report(args, result)
    return result


# What AddressSanitizer and UndefinedBehaviorSanitizer write to standard error when they find a
# fault ("==1234==ERROR: AddressSanitizer: heap-use-after-free ...", "core/run.cpp:12:5: runtime
# error: ..."). A process that reports one fails the test that started it, whatever its status.
SANITIZER_REPORT = re.compile(r'^==\d+==ERROR: (Address|Leak)Sanitizer|^\S+:\d+:\d+: runtime error: '
                              r'|^SUMMARY: (Address|UndefinedBehavior)Sanitizer', re.M)


def check_no_sanitizer_report(args, result):
    """Raises AssertionError when the process's standard error holds a sanitizer report."""
    found = SANITIZER_REPORT.search(result.err or '')
    if found:
        raise AssertionError('sanitizer report from %r:\n%s' % (list(args), result.err[found.start():]))


class Sandbox(object):
    """A temporary folder holding core.so alone (unless asked otherwise) and fixture files."""

    def __init__(self, files=None, with_engine=False):
        self.root = tempfile.mkdtemp(prefix='quendrill-test-')
        self.modules = os.path.join(self.root, 'modules')
        os.mkdir(self.modules)
        os.symlink(CORE_SO, os.path.join(self.modules, 'core.so'))
        if with_engine:
            os.symlink(os.path.join(DIST_DIR, 'quendrillengine'),
                       os.path.join(self.modules, 'quendrillengine'))
        for name, text in (files or {}).items():
            self.write(name, text)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, name, text, binary=False):
        """Writes a file below the modules folder (fixture packages), dedented unless binary."""
        target = os.path.join(self.modules, name)
        folder = os.path.dirname(target)
        if not os.path.isdir(folder):
            os.makedirs(folder)
        handle = open(target, 'wb')
        try:
            handle.write(text if binary else textwrap.dedent(text))
        finally:
            handle.close()
        return target

    def run(self, code, args=(), cwd=None, env=None, script='main_script.py'):
        """Runs `code` as a script in the sandbox, the modules folder first on sys.path."""
        script_path = os.path.join(self.root, script)
        handle = open(script_path, 'w')
        try:
            handle.write('import sys\nsys.path.insert(0, %r)\n' % self.modules)
            handle.write(textwrap.dedent(code))
        finally:
            handle.close()
        return run_process([PYTHON, script_path] + list(args), cwd=cwd or self.root, env=env)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class TestCase(unittest.TestCase):
    """unittest.TestCase with the assertions that 2.7 added and the tests use, defined here so
    that the tests read and report the same on 2.6 and 2.7."""

    def assert_holds(self, holds, standard, msg):
        if not holds:
            self.fail(standard if msg is None else '%s : %s' % (standard, msg))

    def assertIn(self, member, container, msg=None):
        self.assert_holds(member in container, '%r not found in %r' % (member, container), msg)

    def assertNotIn(self, member, container, msg=None):
        self.assert_holds(member not in container, '%r unexpectedly found in %r' % (member, container), msg)

    def assertIsNone(self, value, msg=None):
        self.assert_holds(value is None, '%r is not None' % (value,), msg)

    def assertRegexpMatches(self, text, pattern, msg=None):
        self.assert_holds(re.search(pattern, text), 'Regexp didn\'t match: %r not found in %r' % (pattern, text), msg)

    def assertLess(self, first, second, msg=None):
        self.assert_holds(first < second, '%r not less than %r' % (first, second), msg)

    def assertGreater(self, first, second, msg=None):
        self.assert_holds(first > second, '%r not greater than %r' % (first, second), msg)

    def assertGreaterEqual(self, first, second, msg=None):
        self.assert_holds(first >= second, '%r not greater than or equal to %r' % (first, second), msg)


class SandboxTestCase(TestCase):
    """Gives each test a fresh Sandbox as self.box."""
    with_engine = False

    def setUp(self):
        self.box = Sandbox(with_engine=self.with_engine)

    def tearDown(self):
        self.box.close()

    def run_code(self, code, files=None, **kwargs):
        for name, text in (files or {}).items():
            self.box.write(name, text)
        return self.box.run(code, **kwargs)


# The status of a test program all of whose tests were skipped: CTest reports the program as
# skipped (the SKIP_RETURN_CODE of every Python test), not as passed.
SKIP_STATUS = 77
# (test name, reason) of each test skipped, where unittest keeps no such list (2.6).
_skipped_here = []


def skip_unless(condition, reason):
    """Decorates a test method: when `condition` is false the test is skipped, saying `reason`.
    2.6's unittest cannot skip: there the test does nothing and is listed as skipped by run_tests."""
    def decorate(method):
        if condition:
            return method
        if hasattr(unittest, 'skip'):
            return unittest.skip(reason)(method)

        def skipped(self):
            _skipped_here.append((self.id(), reason))
        skipped.__name__ = method.__name__
        return skipped
    return decorate


class _Runner(unittest.TextTestRunner):
    """Keeps the result of the run."""

    def run(self, test):
        self.result = unittest.TextTestRunner.run(self, test)
        return self.result


def run_tests():
    """unittest.main, which lists the tests skipped with their reasons, and ends with SKIP_STATUS
    when every test was skipped."""
    runner = _Runner()
    try:
        unittest.main(testRunner=runner)
    except SystemExit as ending:
        result = getattr(runner, 'result', None)
        if result is None:  # a usage error: nothing ran
            raise
        skipped = [(test.id(), reason) for test, reason in getattr(result, 'skipped', [])]
        skipped += _skipped_here
        for name, reason in skipped:
            sys.stderr.write('skipped %s: %s\n' % (name, reason))
        if not ending.code and result.testsRun and len(skipped) == result.testsRun:
            sys.exit(SKIP_STATUS)
        raise


def main():
    if not os.path.exists(CORE_SO):
        sys.stderr.write('core.so not found in QUENDRILL_DIST_DIR=%r\n' % DIST_DIR)
        sys.exit(2)
    run_tests()


# A compatibility module whose path hook serves no path entry: with it, loading core prints nothing
# and run installs the hook and the pycompat27.pyd entry, which then change nothing for the imports.
QUIET_COMPAT = {
    'quendrillengine/__init__.py': '',
    'quendrillengine/pycompat.py': 'def compat(path):\n    raise ImportError(path)\n',
}


class HostDist(object):
    """A temporary distribution folder for the host program: a copy of `quendrill` (it finds its own
    folder through /proc/self/exe, so a symlink would point back at the build), core.so, the
    interpreter's lib folder, optionally
    the shipped engine files, and fixture files written with write()."""

    SHIPPED = ('quendrillengine', 'pycompat27.pyd')

    def __init__(self, shipped=(), files=None):
        self.root = tempfile.mkdtemp(prefix='quendrill-dist-')
        self.program = os.path.join(self.root, 'quendrill')
        shutil.copy2(HOST, self.program)
        os.symlink(CORE_SO, os.path.join(self.root, 'core.so'))
        os.symlink(INTERPRETER_DIR, os.path.join(self.root, 'lib'))
        for name in shipped:
            os.symlink(os.path.join(DIST_DIR, name), os.path.join(self.root, name))
        for name, text in (files or {}).items():
            self.write(name, text)

    def write(self, name, text):
        """Writes a dedented file below the distribution folder."""
        target = os.path.join(self.root, name)
        folder = os.path.dirname(target)
        if not os.path.isdir(folder):
            os.makedirs(folder)
        handle = open(target, 'w')
        try:
            handle.write(textwrap.dedent(text))
        finally:
            handle.close()
        return target

    def run(self, args=(), cwd=None, env=None, program=None):
        """Runs the host program (by default through its absolute path) with `args`."""
        return run_process([program or self.program] + list(args), cwd=cwd or self.root, env=env)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def script_entries(text):
    """The traceback entries of the module in a printed traceback: [(script line, code name)] for
    every `File "main.py"` line, outermost first."""
    return [(int(line), name) for line, name in
            re.findall(r'^  File "main\.py", line (\d+), in (.*)$', text, re.M)]


def last_line(text):
    """The last non-empty line of a text (the exception line of a printed traceback)."""
    lines = [line for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else ''


# Scripts that hand structured results back. run_reporting() puts these helpers in front of the
# script: report(value) writes repr(value) to a file that the test reads back with
# ast.literal_eval, so that stdout and stderr hold only what the module and the script printed.
REPORTING_TOOLS = '''\
def report(value):
    handle = open(%(path)r, 'w')
    handle.write(repr(value))
    handle.close()


def entries(tb):
    """[(file name, line, code name)] of a traceback, outermost first."""
    found = []
    while tb is not None:
        code = tb.tb_frame.f_code
        found.append((code.co_filename, tb.tb_lineno, code.co_name))
        tb = tb.tb_next
    return found


class Outcome(object):
    result = exc_type = exc_value = None
    entries = ()
    exc_info_at_end = (None, None, None)

    def name(self):
        """The exception's class name, or None after a return."""
        return getattr(self.exc_type, '__name__', None)


def attempt_call(function, args=(), kwargs=None):
    """function(*args, **kwargs) as an Outcome: its result, or the exception's type, value and
    the traceback entries below this call; exc_info_at_end is sys.exc_info() as the call ended,
    before an except clause could replace it (a finally clause leaves it as it is)."""
    outcome = Outcome()
    try:
        try:
            outcome.result = function(*args, **(kwargs or {}))
        finally:
            outcome.exc_info_at_end = sys.exc_info()
    except:
        outcome.exc_type, outcome.exc_value, tb = sys.exc_info()
        outcome.entries = entries(tb.tb_next)
        del tb
    return outcome


def attempt(function, *args, **kwargs):
    return attempt_call(function, args, kwargs)


def same_exc_info(first, second):
    """Whether two sys.exc_info() triples hold the very same objects."""
    return all(a is b for a, b in zip(first, second))

'''


def run_reporting(box, *parts, **kwargs):
    """Runs in `box` a script made of REPORTING_TOOLS and `parts`, each part dedented on its own.
    Returns (Result, reported value or None)."""
    import ast
    report_path = box.path('report.txt')
    if os.path.exists(report_path):
        os.remove(report_path)
    code = REPORTING_TOOLS % {'path': report_path} + ''.join(textwrap.dedent(part) for part in parts)
    result = box.run(code, **kwargs)
    reported = None
    if os.path.exists(report_path):
        handle = open(report_path)
        try:
            reported = ast.literal_eval(handle.read())
        finally:
            handle.close()
    return result, reported

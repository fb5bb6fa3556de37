"""Shared set-up of the engine tests.

Paths come from the environment that CTest sets:
  QUENDRILL_DIST_DIR    the build's distribution folder (quendrillengine/ and
                        pycompat27.pyd); when unset, a distribution is built
                        once per process into a temporary folder with the
                        build tools, so that the tests also run straight
                        from a shell
  QUENDRILL_ENGINE_DIR  the engine source folder (default: ../../engine from
                        here)
  QUENDRILL_VERSION     the project version the build gave the archive
                        (checked only when set)
  QUENDRILL_LT_PYTHON   a Python 3 with the libtorrent bindings (default: the
                        first of /usr/bin/python3 and python3 that has them)

The tests import the engine the way the launcher does: the compatibility
hook first in sys.path_hooks and the archive first in sys.path.  Tests that
run the program need the build's distribution folder (QUENDRILL_DIST_DIR).
"""

import atexit
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, 'module'))
import harness  # noqa: E402  (its Popen starts the processes)
ENGINE_DIR = os.path.abspath(os.environ.get('QUENDRILL_ENGINE_DIR') or
                             os.path.join(HERE, os.pardir, os.pardir, 'engine'))
# The build tools, the package quendrilltools, which run from here.
TOOLS_DIR = os.path.join(HERE, os.pardir, os.pardir, 'tools')
ARCHIVE_NAME = 'pycompat27.pyd'
PROGRAM_NAME = 'quendrill'

_dist_dir = None


def temp_dir(prefix='quendrill-test.'):
    """A temporary folder removed when the process ends."""
    path = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, path, True)
    return path


def run(argv, cwd=None, env=None, stdin_data=None):
    """Runs argv; returns (status, stdout, stderr)."""
    process = harness.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate(stdin_data)
    return process.returncode, out, err


class Finished(object):
    """How a process run by run_guarded ended: status (negative: the signal
    that ended it), out, err, seconds taken, and hung: whether the guard
    had to kill it."""

    def __init__(self, status, out, err, seconds, hung):
        self.status = status
        self.out = out
        self.err = err
        self.seconds = seconds
        self.hung = hung

    def __repr__(self):
        return ('<status %r after %.2fs%s, out %r, err %r>'
                % (self.status, self.seconds,
                   self.hung and ' (killed by the guard)' or '', self.out,
                   self.err))


def run_guarded(argv, timeout, cwd=None, env=None):
    """Runs argv with no input, killing it should it outlive ``timeout``
    seconds, a guard against a hang; returns a Finished."""
    devnull = open(os.devnull, 'rb')
    try:
        started = time.time()
        process = harness.Popen(argv, cwd=cwd, env=env, stdin=devnull,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
    finally:
        devnull.close()
    out, err, hung = communicate_guarded(process, timeout)
    return Finished(process.returncode, out, err, time.time() - started,
                    hung)


def communicate_guarded(process, timeout, stdin_data=None):
    """(out, err, whether it was killed) of ``process``, killed should it
    outlive ``timeout`` seconds, a guard against a hang."""
    killed = []

    def kill():
        killed.append(True)
        process.kill()

    guard = threading.Timer(timeout, kill)
    guard.start()
    try:
        out, err = process.communicate(stdin_data)
    finally:
        guard.cancel()
    return out, err, bool(killed)


class Measured(object):
    """A process started on argv with no input and its output in files.
    finish() waits for its end and returns (status, out, err, peak), peak
    being the most resident memory of that process alone (KiB); then
    ``read`` is the bytes that the process read by any call, when no other
    child of this process ends meanwhile."""

    def __init__(self, argv, cwd=None):
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.read = None
        self.reads_before = bytes_read()
        devnull = open(os.devnull, 'rb')
        try:
            self.process = harness.Popen(argv, cwd=cwd, stdin=devnull,
                                         stdout=self.out, stderr=self.err)
        finally:
            devnull.close()

    def finish(self):
        pid, status, usage = os.wait4(self.process.pid, 0)
        # The ended child's reads count among this process's own.
        self.read = bytes_read() - self.reads_before
        if os.WIFSIGNALED(status):
            self.process.returncode = -os.WTERMSIG(status)
        else:
            self.process.returncode = os.WEXITSTATUS(status)
        output = []
        for stream in (self.out, self.err):
            stream.seek(0)
            output.append(stream.read())
            stream.close()
        return (self.process.returncode, output[0], output[1],
                usage.ru_maxrss)


def io_counts(pid='self'):
    """The counts of /proc/PID/io: 'rchar' the bytes that the process has
    read by any call, 'wchar' those it has written, ..."""
    counts = {}
    for line in read_file('/proc/%s/io' % pid).splitlines():
        name, value = line.split(':')
        counts[name] = int(value)
    return counts


def bytes_read():
    """The bytes this process has read so far."""
    return io_counts()['rchar']


def _poll(process, condition):
    """Waits until condition() holds, or the process has ended; returns
    whether it held."""
    while process.poll() is None:
        if condition():
            return True
        time.sleep(0.01)
    return False


def wait_for_reads(process, count):
    """Waits until the running subprocess.Popen ``process`` has read
    ``count`` bytes; False should it end first."""
    return _poll(process,
                 lambda: io_counts(process.pid)['rchar'] >= count)


def stop(process):
    """Stops ``process`` with SIGSTOP and returns once it is stopped (False
    should it end first)."""
    os.kill(process.pid, signal.SIGSTOP)

    def stopped():
        stat = read_file('/proc/%d/stat' % process.pid)
        return stat[stat.rindex(')') + 2] == 'T'

    return _poll(process, stopped)


def tool_command(name):
    """The command that runs the build tool quendrilltools.``name`` with
    this interpreter, from TOOLS_DIR."""
    return [sys.executable, '-B', '-m', 'quendrilltools.' + name]


def build_archive(output, engine=None, version='0.0.0-test', revision=None):
    """Makes the engine archive with this interpreter; returns (status,
    stdout, stderr)."""
    argv = tool_command('engine_archive') + [
        '--engine', engine or ENGINE_DIR, '--version', version,
        '--output', output]
    if revision is not None:
        argv += ['--revision', revision]
    return run(argv, cwd=TOOLS_DIR)


def build_hook_package(target):
    """Lays out the hook package in ``target`` as the build does: every
    module compiled only."""
    source = os.path.join(ENGINE_DIR, 'quendrillengine')
    os.makedirs(target)
    for name in os.listdir(source):
        if name.endswith('.py'):
            status, out, err = run(tool_command('compile_module') + [
                '--source', os.path.join(source, name),
                '--name', 'quendrillengine/' + name,
                '--output', os.path.join(target, name + 'c')], cwd=TOOLS_DIR)
            if status != 0:
                raise RuntimeError('compile_module failed: %s' % err)


def dist_dir():
    """The distribution folder under test."""
    global _dist_dir
    if _dist_dir is None:
        given = os.environ.get('QUENDRILL_DIST_DIR')
        if given:
            _dist_dir = os.path.abspath(given)
        else:
            _dist_dir = temp_dir('quendrill-dist.')
            build_hook_package(os.path.join(_dist_dir, 'quendrillengine'))
            status, out, err = build_archive(
                os.path.join(_dist_dir, ARCHIVE_NAME),
                version=os.environ.get('QUENDRILL_VERSION', '0.0.0-test'))
            if status != 0:
                raise RuntimeError('engine_archive failed: %s' % err)
        for name in ('quendrillengine', ARCHIVE_NAME):
            if not os.path.exists(os.path.join(_dist_dir, name)):
                raise RuntimeError('%s is missing from %s; build the '
                                   'engine_dist target first'
                                   % (name, _dist_dir))
    return _dist_dir


def archive_path():
    return os.path.join(dist_dir(), ARCHIVE_NAME)


def engine_folder(dist=None):
    """Where the engine's package folders lie in a distribution: the
    folders that the modules' __file__ and __path__ name."""
    return os.path.join(dist or dist_dir(), 'lib', 'engine')


def from_the_archive(module):
    """Whether ``module`` was loaded by the hook from the archive under
    test, with its __file__ in its package's folder."""
    loader = getattr(module, '__loader__', None)
    return (type(loader).__name__ == '_Importer' and
            loader.archive == archive_path() and
            module.__file__.startswith(engine_folder() + os.sep))


def program_path(dist=None):
    """The program of the distribution folder ``dist`` (default: the one
    under test), which must hold one."""
    path = os.path.join(dist or dist_dir(), PROGRAM_NAME)
    if not os.path.isfile(path):
        raise RuntimeError('%s is missing: these tests run the program of '
                           'the build\'s distribution folder; set '
                           'QUENDRILL_DIST_DIR' % path)
    return path


def distribution_copy(folder, archive_data=None):
    """Makes ``folder`` a distribution that runs like the one under test but
    has an archive of its own.  The program takes the folder it lies in for
    its distribution, following symbolic links, so it is copied; every other
    entry is a symbolic link to the original, except the archive, which is
    ``archive_data`` when given and else left for the caller to put in
    place.  Returns ``folder``."""
    original = dist_dir()
    program_path(original)
    if not os.path.isdir(folder):
        os.makedirs(folder)
    for name in os.listdir(original):
        source = os.path.join(original, name)
        if name == PROGRAM_NAME:
            shutil.copy2(source, os.path.join(folder, name))
        elif name != ARCHIVE_NAME:
            os.symlink(source, os.path.join(folder, name))
    if archive_data is not None:
        write_file(os.path.join(folder, ARCHIVE_NAME), archive_data)
    return folder


def write_file(path, data):
    f = open(path, 'wb')
    try:
        f.write(data)
    finally:
        f.close()
    return path


def sparse_file(path, size):
    """A file of ``size`` zero bytes that takes no room on the disk."""
    f = open(path, 'wb')
    try:
        f.truncate(size)
    finally:
        f.close()
    return path


def read_file(path):
    f = open(path, 'rb')
    try:
        return f.read()
    finally:
        f.close()


def install_engine():
    """Makes the engine importable in this process as the launcher does, and
    returns the quendrillengine.pycompat module."""
    dist = dist_dir()
    if dist not in sys.path:
        sys.path.insert(0, dist)
    from quendrillengine import pycompat
    if pycompat.compat not in sys.path_hooks:
        sys.path_hooks.insert(0, pycompat.compat)
    if archive_path() not in sys.path:
        sys.path.insert(0, archive_path())
    return pycompat


def archive_importer():
    """quendrillengine.archive_importer as the distribution ships it."""
    install_engine()
    from quendrillengine import archive_importer
    return archive_importer


def tool(name):
    """The module quendrilltools.``name`` of the build tools.  The tools
    import the hook package too; it is taken from the distribution first, so
    that this process holds one copy of it."""
    archive_importer()
    if TOOLS_DIR not in sys.path:
        sys.path.insert(0, TOOLS_DIR)
    __import__('quendrilltools.' + name)
    return sys.modules['quendrilltools.' + name]


def with_zeros_member(data, name, size):
    """A copy of the sealed archive ``data`` holding one member more,
    ``name``, of ``size`` zero bytes, compressed, and indexed; returns its
    path.  The zeros come from a sparse file, so that no process holds them
    all."""
    hook = archive_importer()
    work = temp_dir()
    zeros = sparse_file(os.path.join(work, 'zeros'), size)
    source = zipfile.ZipFile(write_file(os.path.join(work, 'source'), data))
    path = os.path.join(work, ARCHIVE_NAME)
    archive = zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED)
    try:
        members = [entry for entry in source.infolist()
                   if entry.filename != hook.INDEX_NAME]
        archive.comment = ' ' * hook.SEAL_LENGTH
        # A ZipInfo of its own: the index is stored, not deflated.
        archive.writestr(zipfile.ZipInfo(hook.INDEX_NAME), hook.index_space(
            [entry.filename for entry in members] + [name]))
        for entry in members:
            archive.writestr(entry, source.read(entry.filename))
        archive.write(zeros, name)
    finally:
        archive.close()
        source.close()
    os.remove(zeros)
    return write_file(path, hook.sealed(hook.indexed(read_file(path))))


def torrentdef_module():
    """Quendrill.Core.TorrentDef as shipped in the archive."""
    install_engine()
    import Quendrill.Core.TorrentDef as module
    if not from_the_archive(module):
        raise RuntimeError('TorrentDef was imported from %s, not from the '
                           'archive' % module.__file__)
    return module


def python_snippet(code):
    """argv that runs ``code`` in a fresh interpreter like this one."""
    return [sys.executable, '-c', code]


# --- bencoding, for building fixtures --------------------------------------

def bencode(value):
    """Encodes value; dictionaries given as lists of (key, value) pairs keep
    that key order, dicts are encoded with sorted keys."""
    parts = []
    _bencode(value, parts)
    return ''.join(parts)


class Raw(object):
    """Bytes put into an encoding as they are."""

    def __init__(self, data):
        self.data = data


class Pairs(list):
    """A dictionary given as (key, value) pairs in the order to write them."""


def _bencode(value, parts):
    if isinstance(value, Raw):
        parts.append(value.data)
    elif isinstance(value, bool):
        raise TypeError('bool in bencode')
    elif isinstance(value, (int, long)):
        parts.append('i%de' % value)
    elif isinstance(value, str):
        parts.append('%d:' % len(value))
        parts.append(value)
    elif isinstance(value, Pairs):
        parts.append('d')
        for key, item in value:
            _bencode(key, parts)
            _bencode(item, parts)
        parts.append('e')
    elif isinstance(value, dict):
        parts.append('d')
        for key in sorted(value):
            _bencode(key, parts)
            _bencode(value[key], parts)
        parts.append('e')
    elif isinstance(value, (list, tuple)):
        parts.append('l')
        for item in value:
            _bencode(item, parts)
        parts.append('e')
    else:
        raise TypeError('cannot bencode %r' % (value,))


# --- external tools ----------------------------------------------------------

def which(program):
    for directory in os.environ.get('PATH', '').split(os.pathsep):
        candidate = os.path.join(directory, program)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


_HASH_LINE = re.compile(r'^\s*Hash:\s*([0-9a-fA-F]{40})\s*$', re.M)


def transmission_show_hashes(path):
    """The hexadecimal hashes on transmission-show's "Hash:" lines."""
    status, out, err = run(['transmission-show', path])
    if status != 0:
        raise RuntimeError('transmission-show %s failed: %s' % (path, err))
    return [h.lower() for h in _HASH_LINE.findall(out)]


_lt_python = []


def libtorrent_python():
    """A Python 3 interpreter with the libtorrent bindings, or None."""
    if not _lt_python:
        candidates = [os.environ.get('QUENDRILL_LT_PYTHON'), '/usr/bin/python3',
                      which('python3')]
        found = None
        for candidate in candidates:
            if candidate and os.path.isfile(candidate):
                status, out, err = run([candidate, '-c', 'import libtorrent'])
                if status == 0:
                    found = candidate
                    break
        _lt_python.append(found)
    return _lt_python[0]

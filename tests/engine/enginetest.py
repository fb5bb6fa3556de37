"""Shared set-up of the engine tests.

Paths come from the environment that CTest sets:
  QUENDRILL_DIST_DIR    the build's distribution folder (quendrillengine/ and
                        pycompat27.pyd); when unset, a distribution is built
                        once per process into a temporary folder with
                        engine/tools/make_pycompat.py, so that the tests also
                        run straight from a shell
  QUENDRILL_ENGINE_DIR  the engine source folder (default: ../../engine from
                        here)
  QUENDRILL_VERSION     the project version the build gave the archive
                        (checked only when set)
  QUENDRILL_LT_PYTHON   a Python 3 with the libtorrent bindings (default: the
                        first of /usr/bin/python3 and python3 that has them)

The tests import the engine the way the launcher does: the compatibility
hook first in sys.path_hooks and the archive first in sys.path.
"""

import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ENGINE_DIR = os.path.abspath(os.environ.get('QUENDRILL_ENGINE_DIR') or
                             os.path.join(HERE, os.pardir, os.pardir, 'engine'))
MAKE_PYCOMPAT = os.path.join(ENGINE_DIR, 'tools', 'make_pycompat.py')
ARCHIVE_NAME = 'pycompat27.pyd'

_dist_dir = None


def temp_dir(prefix='quendrill-test.'):
    """A temporary folder removed when the process ends."""
    path = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, path, True)
    return path


def run(argv, cwd=None, env=None, stdin_data=None):
    """Runs argv; returns (status, stdout, stderr)."""
    process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate(stdin_data)
    return process.returncode, out, err


def build_archive(output, source=None, version='0.0.0-test', revision=None,
                  cwd=None):
    """Runs make_pycompat.py with this interpreter; returns (status, stdout,
    stderr)."""
    argv = [sys.executable, MAKE_PYCOMPAT,
            '--source', source or os.path.join(ENGINE_DIR, 'Quendrill'),
            '--version', version, '--output', output]
    if revision is not None:
        argv += ['--revision', revision]
    return run(argv, cwd=cwd)


def dist_dir():
    """The distribution folder under test."""
    global _dist_dir
    if _dist_dir is None:
        given = os.environ.get('QUENDRILL_DIST_DIR')
        if given:
            _dist_dir = os.path.abspath(given)
        else:
            _dist_dir = temp_dir('quendrill-dist.')
            shutil.copytree(os.path.join(ENGINE_DIR, 'quendrillengine'),
                            os.path.join(_dist_dir, 'quendrillengine'))
            status, out, err = build_archive(
                os.path.join(_dist_dir, ARCHIVE_NAME),
                version=os.environ.get('QUENDRILL_VERSION', '0.0.0-test'))
            if status != 0:
                raise RuntimeError('make_pycompat.py failed: %s' % err)
        for name in ('quendrillengine', ARCHIVE_NAME):
            if not os.path.exists(os.path.join(_dist_dir, name)):
                raise RuntimeError('%s is missing from %s; build the '
                                   'engine_dist target first'
                                   % (name, _dist_dir))
    return _dist_dir


def archive_path():
    return os.path.join(dist_dir(), ARCHIVE_NAME)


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


def torrentdef_module():
    """Quendrill.Core.TorrentDef as shipped in the archive."""
    install_engine()
    import Quendrill.Core.TorrentDef as module
    if not module.__file__.startswith(archive_path() + os.sep):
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

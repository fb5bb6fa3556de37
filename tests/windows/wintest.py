"""What the Windows tests share: running the Windows build's programs under Wine, in the prefix
that the test run made (make_prefix.py), with no display and nothing of the caller's environment.

The tests run in the build machine's Python 2, which also gives what Linux answers."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

WINE = os.environ.get('QUENDRILL_WINE', '')
WINEPREFIX = os.environ.get('QUENDRILL_WINEPREFIX', '')
DIST_DIR = os.environ.get('QUENDRILL_DIST_DIR', '')
ONEFILE = os.environ.get('QUENDRILL_ONEFILE', '')
PYTHON_DIR = os.environ.get('QUENDRILL_WINDOWS_PYTHON_DIR', '')
PYTHON_LIB = os.environ.get('QUENDRILL_WINDOWS_PYTHON_LIB', '')
PLANTED_LIBRARY = os.environ.get('QUENDRILL_PLANTED_LIBRARY', '')
SOURCE_DIR = os.environ.get('QUENDRILL_SOURCE_DIR', '')
PACKAGE_DIR = os.environ.get('QUENDRILL_PACKAGE_DIR', '')
VERSION = os.environ.get('QUENDRILL_PROJECT_VERSION', '')
# The mode table's Python module, as the build writes it.
MODES_MODULE = os.path.join(os.environ.get('QUENDRILL_BUILD_DIR', ''), 'generated', 'quendrill_modes.py')
# The build tools run as the build runs them: modules of the tools package, from its folder.
TOOLS_DIR = os.path.join(SOURCE_DIR, 'tools')
# What the planted python27.dll ends the process with when it is loaded.
PLANTED_STATUS = 93
SKIP_STATUS = 77


def windows_path(path):
    """The path Wine's programs see for a path of this machine (drive Z: is the root)."""
    return 'Z:' + os.path.abspath(path).replace('/', '\\')


class Result(object):
    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    def __repr__(self):
        return 'Result(status=%r, out=%r, err=%r)' % (self.status, self.out, self.err)


def wine_env(extra=None):
    """The environment of a Windows program: the prefix, no display, no debug channels."""
    env = {'PATH': '/usr/bin:/bin', 'HOME': os.environ.get('HOME', '/root'),
           'WINEPREFIX': WINEPREFIX, 'WINEDEBUG': '-all', 'WINEDLLOVERRIDES': 'mscoree,mshtml=',
           # command lines and file names in UTF-8, which Wine gives programs in their code pages
           'LANG': 'C.UTF-8'}
    env.update(extra or {})
    return env


def run(program, args=(), cwd=None, env=None):
    """Runs a Windows program under Wine; its text output with Windows line ends made \\n.

    The output goes to files, read once the program has ended: a Wine service that the run
    starts keeps the descriptors it inherits open, so an end of pipe would never come."""
    outputs = [tempfile.TemporaryFile(), tempfile.TemporaryFile()]
    status = subprocess.call([WINE, program] + list(args), cwd=cwd, env=wine_env(env),
                             stdin=open(os.devnull), stdout=outputs[0], stderr=outputs[1])
    texts = []
    for output in outputs:
        output.seek(0)
        texts.append(output.read().replace('\r\n', '\n'))
        output.close()
    return Result(status, texts[0], texts[1])


def run_python(code, env=None):
    """Runs ``code`` in the Windows interpreter, python.exe, with its source's standard library."""
    environment = {'PYTHONPATH': '%s;%s' % (windows_path(PYTHON_LIB), windows_path(PYTHON_DIR))}
    environment.update(env or {})
    return run(os.path.join(PYTHON_DIR, 'python.exe'), ['-S', '-c', code], env=environment)


def tool_command(tool):
    """The command that runs the build tool quendrilltools.`tool`, from TOOLS_DIR."""
    return [sys.executable, '-E', '-S', '-B', '-m', 'quendrilltools.' + tool]


def copy_dist(parent, name='dist'):
    """A copy of the distribution folder as ``parent/name``; its path."""
    target = os.path.join(parent, name)
    shutil.copytree(DIST_DIR, target)
    return target


class TestCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='quendrill-windows-')

    def tearDown(self):
        shutil.rmtree(self.work)

    def assertOk(self, result, out, msg=None):
        self.assertEqual((result.status, result.out, result.err), (0, out, ''), msg)


def run_tests():
    """Runs the module's tests; a missing Wine or prefix is a skip (77), never a pass."""
    if not (WINE and os.path.exists(WINE) and os.path.isdir(WINEPREFIX)):
        sys.stderr.write('skipped: no Wine or no prefix (tools/install-windows-deps installs Wine)\n')
        sys.exit(SKIP_STATUS)
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules['__main__'])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)

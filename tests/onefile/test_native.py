"""Extension modules in the single file: an engine's own inside a package and a third-party one that
links a private shared library ride in its payload and load from anonymous memory files, with the
interpreter's installations and the fixture's folders hidden; nothing is created or written but the
program's own output. Without /proc such an import fails with an ImportError that names the module,
and every mode that needs no extension module still runs. A build that cannot carry an extension
module the engine reaches fails, naming it, unless it is left out on purpose."""
import os
import re
import shutil
import subprocess
import sys

import onefiletest
from onefiletest import disttest, harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'shipping'))
import make_fixture  # noqa: E402

NATIVE_LINE = 'native 42 Quendrill.Core._native /lib/engine/Quendrill/Core/_native.so'
NOT_AN_EXTENSION = '\x7fELF built elsewhere'
# What the fixture's engine prints in each mode that imports no extension module.
PLAIN_MODES = [('client_gtk', 'gtk quendrill'), ('client_wx', 'wx quendrill'),
               ('tracker', "tracker quendrill ['x']"), ('node', "node quendrill ['x'] False"),
               ('stream', "stream quendrill ['x']")]

READLINE_ENGINE = {
    'Quendrill/__init__.py': '',
    'Quendrill/version.py': 'VERSION = "1.0"\nVERSION_REV = "rl"\n',
    'Quendrill/Plugin/__init__.py': '',
    'Quendrill/Plugin/EngineConsole.py': '''
        import readline
        import sys

        def start(apptype, program_dir):
            readline.add_history('readline')
            print readline.__file__[len(program_dir):], readline.get_current_history_length() - 1, \\
                readline.get_history_item(1)
            # imported again once dropped: a copy of the module, with the same file
            del sys.modules['readline']
            again = __import__('readline')
            print again is not readline, again.__file__ == readline.__file__, again.get_history_item(1)
        ''',
}

_built = []


class Fixture(object):
    """The fixture engine with its extension modules built for the single file's interpreter."""

    def __init__(self):
        self.work = disttest.temporary_folder('quendrill-native-')
        self.fixture = os.path.join(self.work, 'fixture')
        make_fixture.write_fixture(self.fixture)
        prefix = os.path.dirname(os.path.dirname(disttest.ONEFILE_PYTHON))
        version = subprocess.check_output([disttest.ONEFILE_PYTHON, '-E', '-S', '-c',
                                           'import sys; print "%d.%d" % sys.version_info[:2]']).strip()
        status, output = make_fixture.build_native(self.fixture,
                                                   os.path.join(prefix, 'include', 'python' + version))
        if status != 0:
            raise RuntimeError('the fixture extension modules do not build:\n' + output)
        self.engine = os.path.join(self.fixture, 'engine')
        self.site = os.path.join(self.fixture, 'site')
        self.archive = os.path.join(self.work, 'pycompat27.pyd')
        subprocess.check_call(disttest.make_pycompat_command(self.engine, make_fixture.VERSION,
                                                             make_fixture.REVISION, self.archive),
                              cwd=disttest.TOOLS_DIR)
        self.program = os.path.join(self.work, 'app', 'quendrill')
        self.manifest = os.path.join(self.work, 'manifest.txt')
        result = self.build(self.engine, self.program, self.manifest)
        if result.status != 0:
            raise RuntimeError('the single file does not build:\n' + result.err)

    def build(self, engine, output, manifest, *options):
        command = (disttest.make_onefile_command(engine, self.archive, output) +
                   ['--engine-path', self.site, '--manifest', manifest] + list(options))
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=disttest.TOOLS_DIR)
        out, err = process.communicate()
        return harness.Result(process.returncode, out, err)

    def hidden(self, command, more=()):
        """`command` where neither the interpreters' installations nor the fixture exist."""
        return onefiletest.in_namespace(command, hidden=onefiletest.interpreter_installations() +
                                        [self.fixture] + list(more))


def fixture():
    if not _built:
        _built.append(Fixture())
    return _built[0]


class NativeTest(harness.TestCase):
    longMessage = True

    def setUp(self):
        self.fixture = fixture()

    def test_the_manifest_names_the_extension_modules_and_their_private_library(self):
        rows = [line.split('\t') for line in open(self.fixture.manifest) if not line.startswith('#')]
        native = dict((row[2], row) for row in rows if row[1] in ('extension module', 'shared library'))
        self.assertEqual(sorted(native), ['Quendrill.Core._native', 'libfixturecount.so', 'thirdext'])
        self.assertEqual(native['Quendrill.Core._native'][0], 'lib/engine/Quendrill/Core/_native.so')
        self.assertEqual(native['thirdext'][3].strip(), 'engine-path[0]:thirdext.so')
        self.assertEqual(native['libfixturecount.so'][3].strip(), 'private library of thirdext.so')
        # the third-party package's data file is read only through __file__: not carried
        self.assertIn(['-', 'left out', 'package data read only through __file__',
                       'engine-path[0]:thirddata/table.txt\n'], rows)
        locations = [row[0] for row in rows]
        self.assertIn('lib/python27.zip/difflib.pyc', locations)
        self.assertIn('pycompat27.pyd/Quendrill/Core/engine.pyc', locations)

    def test_extension_modules_load_from_memory_and_nothing_is_written(self):
        log = os.path.join(self.fixture.work, 'strace.log')
        shm_before = sorted(os.listdir('/dev/shm'))
        command = self.fixture.hidden(['strace', '-f', '-qq', '-s', '256', '-o', log, '-e',
                                       'trace=%file,memfd_create,write,pwrite64,writev,ftruncate',
                                       self.fixture.program, '--mode', 'client_console'])
        result = harness.run_process(command, cwd='/')
        self.assertEqual((result.status, result.err), (0, ''), result)
        lines = result.out.splitlines()
        self.assertIn(NATIVE_LINE, lines)
        self.assertIn('thirdparty 0.92 7', lines)
        self.assertIn(make_fixture.EXIT_LINE, lines)
        calls = re.findall(r'^\d+\s+(\w+)\((.*?)\)\s+=\s+(-?\d+)', open(log).read(), re.M)
        self.assertTrue(calls, 'strace saw nothing')
        memory_files = [(rest, int(fd)) for name, rest, fd in calls if name == 'memfd_create']
        # in the order of the imports, each private library before the module that links it
        self.assertEqual([rest.split(',')[0] for rest, fd in memory_files],
                         ['"_native.so"', '"libfixturecount.so"', '"thirdext.so"'])
        self.assertTrue(all('MFD_CLOEXEC' in rest and fd >= 0 for rest, fd in memory_files), memory_files)
        memory_fds = set(fd for rest, fd in memory_files)
        # the loader opens each memory file through /proc, read-only
        opened = [rest for name, rest, fd in calls if name in ('open', 'openat')]
        for fd in memory_fds:
            self.assertTrue([rest for rest in opened if '"/proc/self/fd/%d"' % fd in rest
                             and 'O_RDONLY' in rest], fd)
        created = [(name, rest) for name, rest, fd in calls
                   if name in ('open', 'openat') and re.search(r'O_WRONLY|O_RDWR|O_CREAT|O_TRUNC', rest)
                   and '"/dev/' not in rest
                   or name in ('creat', 'mkdir', 'mkdirat', 'unlink', 'unlinkat', 'rename', 'renameat',
                               'renameat2', 'link', 'linkat', 'symlink', 'symlinkat', 'truncate',
                               'chmod', 'fchmodat')]
        self.assertEqual(created, [])
        # written: the program's output, and the memory files' bytes
        written_to = set(int(rest.split(',')[0]) for name, rest, fd in calls
                         if name in ('write', 'pwrite64', 'writev', 'ftruncate'))
        self.assertEqual(written_to - memory_fds, set([1]))
        self.assertEqual(sorted(os.listdir('/dev/shm')), shm_before)

    def test_without_proc_the_extension_import_fails_naming_it_and_other_modes_run(self):
        result = harness.run_process(self.fixture.hidden([self.fixture.program, '--mode', 'client_console'],
                                                         more=['/proc']), cwd='/')
        self.assertEqual(result.status, 1, result)
        self.assertIn('ImportError: cannot load extension module Quendrill.Core._native from memory: '
                      '/proc does not serve its memory file (is /proc mounted?)', result.err)
        self.assertNotIn('Segmentation', result.err)
        for mode, line in PLAIN_MODES:
            args = [mode] if mode.startswith('client') else [mode, 'x']
            result = harness.run_process(self.fixture.hidden([self.fixture.program, '--mode'] + args,
                                                             more=['/proc']), cwd='/')
            self.assertEqual((result.status, result.out.splitlines(), result.err), (0, [line], ''), mode)

    def test_a_standard_library_extension_of_the_folder_loads_with_its_system_library(self):
        # readline is not built into the single file's interpreter: the folder's copy links the
        # interpreter library, which the program stands in for, and libreadline, from the system.
        engine = os.path.join(self.fixture.work, 'engine-with-readline')
        for name, text in READLINE_ENGINE.items():
            disttest.write_file(os.path.join(engine, name), text)
        archive = os.path.join(self.fixture.work, 'readline.pyd')
        subprocess.check_call(disttest.make_pycompat_command(engine, '1.0', 'rl', archive), cwd=disttest.TOOLS_DIR)
        output = os.path.join(self.fixture.work, 'with-readline', 'quendrill')
        folder_extensions = os.path.join(onefiletest.FOLDER_ROOT, 'lib', 'python2.7', 'lib-dynload')
        process = subprocess.Popen(disttest.make_onefile_command(engine, archive, output) +
                                   ['--folder-extensions', folder_extensions],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=disttest.TOOLS_DIR)
        err = process.communicate()[1]
        self.assertEqual(process.returncode, 0, err)
        self.assertNotIn('readline', err)
        result = harness.run_process(self.fixture.hidden([output, '--mode', 'client_console'],
                                                         more=[onefiletest.FOLDER_ROOT]), cwd='/')
        self.assertEqual((result.status, result.out, result.err),
                         (0, '/lib/python27.zip/readline.so 0 readline\nTrue True readline\n', ''), result)

    def test_a_module_that_cannot_be_carried_fails_the_build_unless_left_out(self):
        engine = os.path.join(self.fixture.work, 'engine-with-foreign-module')
        if os.path.exists(engine):
            shutil.rmtree(engine)
        shutil.copytree(self.fixture.engine, engine)
        disttest.write_file(os.path.join(engine, 'Quendrill', 'fastpath.so'), NOT_AN_EXTENSION, binary=True)
        output = os.path.join(self.fixture.work, 'foreign', 'quendrill')
        manifest = os.path.join(self.fixture.work, 'foreign-manifest.txt')
        result = self.fixture.build(engine, output, manifest)
        self.assertEqual(result.status, 1, result)
        self.assertIn('Quendrill.fastpath (engine:Quendrill/fastpath.so): fastpath.so is not a shared object '
                      'that this machine can load', result.err)
        self.assertFalse(os.path.exists(output))
        result = self.fixture.build(engine, output, manifest, '--left-out-module', 'Quendrill.fastpath')
        self.assertEqual(result.status, 0, result)
        self.assertIn('-\tleft out\tQuendrill.fastpath\tengine:Quendrill/fastpath.so\n', open(manifest).read())
        run = harness.run_process(self.fixture.hidden([output, '--mode', 'client_console']), cwd='/')
        self.assertEqual((run.status, run.err), (0, ''), run)
        self.assertIn(NATIVE_LINE, run.out.splitlines())


if __name__ == '__main__':
    harness.run_tests()

"""The host program under valgrind's memcheck: no invalid read or write, no use of uninitialised
memory, for every way a call of run can end.

Each scenario runs the host program once under memcheck, with --error-exitcode=99, the suppressions
of python.supp (the interpreter's small-object allocator only), and an XML log. A scenario passes
when the program ends with its own status and output, memcheck reports no error at all, and in
particular no error has a frame in core.so.

Two folders are used: a temporary copy of the program with core.so and a fixture engine, whose
entry points return, fail or are interrupted on demand; and, once the build has made it, the
distribution folder itself with the stand-in engine (quendrillengine and pycompat27.pyd).
"""
import hashlib
import os
import re
import shutil
import signal
import sys
import tempfile
import textwrap
import xml.etree.ElementTree as ElementTree
from multiprocessing.pool import ThreadPool

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'module'))
import harness  # noqa: E402

VALGRIND = os.environ.get('QUENDRILL_VALGRIND', 'valgrind')
SUPPRESSIONS = os.path.join(HERE, 'python.supp')
ERROR_STATUS = 99
# The runs of a table go on side by side, each program under a memcheck of its own.
WORKERS = max(2, min(8, os.sysconf('SC_NPROCESSORS_ONLN')))

FIXTURE = {
    'quendrillengine/__init__.py': '',
    'quendrillengine/pycompat.py': '''
        def compat(path):
            raise ImportError(path)
        ''',
    'Quendrill/__init__.py': '',
    'Quendrill/version.py': "VERSION = '5.6'\nVERSION_REV = 'r7'\n",
    'Quendrill/Core/__init__.py': '',
    'Quendrill/Core/TorrentDef.py': '''
        class TorrentDef(object):
            def get_infohash(self):
                return '\\x00\\x11\\xfe'

            @staticmethod
            def load(path):
                if path == 'good.torrent':
                    return TorrentDef()
                raise IOError('cannot load %s' % path)
        ''',
    'Quendrill/Tools/__init__.py': '',
    'Quendrill/Tools/createnode.py': '''
        def main(apptype, params, fake_client=False):
            print 'node', apptype, params, fake_client
        ''',
    'Quendrill/Tools/create_multi_torrent.py': '''
        def main(params):
            print 'multi', params
        ''',
    'Quendrill/Tools/createlivestream.py': '''
        def main(apptype, params):
            raise ValueError('stream failed')
        ''',
    'Quendrill/Tools/createtracker.py': '''
        def main(apptype, params):
            raise KeyboardInterrupt('stop')
        ''',
    'Quendrill/Plugin/__init__.py': '',
    'Quendrill/Plugin/EngineGtk.py': '''
        def start(apptype, program_dir):
            print 'gtk', apptype, program_dir
        ''',
}


def memcheck_errors(xml_path):
    """[(kind, description, [frame objects and functions])] for every error in a memcheck XML log."""
    errors = []
    for error in ElementTree.parse(xml_path).getroot().findall('.//error'):
        what = error.findtext('what') or error.find('xwhat').findtext('text')
        frames = ['%s in %s (%s:%s)' % (frame.findtext('fn'), frame.findtext('obj'),
                                        frame.findtext('file'), frame.findtext('line'))
                  for frame in error.findall('.//frame')]
        errors.append((error.findtext('kind'), what, frames))
    return errors


class MemcheckCase(harness.TestCase):
    folder = None
    longMessage = True

    def memcheck(self, args, cwd=None):
        """Runs the program of self.folder under memcheck; returns (Result, errors, core errors)."""
        log = tempfile.mkdtemp(prefix='quendrill-memcheck-')
        try:
            xml_path = os.path.join(log, 'memcheck.xml')
            # The errors go to the XML log; the text log keeps valgrind's own lines out of the
            # program's standard error.
            result = harness.run_process(
                [VALGRIND, '--tool=memcheck', '--error-exitcode=%d' % ERROR_STATUS,
                 '--leak-check=no', '--show-leak-kinds=none', '--errors-for-leak-kinds=none',
                 '--suppressions=%s' % SUPPRESSIONS, '--xml=yes', '--xml-file=%s' % xml_path,
                 '--log-file=%s' % os.path.join(log, 'memcheck.txt'),
                 os.path.join(self.folder, 'quendrill')] + list(args),
                cwd=cwd or self.folder)
            errors = memcheck_errors(xml_path)
        finally:
            shutil.rmtree(log, ignore_errors=True)
        in_core = [error for error in errors
                   if any('/core.so' in frame for frame in error[2])]
        return result, errors, in_core

    def check_clean(self, runs):
        """Runs the program once for each (arguments, status) under memcheck, side by side; checks
        that each ended with its status and no memcheck error. Returns the Results in order."""
        pool = ThreadPool(min(WORKERS, len(runs)))
        try:
            outcomes = pool.map(lambda run: self.memcheck(run[0]), runs)
        finally:
            pool.close()
            pool.join()
        for (args, status), (result, errors, in_core) in zip(runs, outcomes):
            self.assertEqual(in_core, [], 'memcheck errors in core.so for %r' % (args,))
            self.assertEqual(errors, [], 'memcheck errors for %r' % (args,))
            self.assertNotEqual(result.status, ERROR_STATUS, result)
            self.assertEqual(result.status, status, (args, result))
        return [result for result, errors, in_core in outcomes]


class FixtureEngineTest(MemcheckCase):
    """A copy of the program beside core.so and the fixture engine."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix='quendrill-memcheck-dist-')
        shutil.copy2(harness.HOST, os.path.join(self.folder, 'quendrill'))
        shutil.copy2(harness.CORE_SO, os.path.join(self.folder, 'core.so'))
        os.symlink(harness.INTERPRETER_DIR, os.path.join(self.folder, 'lib'))
        for name, text in FIXTURE.items():
            target = os.path.join(self.folder, name)
            if not os.path.isdir(os.path.dirname(target)):
                os.makedirs(os.path.dirname(target))
            handle = open(target, 'w')
            handle.write(textwrap.dedent(text))
            handle.close()

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_endings(self):
        # arguments, status, standard output, standard error: a text, or for a traceback the
        # script line of its one core.run entry and its last line
        cases = [
            (['--mode', 'node', 'x'], 0, "node quendrill ['x'] False\n", ''),
            (['--mode', 'cnode'], 0, 'node quendrill [] True\n', ''),
            (['--mode', 'create_multi_stream', 'y'], 0, "multi ['y']\n", ''),
            (['--mode', 'client_gtk'], 0, 'gtk quendrill %s\n' % self.folder, ''),
            (['-v'], 0, 'version: 5.6 revision: r7\n', ''),
            (['--get-infohash', 'good.torrent'], 0, '0011fe\n', ''),
            (['--get-infohash', 'bad.torrent'], 1, '', 'cannot load bad.torrent\n'),
            (['--get-infohash'], 1, '', 'missing path\n'),
            ([], 1, 'missing --mode parameter\n', ''),
            (['--mode', 'bogus'], 1, 'unknown mode: bogus\n', ''),
            # the failure policy: traceback, then os._exit(1)
            (['--mode', 'stream'], 1, '', (78, 'ValueError: stream failed')),
            # an interruption leaves run; the host ends by the signal, quietly
            (['--mode', 'tracker'], -signal.SIGINT, '', ''),
        ]
        results = self.check_clean([(args, status) for args, status, out, err in cases])
        for (args, status, out, err), result in zip(cases, results):
            self.assertEqual(result.out, out, (args, result))
            if isinstance(err, tuple):
                line, last = err
                self.assertTrue(result.err.startswith('Traceback (most recent call last):\n'),
                                (args, result))
                self.assertEqual(script_lines(result.err), [line], (args, result))
                self.assertEqual(result.err.splitlines()[-1], last, (args, result))
            else:
                self.assertEqual(result.err, err, (args, result))


def script_lines(text):
    """The script lines of the module's entries ('File "main.py"') in a printed traceback."""
    return [int(line) for line in re.findall(r'^  File "main\.py", line (\d+), in core\.run ', text, re.M)]


def bencode(value):
    if isinstance(value, int):
        return 'i%de' % value
    if isinstance(value, str):
        return '%d:%s' % (len(value), value)
    if isinstance(value, list):
        return 'l%se' % ''.join(bencode(item) for item in value)
    return 'd%se' % ''.join(bencode(key) + bencode(value[key]) for key in sorted(value))


class DistributionTest(MemcheckCase):
    """The distribution folder as built, with the stand-in engine."""
    folder = harness.DIST_DIR

    def test_endings(self):
        info = {'length': 1, 'name': 'a', 'piece length': 16384, 'pieces': '\x01' * 20}
        folder = tempfile.mkdtemp(prefix='quendrill-memcheck-torrent-')
        try:
            path = os.path.join(folder, 'one.torrent')
            handle = open(path, 'wb')
            handle.write(bencode({'announce': 'http://tracker.invalid/', 'info': info}))
            handle.close()
            missing = os.path.join(folder, 'missing.torrent')
            cases = [(['-v'], 0), (['--mode', 'node', 'z'], 0), (['--get-infohash', path], 0),
                     (['--get-infohash', missing], 1)]
            version, mode, infohash, failed = self.check_clean(cases)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        self.assertTrue(version.out.startswith('version: '), version)
        self.assertEqual(version.err, '')
        self.assertTrue(mode.out.startswith('createnode started: '), mode)
        self.assertEqual(mode.err, '')
        self.assertEqual(infohash.out, hashlib.sha1(bencode(info)).hexdigest() + '\n')
        self.assertEqual(failed.out, '')
        self.assertNotEqual(failed.err, '')


if __name__ == '__main__':
    harness.main()

"""The host program quendrill: how it sets up the interpreter and turns the outcome of core.run()
into its exit status; then the whole distribution end to end with the shipped engine."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import last_line, script_entries

# Entry points that show what the host set up.
PROBE_ENGINE = dict(harness.QUIET_COMPAT)
PROBE_ENGINE.update({
    'Quendrill/__init__.py': '',
    'Quendrill/Tools/__init__.py': '',
    'Quendrill/Plugin/__init__.py': '',
    'Quendrill/Tools/createnode.py': '''
        import sys
        def main(apptype, params, **keywords):
            print repr(sys.argv)
            print repr(params)
            print repr(sys.path[:3])
            print sys.modules['Quendrill'].__file__
        ''',
    'Quendrill/Plugin/EngineConsole.py': '''
        def start(apptype, program_dir):
            print program_dir
        ''',
    # The end of the engine decided by its first argument.
    'Quendrill/Tools/createtracker.py': '''
        import sys
        class Fatal(BaseException):
            pass
        def main(apptype, params):
            print 'tracker output'
            how = params[0]
            if how == 'exit-int':
                sys.exit(int(params[1]))
            if how == 'exit-none':
                sys.exit()
            if how == 'exit-text':
                sys.exit('tracker stopped: ' + params[1])
            if how == 'keyboard':
                raise KeyboardInterrupt()
            if how == 'fatal':
                raise Fatal('beyond Exception')
            if how == 'drop-os':
                import core
                del core.os
                raise ValueError('with os gone')
            return 'ignored result'
        ''',
})


class HostTest(harness.TestCase):
    def setUp(self):
        self.dist = harness.HostDist(files=PROBE_ENGINE)

    def tearDown(self):
        self.dist.close()

    def test_argv_comes_from_the_command_line(self):
        args = ['--mode', 'node', 'a b', '', '\xc3\xa9t\xc3\xa9', '-v']
        result = self.dist.run(args)
        self.assertEqual((result.status, result.err), (0, ''), result)
        argv, params, first_path, package = result.out.splitlines()
        self.assertEqual(argv, repr([self.dist.program] + args))
        self.assertEqual(params, repr(['a b', '', '\xc3\xa9t\xc3\xa9', '-v']))

    def test_argv0_is_the_programs_own_path_however_it_is_started(self):
        # started by a relative path: sys.argv[0] and the program directory are still absolute
        result = self.dist.run(['--mode', 'client_console'], program='./quendrill', cwd=self.dist.root)
        self.assertEqual((result.status, result.out, result.err), (0, self.dist.root + '\n', ''))
        result = self.dist.run(['--mode', 'node'], program='./quendrill', cwd=self.dist.root)
        self.assertEqual(result.out.splitlines()[0], repr([self.dist.program, '--mode', 'node']))

    def test_own_entries_are_first_on_sys_path(self):
        # A Quendrill package elsewhere on the path (PYTHONPATH) loses to the one beside the program.
        other = tempfile.mkdtemp(prefix='quendrill-other-')
        try:
            os.makedirs(os.path.join(other, 'Quendrill', 'Tools'))
            for name in ('Quendrill/__init__.py', 'Quendrill/Tools/__init__.py', 'Quendrill/Tools/createnode.py'):
                handle = open(os.path.join(other, name), 'w')
                handle.write('def main(*args, **keywords):\n    print "the wrong engine"\n')
                handle.close()
            result = self.dist.run(['--mode', 'node'], env={'PYTHONPATH': other}, cwd=other)
        finally:
            shutil.rmtree(other)
        self.assertEqual((result.status, result.err), (0, ''), result)
        argv, params, first_path, package = result.out.splitlines()
        # run has put the engine archive entry in front since; the host's standard library archive
        # and its folder were first before it
        archive = [name for name in os.listdir(harness.INTERPRETER_DIR) if re.match(r'^python\d+\.zip$', name)]
        self.assertEqual(first_path, repr([os.path.join(self.dist.root, 'pycompat27.pyd'),
                                           os.path.join(self.dist.root, 'lib', archive[0]), self.dist.root]))
        self.assertEqual(package, os.path.join(self.dist.root, 'Quendrill', '__init__.py'))

    def test_folder_found_through_a_symlink_to_the_program(self):
        # Started through a link elsewhere, the host loads core and the engine from its own folder,
        # and the engine's program directory is that folder, not the link's.
        links = tempfile.mkdtemp(prefix='quendrill-link-')
        try:
            link = os.path.join(links, 'quendrill')
            os.symlink(self.dist.program, link)
            result = self.dist.run(['--mode', 'client_console'], program=link, cwd=links)
        finally:
            shutil.rmtree(links)
        self.assertEqual((result.status, result.out, result.err), (0, self.dist.root + '\n', ''))

    def test_exit_status(self):
        # command line, stdout, stderr, status
        rows = [
            (['x'], 'tracker output\n', '', 0),
            (['exit-int', '0'], 'tracker output\n', '', 0),
            (['exit-int', '7'], 'tracker output\n', '', 7),
            (['exit-int', '255'], 'tracker output\n', '', 255),
            (['exit-none'], 'tracker output\n', '', 0),
            (['exit-text', 'bye'], 'tracker output\n', 'tracker stopped: bye\n', 1),
        ]
        for args, out, err, status in rows:
            result = self.dist.run(['--mode', 'tracker'] + args)
            self.assertEqual((result.status, result.out, result.err), (status, out, err), args)

    def test_launcher_exits(self):
        for args, out, err, status in [([], 'missing --mode parameter\n', '', 1),
                                       (['--get-infohash'], '', 'missing path\n', 1)]:
            result = self.dist.run(args)
            self.assertEqual((result.status, result.out, result.err), (status, out, err), args)

    def test_uncaught_exception_prints_the_interpreters_traceback(self):
        # command line, exception line, the module's script lines in the traceback
        rows = [
            (['fatal'], 'Quendrill.Tools.createtracker.Fatal: beyond Exception', [99]),
            # the outer clause prints the ValueError, then fails to find os: NameError leaves run
            (['drop-os'], 'NameError: os', [99, 105]),
        ]
        for args, exception, lines in rows:
            result = self.dist.run(['--mode', 'tracker'] + args)
            self.assertEqual(result.status, 1, result)
            self.assertEqual(result.out, 'tracker output\n', args)
            self.assertTrue(result.err.startswith('Traceback (most recent call last):\n'), result.err)
            self.assertEqual([entry[0] for entry in script_entries(result.err)], lines, result.err)
            self.assertEqual(last_line(result.err), exception, args)

    def test_core_missing_from_the_folder(self):
        os.remove(os.path.join(self.dist.root, 'core.so'))
        result = self.dist.run(['--mode', 'node'])
        self.assertEqual((result.status, result.out), (1, ''))
        self.assertEqual(result.err, 'ImportError: No module named core\n')


class ShippedDistributionTest(harness.TestCase):
    """The distribution folder as built: host, core.so, quendrillengine and the engine archive."""

    def setUp(self):
        for name in ('quendrill', 'core.so', 'pycompat27.pyd', os.path.join('quendrillengine', 'pycompat.pyc')):
            path = os.path.join(harness.DIST_DIR, name)
            self.assertTrue(os.path.exists(path), '%s is not built: build the engine (engine/) first' % path)

    def host(self, args, cwd=None):
        return harness.run_process([harness.HOST] + list(args), cwd=cwd or harness.DIST_DIR)

    def archive_version(self):
        """VERSION and VERSION_REV as the archive holds them, read by the plain interpreter through
        the archive's own importer."""
        result = harness.run_process([harness.PYTHON, '-c', 'import sys; sys.path.insert(0, sys.argv[1]); '
                                      'from quendrillengine.pycompat import compat; '
                                      'sys.path_hooks.insert(0, compat); sys.path.insert(0, sys.argv[2]); '
                                      'from Quendrill.version import VERSION, VERSION_REV; '
                                      'print VERSION, VERSION_REV',
                                      harness.DIST_DIR, os.path.join(harness.DIST_DIR, 'pycompat27.pyd')])
        self.assertEqual((result.status, result.err), (0, ''), result)
        return result.out.split()

    def test_each_mode_prints_its_line(self):
        dist = harness.DIST_DIR
        rows = [
            ('stream', "createlivestream started: apptype='quendrill' params=['x', 'y']"),
            ('node', "createnode started: apptype='quendrill' params=['x', 'y'] fake_client=False"),
            ('create_multi_stream', "create_multi_torrent started: params=['x', 'y']"),
            ('cnode', "createnode started: apptype='quendrill' params=['x', 'y'] fake_client=True"),
            ('client_console', 'EngineConsole started: apptype=%r program_dir=%r' % ('quendrill', dist)),
            ('client_gtk', 'EngineGtk started: apptype=%r program_dir=%r' % ('quendrill', dist)),
            ('client_wx', 'EngineWx started: apptype=%r program_dir=%r' % ('quendrill', dist)),
            ('tracker', "createtracker started: apptype='quendrill' params=['x', 'y']"),
        ]
        for mode, line in rows:
            result = self.host(['x', '--mode', mode, 'y'])
            self.assertEqual((result.status, result.out, result.err), (0, line + '\n', ''), mode)

    def test_version(self):
        version, revision = self.archive_version()
        for option in ('-v', '--version'):
            result = self.host([option, '--mode', 'node'])
            self.assertEqual((result.status, result.out, result.err),
                             (0, 'version: %s revision: %s\n' % (version, revision), ''), option)

    def test_messages(self):
        for args, out, err in [([], 'missing --mode parameter\n', ''),
                               (['--mode', 'Stream'], 'unknown mode: Stream\n', ''),
                               (['--get-infohash'], '', 'missing path\n')]:
            result = self.host(args)
            self.assertEqual((result.status, result.out, result.err), (1, out, err), args)

    def test_engine_comes_from_the_archive(self):
        dist = harness.DIST_DIR
        script = '''
import sys, os
dist = sys.argv[1]
sys.path.insert(0, dist)
sys.argv = [os.path.join(dist, 'quendrill')]
import core
print core.use_pycompat
core.run(['--mode', 'node'])
package = sys.modules['Quendrill']
loader = getattr(package, '__loader__', None)
print type(loader).__module__ == 'quendrillengine.archive_importer', loader.archive
print package.__file__
print sys.modules['Quendrill.Tools.createnode'].__file__
import quendrillengine.pycompat
print sys.path_hooks[0] is quendrillengine.pycompat.compat, sys.path[0]
'''
        empty = tempfile.mkdtemp(prefix='quendrill-cwd-')
        try:
            result = harness.run_process([harness.PYTHON, '-c', script, dist], cwd=empty)
        finally:
            shutil.rmtree(empty)
        archive = os.path.join(dist, 'pycompat27.pyd')
        self.assertEqual((result.status, result.err), (0, ''), result)
        lines = result.out.splitlines()
        self.assertEqual(lines[0], 'True')
        self.assertEqual(lines[1], "createnode started: apptype='quendrill' params=[] fake_client=False")
        self.assertEqual(lines[2], 'True %s' % archive)
        # The modules name their packages' folders under lib/engine, where the packages' data lies.
        packages = os.path.join(dist, 'lib', 'engine')
        self.assertEqual(lines[3], os.path.join(packages, 'Quendrill', '__init__.pyc'))
        self.assertEqual(lines[4], os.path.join(packages, 'Quendrill', 'Tools', 'createnode.pyc'))
        self.assertEqual(lines[5], 'True %s' % archive)

    def test_infohash_of_made_torrents(self):
        for tool in ('transmission-create', 'transmission-show', 'mktorrent'):
            self.assertTrue(find_program(tool), '%s is missing: install the Debian packages transmission-cli and '
                                                'mktorrent (tools/install-deps)' % tool)
        work = tempfile.mkdtemp(prefix='quendrill-torrents-')
        try:
            single = os.path.join(work, 'single.bin')
            write_bytes(single, 150000, 1)
            folder = os.path.join(work, 'folder')
            os.makedirs(os.path.join(folder, 'inner'))
            write_bytes(os.path.join(folder, 'a.bin'), 70000, 2)
            write_bytes(os.path.join(folder, 'inner', 'b.bin'), 1234, 3)
            torrents = []
            for source, name in [(single, 'single'), (folder, 'folder')]:
                made = os.path.join(work, name + '-transmission.torrent')
                check_call(['transmission-create', '-o', made, '-c', 'made for a test', source])
                torrents.append(made)
                made = os.path.join(work, name + '-mktorrent.torrent')
                check_call(['mktorrent', '-a', 'http://127.0.0.1:1/announce', '-o', made, source])
                torrents.append(made)
            for torrent in torrents:
                expected = transmission_hash(torrent)
                result = self.host(['--get-infohash', torrent])
                self.assertEqual((result.status, result.out, result.err), (0, expected + '\n', ''), torrent)
                # a relative path, from the torrent's folder
                result = self.host(['--mode', 'x', '--get-infohash', os.path.basename(torrent)], cwd=work)
                self.assertEqual((result.status, result.out, result.err), (1, 'unknown mode: x\n', ''))
                result = self.host(['--get-infohash', os.path.basename(torrent), '--mode', 'x'], cwd=work)
                self.assertEqual((result.status, result.out, result.err), (0, expected + '\n', ''), torrent)
            # not a torrent, and no file: one line on stderr, nothing on stdout
            for path in (single, os.path.join(work, 'absent.torrent')):
                result = self.host(['--get-infohash', path])
                self.assertEqual((result.status, result.out), (1, ''), path)
                self.assertEqual(result.err.count('\n'), 1, result.err)
                self.assertFalse(result.err.startswith('Traceback'), result.err)
                self.assertNotEqual(result.err, 'unknown error\n')
        finally:
            shutil.rmtree(work)


def find_program(name):
    for folder in os.environ.get('PATH', '').split(os.pathsep):
        if os.access(os.path.join(folder, name), os.X_OK):
            return True
    return False


def check_call(args):
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = process.communicate()[0]
    if process.returncode != 0:
        raise AssertionError('%r failed (%d): %s' % (args, process.returncode, output))


def transmission_hash(torrent):
    process = subprocess.Popen(['transmission-show', torrent], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate()
    match = re.search(r'^\s*Hash:\s*([0-9a-f]{40})\s*$', out, re.M)
    if process.returncode != 0 or not match:
        raise AssertionError('transmission-show %s: %r %r' % (torrent, out, err))
    return match.group(1)


def write_bytes(path, size, seed):
    import random
    generator = random.Random(seed)
    handle = open(path, 'wb')
    try:
        handle.write(''.join(chr(generator.randrange(256)) for _ in xrange(size)))
    finally:
        handle.close()


if __name__ == '__main__':
    harness.main()

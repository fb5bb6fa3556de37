"""The two reports of run: the engine's version (-v, --version) and a torrent's infohash
(--get-infohash), with their output, exit status, and failure handling."""
import re
import shutil
import textwrap

import harness
from harness import last_line, script_entries

BASE = dict(harness.QUIET_COMPAT)
BASE.update({
    'Quendrill/__init__.py': '',
    'Quendrill/Core/__init__.py': '',
    'Quendrill/Tools/__init__.py': '',
    # A mode that must never start from a report.
    'Quendrill/Tools/createlivestream.py': '''
        import sys
        def main(apptype, params):
            sys.stdout.write('stream started\\n')
        ''',
})

VERSION = {'Quendrill/version.py': 'VERSION = "4.2.0"\nVERSION_REV = 31337\n'}

# load(path) acts on the path: it is how a test picks what the engine does.
TORRENT_DEF = {'Quendrill/Core/TorrentDef.py': r'''
    import sys

    class StrRaises(Exception):
        def __str__(self):
            raise RuntimeError('no text for this one')

    class ShowsHandledState(Exception):
        # Its text is made while the report's except clause handles it: it shows that state.
        def __str__(self):
            import traceback
            kind, value, tb = sys.exc_info()
            entries = ['%s:%s:%s' % (entry[0].split('/')[-1], entry[1], entry[2])
                       for entry in traceback.extract_tb(tb)]
            return 'handled=%s self=%s entries=%s' % (kind.__name__, value is self, ' | '.join(entries))

    class Loaded(object):
        def __init__(self, infohash):
            self.infohash = infohash

        def get_infohash(self):
            if isinstance(self.infohash, BaseException):
                raise self.infohash
            return self.infohash

    class NoInfohash(object):
        pass

    class TorrentDef(object):
        @staticmethod
        def load(path):
            if path == 'good':
                return Loaded(''.join(chr(n) for n in range(0, 256, 13)))
            if path == 'rejected':
                raise ValueError('not a torrent: ' + path)
            if path == 'empty-message':
                raise ValueError()
            if path == 'unicode-message':
                raise ValueError(u'caf\xe9')
            if path == 'str-raises':
                raise StrRaises()
            if path == 'handled-state':
                raise ShowsHandledState()
            if path == 'not-hexlifiable':
                return Loaded(12345)
            if path == 'no-get-infohash':
                return NoInfohash()
            if path == 'get-infohash-raises':
                return Loaded(KeyError('infohash'))
            if path == 'keyboard':
                raise KeyboardInterrupt('stop')
            if path == 'exit':
                sys.exit(5)
            if path == 'exit-text':
                raise SystemExit('leaving from load')
            if path == 'old-style':
                class Old:
                    pass
                raise Old()
            raise AssertionError('unexpected path %r' % (path,))
    '''}

# A stand-in for the sys module, seen by core only: a copy of sys to change.
FAKE_SYS = '''
import sys, types, core
core.sys = types.ModuleType('fake_sys')
core.sys.__dict__.update(sys.__dict__)
'''

# Standard output of the child written at once, whatever the caller's environment: what was
# printed before an os._exit is then on the pipe.
UNBUFFERED = {'PYTHONUNBUFFERED': '1'}

# The single file's interpreter has binascii built in: no module on sys.path stands in for it.
BINASCII_ON_THE_PATH = harness.skip_unless(not harness.BUILTIN_CORE, 'binascii is built in')

HEX = ''.join('%02x' % n for n in range(0, 256, 13))


class ReportTestCase(harness.SandboxTestCase):
    def setUp(self):
        harness.SandboxTestCase.setUp(self)
        for name, text in BASE.items():
            self.box.write(name, text)

    def write(self, files):
        for name, text in files.items():
            self.box.write(name, text)

    def host(self, args, setup='', env=None):
        """A script that calls run() on its command line and lets SystemExit end the process."""
        return self.box.run(setup + '\nimport core\ncore.run()\nprint "run returned"\n', args=args, env=env)


class VersionReportTest(ReportTestCase):
    def test_version_line(self):
        self.write(VERSION)
        for args in (['-v'], ['--version'], ['x', '-v', '--mode', 'stream'], ['--version', '--get-infohash']):
            result = self.host(args)
            self.assertEqual((result.status, result.out, result.err),
                             (0, 'version: 4.2.0 revision: 31337\n', ''), args)

    def test_values_are_printed_in_their_string_form(self):
        self.write({'Quendrill/version.py': '''
            class Rev(object):
                def __str__(self):
                    return 'rev-from-str'
                def __repr__(self):
                    return 'rev-from-repr'
            VERSION = u'5.0'
            VERSION_REV = Rev()
            '''})
        result = self.host(['-v'])
        self.assertEqual((result.status, result.out, result.err), (0, 'version: 5.0 revision: rev-from-str\n', ''))

    def test_print_rules_between_items(self):
        # A version ending in a line end gets no blank after it; one ending in a blank keeps it.
        for version, line in [("'4.2\\n'", 'version: 4.2\nrevision: 7\n'),
                              ("'4.2 '", 'version: 4.2  revision: 7\n'),
                              ("''", 'version:  revision: 7\n')]:
            self.write({'Quendrill/version.py': 'VERSION = %s\nVERSION_REV = 7\n' % version})
            result = self.host(['-v'])
            self.assertEqual((result.status, result.out, result.err), (0, line, ''), version)

    def test_system_exit_carries_one_entry_for_line_55(self):
        self.write(VERSION)
        result = self.box.run('''
            import sys, traceback, core
            try:
                core.run(['-v'])
            except SystemExit, exit:
                entries = traceback.extract_tb(sys.exc_info()[2])
                print exit.code, [(e[0], e[1]) for e in entries if e[0] == 'main.py']
                print [e[2] for e in entries if e[0] == 'main.py'][0].startswith('core.run (')
            ''')
        self.assertEqual(result.err, '')
        self.assertEqual(result.out, "version: 4.2.0 revision: 31337\n0 [('main.py', 55)]\nTrue\n")

    def test_failures_of_the_version_report(self):
        # fixture for Quendrill/version.py (None: absent), setup, script line, exception line
        cases = [
            (None, '', 53, 'ImportError: No module named version'),
            ('VERSION_REV = 1\n', '', 53, "AttributeError: 'module' object has no attribute 'VERSION'"),
            ('VERSION = 1\n', '', 53, "AttributeError: 'module' object has no attribute 'VERSION_REV'"),
            ('raise ValueError("broken version module")\n', '', 53, 'ValueError: broken version module'),
            ('VERSION = 1\nVERSION_REV = 2\n', 'import sys\ndel sys.stdout', 54, 'RuntimeError: lost sys.stdout'),
        ]
        for text, setup, line, exception in cases:
            if text is not None:
                self.write({'Quendrill/version.py': text})
            result = self.host(['-v', '--mode', 'stream'], setup=setup)
            case = '%r: %r' % (text, result)
            self.assertEqual((result.status, result.out), (1, ''), case)
            self.assertTrue(result.err.startswith('Traceback (most recent call last):\n'), case)
            self.assertEqual([entry[0] for entry in script_entries(result.err)], [line], case)
            self.assertEqual(last_line(result.err), exception, case)

    def test_exit_failure_after_the_version_line(self):
        # The line is written (standard output unbuffered here) before line 55 fails.
        self.write({'Quendrill/version.py': 'VERSION = 1\nVERSION_REV = 2\n'})
        result = self.host(['-v'], setup=FAKE_SYS + 'del core.sys.exit', env=UNBUFFERED)
        self.assertEqual((result.status, result.out), (1, 'version: 1 revision: 2\n'))
        self.assertEqual([entry[0] for entry in script_entries(result.err)], [55], result.err)
        self.assertEqual(last_line(result.err), "AttributeError: 'module' object has no attribute 'exit'")

    def test_whole_engine_package_absent(self):
        shutil.rmtree(self.box.path('modules', 'Quendrill'))
        result = self.box.run('import core\ncore.run(["--version"])\n')
        self.assertEqual((result.status, result.out), (1, ''))
        self.assertEqual([entry[0] for entry in script_entries(result.err)], [53])
        self.assertEqual(last_line(result.err), 'ImportError: No module named Quendrill.version')

    def test_exit_that_returns_goes_on_to_the_dispatch(self):
        # No alternative part: an exit that returns is followed by the dispatch, which finds no mode.
        self.write(VERSION)
        result = self.box.run(FAKE_SYS + textwrap.dedent('''
            core.sys.exit = lambda status: sys.stdout.write('exit %r\\n' % status)
            print core.run(['-v'])
            '''))
        self.assertEqual((result.status, result.err), (0, ''))
        self.assertEqual(result.out, 'version: 4.2.0 revision: 31337\nexit 0\nmissing --mode parameter\n'
                                     'exit 1\nunknown mode: None\nexit 1\nNone\n')


class InfohashReportTest(ReportTestCase):
    def setUp(self):
        ReportTestCase.setUp(self)
        self.write(TORRENT_DEF)

    def hexlify_error_text(self):
        """The message of the TypeError that hexlify(12345) raises in the interpreter under test
        (whose words may not be those of the one running the tests)."""
        result = self.box.run('''
            import binascii
            try:
                binascii.hexlify(12345)
            except TypeError, error:
                sys.stdout.write(str(error))
            ''')
        self.assertEqual((result.status, result.err), (0, ''))
        self.assertTrue(result.out)
        return result.out

    def test_outcomes(self):
        # path, stdout, stderr, status
        cases = [
            ('good', HEX + '\n', '', 0),
            ('rejected', '', 'not a torrent: rejected\n', 1),
            ('empty-message', '', '\n', 1),
            ('unicode-message', '', 'unknown error\n', 1),
            ('str-raises', '', 'unknown error\n', 1),
            ('not-hexlifiable', '', self.hexlify_error_text() + '\n', 1),
            ('no-get-infohash', '', "'NoInfohash' object has no attribute 'get_infohash'\n", 1),
            ('get-infohash-raises', '', "'infohash'\n", 1),
            ('exit', '', '', 5),
            ('exit-text', '', 'leaving from load\n', 1),
        ]
        for path, out, err, status in cases:
            for args in (['--get-infohash', path], ['--get-infohash', path, '--mode', 'stream']):
                result = self.host(args)
                self.assertEqual((result.status, result.out, result.err), (status, out, err), args)

    def test_hex_is_lowercase_two_digits_per_byte(self):
        result = self.host(['--get-infohash', 'good'])
        self.assertTrue(re.match(r'^([0-9a-f]{2})+\n$', result.out), result.out)
        self.assertEqual(len(result.out), 2 * 20 + 1)

    def test_old_style_instance_is_no_exception(self):
        # An instance of an old-style class does not match `except Exception`: it leaves run.
        result = self.box.run('''
            import core
            try:
                core.run(['--get-infohash', 'old-style'])
            except:
                import sys
                print 'left run:', sys.exc_info()[0].__name__
            ''')
        self.assertEqual((result.status, result.out, result.err), (0, 'left run: Old\n', ''))

    def test_load_failure_has_line_61_in_front_of_the_engine_entries(self):
        result = self.host(['--get-infohash', 'handled-state'])
        self.assertEqual((result.status, result.out), (1, ''))
        match = re.match(r'^handled=ShowsHandledState self=True entries=main\.py:61:core\.run \(\S+:\d+\) \| '
                         r'TorrentDef\.py:\d+:load\n$', result.err)
        self.assertTrue(match, result.err)

    def test_system_exit_after_a_failure_carries_one_entry_for_line_70(self):
        result = self.box.run('''
            import sys, traceback, core
            try:
                core.run(['--get-infohash', 'rejected'])
            except SystemExit, exit:
                entries = traceback.extract_tb(sys.exc_info()[2])
                print exit.code, [(e[0], e[1]) for e in entries if e[0] == 'main.py']
            ''')
        self.assertEqual(result.err, 'not a torrent: rejected\n')
        self.assertEqual(result.out, "1 [('main.py', 70)]\n")

    def test_system_exit_after_success_carries_one_entry_for_line_63(self):
        result = self.box.run('''
            import sys, traceback, core
            try:
                core.run(['--get-infohash', 'good'])
            except SystemExit, exit:
                entries = traceback.extract_tb(sys.exc_info()[2])
                print exit.code, [(e[0], e[1]) for e in entries if e[0] == 'main.py']
            ''')
        self.assertEqual(result.err, '')
        self.assertEqual(result.out, HEX + "\n0 [('main.py', 63)]\n")

    def test_exceptions_that_are_no_exception_pass(self):
        # KeyboardInterrupt and SystemExit raised inside load leave run with one entry, line 61.
        for path, kind, detail in [('keyboard', 'KeyboardInterrupt', 'stop'), ('exit', 'SystemExit', '5')]:
            result = self.box.run('''
                import sys, traceback, core
                try:
                    core.run(['--get-infohash', %r])
                except (KeyboardInterrupt, SystemExit), caught:
                    entries = traceback.extract_tb(sys.exc_info()[2])
                    print type(caught).__name__, caught, [(e[0], e[1]) for e in entries if e[0] == 'main.py']
                ''' % path)
            self.assertEqual((result.status, result.err), (0, ''), path)
            self.assertEqual(result.out, "%s %s [('main.py', 61)]\n" % (kind, detail), path)

    def test_lost_stdout_is_reported_on_stderr(self):
        result = self.host(['--get-infohash', 'good'], setup='import sys\ndel sys.stdout')
        self.assertEqual((result.status, result.out, result.err), (1, '', 'lost sys.stdout\n'))

    def test_handled_state_during_the_message_and_after_run(self):
        # The message is printed while the caught exception is the handled one, also after a
        # failing str(); after run the handled exception is what it was before.
        for path, message in [('rejected', 'not a torrent: rejected\n'), ('str-raises', 'unknown error\n'),
                              ('unicode-message', 'unknown error\n')]:
            for prior in ('none', 'KeyError'):
                result = self.box.run('''
                    import sys, core
                    class Stderr(object):
                        def __init__(self):
                            self.seen = []
                        def write(self, text):
                            self.seen.append((text, sys.exc_info()[0].__name__))
                    stream = Stderr()
                    def call():
                        if %r == 'KeyError':
                            try:
                                raise KeyError('prior')
                            except KeyError:
                                pass
                        before = sys.exc_info()
                        sys.stderr = stream
                        try:
                            core.run(['--get-infohash', %r])
                        finally:
                            after = sys.exc_info()
                            sys.stderr = sys.__stderr__
                            print [a is b for a, b in zip(before, after)], before[0]
                            print stream.seen
                    try:
                        call()
                    except SystemExit, exit:
                        print 'exit', exit.code
                    ''' % (prior, path))
                kind = 'StrRaises' if path == 'str-raises' else 'ValueError'
                self.assertEqual(result.err, '', (path, prior))
                self.assertEqual(result.out, '[True, True, True] %s\n%r\nexit 1\n' % (
                    None if prior == 'none' else "<type 'exceptions.KeyError'>",
                    [(message[:-1], kind), ('\n', kind)]), (path, prior))

    def test_exits_that_return(self):
        # With an exit that returns, each try statement ends normally and the dispatch follows; the
        # handled exception is the caught one inside the clause only, and run leaves it as it was.
        for path, err, out, seen in [
                ('rejected', 'not a torrent: rejected\n', '', "[(1, 'ValueError'), (1, 'KeyError'), (1, 'KeyError')]"),
                ('str-raises', 'unknown error\n', '', "[(1, 'StrRaises'), (1, 'KeyError'), (1, 'KeyError')]"),
                ('good', '', HEX + '\n', "[(0, 'KeyError'), (1, 'KeyError'), (1, 'KeyError')]")]:
            result = self.box.run(FAKE_SYS + textwrap.dedent('''
                seen = []
                def fake_exit(status):
                    seen.append((status, sys.exc_info()[0].__name__))
                core.sys.exit = fake_exit
                try:
                    raise KeyError('prior')
                except KeyError:
                    pass
                before = sys.exc_info()
                print core.run(['--get-infohash', %r])
                after = sys.exc_info()
                print seen, [a is b for a, b in zip(before, after)]
                ''' % path))
            self.assertEqual((result.status, result.err), (0, err), path)
            self.assertEqual(result.out, out + 'missing --mode parameter\nunknown mode: None\nNone\n'
                                         '%s [True, True, True]\n' % seen, path)

    def test_exc_info_is_kept_after_success(self):
        result = self.box.run('''
            import sys, core
            try:
                raise KeyError('prior')
            except KeyError:
                before = sys.exc_info()
            try:
                core.run(['--get-infohash', 'good'])
            finally:
                after = sys.exc_info()
                print [a is b for a, b in zip(before, after)]
            ''')
        self.assertEqual(result.status, 0)
        self.assertEqual(result.out, HEX + '\n[True, True, True]\n')

    def test_failures_outside_the_try_statement(self):
        # fixture replacing TorrentDef.py (None: absent), setup, script line, exception line
        cases = [
            (None, '', 59, 'ImportError: No module named TorrentDef'),
            ('X = 1\n', '', 59, "AttributeError: 'module' object has no attribute 'TorrentDef'"),
            ('raise ValueError("broken module")\n', '', 59, 'ValueError: broken module'),
        ]
        for text, setup, line, exception in cases:
            if text is None:
                import os
                os.remove(self.box.path('modules', 'Quendrill', 'Core', 'TorrentDef.py'))
            else:
                self.write({'Quendrill/Core/TorrentDef.py': text})
            result = self.host(['--get-infohash', 'good'], setup=setup)
            case = '%r: %r' % (text, result)
            self.assertEqual((result.status, result.out), (1, ''), case)
            self.assertEqual([entry[0] for entry in script_entries(result.err)], [line], case)
            self.assertEqual(last_line(result.err), exception, case)

    @BINASCII_ON_THE_PATH
    def test_binascii_import_failure_is_line_58(self):
        self.write({'binascii.py': 'raise ImportError("no binascii here")\n'})
        result = self.host(['--get-infohash', 'good'])
        self.assertEqual((result.status, result.out), (1, ''))
        self.assertEqual([entry[0] for entry in script_entries(result.err)], [58], result.err)
        self.assertEqual(last_line(result.err), 'ImportError: no binascii here')

    @BINASCII_ON_THE_PATH
    def test_hexlify_is_fetched_before_the_infohash_is_asked_for(self):
        # binascii without hexlify: the report fails before get_infohash runs.
        self.write({'binascii.py': 'pass\n', 'Quendrill/Core/TorrentDef.py': '''
            import sys
            class Loaded(object):
                def get_infohash(self):
                    sys.stdout.write('get_infohash called\\n')
                    return 'x'
            class TorrentDef(object):
                @staticmethod
                def load(path):
                    return Loaded()
            '''})
        result = self.host(['--get-infohash', 'good'])
        self.assertEqual((result.status, result.out, result.err),
                         (1, '', "'module' object has no attribute 'hexlify'\n"))

    def test_failure_of_the_clause_goes_to_the_outer_policy(self):
        # sys removed from core by load: the message cannot be printed; the NameError gets a traceback.
        self.write({'Quendrill/Core/TorrentDef.py': '''
            class TorrentDef(object):
                @staticmethod
                def load(path):
                    import core
                    del core.sys
                    raise ValueError('rejected')
            '''})
        result = self.host(['--get-infohash', 'rejected'])
        self.assertEqual((result.status, result.out), (1, ''))
        self.assertEqual([entry[0] for entry in script_entries(result.err)], [69], result.err)
        self.assertEqual(last_line(result.err), 'NameError: sys')

    def test_failure_of_the_success_exit_is_reported_as_a_load_failure(self):
        # sys without exit after the hex line: an Exception of the try statement's body.
        result = self.host(['--get-infohash', 'good'], setup=FAKE_SYS + 'core.sys.exit = None', env=UNBUFFERED)
        # The clause's exit fails the same way; that failure goes to the outer policy.
        self.assertEqual((result.status, result.out), (1, HEX + '\n'))
        message, traceback = result.err.split('\n', 1)
        self.assertEqual(message, "'NoneType' object is not callable")
        self.assertTrue(traceback.startswith('Traceback (most recent call last):\n'), traceback)
        self.assertEqual([entry[0] for entry in script_entries(traceback)], [70], traceback)
        self.assertEqual(last_line(traceback), "TypeError: 'NoneType' object is not callable")

    def test_load_gets_the_path_object(self):
        self.write({'Quendrill/Core/TorrentDef.py': '''
            import sys
            class TorrentDef(object):
                @staticmethod
                def load(*args, **keywords):
                    sys.stdout.write('%r %r %r\\n' % (args, keywords, args[0] is sys.modules['__main__'].path))
                    sys.exit(0)
            '''})
        result = self.box.run('''
            import core
            path = ''.join(['a', '.torrent'])
            core.run(['--get-infohash', path])
            ''')
        self.assertEqual((result.status, result.out, result.err), (0, "('a.torrent',) {} True\n", ''))


if __name__ == '__main__':
    harness.main()

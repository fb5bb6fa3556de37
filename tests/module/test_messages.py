"""Every console message and exit status of the launcher, seen from outside: the host program
started from a distribution folder whose engine is a small fixture."""
import re
import unittest

import harness
from harness import last_line, script_entries

QUIET_COMPAT = harness.QUIET_COMPAT

ENGINE = {
    'Quendrill/__init__.py': '',
    'Quendrill/version.py': 'VERSION = "3.1"\nVERSION_REV = "abc123"\n',
    'Quendrill/Core/__init__.py': '',
    'Quendrill/Core/TorrentDef.py': r'''
        class BadText(Exception):
            def __str__(self):
                raise TypeError('no text')

        class Loaded(object):
            def get_infohash(self):
                return '\x00\x10\xfe\xff'

        class TorrentDef(object):
            @staticmethod
            def load(path):
                if path == 'good.torrent':
                    return Loaded()
                if path == 'textless.torrent':
                    raise BadText()
                raise IOError(2, 'No such file or directory', path)
        ''',
    'Quendrill/Tools/__init__.py': '',
    'Quendrill/Tools/createnode.py': '''
        import sys
        def main(apptype, params, **keywords):
            if params == ['fail']:
                raise ValueError('the node failed')
            print 'node', apptype, params, keywords
        ''',
}


class MessageTableTest(harness.TestCase):
    """One case per row of the table of messages and exit statuses."""

    def run_host(self, args, compat=True, engine=None):
        dist = harness.HostDist()
        try:
            for name, text in (QUIET_COMPAT if compat else {}).items():
                dist.write(name, text)
            for name, text in (ENGINE if engine is None else engine).items():
                dist.write(name, text)
            return dist.run(args)
        finally:
            dist.close()

    def test_plain_rows(self):
        # row, command line, stdout, stderr, status
        rows = [
            ('missing path', ['--get-infohash'], '', 'missing path\n', 1),
            ('missing path after other arguments', ['x', '--get-infohash'], '', 'missing path\n', 1),
            ('version', ['-v'], 'version: 3.1 revision: abc123\n', '', 0),
            ('version, long option', ['--version', '--mode', 'node'], 'version: 3.1 revision: abc123\n', '', 0),
            ('infohash found', ['--get-infohash', 'good.torrent'], '0010feff\n', '', 0),
            ('infohash failure', ['--get-infohash', 'absent.torrent'], '',
             "[Errno 2] No such file or directory: 'absent.torrent'\n", 1),
            ('infohash failure without text', ['--get-infohash', 'textless.torrent'], '', 'unknown error\n', 1),
            ('no mode', [], 'missing --mode parameter\n', '', 1),
            ('no mode, other arguments', ['--node', 'x'], 'missing --mode parameter\n', '', 1),
            ('unknown mode', ['--mode', 'nodes'], 'unknown mode: nodes\n', '', 1),
            ('entry point returns', ['--mode', 'node', 'a'], "node quendrill ['a'] {}\n", '', 0),
            ('fake client', ['--mode', 'cnode'], "node quendrill [] {'fake_client': True}\n", '', 0),
        ]
        for row, args, out, err, status in rows:
            result = self.run_host(args)
            self.assertEqual((result.status, result.out, result.err), (status, out, err), row)

    def test_probe_failure_is_reported_at_load_and_the_launcher_goes_on(self):
        for args, out, status in [(['--mode', 'node'], "not using pycompat\nnode quendrill [] {}\n", 0),
                                  (['-v'], 'not using pycompat\nversion: 3.1 revision: abc123\n', 0),
                                  ([], 'not using pycompat\nmissing --mode parameter\n', 1)]:
            result = self.run_host(args, compat=False)
            self.assertEqual((result.status, result.out, result.err), (status, out, ''), args)

    def test_unexpected_failures(self):
        # Any other Exception: the traceback by print_exc on stderr, then os._exit(1).
        engine = dict(ENGINE)
        del engine['Quendrill/version.py']
        # command line, script line, exception line, an engine entry that must follow the module's
        rows = [
            (['--mode', 'node', 'fail'], 81, 'ValueError: the node failed', ', in main\n'),
            (['--mode', 'stream'], 77, 'ImportError: No module named createlivestream', None),
            (['-v'], 53, 'ImportError: No module named version', None),
        ]
        for args, line, exception, engine_entry in rows:
            result = self.run_host(args, engine=engine)
            self.assertEqual((result.status, result.out), (1, ''), args)
            self.assertTrue(result.err.startswith('Traceback (most recent call last):\n  File "main.py", line %d, '
                                                  'in core.run (' % line), result.err)
            self.assertEqual(len(script_entries(result.err)), 1, result.err)
            self.assertEqual(last_line(result.err), exception)
            if engine_entry:
                self.assertIn(engine_entry, result.err)
            # print_exc's form: no other line than the header, entries and the exception line
            for text in result.err.splitlines()[1:-1]:
                self.assertTrue(re.match(r'^  File "[^"]+", line \d+, in \S|^    \S', text), text)

    def test_wrong_arguments_raise_to_the_caller(self):
        # Nothing printed, no exit: the caller gets the TypeError and goes on.
        box = harness.Sandbox(files=QUIET_COMPAT)
        try:
            outcome = box.run('''
                import core
                for args, keywords in [((1, 2), {}), ((), {'mode': 'node'}), ((1,), {'params': 2})]:
                    try:
                        core.run(*args, **keywords)
                    except TypeError, error:
                        print error
                print 'going on'
                ''')
        finally:
            box.close()
        self.assertEqual((outcome.status, outcome.err), (0, ''))
        self.assertEqual(outcome.out, "run() takes at most 1 positional argument (2 given)\n"
                                      "run() got an unexpected keyword argument 'mode'\n"
                                      "run() got multiple values for keyword argument 'params'\n"
                                      "going on\n")


if __name__ == '__main__':
    harness.main()

"""The command-line scan of run: the default of params, the first recognised option, what is
removed from the list, and where a failure of the scan is reported."""
import ast
import os
import re
import textwrap

import harness
from harness import last_line, script_entries

# A small engine that records what reaches it: the version, a torrent loader and the node mode.
ENGINE = dict(harness.QUIET_COMPAT)
ENGINE.update({
    'recorder.py': 'calls = []\n',
    'Quendrill/__init__.py': '',
    'Quendrill/version.py': "VERSION = '9.8'\nVERSION_REV = 'r76'\n",
    'Quendrill/Core/__init__.py': '',
    'Quendrill/Core/TorrentDef.py': '''
        import recorder

        class Loaded(object):
            def get_infohash(self):
                return '\\xab\\x01'

        class TorrentDef(object):
            @staticmethod
            def load(path):
                recorder.calls.append(('load', path))
                return Loaded()
        ''',
    'Quendrill/Tools/__init__.py': '',
    'Quendrill/Tools/createnode.py': '''
        import recorder

        def main(apptype, params, **keywords):
            recorder.calls.append(('node', apptype, params, keywords))
        ''',
})

VERSION_LINE = 'version: 9.8 revision: r76\n'

# Calls run once for each params expression, in one interpreter, and writes what happened to
# report.txt, one entry a call. A call's output goes to the process's streams, or with `separate`
# to files of its own (out-N.txt, err-N.txt), the interpreter's own files pointed elsewhere.
SCRIPT = '''
import os
import sys
import core
import recorder
%(setup)s


def point_stream(stream, fd, path):
    """Points file descriptor fd, where `stream` writes, at a new file, or back at the descriptor
    `path` gives; returns the descriptor it had."""
    stream.flush()
    previous = os.dup(fd)
    target = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600) if isinstance(path, str) else path
    os.dup2(target, fd)
    os.close(target)
    return previous


reports = []
for index, params in enumerate([%(params)s]):
    del recorder.calls[:]
    if %(separate)r:
        streams = (point_stream(sys.stdout, 1, 'out-%%d.txt' %% index),
                   point_stream(sys.stderr, 2, 'err-%%d.txt' %% index))
    argv_before = list(sys.argv) if isinstance(sys.argv, (list, tuple)) else sys.argv
    outcome = 'returned'
    try:
        result = core.run(%(call)s)
        outcome = ('returned', result)
    except SystemExit, exit:
        outcome = ('exit', exit.code)
    log = list(getattr(params, 'log', []))
    calls = []
    for call in recorder.calls:
        if call[0] == 'node':
            calls.append(('node', call[1], call[2] is params, list(call[2]), call[3]))
        else:
            calls.append(call)
    sys.stdout.flush()
    if %(separate)r:
        point_stream(sys.stdout, 1, streams[0])
        point_stream(sys.stderr, 2, streams[1])
    reports.append(dict(outcome=outcome, params=params if params is None else list(params), log=log,
                        calls=calls, argv=sys.argv, argv_same=sys.argv == argv_before))
report = open('report.txt', 'w')
report.write(repr(reports))
report.close()
'''

# A stand-in for the sys module, seen by core only: a copy of sys to change.
FAKE_SYS = '''
import types
core.sys = types.ModuleType('fake_sys')
core.sys.__dict__.update(sys.__dict__)
'''

# A list that logs every element fetch, length and deletion made on it.
COUNTING_LIST = '''
class Counting(list):
    def __init__(self, items):
        self.log = []
        list.__init__(self, items)
    def __getitem__(self, index):
        self.log.append(('get', index))
        return list.__getitem__(self, index)
    def __len__(self):
        self.log.append('len')
        return list.__len__(self)
    def __delitem__(self, index):
        self.log.append(('del', index))
        list.__delitem__(self, index)
'''


class ScanTestCase(harness.SandboxTestCase):
    def setUp(self):
        harness.SandboxTestCase.setUp(self)
        for name, text in ENGINE.items():
            self.box.write(name, text)

    def call(self, params='None', call='params', setup='', args=()):
        """Runs run once; returns (Result, report dict or None when the process ended early)."""
        result, reports = self.run_script([params], call, setup, args, separate=False)
        return result, reports[0] if reports else None

    def call_each(self, params_list, call='params', setup='', args=()):
        """Runs run once for each params expression, all in one interpreter that must end with 0;
        returns [(Result with that call's output, report dict)]."""
        result, reports = self.run_script(params_list, call, setup, args, separate=True)
        self.assertEqual((result.status, result.out, result.err, len(reports)), (0, '', '', len(params_list)),
                         result)
        results = []
        for index, report in enumerate(reports):
            out, err = [self.take_file('%s-%d.txt' % (stream, index)) for stream in ('out', 'err')]
            results.append((harness.Result(result.status, out, err), report))
        return results

    def run_script(self, params_list, call, setup, args, separate):
        result = self.box.run(SCRIPT % dict(params=', '.join(params_list), call=call, setup=setup,
                                            separate=separate), args=args)
        reports = self.take_file('report.txt')
        return result, ast.literal_eval(reports) if reports is not None else []

    def take_file(self, name):
        """The text of a file the script wrote in the sandbox, removed; None when there is none."""
        path = self.box.path(name)
        if not os.path.exists(path):
            return None
        handle = open(path)
        try:
            return handle.read()
        finally:
            handle.close()
            os.remove(path)


class OptionTableTest(ScanTestCase):
    """Which option wins and what stays in the caller's own list."""

    # params, expected stdout, stderr, exit code, the list afterwards, the engine calls
    CASES = [
        # nothing recognised
        ("[]", 'missing --mode parameter\n', '', 1, [], []),
        ("['x', 'y']", 'missing --mode parameter\n', '', 1, ['x', 'y'], []),
        ("['--mode']", 'missing --mode parameter\n', '', 1, ['--mode'], []),
        ("['x', '--mode']", 'missing --mode parameter\n', '', 1, ['x', '--mode'], []),
        ("['--mode=node']", 'missing --mode parameter\n', '', 1, ['--mode=node'], []),
        ("['--MODE', 'node']", 'missing --mode parameter\n', '', 1, ['--MODE', 'node'], []),
        ("['-V', '--VERSION', '-version', ' -v']", 'missing --mode parameter\n', '', 1,
         ['-V', '--VERSION', '-version', ' -v'], []),
        ("['--get-infohash=a.torrent']", 'missing --mode parameter\n', '', 1,
         ['--get-infohash=a.torrent'], []),
        ("[5, None, 1.5, ('-v',), ['--mode', 'node']]", 'missing --mode parameter\n', '', 1,
         [5, None, 1.5, ('-v',), ['--mode', 'node']], []),
        # version
        ("['-v']", VERSION_LINE, '', 0, ['-v'], []),
        ("['--version']", VERSION_LINE, '', 0, ['--version'], []),
        ("['x', '--version', 'y']", VERSION_LINE, '', 0, ['x', '--version', 'y'], []),
        ("['-v', '--mode', 'node']", VERSION_LINE, '', 0, ['-v', '--mode', 'node'], []),
        ("['-v', '--get-infohash']", VERSION_LINE, '', 0, ['-v', '--get-infohash'], []),
        ("[u'-v']", VERSION_LINE, '', 0, [u'-v'], []),
        ("[7, u'--version']", VERSION_LINE, '', 0, [7, u'--version'], []),
        # mode
        ("['--mode', 'node']", '', '', ('returned', None), [],
         [('node', 'quendrill', True, [], {})]),
        ("['x', '--mode', 'node', 'y']", '', '', ('returned', None), ['x', 'y'],
         [('node', 'quendrill', True, ['x', 'y'], {})]),
        ("['--mode', 'node', '-v']", '', '', ('returned', None), ['-v'],
         [('node', 'quendrill', True, ['-v'], {})]),
        ("['--mode', 'node', '--get-infohash']", '', '', ('returned', None), ['--get-infohash'],
         [('node', 'quendrill', True, ['--get-infohash'], {})]),
        ("['--mode', 'node', '--mode', 'stream']", '', '', ('returned', None), ['--mode', 'stream'],
         [('node', 'quendrill', True, ['--mode', 'stream'], {})]),
        ("[u'--mode', u'node']", '', '', ('returned', None), [],
         [('node', 'quendrill', True, [], {})]),
        ("['--mode', '-v']", 'unknown mode: -v\n', '', 1, [], []),
        ("['--mode', '--get-infohash']", 'unknown mode: --get-infohash\n', '', 1, [], []),
        ("['a', '--mode', '--mode', 'node']", 'unknown mode: --mode\n', '', 1, ['a', 'node'], []),
        ("['--mode', 'node ']", 'unknown mode: node \n', '', 1, [], []),
        ("['--mode', 12]", 'unknown mode: 12\n', '', 1, [], []),
        # infohash
        ("['--get-infohash', 'a.torrent']", 'ab01\n', '', 0, [], [('load', 'a.torrent')]),
        ("['x', '--get-infohash', 'a.torrent', 'y']", 'ab01\n', '', 0, ['x', 'y'],
         [('load', 'a.torrent')]),
        ("['--get-infohash', '--mode', 'node']", 'ab01\n', '', 0, ['node'], [('load', '--mode')]),
        ("['--get-infohash', 'a.torrent', '--mode', 'node']", 'ab01\n', '', 0, ['--mode', 'node'],
         [('load', 'a.torrent')]),
        ("['--get-infohash', 'a.torrent', '-v']", 'ab01\n', '', 0, ['-v'], [('load', 'a.torrent')]),
        ("['--get-infohash', '-v']", 'ab01\n', '', 0, [], [('load', '-v')]),
        ("[u'--get-infohash', u'\\xe9.torrent']", 'ab01\n', '', 0, [], [('load', u'\xe9.torrent')]),
        ("['--get-infohash']", '', 'missing path\n', 1, ['--get-infohash'], []),
        ("['x', '--get-infohash']", '', 'missing path\n', 1, ['x', '--get-infohash'], []),
        ("['x', '--mode', '--get-infohash']", 'unknown mode: --get-infohash\n', '', 1, ['x'], []),
    ]

    def test_table(self):
        runs = self.call_each([case[0] for case in self.CASES], args=['--mode', 'stream', '-v'])
        for (params, out, err, code, remaining, calls), (result, report) in zip(self.CASES, runs):
            case = 'params %s: %r %r' % (params, result, report)
            self.assertEqual(result.status, 0, case)
            self.assertEqual((result.out, result.err), (out, err), case)
            expected = code if isinstance(code, tuple) else ('exit', code)
            self.assertEqual(report['outcome'], expected, case)
            self.assertEqual(report['params'], remaining, case)
            self.assertEqual(report['calls'], calls, case)
            self.assertTrue(report['argv_same'], case)

    def test_found_value_is_the_element_object_itself(self):
        result = self.box.run('''
            import core, recorder
            path = ''.join(['a', '.torrent'])
            params = ['--get-infohash', path]
            try:
                core.run(params)
            except SystemExit, exit:
                print exit.code, recorder.calls[0][1] is path
            ''')
        self.assertEqual((result.status, result.out, result.err), (0, 'ab01\n0 True\n', ''))


class DefaultFromArgvTest(ScanTestCase):
    """run() and run(None) take sys.argv without its first element, as a new list."""

    def test_argv_cases(self):
        # call expression, command-line arguments, stdout, exit code, engine calls
        cases = [
            ('', [], 'missing --mode parameter\n', 1, []),
            ('None', [], 'missing --mode parameter\n', 1, []),
            ('params=None', [], 'missing --mode parameter\n', 1, []),
            ('', ['--mode', 'node', 'x'], '', ('returned', None), [('node', 'quendrill', False, ['x'], {})]),
            ('None', ['--mode', 'node', 'x'], '', ('returned', None), [('node', 'quendrill', False, ['x'], {})]),
            ('params=None', ['y', '--mode', 'node'], '', ('returned', None),
             [('node', 'quendrill', False, ['y'], {})]),
            ('', ['-v'], VERSION_LINE, 0, []),
            ('None', ['--version'], VERSION_LINE, 0, []),
        ]
        for call, args, out, code, calls in cases:
            result, report = self.call('None', call=call, args=args)
            case = 'run(%s) with %r: %r %r' % (call, args, result, report)
            self.assertEqual((result.status, result.out, result.err), (0, out, ''), case)
            expected = code if isinstance(code, tuple) else ('exit', code)
            self.assertEqual(report['outcome'], expected, case)
            self.assertEqual(report['calls'], calls, case)
            self.assertEqual(report['argv'], [self.box.path('main_script.py')] + args, case)

    def test_engine_gets_a_new_list_and_argv_is_not_edited(self):
        result = self.box.run('''
            import sys, core, recorder
            argv = sys.argv
            core.run()
            received = recorder.calls[0][2]
            print type(received) is list, received is not argv, received, sys.argv is argv, sys.argv[1:]
            ''', args=['a', '--mode', 'node', 'b'])
        self.assertEqual(result.err, '')
        self.assertEqual(result.out, "True True ['a', 'b'] True ['a', '--mode', 'node', 'b']\n")

    def test_explicit_empty_list_is_used_while_argv_holds_options(self):
        result, report = self.call('[]', args=['--mode', 'node', '-v'])
        self.assertEqual((result.out, result.err), ('missing --mode parameter\n', ''))
        self.assertEqual((report['outcome'], report['params'], report['calls']), (('exit', 1), [], []))

    def test_explicit_empty_list_reads_neither_length_nor_slice_of_argv(self):
        # An argv that fails every use but element 0 does not disturb an explicit list.
        setup = '''
class Argv(object):
    def __getitem__(self, index):
        if index == 0:
            return sys.argv[0]
        raise ValueError('slice of argv')
    def __len__(self):
        raise ValueError('length of argv')
'''
        result, report = self.call('[]', setup=setup + FAKE_SYS + 'core.sys.argv = Argv()')
        self.assertEqual((result.out, result.err), ('missing --mode parameter\n', ''))
        self.assertEqual(report['outcome'], ('exit', 1))

    def test_other_false_values_are_not_none(self):
        # '' and () are used as they are: empty, so no option; not the command line.
        for params in ("''", '()', '0'):
            result, report = self.call(params, args=['--mode', 'node'])
            if params == '0':
                # an integer has no length: the loop head fails
                self.assertEqual(result.status, 1, result)
                self.assertEqual(script_entries(result.err)[0][0], 32, result)
                self.assertEqual(last_line(result.err), "TypeError: object of type 'int' has no len()")
                continue
            self.assertEqual((result.out, result.err), ('missing --mode parameter\n', ''), params)
            self.assertEqual(report['calls'], [], params)

    def test_argv_failures(self):
        # sys.argv replacement, script line of the failure, exception line
        cases = [
            ('''
class Argv(object):
    def __getitem__(self, index):
        return 'prog'
''', 25, "TypeError: object of type 'Argv' has no len()"),
            ('''
class Argv(object):
    def __getitem__(self, index):
        if isinstance(index, slice):
            raise ValueError('no slices')
        return 'prog'
    def __len__(self):
        return 3
''', 26, 'ValueError: no slices'),
        ]
        for setup, line, exception in cases:
            result, report = self.call('None', setup=setup + 'sys.argv = Argv()')
            self.assertEqual(result.status, 1, result)
            self.assertEqual(result.out, '')
            self.assertEqual([entry[0] for entry in script_entries(result.err)], [line], result.err)
            self.assertEqual(last_line(result.err), exception)
            self.assertIsNone(report)

    def test_short_argv_gives_empty_params(self):
        # argv of length 1: an empty list, whose scan never runs; argv of length 0 fails before (2.1).
        result, report = self.call('None', call='', setup='sys.argv = ["only"]')
        self.assertEqual((result.out, result.err), ('missing --mode parameter\n', ''))
        self.assertEqual(report['outcome'], ('exit', 1))


class NonListParamsTest(ScanTestCase):
    """A tuple is read like a list; only a needed deletion fails."""

    def test_tuples(self):
        # params, stdout, stderr (or the failing script line and exception), status
        passing = [
            ("('-v',)", VERSION_LINE, '', 0),
            ("('--mode',)", 'missing --mode parameter\n', '', 1),
            ("('x',)", 'missing --mode parameter\n', '', 1),
            ("('--get-infohash',)", '', 'missing path\n', 1),
        ]
        runs = self.call_each([case[0] for case in passing])
        for (params, out, err, code), (result, report) in zip(passing, runs):
            self.assertEqual((result.out, result.err), (out, err), params)
            self.assertEqual(report['outcome'], ('exit', code), params)
        failing = [
            ("('--mode', 'node')", 'None', 38),
            ("('x', '--get-infohash', 'a.torrent')", 'None', 47),
            ('None', 'sys.argv = ("prog", "--mode", "node")', 38),
        ]
        for params, setup, line in failing:
            result, report = self.call(params, setup=setup)
            self.assertEqual((result.status, result.out), (1, ''), params)
            self.assertTrue(result.err.startswith('Traceback (most recent call last):\n'), result.err)
            self.assertEqual([entry[0] for entry in script_entries(result.err)], [line], result.err)
            self.assertEqual(last_line(result.err), "TypeError: 'tuple' object doesn't support item deletion")
            self.assertIsNone(report)


class FetchCountTest(ScanTestCase):
    """Element fetches, length reads and deletions, in order, for each kind of element."""

    CASES = [
        ("['-v']", ['len', ('get', 0)]),
        ("['--version']", ['len', ('get', 0), ('get', 0)]),
        ("['--mode', 'node']",
         ['len', ('get', 0), ('get', 0), ('get', 0), 'len', ('get', 1), ('del', 1), ('del', 0)]),
        ("['--mode']", ['len', ('get', 0), ('get', 0), ('get', 0), 'len', ('get', 0)]),
        ("['--get-infohash', 'p']",
         ['len', ('get', 0), ('get', 0), ('get', 0), ('get', 0), 'len', ('get', 1), ('del', 1), ('del', 0)]),
        ("['--get-infohash']", ['len', ('get', 0), ('get', 0), ('get', 0), ('get', 0), 'len']),
        ("['x']", ['len', ('get', 0), ('get', 0), ('get', 0), ('get', 0)]),
        ("['x', '-v']", ['len', ('get', 0), ('get', 0), ('get', 0), ('get', 0), ('get', 1)]),
        ("['x', 'y', '--mode', 'node']",
         ['len'] + [('get', 0)] * 4 + [('get', 1)] * 4 + [('get', 2)] * 3 + ['len', ('get', 3), ('del', 3), ('del', 2)]),
        ("[]", ['len']),
    ]

    def test_fetches(self):
        runs = self.call_each(['Counting(%s)' % params for params, log in self.CASES], setup=COUNTING_LIST)
        for (params, log), (result, report) in zip(self.CASES, runs):
            self.assertEqual(result.err, '' if 'infohash\']' not in params else 'missing path\n', result)
            self.assertEqual(report['log'], log, params)

    def test_length_is_taken_once_for_the_loop(self):
        # The loop runs len(params) times as read at its head, even when the list grows meanwhile.
        result = self.box.run(COUNTING_LIST + textwrap.dedent('''
            class Growing(Counting):
                def __getitem__(self, index):
                    if len(self.log) < 50:
                        list.append(self, 'z')
                    return Counting.__getitem__(self, index)
            import core
            params = Growing(['x'])
            try:
                core.run(params)
            except SystemExit, exit:
                print exit.code, params.log
            '''))
        self.assertEqual(result.err, '')
        self.assertEqual(result.out, 'missing --mode parameter\n'
                         "1 ['len', ('get', 0), ('get', 0), ('get', 0), ('get', 0)]\n")


class LoopTest(ScanTestCase):
    """The loop steps the iterator of the builtin xrange as the load found it, called with the
    length of params; the indices are the ones that iterator gives."""

    SCRIPT = '''
        import __builtin__
        real_xrange = __builtin__.xrange
        calls = []
        def recording_xrange(*args):
            calls.append(args)
            return %s
        %s
        import core
        %s
        try:
            core.run(%r)
        except SystemExit, exit:
            print 'exit', exit.code
        print calls
        '''
    REPLACE = '__builtin__.xrange = recording_xrange'

    # label, what the recording xrange returns, replaced before the load (else after it), params,
    # stdout, the script line of a failure (None: none)
    CASES = [
        ('replaced before the load', 'real_xrange(*args)', True, ['x', 'y'],
         'missing --mode parameter\nexit 1\n[(2,)]\n', None),
        ('replaced after the load', 'real_xrange(*args)', False, ['x', 'y'],
         'missing --mode parameter\nexit 1\n[]\n', None),
        ('indices of its own', 'iter([1])', True, ['-v', 'x'], 'missing --mode parameter\nexit 1\n[(2,)]\n', None),
        ('an index past the end: the element fetch fails', 'iter([0, 5])', True, ['x'], '', 33),
        ('no iterator', '7', True, ['x'], '', 32),
        ('a failing step', '(1 / (1 - i) for i in real_xrange(*args))', True, ['x', 'y'], '', 32),
    ]

    def test_cases(self):
        for label, returned, before_load, params, out, line in self.CASES:
            before, after = (self.REPLACE, '') if before_load else ('', self.REPLACE)
            result = self.box.run(self.SCRIPT % (returned, before, after, params))
            case = '%s: %r' % (label, result)
            if line is None:
                self.assertEqual((result.status, result.out, result.err), (0, out, ''), case)
            else:
                self.assertEqual((result.status, result.out), (1, out), case)
                self.assertEqual([entry[0] for entry in script_entries(result.err)], [line], case)


class ScanFailureTest(ScanTestCase):
    """A failing operation of the scan is reported with its script line; what was done stays done."""

    ELEMENTS = '''
class RaisesAgainst(object):
    def __init__(self, literal):
        self.literal = literal
    def __eq__(self, other):
        if other == self.literal:
            raise ValueError('compared with ' + other)
        return False
    def __ne__(self, other):
        return not self.__eq__(other)

class BadTruth(object):
    def __nonzero__(self):
        raise ValueError('truth of a comparison')

class TruthRaises(object):
    def __eq__(self, other):
        return BadTruth()

class FailingLength(list):
    failing_call = 1
    def __init__(self, items):
        self.calls = 0
        list.__init__(self, items)
    def __len__(self):
        self.calls += 1
        if self.calls == self.failing_call:
            raise ValueError('length call %d' % self.calls)
        return list.__len__(self)

class SecondLengthFails(FailingLength):
    failing_call = 2

class FailingFetch(list):
    def __getitem__(self, index):
        if index == 1:
            raise ValueError('fetch of %d' % index)
        return list.__getitem__(self, index)

class RefusingDelete(list):
    def __init__(self, refused, items):
        self.refused = refused
        list.__init__(self, items)
    def __delitem__(self, index):
        if index == self.refused:
            raise ValueError('delete %d refused, list %r' % (index, list(self)))
        list.__delitem__(self, index)

class RefusingStderr(object):
    def __init__(self, stream):
        self.stream = stream
    def write(self, text):
        if 'missing path' in text:
            raise IOError('stderr refused')
        self.stream.write(text)
'''

    CASES = [
        ("[RaisesAgainst('-v')]", '', 33, 'ValueError: compared with -v'),
        ("[RaisesAgainst('--version')]", '', 33, 'ValueError: compared with --version'),
        ("['x', TruthRaises()]", '', 33, 'ValueError: truth of a comparison'),
        ("[RaisesAgainst('--mode')]", '', 36, 'ValueError: compared with --mode'),
        ("[RaisesAgainst('--get-infohash')]", '', 41, 'ValueError: compared with --get-infohash'),
        ("FailingLength(['-v'])", '', 32, 'ValueError: length call 1'),
        ("SecondLengthFails(['--mode', 'node'])", '', 36, 'ValueError: length call 2'),
        ("SecondLengthFails(['--get-infohash', 'p'])", '', 42, 'ValueError: length call 2'),
        ("FailingFetch(['--mode', 'node'])", '', 37, 'ValueError: fetch of 1'),
        ("FailingFetch(['--get-infohash', 'p'])", '', 46, 'ValueError: fetch of 1'),
        ("RefusingDelete(1, ['--mode', 'node', 'z'])", '', 38,
         "ValueError: delete 1 refused, list ['--mode', 'node', 'z']"),
        ("RefusingDelete(0, ['--mode', 'node', 'z'])", '', 39,
         "ValueError: delete 0 refused, list ['--mode', 'z']"),
        ("RefusingDelete(1, ['--get-infohash', 'p', 'z'])", '', 47,
         "ValueError: delete 1 refused, list ['--get-infohash', 'p', 'z']"),
        ("RefusingDelete(0, ['--get-infohash', 'p', 'z'])", '', 48,
         "ValueError: delete 0 refused, list ['--get-infohash', 'z']"),
        ("['--get-infohash']", 'sys.stderr = RefusingStderr(sys.stderr)', 43, 'IOError: stderr refused'),
        ("['--get-infohash']", FAKE_SYS + 'del core.sys.exit', 44, "AttributeError: 'module' object has no attribute 'exit'"),
    ]

    def test_failure_lines(self):
        for params, setup, line, exception in self.CASES:
            result, report = self.call(params, setup=self.ELEMENTS + setup)
            case = '%s: %r' % (params, result)
            self.assertEqual((result.status, result.out), (1, ''), case)
            self.assertIsNone(report, case)
            err = result.err
            if line == 44:
                self.assertTrue(err.startswith('missing path\n'), case)
                err = err[len('missing path\n'):]
            self.assertTrue(err.startswith('Traceback (most recent call last):\n  File "main.py", line %d, in '
                                           'core.run' % line), case)
            entries = script_entries(err)
            self.assertEqual(len(entries), 1, case)
            self.assertTrue(re.match(r'core\.run \(\S+:[1-9]\d*\)$', entries[0][1]), case)
            self.assertEqual(last_line(err), exception, case)

    def test_failed_option_deletion_stays_in_the_callers_list(self):
        # With os rebound so that _exit returns, run returns after printing the traceback and the
        # caller sees its list as the failure left it: the value gone, the option still there.
        for params, remaining, line in [
                ("RefusingDelete(1, ['a', '--mode', 'node', 'z'])", "['a', '--mode', 'z']", 39),
                ("RefusingDelete(2, ['a', '--mode', 'node', 'z'])", "['a', '--mode', 'node', 'z']", 38),
                ("RefusingDelete(1, ['a', '--get-infohash', 'p'])", "['a', '--get-infohash']", 48),
                ("RefusingDelete(2, ['a', '--get-infohash', 'p'])", "['a', '--get-infohash', 'p']", 47)]:
            result = self.box.run(self.ELEMENTS + textwrap.dedent('''
                import os, core
                class FakeOs(object):
                    path = os.path
                    @staticmethod
                    def _exit(status):
                        print '_exit', status
                core.os = FakeOs()
                params = %s
                print core.run(params), list(params)
                ''' % params))
            self.assertEqual(result.status, 0, result)
            self.assertEqual(result.out, '_exit 1\nNone %s\n' % remaining)
            self.assertEqual([entry[0] for entry in script_entries(result.err)], [line], result.err)

    def test_exit_that_returns_after_missing_path(self):
        # The branch has no alternative: with an exit that returns, the missing value is fetched.
        result, report = self.call("['--get-infohash']", setup=FAKE_SYS + '''
def fake_exit(status):
    sys.stdout.write('exit %r\\n' % status)
core.sys.exit = fake_exit
''')
        self.assertEqual(result.status, 1, result)
        self.assertEqual(result.out, 'exit 1\n')
        self.assertTrue(result.err.startswith('missing path\nTraceback (most recent call last):\n'), result.err)
        self.assertEqual([entry[0] for entry in script_entries(result.err)], [46])
        self.assertEqual(last_line(result.err), 'IndexError: list index out of range')


if __name__ == '__main__':
    harness.main()

"""Traceback entries: file "main.py", the script line, and the code name of the failing function."""
import os
import re

import harness
from harness import SandboxTestCase, run_reporting

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# "<function> (<source file>:<line>)", the source file relative to the source root, also in a build
# that does not map the compiler's paths (QUENDRILL_MAP_BUILD_PATHS=OFF).
CODE_NAME = re.compile(r'^(?P<function>core\.run|core|init core) \((?P<file>core/[a-z_/]+\.cpp):(?P<line>[0-9]+)\)$')

COMPAT = harness.QUIET_COMPAT

CONSOLE = {
    'Quendrill/__init__.py': '',
    'Quendrill/Plugin/__init__.py': '',
    'Quendrill/Plugin/EngineConsole.py': '''\
        def start(apptype, program_dir):
            raise ValueError('engine broke')
    ''',
}

# run's failures, seen without ending the process: print_exc records the handled exception's
# traceback and os._exit returns. (label, set-up, call, script line, exception leaving run)
RUN_FAILURES = [
    ('binding', '', 'core.run(1, 2)', 14, 'TypeError'),
    ('program directory', 'sys.argv = []', 'core.run()', 17, None),
    ('truth of use_pycompat', 'core.use_pycompat = Untrue()', 'core.run()', 19, None),
    ('hook insertion', 'del core.pycompat', 'core.run()', 20, None),
    ('path insertion', 'core.os = ReturningOs(FailingJoin)', 'core.run()', 21, None),
    ('missing path', '', "core.run(['--get-infohash'])", 44, 'SystemExit'),
    ('version import', '', "core.run(['-v'])", 53, None),
    ('missing mode', '', 'core.run([])', 74, 'SystemExit'),
    ('engine failure', '', "core.run(['--mode', 'client_console'])", 90, None),
    ('unknown mode', '', "core.run(['--mode', 'nonsense'])", 102, 'SystemExit'),
    ('print_exc missing', 'del core.print_exc', "core.run(['--mode', 'client_console'])", 104, 'NameError'),
    ('_exit missing', 'core.os = NoExit()', "core.run(['--mode', 'client_console'])", 105, 'AttributeError'),
]

SCRIPT_TOOLS = '''\
import os
import core

class ReturningOs(object):
    def __init__(self, path=os.path):
        self.path = path
    def _exit(self, code):
        pass

class NoExit(object):
    path = os.path

class FailingJoin(object):
    abspath = staticmethod(os.path.abspath)
    dirname = staticmethod(os.path.dirname)
    @staticmethod
    def join(*parts):
        raise ValueError('no join')

class Untrue(object):
    def __nonzero__(self):
        raise ValueError('no truth')

printed = []
def recording_print_exc():
    printed.append(entries(sys.exc_info()[2]))

def frame_facts(tb):
    """What the entry of the module shows of its code object and frame."""
    while tb is not None and tb.tb_frame.f_code.co_filename != 'main.py':
        tb = tb.tb_next
    frame, code = tb.tb_frame, tb.tb_frame.f_code
    return {'tb_lineno': tb.tb_lineno, 'f_lineno': frame.f_lineno, 'globals': frame.f_globals is vars(core),
            'code': (code.co_argcount, code.co_nlocals, code.co_stacksize, code.co_flags, code.co_code,
                     code.co_consts, code.co_names, code.co_varnames, code.co_freevars, code.co_cellvars,
                     code.co_firstlineno, code.co_lnotab)}
'''


class RunEntriesTest(SandboxTestCase):

    def setUp(self):
        SandboxTestCase.setUp(self)
        for name, text in dict(COMPAT, **CONSOLE).items():
            self.box.write(name, text)

    def check_code_name(self, name, function, label):
        match = CODE_NAME.match(name)
        self.assertTrue(match, (label, name))
        self.assertEqual(match.group('function'), function, label)
        source = os.path.join(SOURCE_ROOT, match.group('file'))
        self.assertTrue(os.path.isfile(source), (label, name))
        line_count = len(open(source).readlines())
        self.assertTrue(1 <= int(match.group('line')) <= line_count, (label, name))
        return match

    def test_every_failure_of_run_has_one_entry(self):
        result, reported = run_reporting(self.box, SCRIPT_TOOLS, '''\
            found = []
            argv = sys.argv[:]
            for label, setup, call in %r:
                core.os = ReturningOs()
                core.print_exc = recording_print_exc
                core.use_pycompat = True
                core.pycompat = sys.modules['quendrillengine.pycompat']
                sys.argv = argv[:]
                exec setup
                del printed[:]
                outcome = attempt(eval, call)
                # A failure leaving run carries the entry; one that the outer clause took and
                # printed (run then returns) shows it to print_exc.
                caught = outcome.entries[1:] if outcome.exc_type is not None else printed[0]
                found.append((label, outcome.name(), caught))
            report(found)
        ''' % ([case[:3] for case in RUN_FAILURES],))
        self.assertEqual(result.status, 0, result)
        self.assertEqual(len(reported), len(RUN_FAILURES))
        for (label, setup, call, script_line, ending), (_, seen_ending, caught) in zip(RUN_FAILURES, reported):
            self.assertEqual(seen_ending, ending, label)
            # Exactly one entry of the module, the outermost one.
            self.assertEqual([entry[:2] for entry in caught if entry[0] == 'main.py'], [('main.py', script_line)],
                             (label, caught))
            self.assertEqual(caught[0][:2], ('main.py', script_line), label)
            self.check_code_name(caught[0][2], 'core.run', label)

    def test_printed_entry(self):
        result = self.box.run('''\
            import core
            core.run(['--mode', 'client_console'])
        ''')
        self.assertEqual((result.status, result.out), (1, ''))
        lines = result.err.splitlines()
        self.assertEqual(lines[0], 'Traceback (most recent call last):')
        entry = re.match(r'^  File "main\.py", line 90, in (.*)$', lines[1])
        self.assertTrue(entry, result.err)
        self.check_code_name(entry.group(1), 'core.run', 'printed')
        self.assertTrue(re.match(r'^  File ".*/Quendrill/Plugin/EngineConsole\.py", line 2, in start$', lines[2]),
                        result.err)
        self.assertEqual(lines[-1], 'ValueError: engine broke')

    def test_entry_frame_and_code(self):
        result, reported = run_reporting(self.box, SCRIPT_TOOLS, '''\
            try:
                core.run(1, 2)
            except TypeError:
                facts = frame_facts(sys.exc_info()[2])
            report(facts)
        ''')
        self.assertEqual(result.status, 0, result)
        self.assertEqual(reported, {'tb_lineno': 14, 'f_lineno': 14, 'globals': True,
                                    'code': (0, 0, 0, 0, '', (), (), (), (), (), 14, '')})


class LoadEntriesTest(SandboxTestCase):
    """The probe's clause adds an entry named "core"; a failed load one named "init core"."""

    # While "not using pycompat" is written, the probe's failure is the handled exception.
    RECORD_PROBE_FAILURE = '''\
        class Recorder(object):
            softspace = 0
            seen = []
            def write(self, text):
                kind, value, tb = sys.exc_info()
                self.seen.append((kind.__name__, str(value), entries(tb)))
        sys.stdout = Recorder()
        import core
        sys.stdout = sys.__stdout__
        report(Recorder.seen[0])
    '''

    def test_probe_entry(self):
        # (fixture files, exception, entries below the module's)
        cases = [
            ({}, ('ImportError', 'No module named quendrillengine'), []),
            ({'quendrillengine/__init__.py': 'import os\nraise ValueError("broken")\n'},
             ('ValueError', 'broken'), [('quendrillengine/__init__.py', 2, '<module>')]),
            ({'quendrillengine/__init__.py': ''},
             ('AttributeError', "'module' object has no attribute 'pycompat'"), []),
        ]
        for files, exception, below in cases:
            box = harness.Sandbox(files=files)
            try:
                result, reported = run_reporting(box, self.RECORD_PROBE_FAILURE)
            finally:
                box.close()
            self.assertEqual((result.status, result.out, result.err), (0, '', ''), files)
            kind, text, found = reported
            self.assertEqual((kind, text), exception, files)
            self.assertEqual(found[0][:2], ('main.py', 6), files)
            self.check_code_name(found[0][2], 'core', files)
            self.assertEqual([(name[len(box.modules) + 1:], line, code) for name, line, code in found[1:]], below,
                             files)

    def test_init_entry(self):
        result, reported = run_reporting(self.box, '''\
            del sys.stdout
            outcome = attempt(__import__, 'core')
            sys.stdout = sys.__stdout__
            report((outcome.name(), outcome.entries))
        ''')
        self.assertEqual((result.status, result.out, result.err), (0, '', ''))
        name, found = reported
        self.assertEqual(name, 'RuntimeError')
        self.assertEqual([entry[:2] for entry in found], [('main.py', 9)])
        self.check_code_name(found[0][2], 'init core', 'lost stdout')

    check_code_name = RunEntriesTest.__dict__['check_code_name']


if __name__ == '__main__':
    harness.main()

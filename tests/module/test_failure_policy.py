"""The outer failure policy of run: Exception -> traceback and exit 1; everything else passes."""
import re
import textwrap

import harness
from harness import SandboxTestCase, run_reporting

# The probe succeeds (nothing printed at load); the hook serves no path entry.
COMPAT = harness.QUIET_COMPAT

# The console entry point does whatever the script's engine_action does.
CONSOLE = {
    'Quendrill/__init__.py': '',
    'Quendrill/Plugin/__init__.py': '',
    'Quendrill/Plugin/EngineConsole.py': '''\
        import sys
        def start(apptype, program_dir):
            return sys.modules['__main__'].engine_action(apptype, program_dir)
    ''',
}

CONSOLE_ARGS = ['--mode', 'client_console']

# Standard output block-buffered, as it is for a pipe unless the environment asks otherwise:
# text printed before a failure then still sits in the buffer when the process ends.
BUFFERED = {'PYTHONUNBUFFERED': ''}

# Script helpers: an engine action raising the object in `to_raise`, and stand-ins for os.
SCRIPT_TOOLS = '''\
import core
to_raise = None
def engine_action(apptype, program_dir):
    if to_raise is not None:
        raise to_raise
    print 'engine ran'

class ReturningOs(object):
    """os whose _exit returns: the failure policy then goes on."""
    path = __import__('os').path
    def __init__(self):
        self.exits = []
    def _exit(self, *args):
        self.exits.append(args)
        return 'ignored'

class Old:
    pass
'''


def script(*parts):
    """A script made of parts that are each dedented on their own."""
    return ''.join(textwrap.dedent(part) for part in parts)


IN_RUN = r'core\.run \(core/[a-z_/]+\.cpp:[1-9][0-9]*\)'


def traceback_pattern(*entries):
    """A regular expression for a whole printed traceback: entries are (file pattern, line,
    name pattern), each followed by an optional source line; the last argument is the exception line."""
    lines = ['Traceback \\(most recent call last\\):\n']
    for file_pattern, line, name_pattern in entries[:-1]:
        line_pattern = '[1-9][0-9]*' if line is None else str(line)
        lines.append('  File "%s", line %s, in %s\n(    .*\n)?' % (file_pattern, line_pattern, name_pattern))
    lines.append(re.escape(entries[-1]) + '\n')
    return re.compile('^' + ''.join(lines) + '$')


class BodyFailureTest(SandboxTestCase):
    """An Exception in the body prints its traceback on stderr and ends the process with 1."""

    def setUp(self):
        SandboxTestCase.setUp(self)
        for name, text in dict(COMPAT, **CONSOLE).items():
            self.box.write(name, text)

    def test_empty_argv_prints_one_entry_and_exits_1_at_once(self):
        result = self.box.run(script(SCRIPT_TOOLS, '''\
            import atexit
            atexit.register(lambda: sys.stdout.write('exit handler ran\\n'))
            sys.argv = []
            core.run()
            print 'after run'
        '''), env=BUFFERED)
        self.assertEqual((result.status, result.out), (1, ''))
        self.assertRegexpMatches(result.err, traceback_pattern(
            ('main.py', 17, IN_RUN),
            'IndexError: list index out of range'))

    def test_output_written_before_the_failure_reaches_the_pipe(self):
        # stdout is a pipe, so block-buffered: the text is still in the buffer when run fails.
        result = self.box.run(script(SCRIPT_TOOLS, '''\
            sys.stdout.write('unfinished line, ')
            print 'then an item',
            sys.stderr.write('said on stderr\\n')
            sys.argv = []
            core.run()
        '''), env=BUFFERED)
        self.assertEqual((result.status, result.out), (1, 'unfinished line, then an item'))
        self.assertTrue(result.err.startswith('said on stderr\nTraceback (most recent call last):\n'), result.err)

    def test_output_of_the_engine_reaches_the_pipe(self):
        result = self.box.run(script(SCRIPT_TOOLS, '''\
            def engine_action(apptype, program_dir):
                print 'engine says', apptype
                raise ValueError('engine broke')
            core.run()
        '''), args=CONSOLE_ARGS, env=BUFFERED)
        self.assertEqual((result.status, result.out), (1, 'engine says quendrill\n'))
        self.assertRegexpMatches(result.err, traceback_pattern(
            ('main.py', 90, IN_RUN),
            ('.*/Quendrill/Plugin/EngineConsole\\.py', 3, 'start'),
            ('.*/main_script\\.py', None, 'engine_action'),
            'ValueError: engine broke'))

    def test_stdout_that_cannot_flush_does_not_stop_the_exit(self):
        result = self.box.run(script(SCRIPT_TOOLS, '''\
            class Unflushable(object):
                softspace = 0
                def write(self, text):
                    sys.__stdout__.write(text)
                    sys.__stdout__.flush()
                def flush(self):
                    raise IOError('cannot flush')
            sys.stdout = Unflushable()
            print 'before'
            sys.argv = []
            core.run()
            print 'after run'
        '''), env=BUFFERED)
        self.assertEqual((result.status, result.out, last_line(result.err)),
                         (1, 'before\n', 'IndexError: list index out of range'))

    def test_engine_exceptions_end_the_process(self):
        # (what the engine raises, last line of the traceback); the script is inside an except
        # clause of its own, which must not show up in the traceback.
        cases = [
            ("ValueError('engine broke')", 'ValueError: engine broke'),
            ("ImportError('missing piece')", 'ImportError: missing piece'),
            ("type('EngineError', (Exception,), {})('custom')", 'EngineError: custom'),
            ("NameError('undefined')", 'NameError: undefined'),
            ("StopIteration()", 'StopIteration'),
        ]
        for raised, last in cases:
            result = self.box.run(script(SCRIPT_TOOLS, '''\
                try:
                    raise LookupError('handled by the script')
                except LookupError:
                    to_raise = %s
                    core.run()
                print 'after run'
            ''' % raised), args=CONSOLE_ARGS, env=BUFFERED)
            self.assertEqual((result.status, result.out), (1, ''), raised)
            self.assertNotIn('LookupError', result.err, raised)
            self.assertEqual(last_line(result.err), last, raised)
            self.assertTrue(result.err.startswith('Traceback (most recent call last):\n  File "main.py", line 90,'),
                            result.err)


class PassingExceptionsTest(SandboxTestCase):
    """What is no Exception leaves run unchanged, with one more entry and nothing printed."""

    def setUp(self):
        SandboxTestCase.setUp(self)
        for name, text in dict(COMPAT, **CONSOLE).items():
            self.box.write(name, text)

    def test_non_exceptions_pass_unchanged(self):
        result, reported = run_reporting(self.box, SCRIPT_TOOLS, '''\
            seen = []
            for to_raise in [SystemExit(3), SystemExit(0), KeyboardInterrupt(), GeneratorExit(), Old()]:
                try:
                    raise LookupError('handled before the call')
                except LookupError:
                    before = sys.exc_info()
                    outcome = attempt(core.run)
                seen.append((outcome.name(), outcome.exc_value is to_raise, outcome.entries[:2],
                             same_exc_info(before, outcome.exc_info_at_end)))
            print 'still running'
            report(seen)
        ''', args=CONSOLE_ARGS)
        self.assertEqual((result.status, result.out, result.err), (0, 'still running\n', ''))
        names = ['SystemExit', 'SystemExit', 'KeyboardInterrupt', 'GeneratorExit', 'Old']
        self.assertEqual([entry[0] for entry in reported], names)
        for name, same_object, entries, same_state in reported:
            self.assertTrue(same_object, name)
            self.assertEqual(entries[0][:2], ('main.py', 90), name)
            self.assertRegexpMatches(entries[0][2], '^' + IN_RUN + '$')
            self.assertEqual(entries[1][2], 'start', name)
            self.assertTrue(same_state, name)

    def test_the_policy_takes_the_exception_class_the_load_found(self):
        # The builtin Exception as bound when core was loaded decides what run takes: rebinding it
        # afterwards, or putting the real one back, changes nothing.
        cases = [
            # bound at the load, bound afterwards, {raised: taken}
            ('LookupError', 'real_exception', {'ValueError': False, 'KeyError': True, 'KeyboardInterrupt': False}),
            ('real_exception', 'LookupError', {'ValueError': True, 'KeyError': True, 'KeyboardInterrupt': False}),
            ('real_exception', 'KeyboardInterrupt', {'ValueError': True, 'KeyError': True, 'KeyboardInterrupt': False}),
        ]
        for at_load, afterwards, taken in cases:
            result, reported = run_reporting(self.box, '''\
                import __builtin__
                real_exception = Exception
                __builtin__.Exception = %s
                ''' % at_load, SCRIPT_TOOLS, '''\
                __builtin__.Exception = %s
                core.print_exc = lambda: None
                core.os = ReturningOs()
                seen = {}
                for to_raise in [ValueError(), KeyError(), KeyboardInterrupt()]:
                    outcome = attempt(core.run)
                    seen[type(to_raise).__name__] = (outcome.name(), len(core.os.exits))
                    core.os.exits = []
                report(seen)
                ''' % afterwards, args=CONSOLE_ARGS)
            case = (at_load, afterwards, result)
            self.assertEqual((result.status, result.out, result.err), (0, '', ''), case)
            for name, is_taken in sorted(taken.items()):
                # taken: run returns after the exit it asks for; else the exception leaves run
                self.assertEqual(reported[name], (None, 1) if is_taken else (name, 0), case)

    def test_handled_exception_cleared_by_the_engine(self):
        # sys.exc_clear() in the engine clears the handled exception of the caller of run: a
        # failure leaving run puts back what was handled when run began, a normal return does not.
        result, reported = run_reporting(self.box, SCRIPT_TOOLS, '''\
            def engine_action(apptype, program_dir):
                sys.exc_clear()
                if to_raise is not None:
                    raise to_raise
            seen = []
            for to_raise in [KeyboardInterrupt(), SystemExit(2), None]:
                try:
                    raise LookupError('handled before the call')
                except LookupError:
                    before = sys.exc_info()
                    outcome = attempt(core.run)
                seen.append((outcome.name(), same_exc_info(before, outcome.exc_info_at_end),
                             outcome.exc_info_at_end == (None, None, None)))
            report(seen)
        ''', args=CONSOLE_ARGS)
        self.assertEqual((result.status, result.out, result.err), (0, '', ''))
        self.assertEqual(reported, [('KeyboardInterrupt', True, False), ('SystemExit', True, False),
                                    (None, False, True)])

    def test_system_exit_from_the_body_sets_the_status(self):
        for code, status in [('0', 0), ('3', 3), ('None', 0)]:
            result = self.box.run(script(SCRIPT_TOOLS, '''\
                to_raise = SystemExit(%s)
                core.run()
                print 'after run'
            ''' % code), args=CONSOLE_ARGS)
            self.assertEqual((result.status, result.out, result.err), (status, '', ''), code)

    def test_keyboard_interrupt_reaches_the_interpreter(self):
        result = self.box.run(script(SCRIPT_TOOLS, '''\
            to_raise = KeyboardInterrupt()
            core.run()
        '''), args=CONSOLE_ARGS)
        # The interpreter itself prints it on the way out; run printed nothing before.
        self.assertEqual((result.status, result.out), (1, ''))
        self.assertTrue(result.err.startswith('Traceback (most recent call last):\n  File "'), result.err)
        self.assertEqual(result.err.count('Traceback'), 1, result.err)
        self.assertEqual(last_line(result.err), 'KeyboardInterrupt')

    def test_normal_return_leaves_the_handled_exception(self):
        result, reported = run_reporting(self.box, SCRIPT_TOOLS, '''\
            try:
                raise LookupError('handled before the call')
            except LookupError:
                before = sys.exc_info()
                outcome = attempt(core.run)
            report((outcome.result, outcome.name(), same_exc_info(before, outcome.exc_info_at_end)))
        ''', args=CONSOLE_ARGS)
        self.assertEqual((result.status, result.out, result.err), (0, 'engine ran\n', ''))
        self.assertEqual(reported, (None, None, True))


class FailingExceptClauseTest(SandboxTestCase):
    """With print_exc or os rebound or removed, the clause itself can fail or return."""

    # (label, set-up of the module attributes, exception leaving run (None: run returns),
    #  its message, its script line, the traceback printed before: the engine's failure or,
    #  with os removed, the body's own failure to find os)
    CASES = [
        ('os removed', 'del core.os', 'NameError', 'os', 105, 'os'),
        ('os without _exit', 'core.os = type("NoExit", (), {"path": __import__("os").path})()',
         'AttributeError', "'NoExit' object has no attribute '_exit'", 105, 'engine'),
        ('_exit raising', 'fake = ReturningOs(); fake._exit = lambda code: 1 / 0; core.os = fake',
         'ZeroDivisionError', 'integer division or modulo by zero', 105, 'engine'),
        ('_exit raising KeyboardInterrupt',
         'fake = ReturningOs()\ndef interrupt(code):\n    raise KeyboardInterrupt()\nfake._exit = interrupt\ncore.os = fake',
         'KeyboardInterrupt', '', 105, 'engine'),
        ('print_exc removed', 'del core.print_exc', 'NameError', 'print_exc', 104, None),
        ('print_exc raising', 'core.print_exc = lambda: {}["missing"]', 'KeyError', "'missing'", 104, None),
        ('print_exc not callable', 'core.print_exc = 5', 'TypeError', "'int' object is not callable", 104, None),
        ('os rebound, _exit returning', 'core.os = ReturningOs()', None, None, None, 'engine'),
    ]

    PRINTED = {
        'engine': traceback_pattern(('main.py', 90, IN_RUN), ('.*/EngineConsole\\.py', 3, 'start'),
                                    ('.*/main_script\\.py', None, 'engine_action'), 'ValueError: engine broke'),
        'os': traceback_pattern(('main.py', 17, IN_RUN), 'NameError: os'),
    }

    def setUp(self):
        SandboxTestCase.setUp(self)
        for name, text in dict(COMPAT, **CONSOLE).items():
            self.box.write(name, text)

    def test_failing_and_returning_clauses(self):
        for label, setup, exception, message, script_line, printed in self.CASES:
            result, reported = run_reporting(self.box, SCRIPT_TOOLS, setup + '\n', '''\
                to_raise = ValueError('engine broke')
                try:
                    raise LookupError('handled before the call')
                except LookupError:
                    before = sys.exc_info()
                    outcome = attempt(core.run)
                exits = getattr(getattr(core, 'os', None), 'exits', None)
                print 'still running'
                report({'outcome': (outcome.result, outcome.name(), outcome.exc_value is not None and str(outcome.exc_value)),
                        'entries': outcome.entries[:1],
                        'same_exc_info': same_exc_info(before, outcome.exc_info_at_end),
                        'exits': exits})
            ''', args=CONSOLE_ARGS)
            self.assertEqual((result.status, result.out), (0, 'still running\n'), (label, result))
            if printed:
                self.assertRegexpMatches(result.err, self.PRINTED[printed])
            else:
                self.assertEqual(result.err, '', label)
            self.assertTrue(reported['same_exc_info'], label)
            if exception is None:
                self.assertEqual(reported['outcome'], (None, None, False), label)
                self.assertEqual(reported['exits'], [(1,)], label)
                continue
            self.assertEqual(reported['outcome'], (None, exception, message), label)
            self.assertEqual(reported['entries'][0][:2], ('main.py', script_line), label)
            self.assertRegexpMatches(reported['entries'][0][2], '^' + IN_RUN + '$')

    def test_print_exc_sees_the_failure_as_handled_exception(self):
        result, reported = run_reporting(self.box, SCRIPT_TOOLS, '''\
            seen = []
            def recording_print_exc(*args, **kwargs):
                kind, value, tb = sys.exc_info()
                seen.append((args, kwargs, kind.__name__, isinstance(value, kind), str(value), entries(tb)))
            core.print_exc = recording_print_exc
            core.os = ReturningOs()
            # A failure of the module's own, raised as a type with a message: it is normalised.
            core.use_pycompat = True
            del core.pycompat
            outcome = attempt(core.run)
            report({'seen': seen, 'result': (outcome.result, outcome.name()), 'exits': core.os.exits,
                    'after': sys.exc_info()})
        ''', args=CONSOLE_ARGS)
        self.assertEqual((result.status, result.out, result.err), (0, '', ''))
        (args, kwargs, kind, normalised, text, tb_entries), = reported['seen']
        self.assertEqual((args, kwargs, kind, normalised, text), ((), {}, 'NameError', True, 'pycompat'))
        self.assertEqual([entry[:2] for entry in tb_entries], [('main.py', 20)])
        self.assertEqual(reported['result'], (None, None))
        self.assertEqual(reported['exits'], [(1,)])
        self.assertEqual(reported['after'], (None, None, None))


class ReferenceCountTest(SandboxTestCase):
    """Every ending of run gives back the references it took."""

    def setUp(self):
        SandboxTestCase.setUp(self)
        for name, text in dict(COMPAT, **CONSOLE).items():
            self.box.write(name, text)

    def test_counts_come_back_after_many_calls(self):
        result, reported = run_reporting(self.box, SCRIPT_TOOLS, '''\
            import gc
            core.os = ReturningOs()
            core.print_exc = lambda: None
            class Unsized(object):
                def __len__(self):
                    raise ValueError('no length')

            def returning(params):
                params[:] = ['--mode', 'client_console']
                return attempt(core.run, params)
            def engine_failing(params):
                global to_raise
                params[:] = ['--mode', 'client_console']
                to_raise = ValueError('engine broke')
                try:
                    return attempt(core.run, params)
                finally:
                    to_raise = None
            def interrupted(params):
                global to_raise
                params[:] = ['--mode', 'client_console']
                to_raise = KeyboardInterrupt()
                try:
                    return attempt(core.run, params)
                finally:
                    to_raise = None
            def exiting(params):
                params[:] = ['--mode']
                return attempt(core.run, params=params)
            def too_many(params):
                return attempt(core.run, params, params)
            def twice(params):
                return attempt(core.run, params, params=params)
            def unexpected(params):
                return attempt(core.run, params=params, other=params)
            def unsized(params):
                return attempt(core.run, Unsized())
            def clause_failing(params):
                saved = core.print_exc
                del core.print_exc
                try:
                    return engine_failing(params)
                finally:
                    core.print_exc = saved
            def flag_true(params):
                saved = core.use_pycompat
                core.use_pycompat = 1
                try:
                    return returning(params)
                finally:
                    core.use_pycompat = saved

            def counts(params):
                gc.collect()
                return [sys.getrefcount(params), sys.getrefcount(None), sys.getrefcount(True),
                        sys.getrefcount(False)]

            deltas = {}
            params = []
            for scenario in [returning, engine_failing, interrupted, exiting, too_many, twice, unexpected,
                             unsized, clause_failing, flag_true]:
                for warm_up in range(3):
                    outcome = scenario(params)
                start = counts(params)
                for call in range(200):
                    outcome = scenario(params)
                end = counts(params)
                deltas[scenario.__name__] = [b - a for a, b in zip(start, end)]
                deltas[scenario.__name__ + ' ended by'] = outcome.name()
            report(deltas)
        ''', args=CONSOLE_ARGS)
        self.assertEqual(result.status, 0, result)
        expected_endings = {'returning': None, 'engine_failing': None, 'interrupted': 'KeyboardInterrupt',
                            'exiting': 'SystemExit', 'too_many': 'TypeError', 'twice': 'TypeError',
                            'unexpected': 'TypeError', 'unsized': None, 'clause_failing': 'NameError',
                            'flag_true': None}
        for name, ending in expected_endings.items():
            self.assertEqual(reported[name + ' ended by'], ending, name)
            self.assertEqual(reported[name], [0, 0, 0, 0], (name, 'params, None, True, False'))


def last_line(text):
    lines = text.splitlines()
    return lines[-1] if lines else ''


if __name__ == '__main__':
    harness.main()

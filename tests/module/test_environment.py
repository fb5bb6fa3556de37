"""First step of run: the program directory and the compatibility importer."""
import os

import harness
from harness import SandboxTestCase, run_reporting

# A compatibility module whose hook records the path entries offered to it and serves none,
# so that imports fall through to the other entries.
COMPAT = {
    'quendrillengine/__init__.py': '',
    'quendrillengine/pycompat.py': '''\
        offered = []
        def compat(path):
            offered.append(path)
            raise ImportError('not served: %s' % path)
    ''',
}

# The console entry point keeps the program directory it was given.
CONSOLE = {
    'Quendrill/__init__.py': '',
    'Quendrill/Plugin/__init__.py': '',
    'Quendrill/Plugin/EngineConsole.py': '''\
        started = []
        def start(apptype, program_dir):
            started.append(program_dir)
    ''',
}

CONSOLE_ARGS = ['--mode', 'client_console']

SCRIPT_TOOLS = '''\
import os
import core

class ReturningOs(object):
    """os whose _exit returns, so that a failure of run leaves the process running."""
    def __init__(self, path=os.path):
        self.path = path
        self.exits = []
    def _exit(self, *args):
        self.exits.append(args)

def started():
    from Quendrill.Plugin import EngineConsole
    return EngineConsole.started

def lists():
    return list(sys.path_hooks), list(sys.path)
'''


class CompatImporterTest(SandboxTestCase):

    def setUp(self):
        SandboxTestCase.setUp(self)
        for name, text in dict(COMPAT, **CONSOLE).items():
            self.box.write(name, text)

    def test_hook_then_path_entry_go_first(self):
        result, reported = run_reporting(self.box, SCRIPT_TOOLS, '''\
            from quendrillengine import pycompat
            hooks_before, path_before = lists()
            program = os.path.join(os.getcwd(), 'some', 'where', 'prog.py')
            sys.argv[0] = program
            outcome = attempt(core.run)
            hooks, path = lists()
            entry = os.path.join(os.path.dirname(program), 'pycompat27.pyd')
            report({'returned': (outcome.result, outcome.name()),
                    'hooks': (hooks[0] is pycompat.compat, hooks[1:] == hooks_before),
                    'path': (path[0] == entry, type(path[0]).__name__, path[1:] == path_before),
                    'first offered': pycompat.offered[:1] == [entry],
                    'started': started() == [os.path.dirname(program)]})
        ''', args=CONSOLE_ARGS)
        self.assertEqual((result.status, result.out, result.err), (0, '', ''))
        self.assertEqual(reported, {'returned': (None, None), 'hooks': (True, True), 'path': (True, 'str', True),
                                    'first offered': True, 'started': True})

    def test_insertions_in_order_at_index_zero(self):
        # Lists that log their insertions stand in for sys.path_hooks and sys.path.
        result, reported = run_reporting(self.box, SCRIPT_TOOLS, '''\
            from quendrillengine import pycompat
            log = []
            class LoggingList(list):
                def insert(self, index, item):
                    log.append((self.label, type(index).__name__, index, item is pycompat.compat or item))
                    list.insert(self, index, item)
            sys.path_hooks = LoggingList(sys.path_hooks)
            sys.path_hooks.label = 'hooks'
            sys.path = LoggingList(sys.path)
            sys.path.label = 'path'
            sys.argv[0] = '/opt/engine/prog'
            outcome = attempt(core.run)
            report({'log': log, 'ended by': outcome.name()})
        ''', args=CONSOLE_ARGS)
        self.assertEqual((result.status, result.out, result.err), (0, '', ''))
        self.assertEqual(reported, {'log': [('hooks', 'int', 0, True), ('path', 'int', 0, '/opt/engine/pycompat27.pyd')],
                                    'ended by': None})

    def test_every_call_inserts_again(self):
        result, reported = run_reporting(self.box, SCRIPT_TOOLS, '''\
            from quendrillengine import pycompat
            hooks_before, path_before = lists()
            sys.argv[0] = '/opt/engine/prog'
            first = attempt(core.run, ['--mode', 'client_console'])
            second = attempt(core.run, ['--mode', 'client_console'])
            hooks, path = lists()
            report({'ended by': (first.name(), second.name()),
                    'hooks': [hook is pycompat.compat for hook in hooks[:3]] + [hooks[2:] == hooks_before],
                    'path': (path[:2], path[2:] == path_before)})
        ''')
        self.assertEqual((result.status, result.out, result.err), (0, '', ''))
        self.assertEqual(reported, {'ended by': (None, None), 'hooks': [True, True, False, True],
                                    'path': (['/opt/engine/pycompat27.pyd'] * 2, True)})

    def test_inserted_also_before_reports_and_exits(self):
        # Whatever params holds, the importer goes in before params is looked at.
        cases = [(['--get-infohash'], 'SystemExit', 1), ([], 'SystemExit', 1), (['--mode', 'nonsense'], 'SystemExit', 1)]
        result, reported = run_reporting(self.box, SCRIPT_TOOLS, '''\
            from quendrillengine import pycompat
            sys.argv[0] = '/opt/engine/prog'
            found = []
            for params, ending, status in %r:
                hooks_before, path_before = lists()
                outcome = attempt(core.run, params)
                hooks, path = lists()
                found.append((outcome.name(), outcome.exc_value.code, hooks[0] is pycompat.compat,
                              hooks[1:] == hooks_before, path[0], path[1:] == path_before))
            report(found)
        ''' % (cases,))
        self.assertEqual(result.status, 0, result)
        self.assertEqual(reported, [(ending, status, True, True, '/opt/engine/pycompat27.pyd', True)
                                    for params, ending, status in cases])

    def test_truth_of_use_pycompat_decides(self):
        # (source of the value bound as use_pycompat, whether the importer goes in)
        values = [('True', True), ('1', True), ("'x'", True), ('[0]', True), ('object()', True),
                  ('False', False), ('0', False), ("''", False), ('None', False), ('[]', False), ('0.0', False)]
        result, reported = run_reporting(self.box, SCRIPT_TOOLS, '''\
            sys.argv[0] = '/opt/engine/prog'
            found = []
            for value in %r:
                core.use_pycompat = eval(value)
                hooks_before, path_before = lists()
                outcome = attempt(core.run, ['--mode', 'client_console'])
                hooks, path = lists()
                inserted = (len(hooks) - len(hooks_before), len(path) - len(path_before))
                found.append((outcome.name(), inserted, started().pop()))
            report(found)
        ''' % ([value for value, installs in values],))
        self.assertEqual((result.status, result.out, result.err), (0, '', ''))
        for (value, installs), (ending, inserted, program_dir) in zip(values, reported):
            self.assertEqual((ending, inserted, program_dir), (None, (1, 1) if installs else (0, 0), '/opt/engine'),
                             value)
        self.assertEqual(len(reported), len(values))

    def test_pycompat_rebound_is_the_one_inserted(self):
        result, reported = run_reporting(self.box, SCRIPT_TOOLS, '''\
            class Other(object):
                @staticmethod
                def compat(path):
                    raise ImportError(path)
            core.pycompat = Other
            outcome = attempt(core.run, ['--mode', 'client_console'])
            report((outcome.name(), sys.path_hooks[0] is Other.compat))
        ''')
        self.assertEqual((result.status, result.out, result.err), (0, '', ''))
        self.assertEqual(reported, (None, True))


class CompatFailuresTest(SandboxTestCase):
    """A failing statement ends the step there; what was done stays done. A stand-in os whose
    _exit returns keeps the process running after the traceback, so that the lists can be seen."""

    # (label, set-up, exception line of the printed traceback, script line,
    #  hooks inserted, path entries inserted)
    CASES = [
        ('truth test of use_pycompat raising',
         'class Untrue(object):\n    def __nonzero__(self):\n        raise ValueError("no truth")\n'
         'core.use_pycompat = Untrue()\n',
         'ValueError: no truth', 19, 0, 0),
        ('use_pycompat removed', 'del core.use_pycompat\n', 'NameError: use_pycompat', 19, 0, 0),
        ('pycompat absent with the flag true', 'core.use_pycompat = True\ndel core.pycompat\n',
         'NameError: pycompat', 20, 0, 0),
        ('pycompat without compat', 'core.pycompat = object()\n',
         "AttributeError: 'object' object has no attribute 'compat'", 20, 0, 0),
        ('path_hooks missing', 'saved_hooks = sys.path_hooks\ndel sys.path_hooks\n',
         "AttributeError: 'module' object has no attribute 'path_hooks'", 20, 0, 0),
        ('path_hooks not a list', 'saved_hooks = sys.path_hooks\nsys.path_hooks = ()\n',
         "AttributeError: 'tuple' object has no attribute 'insert'", 20, 0, 0),
        ('os.path.join raising',
         'class FailingPath(object):\n    abspath = staticmethod(os.path.abspath)\n'
         '    dirname = staticmethod(os.path.dirname)\n    @staticmethod\n    def join(*parts):\n'
         '        raise ValueError("no join")\ncore.os = ReturningOs(FailingPath)\n',
         'ValueError: no join', 21, 1, 0),
        ('sys.path not a list', 'saved_path = sys.path\nsys.path = ()\n',
         "AttributeError: 'tuple' object has no attribute 'insert'", 21, 1, 0),
        ('empty sys.argv', 'sys.argv = []\n', 'IndexError: list index out of range', 17, 0, 0),
        ('empty tuple as sys.argv', 'sys.argv = ()\n', 'IndexError: tuple index out of range', 17, 0, 0),
        ('sys.argv deleted', 'del sys.argv\n', "AttributeError: 'module' object has no attribute 'argv'", 17, 0, 0),
        ('sys.argv[0] not a path', 'sys.argv = [5]\n', None, 17, 0, 0),
        ('os.path without dirname',
         'core.os = ReturningOs(type("Partial", (), {"abspath": staticmethod(os.path.abspath)}))\n',
         "AttributeError: type object 'Partial' has no attribute 'dirname'", 17, 0, 0),
    ]

    def setUp(self):
        SandboxTestCase.setUp(self)
        for name, text in dict(COMPAT, **CONSOLE).items():
            self.box.write(name, text)

    def test_failures_keep_what_was_done(self):
        for label, setup, last, script_line, hooks_added, path_added in self.CASES:
            result, reported = run_reporting(self.box, SCRIPT_TOOLS, '''\
                if not isinstance(core.os, ReturningOs):
                    core.os = ReturningOs()
                hook_count, path_count = len(sys.path_hooks), len(sys.path)
            ''', setup, '''\
                outcome = attempt(core.run, ['--mode', 'client_console'])
                if 'saved_hooks' in globals():
                    sys.path_hooks = saved_hooks
                if 'saved_path' in globals():
                    sys.path = saved_path
                report({'outcome': (outcome.result, outcome.name()), 'exits': core.os.exits,
                        'added': (len(sys.path_hooks) - hook_count, len(sys.path) - path_count),
                        'started': started()})
            ''')
            self.assertEqual((result.status, result.out), (0, ''), (label, result))
            self.assertEqual(reported, {'outcome': (None, None), 'exits': [(1,)],
                                        'added': (hooks_added, path_added), 'started': []}, label)
            self.assertRegexpMatches(result.err, r'^Traceback \(most recent call last\):\n  File "main\.py", line %d, '
                                                 r'in core\.run \(core/[a-z_/]+\.cpp:[1-9][0-9]*\)\n' % script_line)
            if last is not None:
                self.assertEqual(result.err.splitlines()[-1], last, label)


class ProgramDirectoryTest(SandboxTestCase):
    """os.path.abspath(os.path.dirname(sys.argv[0])), for any sys.argv, handed to the console."""

    def setUp(self):
        SandboxTestCase.setUp(self)
        for name, text in CONSOLE.items():
            self.box.write(name, text)
        os.mkdir(self.box.path('work'))

    def test_program_directory(self):
        work = os.path.realpath(self.box.path('work'))
        # (source of sys.argv, program directory expected)
        cases = [
            ("['/opt/engine/prog']", '/opt/engine'),
            ("['/opt/engine/']", '/opt/engine'),
            ("['/opt/a/../engine/./prog']", '/opt/engine'),
            ("['//opt//engine//prog']", '//opt/engine'),
            ("['prog']", work),
            ("['']", work),
            ("['rel/dir/prog']", os.path.join(work, 'rel', 'dir')),
            ("['../prog']", os.path.dirname(work)),
            ("('/opt/engine/prog', 'ignored')", '/opt/engine'),
            ("Sequence()", '/from/sequence'),
            ("OverridingList(['/from/list/prog'])", '/from/override'),
            ("OverridingTuple(('/from/tuple/prog',))", '/from/override'),
            ("{0: '/from/mapping/prog'}", '/from/mapping'),
            ("[u'/opt/unicode/prog']", u'/opt/unicode'),
        ]
        result, reported = run_reporting(self.box, SCRIPT_TOOLS, '''\
            class Sequence(object):
                def __len__(self):
                    return 1
                def __getitem__(self, index):
                    if index != 0 or type(index) is not int:
                        raise IndexError(index)
                    return '/from/sequence/prog'
            class OverridingList(list):
                def __getitem__(self, index):
                    return '/from/override/prog'
            class OverridingTuple(tuple):
                def __getitem__(self, index):
                    return '/from/override/prog'
            found = []
            for argv in %r:
                sys.argv = eval(argv)
                outcome = attempt(core.run, ['--mode', 'client_console'])
                found.append((outcome.name(), started().pop()))
            report(found)
        ''' % ([argv for argv, expected in cases],), cwd=self.box.path('work'))
        self.assertEqual((result.status, result.out), (0, 'not using pycompat\n'), result)
        self.assertEqual(reported, [(None, expected) for argv, expected in cases])
        self.assertEqual([type(directory) for ending, directory in reported],
                         [type(expected) for argv, expected in cases])

    def test_rebound_os_and_sys_are_used(self):
        result, reported = run_reporting(self.box, SCRIPT_TOOLS, '''\
            class Path(object):
                calls = []
                @classmethod
                def dirname(cls, value):
                    cls.calls.append(('dirname', value))
                    return 'D'
                @classmethod
                def abspath(cls, value):
                    cls.calls.append(('abspath', value))
                    return 'A'
            class Sys(object):
                argv = ['from fake sys']
            core.os = ReturningOs(Path)
            core.sys = Sys
            outcome = attempt(core.run, ['--mode', 'client_console'])
            report((outcome.name(), Path.calls, started()))
        ''', args=CONSOLE_ARGS)
        self.assertEqual((result.status, result.out, result.err), (0, 'not using pycompat\n', ''))
        self.assertEqual(reported, (None, [('dirname', 'from fake sys'), ('abspath', 'D')], ['A']))


if __name__ == '__main__':
    harness.main()

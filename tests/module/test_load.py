"""Loading core: the module's top-level statements, the compatibility probe and failed loads."""
import os
import re

import harness
from harness import SandboxTestCase, run_reporting

# A compatibility module that the probe finds; its hook serves no path entry.
COMPAT = harness.QUIET_COMPAT

# An engine console whose start says that it ran.
CONSOLE = {
    'Quendrill/__init__.py': '',
    'Quendrill/Plugin/__init__.py': '',
    'Quendrill/Plugin/EngineConsole.py': '''\
        def start(apptype, program_dir):
            print 'engine started as', apptype
    ''',
}

# Records every call of __builtin__.__import__ from here on in `import_calls`.
RECORD_IMPORTS = '''\
import __builtin__
import_calls = []
real_import = __builtin__.__import__
def recording_import(*args, **kwargs):
    import_calls.append((args, kwargs))
    return real_import(*args, **kwargs)
__builtin__.__import__ = recording_import
'''

# Goes first in a script that records the load's imports: 2.7 has the traceback module loaded at
# start-up, 2.6 does not, and its own imports are not the load's.
LOAD_TRACEBACK = 'import traceback\n'

INIT_CORE = re.compile(r'^init core \(core/main\.cpp:[1-9][0-9]*\)$')


class ProbeOutcomesTest(SandboxTestCase):
    """The probe either binds pycompat silently or prints one line and goes on without it."""

    # Fixture files under which the import of pycompat from quendrillengine fails.
    FAILING_PROBES = [
        ('no quendrillengine package', {}),
        ('package without pycompat', {'quendrillengine/__init__.py': ''}),
        ('package raising SystemExit', {'quendrillengine/__init__.py': 'raise SystemExit(3)\n'}),
        ('package raising KeyboardInterrupt', {'quendrillengine/__init__.py': 'raise KeyboardInterrupt\n'}),
        ('package raising ValueError', {'quendrillengine/__init__.py': 'raise ValueError("broken")\n'}),
        ('package raising an old-style instance',
         {'quendrillengine/__init__.py': 'class Odd:\n    pass\nraise Odd()\n'}),
        ('pycompat failing its own import', {'quendrillengine/__init__.py': '',
                                             'quendrillengine/pycompat.py': 'import no_such_module_here\n'}),
    ]

    # The import happens inside an except clause, so that a handled exception is in place.
    LOAD_IN_CLAUSE = '''\
        try:
            raise LookupError('handled before the import')
        except LookupError:
            before = sys.exc_info()
            import core
            after = sys.exc_info()
        report({'use_pycompat': core.use_pycompat,
                'has_pycompat': hasattr(core, 'pycompat'),
                'pycompat_is_module': 'pycompat' in vars(core) and
                                      core.pycompat is sys.modules.get('quendrillengine.pycompat'),
                'same_exc_info': same_exc_info(before, after)})
    '''

    def test_failing_probe_prints_one_line_and_load_goes_on(self):
        for label, files in self.FAILING_PROBES:
            box = harness.Sandbox(files=files)
            try:
                result, reported = run_reporting(box, self.LOAD_IN_CLAUSE)
            finally:
                box.close()
            self.assertEqual((result.status, result.out, result.err), (0, 'not using pycompat\n', ''), label)
            self.assertEqual(reported, {'use_pycompat': False, 'has_pycompat': False,
                                        'pycompat_is_module': False, 'same_exc_info': True}, label)

    def test_successful_probe_prints_nothing_and_binds_pycompat(self):
        result, reported = self._run_with(COMPAT, self.LOAD_IN_CLAUSE)
        self.assertEqual((result.status, result.out, result.err), (0, '', ''))
        self.assertEqual(reported, {'use_pycompat': True, 'has_pycompat': True,
                                    'pycompat_is_module': True, 'same_exc_info': True})

    def test_probe_needs_no_stdout_when_it_succeeds(self):
        result, reported = self._run_with(COMPAT, '''\
            del sys.stdout
            import core
            sys.stdout = sys.__stdout__
            report(core.use_pycompat)
        ''')
        self.assertEqual((result.status, result.out, result.err, reported), (0, '', '', True))

    def test_handled_exception_during_probe_clause_is_the_probe_failure(self):
        # While "not using pycompat" is written, the probe's failure is the handled exception;
        # after the load, the handled exception is what it was before.
        result, reported = self._run_with({'quendrillengine/__init__.py': 'raise ValueError("broken")\n'}, '''\
            class Recorder(object):
                softspace = 0
                def __init__(self):
                    self.seen = []
                def write(self, text):
                    kind, value, tb = sys.exc_info()
                    self.seen.append((text, kind.__name__, str(value), isinstance(value, kind)))
            sys.stdout = recorder = Recorder()
            import core
            sys.stdout = sys.__stdout__
            report({'seen': recorder.seen, 'after': sys.exc_info()[0] is None})
        ''')
        self.assertEqual((result.status, result.out, result.err), (0, '', ''))
        self.assertEqual(reported, {'seen': [('not using pycompat', 'ValueError', 'broken', True),
                                             ('\n', 'ValueError', 'broken', True)],
                                    'after': True})

    def _run_with(self, files, code, **kwargs):
        for name, text in files.items():
            self.box.write(name, text)
        return run_reporting(self.box, code, **kwargs)


class LoadedModuleTest(SandboxTestCase):
    """What a successful load leaves, and what it does on the way."""

    def setUp(self):
        SandboxTestCase.setUp(self)
        for name, text in COMPAT.items():
            self.box.write(name, text)

    def test_attributes_after_load(self):
        result, reported = run_reporting(self.box, '''\
            import os, traceback, __builtin__
            import core
            report({
                'names': sorted(name for name in vars(core) if name not in ('__doc__', '__file__', '__package__')),
                '__name__': core.__name__,
                '__builtins__': core.__builtins__ is __builtin__,
                'os': core.os is os,
                'sys': core.sys is sys,
                'print_exc': core.print_exc is traceback.print_exc,
                'use_pycompat': core.use_pycompat is True,
                'apptype': (type(core.apptype).__name__, core.apptype),
                '__test__': (type(core.__test__).__name__, core.__test__),
                'run': (type(core.run).__name__, core.run.__name__, core.run.__module__, core.run.__doc__,
                        core.run.__self__),
                'in sys.modules': sys.modules['core'] is core,
            })
        ''')
        self.assertEqual((result.status, result.out, result.err), (0, '', ''))
        self.assertEqual(reported, {
            'names': ['__builtins__', '__name__', '__test__', 'apptype', 'os', 'print_exc', 'pycompat', 'run',
                      'sys', 'use_pycompat'],
            '__name__': 'core',
            '__builtins__': True,
            'os': True,
            'sys': True,
            'print_exc': True,
            'use_pycompat': True,
            'apptype': ('str', 'quendrill'),
            '__test__': ('dict', {}),
            'run': ('builtin_function_or_method', 'run', 'core', None, None),
            'in sys.modules': True,
        })

    def test_load_imports_through_builtin_import_with_four_positional_arguments(self):
        result, reported = run_reporting(self.box, LOAD_TRACEBACK, RECORD_IMPORTS, '''\
            import core
            __builtin__.__import__ = real_import
            report([(args[0], len(args), args[1] is vars(core), type(args[2]).__name__, args[2], args[3], kwargs)
                    for args, kwargs in import_calls[1:]])
        ''')
        self.assertEqual((result.status, result.out, result.err), (0, '', ''))
        self.assertEqual(reported, [
            ('os', 4, True, 'dict', {}, [], {}),
            ('sys', 4, True, 'dict', {}, [], {}),
            ('traceback', 4, True, 'dict', {}, ['print_exc'], {}),
            ('quendrillengine', 4, True, 'dict', {}, ['pycompat'], {}),
        ])

    def test_ordinary_import_never_calls_run(self):
        for name, text in CONSOLE.items():
            self.box.write(name, text)
        # With this command line, run would start the console; the second part shows it does.
        result = self.box.run('''\
            import core
            print 'loaded'
            sys.stdout.flush()
            core.run()
        ''', args=['--mode', 'client_console'])
        self.assertEqual((result.status, result.out, result.err), (0, 'loaded\nengine started as quendrill\n', ''))


class StringConstantsTest(SandboxTestCase):
    """The strings the module hands to the interpreter: identifiers and dotted module paths are
    interned, messages, option words and other literals are plain strings."""

    INTERNED = ['os', 'sys', 'traceback', 'print_exc', 'quendrillengine', 'pycompat', 'compat', 'argv',
                'path', 'path_hooks', 'stderr', 'exit', '_exit', 'Quendrill.version', 'VERSION', 'VERSION_REV',
                'binascii', 'Quendrill.Core.TorrentDef', 'TorrentDef', 'Quendrill.Tools.createnode', 'main',
                'quendrill', 'fake_client', 'stream', 'node', 'create_multi_stream', 'cnode', 'client_console',
                'client_gtk', 'client_wx', 'tracker']
    PLAIN = ['not using pycompat', 'pycompat27.pyd', '-v', '--version', '--mode', '--get-infohash',
             'unknown mode:', 'version:', 'revision:', 'missing path', 'missing --mode parameter', 'unknown error']

    ENGINE = {
        'recorder.py': """\
            seen = []

            def note(text):
                # A fresh copy interns to the very object only when that object is interned itself.
                if type(text) is str and len(text) > 1:
                    seen.append((text, intern(''.join(list(text))) is text))
            """,
        'Quendrill/__init__.py': '',
        'Quendrill/version.py': 'VERSION = "1"\nVERSION_REV = "2"\n',
        'Quendrill/Core/__init__.py': '',
        'Quendrill/Core/TorrentDef.py': """\
            class Textless(Exception):
                def __str__(self):
                    raise ValueError('no text')

            class TorrentDef(object):
                @staticmethod
                def load(path):
                    raise Textless()
            """,
        'Quendrill/Tools/__init__.py': '',
        'Quendrill/Tools/createnode.py': """\
            from recorder import note

            def main(apptype, params, **keywords):
                note(apptype)
                for key in keywords:
                    note(key)
                if not keywords:
                    raise ValueError('node failed')
            """,
    }

    # Everything the module asks of these objects or writes to them is noted.
    SCRIPT = """\
        import os, __builtin__
        from recorder import note, seen

        class Stream(object):
            def write(self, text):
                note(text)

        class Noting(object):
            \"\"\"Stands for `target`, noting the name of each attribute asked for.\"\"\"
            def __init__(self, target, **members):
                self.target, self.members = target, members
            def __getattr__(self, name):
                note(name)
                return self.members[name] if name in self.members else getattr(self.target, name)

        class Element(object):
            def __eq__(self, other):
                note(other)
                return False

        def noting_join(*parts):
            for part in parts:
                note(part)
            return os.path.join(*parts)

        real_import = __builtin__.__import__
        def noting_import(name, globals=None, locals=None, fromlist=None, level=-1):
            if globals is not None and globals.get('__name__') == 'core':
                note(name)
                for member in fromlist:
                    note(member)
            return real_import(name, globals, locals, fromlist, level)

        __builtin__.__import__ = noting_import
        sys.stdout, sys.stderr = Stream(), Stream()
        import core
        core.sys = Noting(sys)
        core.os = Noting(os, path=Noting(os.path, join=noting_join), _exit=lambda status: None)
        if core.use_pycompat:
            core.pycompat = Noting(core.pycompat)
        for params in ([Element(), '--mode', Element()], ['-v'], ['--mode', 'cnode'], ['--mode', 'node'],
                       ['--get-infohash', 'a.torrent'], ['--get-infohash'], []):
            try:
                core.run(params)
            except SystemExit:
                pass
        sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
        report(seen)
        """

    def test_interned_and_plain(self):
        seen = {}
        for compat in (True, False):
            box = harness.Sandbox(files=dict(self.ENGINE, **(COMPAT if compat else {})))
            try:
                result, reported = run_reporting(box, self.SCRIPT)
            finally:
                box.close()
            self.assertEqual((result.status, result.out, result.err), (0, '', ''), compat)
            for text, interned in reported:
                seen.setdefault(text, set()).add(interned)
        for texts, interned in ((self.INTERNED, True), (self.PLAIN, False)):
            for text in texts:
                self.assertEqual(seen.get(text), set([interned]),
                                 '%r: interned %s, expected %s' % (text, sorted(seen.get(text, ())), interned))


class FailedLoadTest(SandboxTestCase):
    """A failing top-level statement fails the import of core with its exception."""

    # (label, set-up before the import, undo after it, exception, message, script line of the
    #  entry, the imports that the load made before it failed)
    FAILURES = [
        ('no xrange in the builtins',
         'import __builtin__\nsaved = __builtin__.xrange\ndel __builtin__.xrange\n',
         '__builtin__.xrange = saved\n',
         'NameError', 'xrange', 1, []),
        ('os cannot be imported',
         'saved = sys.modules["os"]\nsys.modules["os"] = None\n',
         'sys.modules["os"] = saved\n',
         'ImportError', 'No module named os', 1, ['os']),
        ('sys cannot be imported',
         'saved = sys.modules["sys"]\nsys.modules["sys"] = None\n',
         'sys.modules["sys"] = saved\n',
         'ImportError', 'No module named sys', 2, ['os', 'sys']),
        ('traceback without print_exc',
         'import types\nsaved = sys.modules.get("traceback")\n'
         'sys.modules["traceback"] = types.ModuleType("traceback")\n',
         'sys.modules["traceback"] = saved\n',
         'AttributeError', "'module' object has no attribute 'print_exc'", 3, ['os', 'sys', 'traceback']),
        ('no sys.stdout while the probe fails',
         'del sys.stdout\n',
         'sys.stdout = sys.__stdout__\n',
         'RuntimeError', 'lost sys.stdout', 9, ['os', 'sys', 'traceback', 'quendrillengine']),
    ]

    def test_failed_loads(self):
        # quendrillengine is there but lacks pycompat: the probe, where it runs, fails.
        self.box.write('quendrillengine/__init__.py', '')
        for label, setup, undo, exception, message, script_line, imports in self.FAILURES:
            result, reported = run_reporting(self.box, LOAD_TRACEBACK, setup, RECORD_IMPORTS, '''\
                try:
                    raise LookupError('handled before the import')
                except LookupError:
                    before = sys.exc_info()
                    outcome = attempt(__import__, 'core')
            ''', undo, '''\
                __builtin__.__import__ = real_import
                module = sys.modules.get('core')
                report({'exception': (outcome.name(), str(outcome.exc_value)),
                        'entries': outcome.entries,
                        'same_exc_info': same_exc_info(before, outcome.exc_info_at_end),
                        'imports': [args[0] for args, kwargs in import_calls[1:]],
                        'module left': module is not None and 'use_pycompat' not in vars(module)
                                       and 'run' not in vars(module)})
            ''')
            self.assertEqual((result.status, result.out, result.err), (0, '', ''), label)
            self.assertEqual(reported['exception'], (exception, message), label)
            # Below the recording hook's own frame: the one entry of the load.
            module_entries = [entry for entry in reported['entries'] if not entry[0].endswith('main_script.py')]
            self.assertEqual([entry[:2] for entry in module_entries], [('main.py', script_line)], label)
            self.assertTrue(INIT_CORE.match(module_entries[0][2]), (label, module_entries))
            self.assertEqual(reported['imports'], imports, label)
            self.assertTrue(reported['same_exc_info'], label)
            self.assertTrue(reported['module left'], label)

    def test_traceback_module_loaded_only_by_the_load(self):
        # Without xrange the load stops before its first import: traceback is not imported again.
        result = self.box.run('''\
            sys.modules.pop('traceback', None)
            was_loaded = 'traceback' in sys.modules
            import __builtin__
            del __builtin__.xrange
            try:
                import core
            except NameError:
                pass
            print was_loaded, 'traceback' in sys.modules
        ''')
        self.assertEqual((result.status, result.out, result.err), (0, 'False False\n', ''))

    @harness.skip_unless(not harness.BUILTIN_CORE, 'a built-in module is initialised once per process')
    def test_run_of_a_module_whose_load_failed(self):
        # The same shared object loaded a second time under another path runs initcore again;
        # that load fails, and run from the first load then finds no module.
        os.mkdir(os.path.join(self.box.modules, 'again'))
        os.symlink(harness.CORE_SO, os.path.join(self.box.modules, 'again', 'core.so'))
        result, reported = run_reporting(self.box, '''\
            import imp, os, __builtin__
            import core
            run = core.run
            saved = __builtin__.xrange
            del __builtin__.xrange
            reload = attempt(imp.load_dynamic, 'core', os.path.join(sys.path[0], 'again', 'core.so'))
            __builtin__.xrange = saved
            sys.argv[1:] = ['--mode', 'client_console']
            first = attempt(run)
            second = attempt(run, ['-v'])
            print 'still running'
            report({'reload': (reload.name(), str(reload.exc_value)),
                    'runs': [(first.name(), str(first.exc_value)), (second.name(), str(second.exc_value))]})
        ''')
        self.assertEqual((result.status, result.out, result.err), (0, 'not using pycompat\nstill running\n', ''))
        self.assertEqual(reported['reload'], ('NameError', 'xrange'))
        for name, message in reported['runs']:
            self.assertEqual(name, 'RuntimeError')
            self.assertIn('core', message)


if __name__ == '__main__':
    harness.main()

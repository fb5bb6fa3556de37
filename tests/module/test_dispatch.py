"""The mode dispatch of run: the eight modes, their engine entry points and arguments, and the
reports of a missing or unknown mode."""
import ast
import os
import textwrap

import harness
from harness import last_line, script_entries

# mode, engine module, entry, positional arguments ('apptype', 'params', 'dir'), keywords
ROWS = [
    ('stream', 'Quendrill.Tools.createlivestream', 'main', ('apptype', 'params'), {}),
    ('node', 'Quendrill.Tools.createnode', 'main', ('apptype', 'params'), {}),
    ('create_multi_stream', 'Quendrill.Tools.create_multi_torrent', 'main', ('params',), {}),
    ('cnode', 'Quendrill.Tools.createnode', 'main', ('apptype', 'params'), {'fake_client': True}),
    ('client_console', 'Quendrill.Plugin.EngineConsole', 'start', ('apptype', 'dir'), {}),
    ('client_gtk', 'Quendrill.Plugin.EngineGtk', 'start', ('apptype', 'dir'), {}),
    ('client_wx', 'Quendrill.Plugin.EngineWx', 'start', ('apptype', 'dir'), {}),
    ('tracker', 'Quendrill.Tools.createtracker', 'main', ('apptype', 'params'), {}),
]
MODULES = sorted(set(row[1] for row in ROWS))

# Every entry point records its module, arguments and keywords, and returns what recorder.result holds.
ENTRY = '''
from __future__ import absolute_import
import sys
import recorder
sys.stderr.write('imported %%s\\n' %% __name__)

def %s(*args, **keywords):
    recorder.calls.append((__name__, args, keywords))
    action = recorder.action
    if action is not None:
        action()
    return recorder.result
'''


def engine_files(skip=()):
    files = dict(harness.QUIET_COMPAT)
    files['recorder.py'] = 'calls = []\naction = None\nresult = None\n'
    for package in ('Quendrill', 'Quendrill/Tools', 'Quendrill/Plugin'):
        files[package + '/__init__.py'] = ''
    for mode, module, entry, _, _ in ROWS:
        if module not in skip:
            files[module.replace('.', '/') + '.py'] = ENTRY % entry
    return files


# Calls run with `params`, then writes what the engine received to report.txt.
SCRIPT = '''
import sys
import core
import recorder
%(setup)s
params = %(params)s
outcome = None
try:
    outcome = ('returned', core.run(params))
except SystemExit, exit:
    outcome = ('exit', exit.code)
calls = []
for module, args, keywords in recorder.calls:
    described = []
    for arg in args:
        if arg is params:
            described.append(('params', list(arg)))
        elif arg is core.__dict__.get('apptype'):
            described.append(('apptype', arg))
        else:
            described.append(('other', repr(arg)))
    calls.append((module, described, keywords))
loaded = sorted(name for name, module in sys.modules.items()
                if module is not None and name.startswith('Quendrill'))
sys.stdout.flush()
report = open('report.txt', 'w')
report.write(repr(dict(outcome=outcome, calls=calls, loaded=loaded)))
report.close()
'''


def loaded_for(module):
    """The Quendrill modules in sys.modules after importing `module`."""
    parts = module.split('.')
    return ['.'.join(parts[:n]) for n in range(1, len(parts) + 1)]


class DispatchTestCase(harness.SandboxTestCase):
    def setUp(self):
        harness.SandboxTestCase.setUp(self)
        self.write(engine_files())

    def write(self, files):
        for name, text in files.items():
            self.box.write(name, text)

    def call(self, params, setup='', args=(), env=None):
        result = self.box.run(SCRIPT % dict(params=params, setup=textwrap.dedent(setup)), args=args, env=env)
        path = self.box.path('report.txt')
        report = None
        if os.path.exists(path):
            report = ast.literal_eval(open(path).read())
            os.remove(path)
        return result, report

    def expected_arguments(self, names, remaining, apptype='quendrill'):
        values = {'apptype': ('apptype', apptype), 'params': ('params', remaining),
                  'dir': ('other', repr(self.box.root))}
        return [values[name] for name in names]


class ModeTableTest(DispatchTestCase):
    def test_each_row(self):
        for mode, module, entry, names, keywords in ROWS:
            result, report = self.call("['a', '--mode', %r, 'b']" % mode)
            case = '%s: %r %r' % (mode, result, report)
            self.assertEqual((result.status, result.out, result.err), (0, '', 'imported %s\n' % module), case)
            self.assertEqual(report['outcome'], ('returned', None), case)
            self.assertEqual(report['calls'], [(module, self.expected_arguments(names, ['a', 'b']), keywords)], case)
            self.assertEqual(report['loaded'], loaded_for(module), case)

    def test_modes_from_the_command_line(self):
        # run() hands the engine the list it made from sys.argv; client rows get the program folder.
        for mode, module, entry, names, keywords in ROWS:
            result = self.box.run('''
                import sys, core, recorder
                core.run()
                (module, args, keywords), = recorder.calls
                print module, args, keywords
                ''', args=['--mode', mode, 'x'])
            arguments = {'apptype': 'quendrill', 'params': ['x'], 'dir': self.box.root}
            expected = '%s %r %r\n' % (module, tuple(arguments[name] for name in names), keywords)
            self.assertEqual((result.status, result.out, result.err), (0, expected, 'imported %s\n' % module), mode)

    def test_unicode_and_other_objects_take_part_through_their_equality(self):
        cases = [
            ("[u'--mode', u'stream']", 'Quendrill.Tools.createlivestream'),
            ("['--mode', u'client_gtk', 'z']", 'Quendrill.Plugin.EngineGtk'),
            ("['--mode', EqualTo('tracker')]", 'Quendrill.Tools.createtracker'),
        ]
        setup = '''
            class EqualTo(object):
                def __init__(self, word):
                    self.word = word
                def __eq__(self, other):
                    return other == self.word
            '''
        for params, module in cases:
            result, report = self.call(params, setup=setup)
            self.assertEqual((result.status, result.out), (0, ''), params)
            self.assertEqual([call[0] for call in report['calls']], [module], params)
            self.assertEqual(report['loaded'], loaded_for(module), params)

    def test_rows_are_tested_in_order_and_the_first_equal_row_is_taken(self):
        result = self.box.run('''
            import core, recorder
            class Logging(object):
                def __init__(self, word):
                    self.word, self.log = word, []
                def __eq__(self, other):
                    self.log.append(other)
                    return other == self.word
                def __str__(self):
                    return 'logging-' + self.word
            for word in ('stream', 'cnode', 'tracker', 'none of them'):
                mode = Logging(word)
                try:
                    core.run(['--mode', mode])
                except SystemExit:
                    pass
                print word, mode.log
            ''')
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.out.splitlines(), [
            "stream ['stream']",
            "cnode ['stream', 'node', 'create_multi_stream', 'cnode']",
            "tracker ['stream', 'node', 'create_multi_stream', 'cnode', 'client_console', 'client_gtk', "
            "'client_wx', 'tracker']",
            "unknown mode: logging-none of them",
            "none of them ['stream', 'node', 'create_multi_stream', 'cnode', 'client_console', 'client_gtk', "
            "'client_wx', 'tracker']",
        ])

    def test_entry_point_result_is_dropped(self):
        for value in ('42', "'text'", 'object()'):
            result, report = self.call("['--mode', 'node']", setup='recorder.result = %s' % value)
            self.assertEqual(report['outcome'], ('returned', None), value)
            self.assertEqual(result.status, 0, value)

    def test_apptype_rebound_by_the_host_is_passed_on(self):
        for mode, module, entry, names, keywords in ROWS:
            result = self.box.run('''
                import core, recorder
                token = object()
                core.apptype = token
                core.run(['--mode', %r])
                (module, args, keywords), = recorder.calls
                print [arg is token for arg in args]
                ''' % mode)
            self.assertEqual(result.out, '%r\n' % [name == 'apptype' for name in names], mode)


class MissingAndUnknownModeTest(DispatchTestCase):
    def test_reports(self):
        # params, stdout
        cases = [
            ("[]", 'missing --mode parameter\n'),
            ("['stream', 'node', '--node']", 'missing --mode parameter\n'),
            ("['x', '--mode']", 'missing --mode parameter\n'),
            ("['--mode', 'STREAM']", 'unknown mode: STREAM\n'),
            ("['--mode', 'Node']", 'unknown mode: Node\n'),
            ("['--mode', 'create_multi_torrent']", 'unknown mode: create_multi_torrent\n'),
            ("['--mode', 'client']", 'unknown mode: client\n'),
            ("['--mode', '']", 'unknown mode: \n'),
            ("['--mode', ' stream']", 'unknown mode:  stream\n'),
            ("['--mode', 'stream\\n']", 'unknown mode: stream\n\n'),
            ("['--mode', 7]", 'unknown mode: 7\n'),
            # a mode that is the None object is a missing mode
            ("['--mode', None]", 'missing --mode parameter\n'),
        ]
        for params, out in cases:
            result, report = self.call(params, args=['--mode', 'stream'])
            self.assertEqual((result.status, result.out, result.err), (0, out, ''), params)
            self.assertEqual(report['outcome'], ('exit', 1), params)
            self.assertEqual((report['calls'], report['loaded']), ([], []), params)

    def test_exit_status_and_one_entry_for_the_exit_line(self):
        for params, line in [("[]", 74), ("['--mode', 'STREAM']", 102)]:
            result = self.box.run('''
                import sys, traceback, core
                try:
                    core.run(%s)
                except SystemExit, exit:
                    print exit.code, [entry[1] for entry in traceback.extract_tb(sys.exc_info()[2])
                                      if entry[0] == 'main.py']
                ''' % params)
            self.assertEqual(result.out.splitlines()[-1], '1 [%d]' % line, result)

    def test_exits_that_return(self):
        # With an exit that returns, a missing mode goes on to the row tests and the unknown-mode
        # report; after that, run returns None.
        result, report = self.call("[]", setup='''
            import types
            core.sys = types.ModuleType('fake_sys')
            core.sys.__dict__.update(sys.__dict__)
            core.sys.exit = lambda status: sys.stdout.write('exit %r\\n' % status)
            ''')
        self.assertEqual((result.status, result.err), (0, ''))
        self.assertEqual(result.out, 'missing --mode parameter\nexit 1\nunknown mode: None\nexit 1\n')
        self.assertEqual(report['outcome'], ('returned', None))


class DispatchFailureTest(DispatchTestCase):
    def check_traceback(self, result, line, exception, out=''):
        self.assertEqual((result.status, result.out), (1, out), result)
        err = result.err[result.err.index('Traceback (most recent call last):\n'):]
        entries = script_entries(err)
        self.assertEqual([entry[0] for entry in entries], [line], err)
        self.assertTrue(err.startswith('Traceback (most recent call last):\n  File "main.py", line %d, in core.run ('
                                       % line), err)
        self.assertEqual(last_line(err), exception)

    def test_deleted_apptype_fails_after_import_and_fetch(self):
        for (mode, module, entry, names, keywords), call_line in zip(ROWS, (78, 81, 84, 87, 90, 93, 96, 99)):
            result, report = self.call("['--mode', %r]" % mode, setup='del core.apptype')
            if mode == 'create_multi_stream':
                self.assertEqual((result.status, result.err), (0, 'imported %s\n' % module), mode)
                self.assertEqual(report['calls'], [(module, [('params', [])], {})])
                continue
            self.assertIsNone(report, mode)
            self.assertTrue(result.err.startswith('imported %s\n' % module), result.err)
            self.check_traceback(result, call_line, 'NameError: apptype')

    def test_fetch_of_the_entry_comes_before_apptype(self):
        # A module without the entry and no apptype: AttributeError of the fetch, at the import line.
        for (mode, module, entry, names, keywords), import_line in zip(ROWS, (77, 80, 83, 86, 89, 92, 95, 98)):
            self.write({module.replace('.', '/') + '.py': 'other = 1\n'})
            result, report = self.call("['--mode', %r]" % mode, setup='del core.apptype')
            self.check_traceback(result, import_line,
                                 "AttributeError: 'module' object has no attribute '%s'" % entry)
            self.write(engine_files())

    def test_missing_engine_module(self):
        for (mode, module, entry, names, keywords), import_line in zip(ROWS, (77, 80, 83, 86, 89, 92, 95, 98)):
            os.remove(self.box.path('modules', *module.split('.')) + '.py')
            result, report = self.call("['--mode', %r]" % mode)
            self.check_traceback(result, import_line, 'ImportError: No module named %s' % module.split('.')[-1])
            self.write(engine_files())

    def test_node_without_createnode_names_line_80(self):
        self.box.close()
        self.box = harness.Sandbox()
        self.write(engine_files(skip=('Quendrill.Tools.createnode',)))
        result, report = self.call("['--mode', 'node']")
        self.check_traceback(result, 80, 'ImportError: No module named createnode')
        self.assertNotIn('imported', result.err)

    def test_whole_engine_absent(self):
        self.box.close()
        self.box = harness.Sandbox()
        self.write(harness.QUIET_COMPAT)
        self.write({'recorder.py': 'calls = []\n'})
        result, report = self.call("['--mode', 'stream']")
        self.check_traceback(result, 77, 'ImportError: No module named Quendrill.Tools.createlivestream')

    def test_entry_point_raising_an_exception(self):
        for (mode, module, entry, names, keywords), call_line in zip(ROWS, (78, 81, 84, 87, 90, 93, 96, 99)):
            result, report = self.call("['--mode', %r]" % mode, env=UNBUFFERED, setup='''
                def action():
                    print 'engine output before the failure'
                    raise ValueError('engine failed in %s')
                recorder.action = action
                ''' % mode)
            self.assertIsNone(report)
            self.check_traceback(result, call_line, 'ValueError: engine failed in %s' % mode,
                                 out='engine output before the failure\n')
            # the engine's own entries follow the module's one
            self.assertIn('in %s\n' % entry, result.err)
            self.assertIn(', in action\n', result.err)

    def test_mode_whose_equality_raises(self):
        result, report = self.call("['--mode', Raising()]", setup='''
            class Raising(object):
                def __eq__(self, other):
                    if other == 'node':
                        raise ValueError('cannot compare with node')
                    return False
            ''')
        self.check_traceback(result, 79, 'ValueError: cannot compare with node')

    def test_exceptions_that_are_no_exception_leave_run(self):
        # SystemExit from the engine ends the process with the engine's status; KeyboardInterrupt
        # leaves run with one entry, for the call line, and nothing printed by run.
        result = self.box.run('''
            import sys, core, recorder
            def action():
                sys.exit(3)
            recorder.action = action
            core.run(['--mode', 'tracker'])
            ''')
        self.assertEqual((result.status, result.out, result.err), (3, '', 'imported Quendrill.Tools.createtracker\n'))
        result = self.box.run('''
            import sys, traceback, core, recorder
            def action():
                raise KeyboardInterrupt('interrupted')
            recorder.action = action
            try:
                core.run(['--mode', 'client_wx'])
            except KeyboardInterrupt, interrupt:
                print 'caught', interrupt, [entry[1] for entry in traceback.extract_tb(sys.exc_info()[2])
                                            if entry[0] == 'main.py']
            ''')
        self.assertEqual((result.status, result.out, result.err),
                         (0, 'caught interrupted [96]\n', 'imported Quendrill.Plugin.EngineWx\n'))

    def test_missing_mode_report_without_stdout(self):
        result, report = self.call("['x']", setup='del sys.stdout')
        self.check_traceback(result, 73, 'RuntimeError: lost sys.stdout')
        result, report = self.call("['--mode', 'x']", setup='del sys.stdout')
        self.check_traceback(result, 101, 'RuntimeError: lost sys.stdout')


# Standard output of the child written at once, whatever the caller's environment.
UNBUFFERED = {'PYTHONUNBUFFERED': '1'}


if __name__ == '__main__':
    harness.main()

"""Fault injection at every interpreter call that core.so makes.

libquendrill_faults.so, preloaded into the interpreter, counts the interpreter calls whose caller
lies inside core.so and makes chosen ones fail the way the interpreter fails for lack of memory.
For each scenario a clean run first records the sequence of counted calls and its outcome; then
the scenario runs once for every N from 1 to one past the last call with the N-th call failing,
once more for every N with every call from the N-th on failing (memory that runs out for good),
and, where the N-th call was a look-up whose failure only answers "absent", with the call that
follows it failing too. Each run is a process of its own, forked from a checkpoint: a run of the
scenario, itself a child of a fork server (fork_server.py), stopped at the first call that the
runs of its batch make fail, the calls before it being the same in all of them. The clean runs
start interpreters of their own, and the run past the last call of every scenario must give
exactly the clean outcome, which checks the fork servers and checkpoints too. Each run is checked:

- the process ends by itself (no signal, no abort), with no "Fatal Python error", no
  SystemError and no sanitizer report in its output;
- either the failure is visible as an exception (the import of core fails, run's failure policy
  prints the traceback and exits with 1, or run raises) whose last line fits the failing
  function; or an except clause of the module took it the way the module's rules say (the
  compatibility probe at load, the infohash report's clause); or the failure is one that the
  interpreter hides or the module drops on purpose, and the run is the clean run;
- every traceback entry of the module names "main.py", a function name of the module with its
  implementation position (a source file by its path in the project), and a script line of the
  statement that ran: load lines for "init core", the scenario's own lines for "core.run", the
  exit statement's line for a SystemExit;
  a failing print names the print statement's line, the deletions of an option and its value
  their own lines; over N the failing lines never go back; every statement of the path that
  makes an object, imports, calls or prints is named by some failure;
- a failure leaves run or the import only with an entry of the module, unless the failing call
  was the making of that entry itself or came before the module object existed;
- nothing stays pending and the handled exception is kept: after the import and after run the
  script finds no exception left behind and sys.exc_info as it was.
"""
import binascii
import errno
import imp
import marshal
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
from multiprocessing.pool import ThreadPool

HERE = os.path.dirname(os.path.abspath(__file__))
harness = imp.load_source('quendrill_harness', os.path.join(HERE, '..', 'module', 'harness.py'))

FAULTS_LIB = os.environ.get('QUENDRILL_FAULTS_LIB', '')
# Every run scenario also fails each call of the load when this is set; by default only this one.
EVERY_LOAD = bool(os.environ.get('QUENDRILL_FAULTS_EVERY_LOAD'))
FULL_SWEEP = 'mode client_gtk'
# Every run in an interpreter started for it, instead of forked from a checkpoint.
EXEC_EVERY_RUN = bool(os.environ.get('QUENDRILL_FAULTS_EXEC'))
# Runs forked from one checkpoint: enough that the checkpoint's own run costs little beside them,
# few enough that the batches spread over the workers.
BATCH_SIZE = 32
WORKERS = max(2, min(8, os.sysconf('SC_NPROCESSORS_ONLN')))

# Interpreter functions that core.so imports and that have no failure to inject (the preload
# library says why); data symbols are not functions at all.
CANNOT_FAIL = set(['PyDict_Next', 'PyDict_Size', 'PyErr_Clear', 'PyErr_ExceptionMatches',
                   'PyErr_Fetch', 'PyErr_Occurred', 'PyErr_SetObject', 'PyFile_SoftSpace'])
DATA_SYMBOL = re.compile(r'^(PyExc_\w+|\w+_Type|_Py_\w+Struct|_PyThreadState_Current)$')

# Functions whose real failure sets no exception: NULL, as if the item were absent.
SILENT_FUNCTIONS = set(['PyDict_GetItem'])
# Functions of the module that drop their failures: the flush of the standard streams before os._exit.
DROPPING_SITES = ['flush']
PRINT_FUNCTIONS = set(['PyFile_WriteObject', 'PyFile_WriteString', 'PySys_GetObject'])
DELETE_FUNCTIONS = set(['PyObject_DelItem'])
# Names whose look-up through get_global turns a failed fetch into NameError naming them.
GLOBAL_NAMES = set(['os', 'sys', 'print_exc', 'pycompat', 'use_pycompat', 'apptype', 'run',
                    '__name__', 'xrange', 'Exception'])

# The last line of a run in which every call fails from some point on.
ONWARD_FINAL = re.compile(r'^(MemoryError|NameError: (%s)|RuntimeError: lost sys\.stdout|[A-Za-z]+Error)$'
                          % '|'.join(sorted(GLOBAL_NAMES)))

# Script lines of the load that can carry an "init core" entry: the set-up and the statements
# outside the probe's try statement, with the probe's clause only where it runs.
LOAD_LINES = {'compat': set([1, 2, 3, 12, 14, 107]),
              'nocompat': set([1, 2, 3, 9, 10, 12, 14, 107])}
LOAD_PRINT_LINE = 9
# Statements that make a new object, import, call or print: however the module does them, some
# call of the interpreter can fail there, so each must be named by some failure of its scenario.
LOAD_MUST_FAIL = {'compat': set([1, 2, 3, 12, 14]), 'nocompat': set([1, 2, 3, 9, 10, 12, 14])}
RUN_MUST_FAIL = set([14, 17, 20, 21, 24, 26, 43, 44, 53, 54, 55, 58, 59, 69, 70, 73, 74, 101, 102, 104, 105,
                     77, 78, 80, 81, 83, 84, 86, 87, 89, 90, 92, 93, 95, 96, 98, 99])

# ---- the fixture engine --------------------------------------------------------------------

RECORDER = '''\
import sys


def %(entry)s(*args, **kwargs):
    sys.stdout.write('%(label)s %%r %%r\\n' %% (args, kwargs))
'''

TORRENT_DEF = '''\
class TorrentDef(object):
    def __init__(self, infohash):
        self.infohash = infohash

    @staticmethod
    def load(path):
        data = open(path, 'rb').read()
        if not data.startswith('torrent:'):
            raise ValueError('not a torrent file: %s' % data.strip())
        return TorrentDef(data[len('torrent:'):].strip())

    def get_infohash(self):
        return self.infohash
'''

ENTRY_POINTS = [
    # mode, module, entry, label
    ('stream', 'Tools/createlivestream', 'main', 'createlivestream.main'),
    ('node', 'Tools/createnode', 'main', 'createnode.main'),
    ('create_multi_stream', 'Tools/create_multi_torrent', 'main', 'create_multi_torrent.main'),
    ('cnode', 'Tools/createnode', 'main', 'createnode.main'),
    ('client_console', 'Plugin/EngineConsole', 'start', 'EngineConsole.start'),
    ('client_gtk', 'Plugin/EngineGtk', 'start', 'EngineGtk.start'),
    ('client_wx', 'Plugin/EngineWx', 'start', 'EngineWx.start'),
    ('tracker', 'Tools/createtracker', 'main', 'createtracker.main'),
]

COMPAT_FILES = {
    'quendrillengine/__init__.py': '',
    'quendrillengine/pycompat.py': 'def compat(path):\n    raise ImportError(path)\n',
}
ENGINE_FILES = {
    'Quendrill/__init__.py': '',
    'Quendrill/version.py': "VERSION = '9.8.7'\nVERSION_REV = 'r4321'\n",
    'Quendrill/Core/__init__.py': '',
    'Quendrill/Core/TorrentDef.py': TORRENT_DEF,
    'Quendrill/Tools/__init__.py': '',
    'Quendrill/Plugin/__init__.py': '',
}
for _mode, _module, _entry, _label in ENTRY_POINTS:
    ENGINE_FILES['Quendrill/%s.py' % _module] = RECORDER % {'entry': _entry, 'label': _label}

INFOHASH = 'ABCDEFGHIJKLMNOPQRST'

# ---- the scenarios -------------------------------------------------------------------------

# The load and run happen inside an except clause: what sys.exc_info reports there must be the
# same after them. The empty loop after each looks for an exception left pending.
PRELUDE = '''\
import sys
sys.path.insert(0, %(modules)r)
import traceback
%(before_import)s


def check_handled(what):
    value = sys.exc_info()[1]
    if not isinstance(value, KeyError) or value.args != ('handled before',):
        sys.stderr.write('%%s changed the handled exception to %%r\\n' %% (what, sys.exc_info()))
        sys.exit(3)


try:
    raise KeyError('handled before')
except KeyError:
    import core
    for _ in []: pass
    check_handled('the load')
'''

LOAD_BODY = '''\
sys.stdout.write('use_pycompat=%r\\n' % (core.use_pycompat,))
sys.stdout.write('attributes=%s\\n' % ' '.join(sorted(n for n in vars(core) if n != 'pycompat')))
'''
LOADED_ATTRIBUTES = ('__builtins__ __doc__ __file__ __name__ __package__ __test__ apptype os '
                     'print_exc run sys use_pycompat')

RUN_BODY = '''\
%(setup)s
try:
    raise KeyError('handled before')
except KeyError:
    try:
        result = %(call)s
    except SystemExit:
        code = sys.exc_info()[1].code
        sys.stdout.flush()
        sys.stderr.write('exit status %%r\\n' %% (code,))
        traceback.print_exc()
        sys.exit(code)
    for _ in []: pass
    check_handled('run')
sys.stdout.write('run returned %%r\\n' %% (result,))
'''

# Script lines of run along each path, in the order they run.
ENVIRONMENT = [17, 19, 20, 21]
DEFAULT_PARAMS = [24, 25, 26]
SCAN_MODE = [32, 33, 36, 37, 38, 39]
MODE_TESTS = [76, 79, 82, 85, 88, 91, 94, 97]
MODE_LINES = dict((mode, (test, test + 1, test + 2)) for mode, test in
                  zip([entry[0] for entry in ENTRY_POINTS], MODE_TESTS))


def mode_path(mode):
    test, import_line, call_line = MODE_LINES[mode]
    return [line for line in MODE_TESTS if line <= test] + [import_line, call_line]


class Scenario(object):
    def __init__(self, name, kind='run', flavour='compat', args=(), before_import='', setup='', call='core.run()',
                 status=0, out='', final=None, entry=None, run_lines=(), exit_lines=(), print_line=None,
                 messages=None, delete_lines=()):
        self.name, self.kind, self.flavour = name, kind, flavour
        self.args, self.setup, self.call = list(args), setup, call
        self.before_import = before_import
        self.status, self.out = status, out
        self.final = final            # last line of stderr in the clean run, None: empty
        self.entry = entry            # the module's traceback entry in the clean run: (function, line)
        self.run_lines = set(run_lines)  # lines a failing statement of run may name
        self.exit_lines = set(exit_lines)  # lines the SystemExit leaving run may name
        self.print_line = print_line    # the one print statement on the path
        self.messages = messages        # infohash report: texts its clause may print
        self.delete_lines = list(delete_lines)  # lines of the deletions of an option and its value
        self.calls = None  # the number of counted calls of the clean run

    def script(self, modules):
        text = PRELUDE % {'modules': modules, 'before_import': self.before_import or 'pass'}
        if self.kind == 'load':
            return text + LOAD_BODY
        return text + RUN_BODY % {'setup': self.setup or 'pass', 'call': self.call}

    def script_line(self, start):
        lines = self.script('').splitlines()
        return [i + 1 for i, line in enumerate(lines) if line.strip().startswith(start)][0]

    def import_line(self):
        return self.script_line('import core')

    def call_line(self):
        return self.script_line('result = ') if self.kind == 'run' else None


# A str subclass whose == gives an int: every comparison result goes through the truth test.
INT_EQUALITY = (
    'class Word(str):\n'
    '    def __eq__(self, other): return int(str.__eq__(self, other))')
OPTION = [38, 39]    # deleting the value of --mode, then --mode
INFOHASH_OPTION = [47, 48]


def build_scenarios(root):
    hexed = binascii.hexlify(INFOHASH)
    good, bad = os.path.join(root, 'good.torrent'), os.path.join(root, 'bad.torrent')
    infohash_path = ENVIRONMENT + DEFAULT_PARAMS + [32, 33, 36, 41, 42, 46, 47, 48, 58, 59]
    scenarios = [
        Scenario('load with the compatibility module', kind='load', flavour='compat',
                 out='use_pycompat=True\nattributes=%s\n' % LOADED_ATTRIBUTES),
        Scenario('load without the compatibility module', kind='load', flavour='nocompat',
                 out='not using pycompat\nuse_pycompat=False\nattributes=%s\n' % LOADED_ATTRIBUTES),
        Scenario('load without the compatibility module and sys.stdout', kind='load', flavour='nocompat',
                 before_import='del sys.stdout', status=1, final='RuntimeError: lost sys.stdout',
                 entry=('init core', 9)),
    ]
    for mode, module, entry, label in ENTRY_POINTS:
        if mode.startswith('client_'):
            args = "('quendrill', %r) {}" % root
        elif mode == 'create_multi_stream':
            args = "(['extra'],) {}"
        elif mode == 'cnode':
            args = "('quendrill', ['extra']) {'fake_client': True}"
        else:
            args = "('quendrill', ['extra']) {}"
        path = ENVIRONMENT + DEFAULT_PARAMS + SCAN_MODE + mode_path(mode)
        scenarios.append(Scenario('mode %s' % mode, args=['--mode', mode, 'extra'],
                                  out='%s %s\nrun returned None\n' % (label, args), run_lines=path,
                                  delete_lines=OPTION))
    scenarios += [
        Scenario('sys.argv a list subclass, mode client_console',
                 setup='class Argv(list): pass\nsys.argv = Argv(sys.argv)',
                 args=['--mode', 'client_console', 'extra'],
                 out="EngineConsole.start ('quendrill', %r) {}\nrun returned None\n" % root,
                 run_lines=ENVIRONMENT + DEFAULT_PARAMS + SCAN_MODE + mode_path('client_console'),
                 delete_lines=OPTION),
        Scenario('a mode whose == gives an int, mode tracker',
                 setup=INT_EQUALITY, call="core.run(['--mode', Word('tracker'), 'extra'])",
                 out="createtracker.main ('quendrill', ['extra']) {}\nrun returned None\n",
                 run_lines=ENVIRONMENT + SCAN_MODE + mode_path('tracker'), delete_lines=OPTION),
        Scenario('an option whose == gives an int, --get-infohash of a good file',
                 setup=INT_EQUALITY, call="core.run([Word('--get-infohash'), %r])" % good,
                 out=hexed + '\n', final='SystemExit: 0', entry=('core.run', 63),
                 run_lines=ENVIRONMENT + [32, 33, 36, 41, 42, 46, 47, 48, 58, 59],
                 exit_lines=[63, 70], messages=['', 'sys', 'lost sys.stdout'], delete_lines=INFOHASH_OPTION),
        Scenario('params by position, use_pycompat 1, mode tracker', setup='core.use_pycompat = 1',
                 call="core.run(['--mode', 'tracker', 'x'])",
                 out="createtracker.main ('quendrill', ['x']) {}\nrun returned None\n",
                 run_lines=ENVIRONMENT + SCAN_MODE + mode_path('tracker'), delete_lines=OPTION),
        Scenario('params by keyword, mode cnode', call="core.run(params=['--mode', 'cnode', 'x'])",
                 out="createnode.main ('quendrill', ['x']) {'fake_client': True}\nrun returned None\n",
                 run_lines=ENVIRONMENT + SCAN_MODE + mode_path('cnode'), delete_lines=OPTION),
        Scenario('-v', args=['-v'], out='version: 9.8.7 revision: r4321\n', final='SystemExit: 0',
                 entry=('core.run', 55), run_lines=ENVIRONMENT + DEFAULT_PARAMS + [32, 33, 53, 54, 55],
                 exit_lines=[55], print_line=54),
        Scenario('--get-infohash of a good file', args=['--get-infohash', good],
                 out=hexed + '\n', final='SystemExit: 0', entry=('core.run', 63), run_lines=infohash_path,
                 exit_lines=[63, 70], messages=['', 'sys', 'lost sys.stdout'], delete_lines=INFOHASH_OPTION),
        Scenario('--get-infohash of a bad file', args=['--get-infohash', bad],
                 status=1, final='SystemExit: 1', entry=('core.run', 70), run_lines=infohash_path + [69, 70],
                 exit_lines=[70], print_line=69, messages=['not a torrent file: garbage', '', 'unknown error', 'sys'],
                 delete_lines=INFOHASH_OPTION),
        Scenario('missing --mode', args=[], status=1, out='missing --mode parameter\n', final='SystemExit: 1',
                 entry=('core.run', 74), run_lines=ENVIRONMENT + [24, 25, 32, 73, 74], exit_lines=[74],
                 print_line=73),
        Scenario('unknown mode', args=['--mode', 'bogus'], status=1, out='unknown mode: bogus\n',
                 final='SystemExit: 1', entry=('core.run', 102),
                 run_lines=ENVIRONMENT + DEFAULT_PARAMS + SCAN_MODE + MODE_TESTS + [101, 102],
                 exit_lines=[102], print_line=101, delete_lines=OPTION),
        Scenario('--get-infohash without a path', args=['--get-infohash'], status=1, final='SystemExit: 1',
                 entry=('core.run', 44), run_lines=ENVIRONMENT + DEFAULT_PARAMS + [32, 33, 36, 41, 42, 43, 44],
                 exit_lines=[44], print_line=43),
        Scenario('run(1, 2)', call='core.run(1, 2)', status=1,
                 final='TypeError: run() takes at most 1 positional argument (2 given)',
                 entry=('core.run', 14), run_lines=[14]),
        Scenario('run(foo=1)', call='core.run(foo=1)', status=1,
                 final="TypeError: run() got an unexpected keyword argument 'foo'",
                 entry=('core.run', 14), run_lines=[14]),
        Scenario('run(**{1: 2})', call='core.run(**{1: 2})', status=1,
                 final='TypeError: run() keywords must be strings',
                 entry=('core.run', 14), run_lines=[14]),
        Scenario('run(1, params=2)', call='core.run(1, params=2)', status=1,
                 final="TypeError: run() got multiple values for keyword argument 'params'",
                 entry=('core.run', 14), run_lines=[14]),
        Scenario('empty sys.argv', setup='del sys.argv[:]', status=1,
                 final='IndexError: list index out of range', entry=('core.run', 17),
                 run_lines=[17, 103, 104, 105]),
    ]
    return scenarios


# ---- running ---------------------------------------------------------------------------------

class Run(object):
    def __init__(self, scenario, n, result, report, then=False, onward=False):
        self.scenario, self.n, self.result = scenario, n, result
        self.then = then  # the call after the n-th failed too
        self.onward = onward  # every call from the n-th on failed
        self.failed = 0
        self.all_fired = []  # [(index, function, offset)] of the calls that failed
        self.stacks = []  # for each: the offsets of the frames in core.so, innermost first
        self.category = None  # how an injected failure ended
        self.calls = None
        for line in report.splitlines():
            parts = line.split()
            if parts and parts[0] == 'fired':
                self.all_fired.append((int(parts[1]), parts[2], parts[3]))
                self.stacks.append(parts[4].split(',') if len(parts) > 4 else [parts[3]])
            elif parts and parts[0] == 'calls':
                self.calls = int(parts[1])
                self.failed = int(parts[3]) if len(parts) > 3 else len(self.all_fired)
        self.fired = self.all_fired[0] if self.all_fired else None
        # The failure whose exception the run shows: the last one.
        self.shown = self.all_fired[-1] if self.all_fired else None
        self.shown_stack = self.stacks[-1] if self.stacks else []

    def label(self):
        return 'N=%d%s' % (self.n, ',%d' % (self.n + 1) if self.then else '...' if self.onward else '')


def read_file(path):
    try:
        handle = open(path)
    except IOError, error:
        if error.errno == errno.ENOENT:
            return ''
        raise
    try:
        return handle.read()
    finally:
        handle.close()


class ForkServer(object):
    """An interpreter with the fault library preloaded that runs each script in a forked child."""

    def __init__(self, preload_env):
        env = harness.child_env(preload_env)
        # close_fds: a server must not keep the pipes of the others open, or none sees its end.
        self.process = subprocess.Popen([harness.PYTHON, '-S', os.path.join(HERE, 'fork_server.py')],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                        close_fds=True)

    def send(self, data):
        self.process.stdin.write('%d\n%s' % (len(data), data))
        self.process.stdin.flush()

    def answer(self, word, what):
        answer = self.process.stdout.readline().split()
        if len(answer) != 2 or answer[0] != word:
            raise AssertionError('the fork server failed %s: %r' % (what, answer))
        return int(answer[1])

    def runs_from(self, call, script, args, cwd, stem):
        """Starts the script, stopped at the given counted call to fork the runs of
        run_from_checkpoint, until end_checkpoint (fork_server.py, fault_injection.cpp). False when
        the script wrote output before that call, which its runs would not have."""
        job = {'script': script, 'args': list(args), 'cwd': cwd, 'env': {}, 'out': stem + '.out',
               'err': stem + '.err', 'checkpoint': call}
        self.send(marshal.dumps(job))
        answer = self.process.stdout.readline()
        if answer == 'written\n':
            self.answer('done', 'to end a checkpoint after output')
            return False
        if answer != 'ready\n':
            raise AssertionError('%s stopped before call %d: %r, stdout %r, stderr %r'
                                 % (script, call, answer, read_file(stem + '.out'), read_file(stem + '.err')))
        return True

    def run_from_checkpoint(self, env, stem):
        self.send('\0'.join([stem + '.out', stem + '.err'] + ['%s=%s' % item for item in sorted(env.items())]))
        status = self.answer('ran', 'to fork a run from its checkpoint')
        return harness.Result(status, read_file(stem + '.out'), read_file(stem + '.err'))

    def end_checkpoint(self):
        self.process.stdin.write('0\n')
        self.process.stdin.flush()
        status = self.answer('done', 'to end a checkpoint')
        if status != 0:
            raise AssertionError('a checkpoint ended with status %d' % status)

    def close(self):
        self.process.stdin.close()

    def wait(self):
        self.process.wait()


class Driver(object):
    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix='quendrill-faults-')
        # A copy of its own: every run, the call-site offsets and the debug information must come
        # from one and the same build of the module.
        self.built_core_so = harness.CORE_SO
        self.core_so = os.path.join(self.tmp, 'core.so')
        shutil.copy2(self.built_core_so, self.core_so)
        harness.CORE_SO = self.core_so
        self.boxes = {
            'compat': harness.Sandbox(files=dict(ENGINE_FILES, **COMPAT_FILES)),
            'nocompat': harness.Sandbox(files=ENGINE_FILES),
        }
        for box in self.boxes.values():
            self.write(box.path('good.torrent'), 'torrent:%s\n' % INFOHASH)
            self.write(box.path('bad.torrent'), 'garbage\n')
            # Compiled once: the runs do not write byte code, and would compile the fixtures each time.
            harness.run_process([harness.PYTHON, '-S', '-m', 'compileall', '-q', box.modules],
                                env={'PYTHONDONTWRITEBYTECODE': ''})
        self.scenarios = {}
        for flavour, box in self.boxes.items():
            for scenario in build_scenarios(box.root):
                if scenario.flavour == flavour:
                    scenario.path = box.path('script%d.py' % len(self.scenarios))
                    scenario.root = box.root
                    self.write(scenario.path, scenario.script(box.modules))
                    self.scenarios[scenario.name] = scenario
        self.local = threading.local()
        self.lock = threading.Lock()
        self.servers = []

    @staticmethod
    def write(path, text):
        handle = open(path, 'w')
        try:
            handle.write(text)
        finally:
            handle.close()

    def close(self):
        for server in self.servers:
            server.close()
        for server in self.servers:
            server.wait()
        for box in self.boxes.values():
            box.close()
        harness.CORE_SO = self.built_core_so
        shutil.rmtree(self.tmp, ignore_errors=True)

    def preload_env(self):
        preload = os.environ.get('QUENDRILL_PRELOAD')
        return {'LD_PRELOAD': ':'.join(filter(None, [preload, FAULTS_LIB]))}

    def stem(self, scenario, n, then=False, onward=False):
        """The path, without its ending, of a run's files."""
        return os.path.join(self.tmp, '%s-%d%s' % (os.path.splitext(os.path.basename(scenario.path))[0], n,
                                                   '-then' if then else '-onward' if onward else ''))

    @staticmethod
    def failure_env(stem, n, then, onward):
        env = {'QUENDRILL_FAULT_REPORT': stem + '.report'}
        if onward:
            env['QUENDRILL_FAIL_FROM'] = str(n)
        else:
            env['QUENDRILL_FAIL_AT'] = '%d,%d' % (n, n + 1) if then else str(n)
        return env

    def run(self, scenario, n, trace=False, then=False, onward=False):
        """Runs the scenario with the n-th counted call failing (0: none), and the next one too
        when `then`, or every one from the n-th on when `onward`, in an interpreter started for it."""
        stem = self.stem(scenario, n, then, onward)
        env = self.failure_env(stem, n, then, onward)
        if trace:
            env['QUENDRILL_FAULT_TRACE'] = stem + '.trace'
        env.update(self.preload_env())
        # -S: site-packages play no part, and the interpreter starts faster.
        result = harness.run_process([harness.PYTHON, '-S', scenario.path] + scenario.args,
                                     cwd=scenario.root, env=env)
        run = Run(scenario, n, result, read_file(stem + '.report'), then, onward)
        if trace:
            run.trace = [tuple(line.split()[2:4]) for line in read_file(stem + '.trace').splitlines()]
        return run

    def run_batch(self, batch):
        """Runs each (scenario, n, then, onward) of a batch of one scenario, each in a process of
        its own forked from a run of the scenario stopped at the first call that any of them fails:
        the calls before it are the same in all of them."""
        scenario = batch[0][0]
        server = self.fork_server()
        # The first call that a run of the batch fails, or else the first call of all.
        _, first, then, onward = batch[0]
        for call in (min([n for _, n, _, _ in batch] + [scenario.calls]), 1):
            if server.runs_from(call, scenario.path, scenario.args, scenario.root,
                                self.stem(scenario, first, then, onward) + '-checkpoint%d' % call):
                break
        else:
            raise AssertionError('%s wrote output before its first counted call' % scenario.name)
        runs = []
        for _, n, then, onward in batch:
            stem = self.stem(scenario, n, then, onward)
            result = server.run_from_checkpoint(self.failure_env(stem, n, then, onward), stem)
            runs.append(Run(scenario, n, result, read_file(stem + '.report'), then, onward))
        server.end_checkpoint()
        return runs

    def run_all(self, pool, runs_asked):
        """Runs every (scenario, n, then, onward), on the pool's threads; returns the Runs in order."""
        if EXEC_EVERY_RUN:
            return pool.map(lambda asked: self.run(asked[0], asked[1], then=asked[2], onward=asked[3]), runs_asked,
                            chunksize=4)
        batches = []
        for asked in runs_asked:
            if batches and batches[-1][0][0] is asked[0] and len(batches[-1]) < BATCH_SIZE:
                batches[-1].append(asked)
            else:
                batches.append([asked])
        return sum(pool.map(self.run_batch, batches), [])

    def fork_server(self):
        server = getattr(self.local, 'server', None)
        if server is None:
            server = self.local.server = ForkServer(self.preload_env())
            with self.lock:
                self.servers.append(server)
        return server


# ---- reading tracebacks --------------------------------------------------------------------

ENTRY = re.compile(r'^  File "(?P<file>[^"]*)", line (?P<line>\d+), in (?P<name>.*)$')
CODE_NAME = re.compile(r'^(?P<function>core\.run|core|init core)(?: \((?P<impl>[^()]+):(?P<impl_line>\d+)\))?$')


class Block(object):
    """One printed traceback: its entries and its exception line."""

    def __init__(self, entries, exception):
        self.entries, self.exception = entries, exception

    def module_entries(self):
        return [entry for entry in self.entries if entry[0] == 'main.py']

    def script_entries(self):
        return [entry for entry in self.entries if entry[0] != 'main.py']


def parse_blocks(text):
    lines = text.splitlines()
    blocks, i = [], 0
    while i < len(lines):
        # A print that failed before its line end leaves the header behind its text.
        if lines[i].endswith('Traceback (most recent call last):'):
            entries = []
            i += 1
            while i < len(lines) and lines[i].startswith(' '):
                match = ENTRY.match(lines[i])
                if match:
                    entries.append((match.group('file'), int(match.group('line')), match.group('name')))
                i += 1
            blocks.append(Block(entries, lines[i] if i < len(lines) else ''))
        i += 1
    return blocks


def last_line(text):
    lines = [line for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else None


# ---- call sites ------------------------------------------------------------------------------

SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))
DEFINITION = re.compile(r'^[A-Za-z_][\w:<>,*&\s]*?\b([A-Za-z_]\w*)\s*\(')
_source_lines = {}


def enclosing_function(path, line):
    """The function whose definition precedes a source line: definitions start in column 0."""
    if path not in _source_lines:
        try:
            _source_lines[path] = read_file(path).splitlines()
        except IOError:
            _source_lines[path] = []
    lines = _source_lines[path]
    for text in reversed(lines[:line]):
        match = DEFINITION.match(text)
        if match and not text.startswith(('return', 'if', 'for', 'while', 'switch')):
            return match.group(1)
    return '?'


def source_path(path):
    """The source file that a path of the debug information names. The build maps the source and
    build folders away, so a path may be relative and carry the object's build subfolder in front:
    the longest tail of it that lies in the sources is the file."""
    parts = path.split('/')
    for start in range(len(parts)):
        candidate = os.path.join(SOURCE_ROOT, *parts[start:])
        if os.path.isfile(candidate):
            return candidate
    return path


def describe_sites(offsets):
    """offset -> [(function, source position)] from the call inward to outward, by the debug
    information (addr2line with inlined frames) and the definitions in the sources."""
    sites = dict((offset, []) for offset in offsets)
    if not offsets:
        return sites
    addresses = ['%x' % (int(offset, 16) - 1) for offset in sorted(offsets)]
    try:
        process = subprocess.Popen(['addr2line', '-a', '-i', '-e', harness.CORE_SO] + addresses,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError:
        return sites
    out, _ = process.communicate()
    by_address, current = {}, None
    for line in out.splitlines():
        if line.startswith('0x'):
            current = int(line, 16)
            by_address[current] = []
        elif current is not None:
            by_address[current].append(line.split(' ')[0])
    for offset in offsets:
        for position in by_address.get(int(offset, 16) - 1, []):
            path, _, number = position.rpartition(':')
            if not number.isdigit():
                continue
            path = source_path(path)
            sites[offset].append((enclosing_function(path, int(number)),
                                  '%s:%s' % (os.path.relpath(path, SOURCE_ROOT), number)))
    return sites


def site_text(sites, stack):
    chain = [entry for offset in stack for entry in sites.get(offset) or []]
    return ' <- '.join('%s (%s)' % entry for entry in chain[:4]) or 'core.so+%s' % ','.join(stack)


def in_function(sites, stack, name):
    """True when a frame of the stack, inlined ones included, lies in a function called `name`."""
    return any(name in function for offset in stack for function, _ in sites.get(offset) or [])


# ---- checking one run ------------------------------------------------------------------------

class Checker(object):
    def __init__(self, scenario, clean, load_calls, sites):
        self.scenario, self.clean, self.load_calls, self.sites = scenario, clean, load_calls, sites
        self.trace = clean.trace
        # Calls up to the creation of the module object come before any entry can be made.
        made = [i + 1 for i, (function, _) in enumerate(self.trace) if function.startswith('Py_InitModule4')]
        self.module_made_at = made[0] if made else 0
        self.failure_lines = []  # (n, phase, line) of every failure that names a statement
        self.deletions = []  # (n, line) of the failing deletions of elements of params

    def phase(self, n):
        if self.scenario.kind == 'load' or n <= self.load_calls:
            return 'load'
        return 'run'

    def allowed_final(self, function):
        if function == 'PySys_GetObject':
            return lambda line: line == 'RuntimeError: lost sys.stdout'
        if function in ('PyErr_Format', 'PyErr_SetString'):
            return lambda line: re.match(r'^[A-Za-z]+Error$', line) is not None
        if function == 'PyObject_GetAttr':
            return lambda line: line == 'MemoryError' or (
                line.startswith('NameError: ') and line[len('NameError: '):] in GLOBAL_NAMES)
        return lambda line: line == 'MemoryError'

    def check_blocks(self, run, problems):
        scenario = self.scenario
        for block in parse_blocks(run.result.err):
            module_entries = block.module_entries()
            if len(module_entries) > 1:
                problems.append('more than one entry of the module in one traceback: %r' % (module_entries,))
            for _, line, name in module_entries:
                match = CODE_NAME.match(name)
                if not match or match.group('impl') is None or int(match.group('impl_line')) == 0:
                    problems.append('code name %r is not a function name with its implementation position' % name)
                    continue
                impl = match.group('impl')
                if os.path.isabs(impl) or not os.path.isfile(os.path.join(SOURCE_ROOT, impl)):
                    problems.append('code name %r does not name a source file by its path in the project' % name)
                function = match.group('function')
                if function == 'init core':
                    allowed = LOAD_LINES[scenario.flavour]
                elif function == 'core.run':
                    allowed = scenario.exit_lines if block.exception.startswith('SystemExit') else scenario.run_lines
                else:
                    allowed = set()  # the probe's entries belong to an exception that is dropped
                if line not in allowed:
                    problems.append('entry "%s" names script line %d, not one of %s' % (name, line, sorted(allowed)))
            script = block.script_entries()
            expected = [scenario.import_line()] + ([scenario.call_line()] if scenario.kind == 'run' else [])
            if script and script[-1][1] not in expected:
                problems.append('the exception surfaced at line %d of the script, not at the import or the '
                                'call of run (an exception left pending?)' % script[-1][1])

    def check(self, run):
        """Problems of one run, as texts."""
        scenario, clean, result = self.scenario, self.clean, run.result
        problems = []
        if result.status < 0:
            problems.append('ended by signal %d' % -result.status)
        for stream, text in (('stdout', result.out), ('stderr', result.err)):
            for bad in ('Fatal Python error', 'SystemError', 'AddressSanitizer', 'runtime error:'):
                if bad in text:
                    problems.append('%r on %s' % (bad, stream))
        if run.calls is None:
            problems.append('the process did not end normally (no count of calls reported)')
        self.check_blocks(run, problems)
        if run.n == 0 or run.n > len(self.trace):
            if run.fired:
                problems.append('a failure was injected beyond the last call: %r' % (run.fired,))
            if (result.status, result.out, result.err) != (clean.result.status, clean.result.out, clean.result.err):
                problems.append('differs from the clean run although nothing failed')
            return problems
        if not run.fired:
            problems.append('no failure injected at call %d of %d' % (run.n, len(self.trace)))
            return problems
        if run.fired[1:] != self.trace[run.n - 1]:
            problems.append('call %d was %s at %s, not %s at %s as in the clean run'
                            % ((run.n,) + run.fired[1:] + self.trace[run.n - 1]))
            return problems
        index, function, offset = run.shown
        if problems:
            return problems
        if run.onward:
            return self.check_onward(run, problems)
        phase = self.phase(run.n)
        same = (result.status, result.out, result.err) == (clean.result.status, clean.result.out, clean.result.err)
        silent = function in SILENT_FUNCTIONS or any(in_function(self.sites, run.shown_stack, name)
                                                     for name in DROPPING_SITES)

        # The compatibility probe takes every failure in its try statement.
        if phase == 'load' and scenario.flavour == 'nocompat' and same:
            run.category = 'taken by the probe'
            return problems
        if phase == 'load' and scenario.flavour == 'compat' and result.status == clean.result.status \
                and result.err == clean.result.err \
                and result.out == 'not using pycompat\n' + clean.result.out.replace('use_pycompat=True',
                                                                                  'use_pycompat=False'):
            run.category = 'taken by the probe'
            return problems
        if same:
            run.category = 'hidden by the interpreter'
            if not silent and not run.then:
                problems.append('the failure of %s left no trace: the run is the clean run' % function)
            return problems

        # The infohash report's clause takes any Exception of its try statement.
        blocks = parse_blocks(result.err)
        if phase == 'run' and scenario.messages is not None and result.status == 1 \
                and len(blocks) == 1 and blocks[0].exception == 'SystemExit: 1' \
                and [entry[1] for entry in blocks[0].module_entries()] == [70] \
                and clean.result.out.startswith(result.out):
            run.category = 'taken by the infohash report'
            message = result.err.split('\n', 1)[0]
            if message not in scenario.messages or not result.err.startswith(message + '\nexit status 1\n'):
                problems.append('the infohash report printed %r, not one of %r' % (message, scenario.messages))
            return problems

        # Otherwise the failure must be visible as the exception it raised.
        run.category = 'raised'
        final = last_line(result.err)
        if result.status != 1:
            problems.append('status %d after the failure of %s (expected 1)' % (result.status, function))
        if final is None or not self.allowed_final(function)(final):
            problems.append('the failure of %s ended with %r' % (function, final))
        final_block = blocks[-1] if blocks and blocks[-1].exception == final else None
        entries = final_block.module_entries() if final_block else []
        making_entry = in_function(self.sites, run.shown_stack, 'add_traceback_entry')
        before_module = phase == 'load' and run.n <= self.module_made_at
        if not entries:
            if not making_entry and not before_module:
                problems.append('the failure of %s left %s without an entry of the module'
                                % (function, 'the import' if phase == 'load' else 'run'))
        else:
            line = entries[-1][1]
            name = CODE_NAME.match(entries[-1][2])
            name = name.group('function') if name else entries[-1][2]
            expected_name = 'init core' if phase == 'load' else 'core.run'
            if name != expected_name:
                problems.append('entry for %r in %s, expected %r' % (name, phase, expected_name))
            if function in PRINT_FUNCTIONS:
                print_line = LOAD_PRINT_LINE if phase == 'load' else scenario.print_line
                if line != print_line:
                    problems.append('the failing print names line %d, not %r' % (line, print_line))
            if function in DELETE_FUNCTIONS and phase == 'run' and not run.then:
                self.deletions.append((run.n, line))
            self.failure_lines.append((run.n, phase, line))
        return problems

    def check_onward(self, run, problems):
        """Every call from the n-th on failed: the module must still end in an exception."""
        result = run.result
        run.category = 'out of memory for good'
        final = last_line(result.err)
        if result.status != 1:
            problems.append('status %d with every call from %d on failing (expected 1)' % (result.status, run.n))
        if final is None or not (ONWARD_FINAL.match(final) or final == self.scenario.final):
            problems.append('with every call from %d on failing the run ended with %r' % (run.n, final))
        return problems

    def check_order(self):
        """Over N the statement that failed never lies before the one of a smaller N."""
        problems = []
        for phase in ('load', 'run'):
            seen = [(n, line) for n, p, line in sorted(self.failure_lines) if p == phase]
            if phase == 'load':
                seen = [(n, line) for n, line in seen if line != 1]  # the set-up and __test__ share line 1
            for (n1, line1), (n2, line2) in zip(seen, seen[1:]):
                if line2 < line1:
                    problems.append('call %d failed at script line %d but the later call %d at line %d'
                                    % (n1, line1, n2, line2))
        # Each statement that makes a new object, imports, calls or prints can fail.
        scenario = self.scenario
        if scenario.kind == 'load':
            must = LOAD_MUST_FAIL[scenario.flavour] if scenario.status == 0 else set()
        else:
            must = RUN_MUST_FAIL & scenario.run_lines
        seen = set(line for _, _, line in self.failure_lines)
        if must - seen:
            problems.append('no failure named script lines %s' % sorted(must - seen))
        deleted = [line for _, line in sorted(self.deletions)]
        if deleted != scenario.delete_lines:
            problems.append('the failing deletions named lines %s, not %s' % (deleted, scenario.delete_lines))
        return problems


# ---- the test ---------------------------------------------------------------------------------

def nm_symbols(path, option):
    process = subprocess.Popen(['nm', '-D', option, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate()
    if process.returncode != 0:
        raise AssertionError('nm failed on %s: %s' % (path, err))
    return set(line.split()[-1].split('@')[0] for line in out.splitlines() if line.strip())


class FaultInjectionTest(harness.TestCase):
    longMessage = True

    def test_every_failing_interpreter_function_is_wrapped(self):
        imported = set(name for name in nm_symbols(harness.CORE_SO, '--undefined-only')
                       if re.match(r'^_?Py', name) and not DATA_SYMBOL.match(name))
        wrapped = nm_symbols(FAULTS_LIB, '--defined-only')
        missing = sorted(imported - wrapped - CANNOT_FAIL)
        self.assertEqual([], missing, 'interpreter functions of core.so without a fault wrapper: %s' % missing)

    def test_every_call_fails_in_turn(self):
        driver = Driver()
        try:
            pool = ThreadPool(WORKERS)
            try:
                self.sweep(driver, pool)
            finally:
                pool.terminate()
        finally:
            driver.close()

    def sweep(self, driver, pool):
        scenarios = sorted(driver.scenarios.values(), key=lambda s: s.name)

        # The clean runs: the sequence of counted calls and the expected outcome.
        cleans = dict(zip([s.name for s in scenarios],
                          pool.map(lambda s: driver.run(s, 0, trace=True), scenarios)))
        for scenario in scenarios:
            clean = cleans[scenario.name]
            scenario.calls = len(clean.trace)
            result = clean.result
            self.assertTrue(clean.trace, 'no counted call in %r: is core.so the module loaded?' % scenario.name)
            self.assertEqual((scenario.status, scenario.out), (result.status, result.out),
                             '%s: clean run %r' % (scenario.name, result))
            self.assertEqual(scenario.final, last_line(result.err), '%s: clean run %r' % (scenario.name, result))
            entries = [(CODE_NAME.match(name).group('function') if CODE_NAME.match(name) else name, line)
                       for block in parse_blocks(result.err) for _, line, name in block.module_entries()]
            self.assertEqual([scenario.entry] if scenario.entry else [], entries,
                             '%s: the module\'s traceback entries of the clean run %r' % (scenario.name, result))
        load_traces = {}
        for scenario in scenarios:
            if scenario.kind == 'load' and scenario.status == 0:
                load_traces[scenario.flavour] = cleans[scenario.name].trace
        for scenario in scenarios:
            if scenario.kind == 'load':
                continue
            load = load_traces[scenario.flavour]
            self.assertEqual(load, cleans[scenario.name].trace[:len(load)],
                             '%s: the load does not make the calls of the plain import' % scenario.name)

        sites = {}  # filled below, once every call site is known
        checkers = dict((s.name, Checker(s, cleans[s.name], len(load_traces[s.flavour]), sites))
                        for s in scenarios)

        # N = 1 .. last call + 1: every call fails once; the last run meets no failure. The load
        # makes the same calls in every scenario (checked above): it is swept in the load scenarios
        # and in the one scenario that goes on to run, the others start after it.
        def first_n(scenario):
            if scenario.kind == 'load' or scenario.name == FULL_SWEEP or EVERY_LOAD:
                return 1
            return len(load_traces[scenario.flavour]) + 1
        jobs = [(s, n) for s in scenarios for n in range(first_n(s), len(cleans[s.name].trace) + 2)]
        runs = driver.run_all(pool, [(s, n, False, False) for s, n in jobs])
        # A failure that the interpreter hides (a look-up that answers "absent") sends the module
        # on as if the item were absent: the call that follows fails as well.
        hidden = [run for run in runs if run.fired and run.fired[1] in SILENT_FUNCTIONS]
        runs += driver.run_all(pool, [(run.scenario, run.n, True, False) for run in hidden])
        # Memory that runs out for good: every call from the n-th on fails.
        runs += driver.run_all(pool, [(s, n, False, True) for s, n in jobs])
        offsets = set(offset for clean in cleans.values() for _, offset in clean.trace)
        offsets.update(offset for run in runs for stack in run.stacks for offset in stack)
        sites.update(describe_sites(offsets))

        failures = []
        fired_sites, fired_functions = set(), set()
        categories = {}
        for run in [cleans[s.name] for s in scenarios] + runs:
            checker = checkers[run.scenario.name]
            problems = checker.check(run)
            if run.category:
                categories[run.category] = categories.get(run.category, 0) + 1
            if run.fired:
                for _, function, offset in run.all_fired:
                    fired_sites.add((function, offset))
                    fired_functions.add(function)
            for problem in problems:
                where = ''
                if run.fired:
                    where = ' [%s]' % ', '.join('%s at %s' % (fired[1], site_text(sites, stack))
                                                for fired, stack in zip(run.all_fired, run.stacks))
                failures.append('%s, %s%s: %s\n      status %d, stdout %r\n      stderr %r'
                                % (run.scenario.name, run.label(), where, problem, run.result.status,
                                   run.result.out[-300:], run.result.err[-600:]))
        for checker in checkers.values():
            for problem in checker.check_order():
                failures.append('%s: %s' % (checker.scenario.name, problem))

        imported = set(name for name in nm_symbols(harness.CORE_SO, '--undefined-only'))
        wrapped = nm_symbols(FAULTS_LIB, '--defined-only') & imported
        never = sorted(wrapped - fired_functions)
        if never:
            failures.append('wrapped functions that no scenario made fail: %s' % never)

        total = len(cleans) + len(runs)
        points = set((run.scenario.name, run.n) for run in runs if run.fired and not run.then and not run.onward)
        summary = ('fault injection: %d runs in %d scenarios; %d injection points (scenario, N) failing one call, '
                   '%d failing a look-up and the call after it, %d failing every call from N on; '
                   '%d distinct call sites (function, caller address) in %d functions; %s (%s)'
                   % (total, len(scenarios), len(points), sum(1 for run in runs if run.then),
                      sum(1 for run in runs if run.onward), len(fired_sites), len(fired_functions),
                      'all survived' if not failures else '%d problems' % len(failures),
                      ', '.join('%s %d' % item for item in sorted(categories.items()))))
        sys.stderr.write('\n%s\n' % summary)
        log = os.environ.get('QUENDRILL_FAULTS_LOG')
        if log:
            driver.write(log, '%s\n%s\n' % (summary, '\n'.join(failures)))
        if failures:
            self.fail('%s\n  %s' % (summary, '\n  '.join(failures[:40])))


if __name__ == '__main__':
    if not FAULTS_LIB or not os.path.exists(FAULTS_LIB):
        sys.stderr.write('the fault library is not built: QUENDRILL_FAULTS_LIB=%r\n' % FAULTS_LIB)
        sys.exit(2)
    harness.main()

"""Fault injection at every interpreter call that core.so makes.

libquendrill_faults.so, preloaded into the interpreter, counts the interpreter calls whose caller
lies inside core.so and makes the N-th of them fail the way the interpreter fails for lack of
memory (QUENDRILL_FAIL_AT=N). For each scenario a clean run first records the sequence of counted
calls; then the scenario runs once with every N from 1 to one past the last call, and each run is
checked:

- the process ends by itself (no signal, no abort), with no "Fatal Python error" and no
  SystemError in its output;
- either the failure is visible as an exception (the import of core fails, run's failure policy
  prints the traceback and exits with 1, or run raises) whose last line fits the failing
  function; or an except clause of the module took it the way the module's rules say (the
  compatibility probe at load, the infohash report's clause); or, only for calls whose failure
  the interpreter itself hides, the run is the clean run;
- every traceback entry of the module names "main.py", a function name of the module with its
  implementation position, and a script line of the statement that ran: load lines for "init
  core", the scenario's own lines for "core.run" (the exit statement's line for a SystemExit);
  a failing print names the print statement's line; and over N the failing lines never go back;
- a failure leaves run or the import only with an entry of the module, unless the failing call
  was the making of that entry itself or came before the module object existed;
- nothing stays pending: the script's next statement after the import and after run finds no
  exception left behind by the module.
"""
import binascii
import errno
import imp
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
# Every run in an interpreter started for it, instead of a child of a fork server.
EXEC_EVERY_RUN = bool(os.environ.get('QUENDRILL_FAULTS_EXEC'))
WORKERS = max(2, min(8, os.sysconf('SC_NPROCESSORS_ONLN')))

# Interpreter functions that core.so imports and that have no failure to inject (the preload
# library says why); data symbols are not functions at all.
CANNOT_FAIL = set(['PyDict_Next', 'PyDict_Size', 'PyErr_Clear', 'PyErr_ExceptionMatches',
                   'PyErr_Fetch', 'PyErr_Occurred', 'PyErr_SetObject', 'PyFile_SoftSpace',
                   '_PyString_Eq'])
DATA_SYMBOL = re.compile(r'^(PyExc_\w+|\w+_Type|_Py_\w+Struct|_PyThreadState_Current)$')

# Functions whose real failure sets no exception: NULL, as if the item were absent.
SILENT_FUNCTIONS = set(['PyDict_GetItem'])
# Functions of the module that try a shortcut and, when it fails, do the generic operation instead.
FALLBACK_SITES = ['module_entry', 'flush']
PRINT_FUNCTIONS = set(['PyFile_WriteObject', 'PyFile_WriteString', 'PySys_GetObject'])
# Names whose look-up through get_global turns a failed fetch into NameError naming them.
GLOBAL_NAMES = set(['os', 'sys', 'print_exc', 'pycompat', 'use_pycompat', 'apptype', 'run',
                    '__name__', 'xrange', 'Exception'])

# Script lines of the load that can carry an "init core" entry: the set-up and the statements
# outside the probe's try statement, with the probe's clause only where it runs.
LOAD_LINES = {'compat': set([1, 2, 3, 12, 14, 107]),
              'nocompat': set([1, 2, 3, 9, 10, 12, 14, 107])}
LOAD_PRINT_LINE = 9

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

PRELUDE = '''\
import sys
sys.path.insert(0, %(modules)r)
import traceback
%(before_import)s
import core
for _ in []: pass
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
    result = %(call)s
except SystemExit:
    code = sys.exc_info()[1].code
    sys.stdout.flush()
    sys.stderr.write('exit status %%r\\n' %% (code,))
    traceback.print_exc()
    sys.exit(code)
for _ in []: pass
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
                 messages=None):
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

    def script(self, modules):
        text = PRELUDE % {'modules': modules, 'before_import': self.before_import or 'pass'}
        if self.kind == 'load':
            return text + LOAD_BODY
        return text + RUN_BODY % {'setup': self.setup or 'pass', 'call': self.call}

    def script_line(self, start):
        lines = self.script('').splitlines()
        return [i + 1 for i, line in enumerate(lines) if line.startswith(start)][0]

    def import_line(self):
        return self.script_line('import core')

    def call_line(self):
        return self.script_line('    result = ') if self.kind == 'run' else None


def build_scenarios(root):
    hexed = binascii.hexlify(INFOHASH)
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
                                  out='%s %s\nrun returned None\n' % (label, args), run_lines=path))
    scenarios += [
        Scenario('sys.argv a list subclass, mode client_console',
                 setup='class Argv(list): pass\nsys.argv = Argv(sys.argv)',
                 args=['--mode', 'client_console', 'extra'],
                 out="EngineConsole.start ('quendrill', %r) {}\nrun returned None\n" % root,
                 run_lines=ENVIRONMENT + DEFAULT_PARAMS + SCAN_MODE + mode_path('client_console')),
        Scenario('generic objects: xrange replaced, params a list subclass, mode a str subclass',
                 before_import='import __builtin__; __builtin__.xrange = lambda n: range(n)',
                 setup='class Params(list): pass\n'
                       'class Word(str):\n'
                       '    def __eq__(self, other): return int(str.__eq__(self, other))',
                 call="core.run(Params(['--mode', Word('stream'), 'extra']))",
                 out="createlivestream.main ('quendrill', ['extra']) {}\nrun returned None\n",
                 run_lines=ENVIRONMENT + SCAN_MODE + mode_path('stream')),
        Scenario('params by position, use_pycompat 1, mode tracker', setup='core.use_pycompat = 1',
                 call="core.run(['--mode', 'tracker', 'x'])",
                 out="createtracker.main ('quendrill', ['x']) {}\nrun returned None\n",
                 run_lines=ENVIRONMENT + SCAN_MODE + mode_path('tracker')),
        Scenario('params by keyword, mode cnode', call="core.run(params=['--mode', 'cnode', 'x'])",
                 out="createnode.main ('quendrill', ['x']) {'fake_client': True}\nrun returned None\n",
                 run_lines=ENVIRONMENT + SCAN_MODE + mode_path('cnode')),
        Scenario('-v', args=['-v'], out='version: 9.8.7 revision: r4321\n', final='SystemExit: 0',
                 entry=('core.run', 55), run_lines=ENVIRONMENT + DEFAULT_PARAMS + [32, 33, 53, 54, 55],
                 exit_lines=[55], print_line=54),
        Scenario('--get-infohash of a good file', args=['--get-infohash', os.path.join(root, 'good.torrent')],
                 out=hexed + '\n', final='SystemExit: 0', entry=('core.run', 63),
                 run_lines=ENVIRONMENT + DEFAULT_PARAMS + [32, 33, 36, 41, 42, 46, 47, 48, 58, 59],
                 exit_lines=[63, 70], messages=['', 'sys', 'lost sys.stdout']),
        Scenario('--get-infohash of a bad file', args=['--get-infohash', os.path.join(root, 'bad.torrent')],
                 status=1, final='SystemExit: 1', entry=('core.run', 70),
                 run_lines=ENVIRONMENT + DEFAULT_PARAMS + [32, 33, 36, 41, 42, 46, 47, 48, 58, 59, 69, 70],
                 exit_lines=[70], print_line=69,
                 messages=['not a torrent file: garbage', '', 'unknown error', 'sys']),
        Scenario('missing --mode', args=[], status=1, out='missing --mode parameter\n', final='SystemExit: 1',
                 entry=('core.run', 74),
                 run_lines=ENVIRONMENT + [24, 25, 32, 73, 74], exit_lines=[74], print_line=73),
        Scenario('unknown mode', args=['--mode', 'bogus'], status=1, out='unknown mode: bogus\n',
                 final='SystemExit: 1', entry=('core.run', 102),
                 run_lines=ENVIRONMENT + DEFAULT_PARAMS + SCAN_MODE + MODE_TESTS + [101, 102],
                 exit_lines=[102], print_line=101),
        Scenario('--get-infohash without a path', args=['--get-infohash'], status=1, final='SystemExit: 1',
                 entry=('core.run', 44),
                 run_lines=ENVIRONMENT + DEFAULT_PARAMS + [32, 33, 36, 41, 42, 43, 44],
                 exit_lines=[44], print_line=43),
        Scenario('run(1, 2)', call='core.run(1, 2)', status=1,
                 final='TypeError: run() takes at most 1 positional argument (2 given)', entry=('core.run', 14), run_lines=[14]),
        Scenario('run(foo=1)', call='core.run(foo=1)', status=1,
                 final="TypeError: run() got an unexpected keyword argument 'foo'", entry=('core.run', 14), run_lines=[14]),
        Scenario('run(1, params=2)', call='core.run(1, params=2)', status=1,
                 final="TypeError: run() got multiple values for keyword argument 'params'", entry=('core.run', 14), run_lines=[14]),
        Scenario('empty sys.argv', setup='del sys.argv[:]', status=1,
                 final='IndexError: list index out of range', entry=('core.run', 17),
                 run_lines=[17, 103, 104, 105]),
    ]
    return scenarios


# ---- running ---------------------------------------------------------------------------------

class Run(object):
    def __init__(self, scenario, n, result, report):
        self.scenario, self.n, self.result = scenario, n, result
        self.fired = None   # (index, function, offset)
        self.category = None  # how an injected failure ended
        self.calls = None
        for line in report.splitlines():
            parts = line.split()
            if parts and parts[0] == 'fired':
                self.fired = (int(parts[1]), parts[2], parts[3])
            elif parts and parts[0] == 'calls':
                self.calls = int(parts[1])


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

    def run(self, script, args, cwd, env, stem):
        job = {'script': script, 'args': list(args), 'cwd': cwd, 'env': env,
               'out': stem + '.out', 'err': stem + '.err'}
        self.process.stdin.write(repr(job) + '\n')
        self.process.stdin.flush()
        answer = self.process.stdout.readline().split()
        if len(answer) != 2 or answer[0] != 'done':
            raise AssertionError('the fork server failed: %r' % (answer,))
        return harness.Result(int(answer[1]), read_file(stem + '.out'), read_file(stem + '.err'))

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

    def run(self, scenario, n, trace=False):
        """Runs the scenario with the n-th counted call failing (0: none). A traced run starts an
        interpreter of its own; the others are forked from a fork server."""
        stem = os.path.join(self.tmp, '%s-%d' % (re.sub(r'\W+', '_', scenario.name), n))
        env = {'QUENDRILL_FAIL_AT': str(n), 'QUENDRILL_FAULT_REPORT': stem + '.report'}
        if trace:
            env['QUENDRILL_FAULT_TRACE'] = stem + '.trace'
        if trace or EXEC_EVERY_RUN:
            env.update(self.preload_env())
            # -S: site-packages play no part, and the interpreter starts faster.
            result = harness.run_process([harness.PYTHON, '-S', scenario.path] + scenario.args,
                                         cwd=scenario.root, env=env)
        else:
            result = self.fork_server().run(scenario.path, scenario.args, scenario.root, env, stem)
        run = Run(scenario, n, result, read_file(stem + '.report'))
        if trace:
            run.trace = [tuple(line.split()[2:4]) for line in read_file(stem + '.trace').splitlines()]
        return run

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
EXCEPTION_LINE = re.compile(r'^[A-Za-z_][\w.]*(: .*)?$')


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
            sites[offset].append((enclosing_function(path, int(number)),
                                  '%s:%s' % (os.path.relpath(path, SOURCE_ROOT), number)))
    return sites


def site_text(sites, offset):
    chain = sites.get(offset) or []
    return ' <- '.join('%s (%s)' % entry for entry in chain[:3]) or 'core.so+%s' % offset


def in_function(sites, offset, name):
    return any(name in function for function, _ in sites.get(offset) or [])


# ---- checking one run ------------------------------------------------------------------------

class Checker(object):
    def __init__(self, scenario, clean, load_calls, sites):
        self.scenario, self.clean, self.load_calls, self.sites = scenario, clean, load_calls, sites
        self.trace = clean.trace
        # Calls up to the creation of the module object come before any entry can be made.
        made = [i + 1 for i, (function, _) in enumerate(self.trace) if function.startswith('Py_InitModule4')]
        self.module_made_at = made[0] if made else 0
        self.failure_lines = []  # (n, phase, line) of every failure that names a statement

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
        index, function, offset = run.fired
        if (function, offset) != self.trace[run.n - 1]:
            problems.append('call %d was %s at %s, not %s at %s as in the clean run'
                            % (run.n, function, offset, self.trace[run.n - 1][0], self.trace[run.n - 1][1]))
            return problems
        if problems:
            return problems
        phase = self.phase(run.n)
        same = (result.status, result.out, result.err) == (clean.result.status, clean.result.out, clean.result.err)
        silent = function in SILENT_FUNCTIONS or any(in_function(self.sites, offset, name) for name in FALLBACK_SITES)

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
            if not silent:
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
        making_entry = in_function(self.sites, offset, 'add_traceback_entry')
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
            self.failure_lines.append((run.n, phase, line))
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
        return problems


# ---- the test ---------------------------------------------------------------------------------

def nm_symbols(path, option):
    process = subprocess.Popen(['nm', '-D', option, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate()
    if process.returncode != 0:
        raise AssertionError('nm failed on %s: %s' % (path, err))
    return set(line.split()[-1].split('@')[0] for line in out.splitlines() if line.strip())


class FaultInjectionTest(unittest.TestCase):
    longMessage = True

    def test_every_failing_interpreter_function_is_wrapped(self):
        imported = set(name for name in nm_symbols(harness.CORE_SO, '--undefined-only')
                       if re.match(r'^_?Py', name) and not DATA_SYMBOL.match(name))
        wrapped = nm_symbols(FAULTS_LIB, '--defined-only')
        missing = sorted(imported - wrapped - CANNOT_FAIL)
        self.assertEqual([], missing, 'interpreter functions of core.so without a fault wrapper: %s' % missing)

    def test_every_call_fails_in_turn(self):
        driver = Driver()
        self.addCleanup(driver.close)
        pool = ThreadPool(WORKERS)
        self.addCleanup(pool.terminate)
        scenarios = sorted(driver.scenarios.values(), key=lambda s: s.name)

        # The clean runs: the sequence of counted calls and the expected outcome.
        cleans = dict(zip([s.name for s in scenarios],
                          pool.map(lambda s: driver.run(s, 0, trace=True), scenarios)))
        for scenario in scenarios:
            clean = cleans[scenario.name]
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

        offsets = set(offset for clean in cleans.values() for _, offset in clean.trace)
        sites = describe_sites(offsets)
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
        runs = pool.map(lambda job: driver.run(job[0], job[1]), jobs, chunksize=4)

        failures = []
        fired_sites, fired_functions, runs_with_failure = set(), set(), 0
        categories = {}
        for run in [cleans[s.name] for s in scenarios] + runs:
            checker = checkers[run.scenario.name]
            problems = checker.check(run)
            if run.category:
                categories[run.category] = categories.get(run.category, 0) + 1
            if run.fired:
                runs_with_failure += 1
                fired_sites.add(run.fired[1:])
                fired_functions.add(run.fired[1])
            for problem in problems:
                where = ''
                if run.fired:
                    where = ' [%s at %s]' % (run.fired[1], site_text(sites, run.fired[2]))
                failures.append('%s, N=%d%s: %s\n      status %d, stdout %r\n      stderr %r'
                                % (run.scenario.name, run.n, where, problem, run.result.status,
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
        summary = ('fault injection: %d runs, %d with an injected failure (%d scenarios), '
                   '%d distinct call sites, %d functions, %s (%s)'
                   % (total, runs_with_failure, len(scenarios), len(fired_sites), len(fired_functions),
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

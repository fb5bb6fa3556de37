# Calls core.run over and over, every way a call can end, in one process, and writes what it
# measured as `key value...` lines to the file named by --report.
#
#   repetition_driver.py --report FILE --rounds N --warmup W --calls-per-case C [--pycompat]
#
# One round makes one call of every case below, in the same order. The reference counts and the
# count of objects the collector tracks are read after the warm-up rounds and again after the last
# round, each time at the same point of the same loop, so that they can only differ by what the
# calls left behind. The resident size is read from /proc/self/statm after the warm-up and after
# every round; the report keeps the baseline, the largest value and the last one. On a debug
# interpreter each case then makes W more calls and C measured ones, and the report has the
# interpreter's total reference count before and after the C calls of every case.
#
# The sandbox provides the fixture engine (see test_repetition.py): quendrill_fixture holds the
# pre-made exceptions, the entry points raise them when the first remaining argument asks so.
import gc
import optparse
import os
import re
import sys

import core
import quendrill_fixture as fixture
import Quendrill.version
import Quendrill.Core.TorrentDef
import Quendrill.Plugin.EngineConsole
import Quendrill.Plugin.EngineGtk
import Quendrill.Plugin.EngineWx
import Quendrill.Tools.create_multi_torrent
import Quendrill.Tools.createlivestream
import Quendrill.Tools.createnode
import Quendrill.Tools.createtracker

parser = optparse.OptionParser()
parser.add_option('--report')
parser.add_option('--rounds', type='int')
parser.add_option('--warmup', type='int')
parser.add_option('--calls-per-case', type='int')
parser.add_option('--pycompat', action='store_true', default=False)
options, _ = parser.parse_args()

PAGE = os.sysconf('SC_PAGE_SIZE')


def resident_bytes():
    handle = open('/proc/self/statm')
    try:
        return int(handle.read().split()[1]) * PAGE
    finally:
        handle.close()


class Recorder(object):
    """A stream that keeps what is written to it until take()."""

    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)

    def flush(self):
        pass

    def take(self):
        text = ''.join(self.parts)
        del self.parts[:]
        return text


class FakeOs(object):
    """Stands for os in core: the real os.path, and an _exit that returns and records its status."""
    path = os.path

    def __init__(self):
        self.status = None

    def _exit(self, status):
        self.status = status


# Strings made at run time, so that each is an object of its own and not a shared constant.
def fresh(text):
    return ''.join(list(text))

MODES = dict((name, fresh(name)) for name in (
    'stream', 'node', 'create_multi_stream', 'cnode', 'client_console', 'client_gtk',
    'client_wx', 'tracker', 'bogus'))
OPTION_MODE = fresh('--mode')
OPTION_VERSION_SHORT = fresh('-v')
OPTION_VERSION_LONG = fresh('--version')
OPTION_INFOHASH = fresh('--get-infohash')
GOOD_TORRENT = fresh('good.torrent')
BAD_TORRENT = fresh('bad.torrent')
UNPRINTABLE_TORRENT = fresh('unprintable.torrent')
ASK_INTERRUPT = fresh('interrupt')
ASK_FAIL = fresh('fail')
EXTRA = fresh('extra')

PARAMS = []              # the caller's list, refilled before every call
ARGV = [fresh('/somewhere/program.py'), OPTION_MODE, MODES['node'], EXTRA]
STDOUT = Recorder()
STDERR = Recorder()
FAKE_OS = FakeOs()
KEYWORD_NOT_STRING = {1: 2}
ENTRIES = {
    'stream': Quendrill.Tools.createlivestream.main,
    'node': Quendrill.Tools.createnode.main,
    'create_multi_stream': Quendrill.Tools.create_multi_torrent.main,
    'client_console': Quendrill.Plugin.EngineConsole.start,
    'client_gtk': Quendrill.Plugin.EngineGtk.start,
    'client_wx': Quendrill.Plugin.EngineWx.start,
    'tracker': Quendrill.Tools.createtracker.main,
}

VERSION_OUT = 'version: %s revision: %s\n' % (Quendrill.version.VERSION, Quendrill.version.VERSION_REV)

# Each case: name, the call, the arguments it is given (PARAMS is refilled with them first; None
# leaves PARAMS alone), and what the call must give: outcome, standard output, standard error.
# A standard error given as a compiled pattern must match the whole text.
CASES = []


def case(name, call, params, outcome, out='', err=''):
    CASES.append((name, call, params, outcome, out, err))


def run_with_params():
    return core.run(PARAMS)


def run_with_keyword():
    return core.run(params=PARAMS)


for mode in ('stream', 'node', 'create_multi_stream', 'cnode', 'client_console', 'client_gtk',
             'client_wx', 'tracker'):
    case('%s returns' % mode, run_with_params, (OPTION_MODE, MODES[mode], EXTRA), ('return', None))
case('argv node returns', lambda: core.run(), None, ('return', None))
case('keyword node returns', run_with_keyword, (EXTRA, OPTION_MODE, MODES['node']), ('return', None))
case('-v', run_with_params, (OPTION_VERSION_SHORT,), ('exit', 0), VERSION_OUT)
case('--version', run_with_params, (EXTRA, OPTION_VERSION_LONG), ('exit', 0), VERSION_OUT)
case('infohash good', run_with_params, (OPTION_INFOHASH, GOOD_TORRENT), ('exit', 0), '01ab7f\n')
case('infohash bad', run_with_params, (OPTION_INFOHASH, BAD_TORRENT), ('exit', 1), '',
     'bad torrent\n')
case('infohash unprintable', run_with_params, (OPTION_INFOHASH, UNPRINTABLE_TORRENT), ('exit', 1),
     '', 'unknown error\n')
case('infohash missing path', run_with_params, (EXTRA, OPTION_INFOHASH), ('exit', 1), '',
     'missing path\n')
case('missing mode', run_with_params, (EXTRA,), ('exit', 1), 'missing --mode parameter\n')
case('unknown mode', run_with_params, (OPTION_MODE, MODES['bogus']), ('exit', 1),
     'unknown mode: bogus\n')
case('entry point interrupted', run_with_params, (OPTION_MODE, MODES['tracker'], ASK_INTERRUPT),
     ('interrupt', True))
case('run(1, 2)', lambda: core.run(1, 2), None,
     ('type-error', 'run() takes at most 1 positional argument (2 given)'))
case('run(foo=1)', lambda: core.run(foo=1), None,
     ('type-error', "run() got an unexpected keyword argument 'foo'"))
case('run(1, params=2)', lambda: core.run(1, params=2), None,
     ('type-error', "run() got multiple values for keyword argument 'params'"))
case('run(**{1: 2})', lambda: core.run(**KEYWORD_NOT_STRING), None,
     ('type-error', 'run() keywords must be strings'))

# The failure policy itself failing, and run inside an except clause of its caller.
CLAUSE_FAIL = LookupError('print_exc failed')
HANDLED = KeyError('handled by the caller')
REAL_PRINT_EXC = core.print_exc


def failing_print_exc():
    raise CLAUSE_FAIL


def run_with_failing_print_exc():
    core.print_exc = failing_print_exc
    try:
        return core.run(PARAMS)
    finally:
        core.print_exc = REAL_PRINT_EXC


def run_without_os():
    del core.os
    try:
        return core.run(PARAMS)
    finally:
        core.os = FAKE_OS


def run_while_handling():
    """run inside an except clause: afterwards sys.exc_info must report the caller's exception."""
    try:
        raise HANDLED
    except KeyError:
        result = core.run(PARAMS)
        if sys.exc_info()[1] is not HANDLED:
            return 'sys.exc_info changed to %r' % (sys.exc_info(),)
        return result


# The traceback that print_exc prints for the failing entry point: core.run's entry for the call of
# createlivestream.main (script line 78), the fixture's raise, the exception.
ENTRY_FAILED = re.compile(r'Traceback \(most recent call last\):\n'
                          r'  File "main\.py", line 78, in core\.run \(core/launcher/\w+\.cpp:\d+\)\n'
                          r'  File ".*/Quendrill/Tools/createlivestream\.py", line 6, in main\n'
                          r'    raise fixture\.FAIL\n'
                          r'ValueError: fail\n\Z')
# The NameError of the program directory (script line 17) when core has no `os`.
OS_MISSING = re.compile(r'Traceback \(most recent call last\):\n'
                        r'  File "main\.py", line 17, in core\.run \(core/launcher/\w+\.cpp:\d+\)\n'
                        r'NameError: os\n\Z')

case('entry point fails', run_with_params, (OPTION_MODE, MODES['stream'], ASK_FAIL),
     ('return', None), '', ENTRY_FAILED)
case('entry point fails while the caller handles an exception', run_while_handling,
     (OPTION_MODE, MODES['stream'], ASK_FAIL), ('return', None), '', ENTRY_FAILED)
case('print_exc fails', run_with_failing_print_exc, (OPTION_MODE, MODES['stream'], ASK_FAIL),
     ('error', 'LookupError', True))
case('os missing', run_without_os, (OPTION_MODE, MODES['node']), ('error', 'NameError', 'os'), '',
     OS_MISSING)
# The cases whose body fails before the compatibility importer step.
BEFORE_IMPORTER = ('os missing',)


def call_once(call):
    try:
        result = call()
    except SystemExit, error:
        outcome = ('exit', error.code)
    except KeyboardInterrupt, error:
        outcome = ('interrupt', error is fixture.STOP)
    except TypeError, error:
        outcome = ('type-error', str(error))
    except LookupError, error:
        outcome = ('error', type(error).__name__, error is CLAUSE_FAIL)
    except Exception, error:
        outcome = ('error', type(error).__name__, str(error))
    else:
        outcome = ('return', result)
    sys.exc_clear()
    return outcome


failures = []


def fail(text):
    # Only the first few are kept: a leak must not be hidden behind a growing list of failures.
    if len(failures) < 20:
        failures.append(text)


def restore_import_state(base_path, base_hooks):
    """Takes away what the compatibility importer step put in front of sys.path and sys.path_hooks,
    and says how many entries each had gained."""
    gained = (len(sys.path) - base_path, len(sys.path_hooks) - base_hooks)
    del sys.path[:gained[0]]
    del sys.path_hooks[:gained[1]]
    return gained


def call_case(case, base_path, base_hooks):
    """One call of a case, checked: its outcome, its output and what it left in the import state."""
    name, call, params, outcome, out, err = case
    if params is not None:
        PARAMS[:] = params
    FAKE_OS.status = None
    seen = call_once(call)
    gained = restore_import_state(base_path, base_hooks)
    seen_out = STDOUT.take()
    seen_err = STDERR.take()
    if seen != outcome:
        fail('%s: outcome %r, expected %r' % (name, seen, outcome))
    if seen_out != out:
        fail('%s: stdout %r, expected %r' % (name, seen_out, out))
    if isinstance(err, str):
        if seen_err != err:
            fail('%s: stderr %r, expected %r' % (name, seen_err, err))
    elif not err.match(seen_err):
        fail('%s: stderr %r, expected a match of %r' % (name, seen_err, err.pattern))
    # os._exit is reached, with 1, exactly when the failure policy printed an engine failure.
    exit_status = 1 if err is ENTRY_FAILED else None
    if FAKE_OS.status != exit_status:
        fail('%s: os._exit called with %r, expected %r' % (name, FAKE_OS.status, exit_status))
    importer_ran = outcome[0] != 'type-error' and name not in BEFORE_IMPORTER
    expected_gain = (1, 1) if options.pycompat and importer_ran else (0, 0)
    if gained != expected_gain:
        fail('%s: sys.path and sys.path_hooks gained %r, expected %r'
             % (name, gained, expected_gain))


def one_round(base_path, base_hooks):
    for case in CASES:
        call_case(case, base_path, base_hooks)


# The interpreter's total reference count around CALLS calls of one case, read after gc.collect
# into slots made beforehand, with the loop variable bound before the first reading: between the
# two readings only the calls can change the total. Only a debug interpreter keeps that total.
TOTAL_REFS = [0, 0]


def total_refs_around_calls(case, calls, base_path, base_hooks):
    _ = None
    gc.collect()
    TOTAL_REFS[0] = sys.gettotalrefcount()
    for _ in calls:
        call_case(case, base_path, base_hooks)
    _ = None
    gc.collect()
    TOTAL_REFS[1] = sys.gettotalrefcount()
    return TOTAL_REFS[0], TOTAL_REFS[1]


# The objects whose reference counts must come back: what run is given, what it fetches and
# what it raises or passes through.
WATCHED = [
    ('None', None), ('True', True), ('False', False),
    ('params list', PARAMS), ('sys.argv', ARGV), ('apptype', core.apptype),
    ('STOP exception', fixture.STOP), ('FAIL exception', fixture.FAIL),
    ('bad torrent exception', fixture.BAD),
    ('option --mode', OPTION_MODE), ('option -v', OPTION_VERSION_SHORT),
    ('option --version', OPTION_VERSION_LONG), ('option --get-infohash', OPTION_INFOHASH),
    ('good torrent path', GOOD_TORRENT), ('bad torrent path', BAD_TORRENT),
    ('unprintable torrent path', UNPRINTABLE_TORRENT), ('extra argument', EXTRA),
    ('VERSION', Quendrill.version.VERSION), ('VERSION_REV', Quendrill.version.VERSION_REV),
    ('TorrentDef class', Quendrill.Core.TorrentDef.TorrentDef),
    ('fake os', FAKE_OS), ('stdout recorder', STDOUT), ('stderr recorder', STDERR),
    ('core.print_exc', core.print_exc), ('core.sys', core.sys), ('keyword dict', KEYWORD_NOT_STRING),
    ('print_exc failure', CLAUSE_FAIL), ("caller's handled exception", HANDLED),
    ('failing print_exc', failing_print_exc),
]
WATCHED += [('mode %s' % name, value) for name, value in sorted(MODES.items())]
WATCHED += [('entry %s' % name, value) for name, value in sorted(ENTRIES.items())]
if options.pycompat:
    WATCHED.append(('pycompat.compat', core.pycompat.compat))


# Two snapshots, made before the first is taken, so that neither adds objects the other counts.
SNAPSHOTS = [[0] * (len(WATCHED) + 2), [0] * (len(WATCHED) + 2)]


def take_snapshot(snapshot):
    """Fills `snapshot` with the reference count of every watched object, then the number of
    objects the collector tracks and the length of gc.garbage."""
    gc.collect()
    for index in xrange(len(WATCHED)):
        snapshot[index] = sys.getrefcount(WATCHED[index][1])
    snapshot[len(WATCHED)] = len(gc.get_objects())
    snapshot[len(WATCHED) + 1] = len(gc.garbage)


def main():
    if bool(core.use_pycompat) != options.pycompat:
        sys.__stdout__.write('core.use_pycompat is %r\n' % core.use_pycompat)
        sys.exit(3)
    sys.argv = ARGV
    core.os = FAKE_OS
    sys.stdout, sys.stderr = STDOUT, STDERR
    base_path, base_hooks = len(sys.path), len(sys.path_hooks)
    for _ in xrange(options.warmup):
        one_round(base_path, base_hooks)
    before, after = SNAPSHOTS
    take_snapshot(before)
    resident_start = resident_bytes()
    resident_peak = resident_start
    for _ in xrange(options.rounds):
        one_round(base_path, base_hooks)
        resident_peak = max(resident_peak, resident_bytes())
    resident_end = resident_bytes()
    take_snapshot(after)
    total_refs = []
    if hasattr(sys, 'gettotalrefcount'):
        calls = [None] * options.calls_per_case
        for case in CASES:
            for _ in xrange(options.warmup):
                call_case(case, base_path, base_hooks)
            total_refs.append((case[0],) + total_refs_around_calls(case, calls, base_path, base_hooks))
    sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__

    report = open(options.report, 'w')
    report.write('cases %d\n' % len(CASES))
    report.write('calls %d\n' % (len(CASES) * options.rounds))
    for index in xrange(len(WATCHED)):
        report.write('refcount %s|%d|%d\n' % (WATCHED[index][0], before[index], after[index]))
    report.write('gc-objects %d %d\n' % (before[-2], after[-2]))
    report.write('gc-garbage %d %d\n' % (before[-1], after[-1]))
    report.write('resident %d %d %d\n' % (resident_start, resident_peak, resident_end))
    for name, before, after in total_refs:
        report.write('total-refs %s|%d|%d\n' % (name, before, after))
    for text in failures:
        report.write('failure %s\n' % text)
    report.close()

main()

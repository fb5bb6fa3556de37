# Several threads call core.run at the same time, many rounds, and check that every failure is
# reported against that thread's own failing statement.
#
#   threads_driver.py --report FILE --threads T --warmup W --rounds N
#
# The threads make W rounds, end, and new ones make N rounds. On a debug interpreter the report has
# the interpreter's total reference count before and after the N rounds: all threads have ended at
# both readings, so that only what the calls left behind can make them differ.
#
# The entry points and the torrent loader of the fixture engine (see test_threads.py) first wait
# until all threads of the round wait there (fx.pause), which lets the other threads run, and then
# fail with an exception carrying the calling thread's token. core.sys is a stand-in whose `exit` is
# a new object for every fetch, and whose destructor waits as well: the module drops it between
# recording where sys.exit failed and adding the traceback entry for that place, while every other
# thread is about to fail too. core.os is a
# stand-in whose _exit returns, so that the failure policy prints the traceback and run returns.
# sys.stdout and sys.stderr hand every write to a buffer of the writing thread.
#
# Jobs (each one call of run):
#   pass-through: the entry point raises Abort (a BaseException) or KeyboardInterrupt, which
#     leaves run; its traceback must be: main.py at the mode's call line, then the fixture's raise.
#   failure policy: the entry point raises ValueError; the thread's own stderr must hold the
#     traceback with the same two entries, os._exit must have been called with 1 on this thread,
#     and run must return with the thread's handled exception as it was before the call.
#   exits: -v, --get-infohash good and bad, missing path, missing mode, unknown mode; the SystemExit
#     must carry one main.py entry, at the script line of that exit, and the thread's own output.
import gc
import optparse
import random
import re
import sys
import threading
import traceback

import core
import fixture_threads as fx
import Quendrill.Core.TorrentDef
import Quendrill.Tools.create_multi_torrent
import Quendrill.Tools.createlivestream
import Quendrill.Tools.createnode
import Quendrill.Tools.createtracker

parser = optparse.OptionParser()
parser.add_option('--report')
parser.add_option('--threads', type='int')
parser.add_option('--warmup', type='int')
parser.add_option('--rounds', type='int')
options, _ = parser.parse_args()

REAL_SYS = sys


class PerThreadStream(object):
    """A stream whose writes and softspace flag belong to the writing thread."""

    def __init__(self):
        self.local = threading.local()

    def parts(self):
        if not hasattr(self.local, 'parts'):
            self.local.parts = []
            self.local.softspace = 0
        return self.local.parts

    def write(self, text):
        self.parts().append(text)

    def flush(self):
        pass

    def take(self):
        text = ''.join(self.parts())
        del self.parts()[:]
        return text

    def _get_softspace(self):
        self.parts()
        return self.local.softspace

    def _set_softspace(self, value):
        self.parts()
        self.local.softspace = value

    softspace = property(_get_softspace, _set_softspace)


class Exiter(object):
    """sys.exit for one call: raises SystemExit; its destructor lets other threads run."""

    def __call__(self, status):
        del self  # the traceback keeps this frame; the Exiter must go when the module drops it
        raise SystemExit(status)  # raise:exit

    def __del__(self):
        fx.pause()


class FakeSys(object):
    """Stands for sys in core: everything is the real sys, except that `exit` is a new Exiter."""

    def __getattr__(self, name):
        return getattr(REAL_SYS, name)

    @property
    def exit(self):
        return Exiter()


class FakeOs(object):
    """Stands for os in core: the real os.path, and an _exit that records the status per thread."""

    def __init__(self, real_os):
        self.path = real_os.path
        self.local = threading.local()

    def _exit(self, status):
        self.local.status = status


STDOUT = PerThreadStream()
STDERR = PerThreadStream()
FAKE_OS = FakeOs(core.os)

# mode -> (script line of its entry point's call, module, tag of the raise statement)
MODES = {
    'stream': (78, Quendrill.Tools.createlivestream, 'raise:stream'),
    'node': (81, Quendrill.Tools.createnode, 'raise:node'),
    'create_multi_stream': (84, Quendrill.Tools.create_multi_torrent, 'raise:create_multi_stream'),
    'cnode': (87, Quendrill.Tools.createnode, 'raise:cnode'),
    'tracker': (99, Quendrill.Tools.createtracker, 'raise:tracker'),
}


def tagged_line(module, tag):
    """(file, line number, text) of the statement marked `# tag` in a fixture module."""
    path = module.__file__
    if path.endswith('.pyc'):
        path = path[:-1]
    lines = open(path).read().splitlines()
    for number, text in enumerate(lines):
        if text.endswith('# ' + tag):
            return path, number + 1, text.strip()
    raise AssertionError('no line tagged %s in %s' % (tag, path))

RAISE_AT = dict((mode, tagged_line(module, tag)) for mode, (_, module, tag) in MODES.items())
LOAD_RAISE_AT = tagged_line(Quendrill.Core.TorrentDef, 'raise:load')
EXIT_RAISE_AT = tagged_line(sys.modules[__name__], 'raise:exit')

CODE_NAME = re.compile(r'^core\.run \(core/[\w/]+\.cpp:\d+\)$')

failures = []
calls = [0] * options.threads  # per thread: += on a shared counter is not atomic


def fail(thread, job, text):
    if len(failures) < 50:
        failures.append('thread %d, %s: %s' % (thread, job, text))


def module_entries(tb):
    """The entries of a traceback caught by a job, as (file, line, function, text), outermost
    first, without the job's own frame."""
    entries = traceback.extract_tb(tb)
    if entries and entries[0][0] == __file__:
        del entries[0]
    return entries


def check_core_entry(thread, job, entry, line):
    if entry[:2] != ('main.py', line) or not CODE_NAME.match(entry[2]) or entry[3] is not None:
        fail(thread, job, 'module entry %r, expected main.py line %d' % (entry, line))


def pass_through_job(thread, mode, kind, token):
    job = '%s %s' % (mode, kind)
    expected_class = fx.Abort if kind == 'abort' else KeyboardInterrupt
    try:
        core.run(['--mode', mode, kind, token])
    except (fx.Abort, KeyboardInterrupt):
        error_type, error, tb = sys.exc_info()
    else:
        fail(thread, job, 'run returned')
        return
    calls[thread] += 1
    if error_type is not expected_class or error.args != (token,):
        fail(thread, job, 'caught %r %r, expected %s(%r)' % (error_type, error.args,
                                                            expected_class.__name__, token))
    entries = module_entries(tb)
    del tb
    out, err = STDOUT.take(), STDERR.take()
    if out or err:
        fail(thread, job, 'output %r' % ((out, err),))
    path, line, text = RAISE_AT[mode]
    if len(entries) != 2:
        fail(thread, job, 'traceback %r' % (entries,))
        return
    check_core_entry(thread, job, entries[0], MODES[mode][0])
    if entries[1] != (path, line, 'main', text):
        fail(thread, job, 'engine entry %r, expected %r' % (entries[1], (path, line, 'main', text)))


def failure_policy_job(thread, mode, token):
    job = '%s fail' % mode
    handled = LookupError(token)
    try:
        raise handled
    except LookupError:
        FAKE_OS.local.status = None
        result = core.run(['--mode', mode, 'fail', token])
        after = sys.exc_info()[1]
    calls[thread] += 1
    if result is not None:
        fail(thread, job, 'run returned %r' % (result,))
    if after is not handled:
        fail(thread, job, 'handled exception after run is %r, expected the thread\'s own %r'
             % (after, handled))
    if FAKE_OS.local.status != 1:
        fail(thread, job, 'os._exit called with %r' % (FAKE_OS.local.status,))
    out, err = STDOUT.take(), STDERR.take()
    path, line, text = RAISE_AT[mode]
    match = re.match(r'Traceback \(most recent call last\):\n'
                     r'  File "main\.py", line (\d+), in (.*)\n'
                     r'  File "(.*)", line (\d+), in main\n'
                     r'    (.*)\n'
                     r'ValueError: (.*)\n\Z', err)
    if out or not match:
        fail(thread, job, 'stdout %r, stderr %r' % (out, err))
        return
    script_line, code_name, seen_path, seen_line, seen_text, message = match.groups()
    if int(script_line) != MODES[mode][0] or not CODE_NAME.match(code_name):
        fail(thread, job, 'printed module entry line %s %s, expected line %d'
             % (script_line, code_name, MODES[mode][0]))
    if (seen_path, int(seen_line), seen_text, message) != (path, line, text, token):
        fail(thread, job, 'printed engine entry %r, expected %r'
             % ((seen_path, seen_line, seen_text, message), (path, line, text, token)))


def exit_job(thread, name, params, status, script_line, out, err):
    try:
        core.run(params)
    except SystemExit:
        error, tb = sys.exc_info()[1:]
    else:
        fail(thread, name, 'run returned')
        return
    calls[thread] += 1
    entries = module_entries(tb)
    del tb
    seen_out, seen_err = STDOUT.take(), STDERR.take()
    if error.code != status:
        fail(thread, name, 'exit status %r, expected %r' % (error.code, status))
    if (seen_out, seen_err) != (out, err):
        fail(thread, name, 'output %r, expected %r' % ((seen_out, seen_err), (out, err)))
    if len(entries) != 2:
        fail(thread, name, 'traceback %r' % (entries,))
        return
    check_core_entry(thread, name, entries[0], script_line)
    path, line, text = EXIT_RAISE_AT
    if entries[1] != (path, line, '__call__', text):
        fail(thread, name, 'exit entry %r' % (entries[1],))


def jobs_for(thread, round_number):
    token = 't%d-r%d' % (thread, round_number)
    jobs = []
    for mode in sorted(MODES):
        for kind in ('abort', 'interrupt'):
            jobs.append((pass_through_job, (thread, mode, kind, '%s-%s-%s' % (token, mode, kind))))
        jobs.append((failure_policy_job, (thread, mode, '%s-%s-fail' % (token, mode))))
    bad = 'bad-%s' % token
    jobs += [
        (exit_job, (thread, '-v', ['-v'], 0, 55, 'version: 2.7 revision: r18\n', '')),
        (exit_job, (thread, 'infohash good', ['--get-infohash', 'good'], 0, 63, 'abcd\n', '')),
        (exit_job, (thread, 'infohash bad', ['--get-infohash', bad], 1, 70, '', bad + '\n')),
        (exit_job, (thread, 'missing path', ['--get-infohash'], 1, 44, '', 'missing path\n')),
        (exit_job, (thread, 'missing mode', [token], 1, 74, 'missing --mode parameter\n', '')),
        (exit_job, (thread, 'unknown mode', ['--mode', token], 1, 102,
                    'unknown mode: %s\n' % token, '')),
    ]
    random.Random(token).shuffle(jobs)
    return jobs


def worker(thread, start, rounds):
    start.wait()
    try:
        for round_number in xrange(rounds):
            for job, args in jobs_for(thread, round_number):
                job(*args)
    except BaseException:
        fail(thread, 'worker', traceback.format_exc())
    fx.leave()


def run_threads(rounds):
    """options.threads threads, started together, each making `rounds` rounds; returns when all
    have ended."""
    start = threading.Event()
    fx.expect(options.threads)
    threads = [threading.Thread(target=worker, args=(number, start, rounds))
               for number in xrange(options.threads)]
    for thread in threads:
        thread.start()
    start.set()
    for thread in threads:
        thread.join()


# Slots made beforehand for the two readings of the total reference count (debug interpreter).
TOTAL_REFS = [0, 0]


def read_total_refs(slot):
    gc.collect()
    TOTAL_REFS[slot] = sys.gettotalrefcount()


def main():
    core.os = FAKE_OS
    core.sys = FakeSys()
    sys.stdout, sys.stderr = STDOUT, STDERR
    sys.setcheckinterval(5)
    debug = hasattr(sys, 'gettotalrefcount')
    run_threads(options.warmup)
    if debug:
        read_total_refs(0)
    run_threads(options.rounds)
    if debug:
        read_total_refs(1)
    sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
    report = open(options.report, 'w')
    if debug:
        report.write('total-refs %d %d\n' % tuple(TOTAL_REFS))
    report.write('calls %d\n' % sum(calls))
    report.write('jobs %d\n' % len(jobs_for(0, 0)))
    report.write('meetings %d\n' % fx.meetings[0])
    report.write('most-at-once %d\n' % fx.most_at_once[0])
    for text in failures:
        report.write('failure %s\n' % text.replace('\n', '\\n'))
    report.close()

main()

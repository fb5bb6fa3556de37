"""What long-running engines do to the importers that serve them: fork,
threads, signal handlers that raise, descriptors closed behind the
importer's back, and upgrades that replace an archive by rename while the
engine runs.

One table of cases, each run by a fixture engine of many modules in three
forms: the distribution folder (the program, with a copy of the folder's
lib/ so that its archives can be replaced) and the interpreter's stock zip
importer serving the same modules from plain zip archives, the reference;
the single file is not run yet (test_single_file says so).  A run reports the failures it
counted; a run that outlives the guard is killed and counts as a hang.
"""

import os
import shutil
import signal
import subprocess
import sys
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enginetest

# The standard-library archive of the distribution of this interpreter.
LIBRARY_ARCHIVE = 'python%d%d.zip' % sys.version_info[:2]

build_tools = enginetest.tool('common')
engine_archive = enginetest.tool('engine_archive')

MODULES = 120
THIRD_PARTY = 30
# Standard-library modules that the fixture's start does not import, and
# that can be imported again and again; those the folder's archive holds
# are used.
LIBRARY_CANDIDATES = ('StringIO', 'base64', 'difflib', 'dis', 'fnmatch',
                      'getopt', 'keyword', 'opcode', 'pprint', 'repr',
                      'shlex', 'textwrap', 'token', 'tokenize')
# A guard against a hang, far above what a run takes on 2 loaded cores.
GUARD = 240.0
# The guard of a forked child, which ends it with SIGALRM.
CHILD_GUARD = 120

RUNNER = r'''
import errno, os, signal, sys, threading

ENGINE = ['Quendrill.Many.m%03d' % i for i in range(MODULES)]
THIRD = ['thirdparty.t%03d' % i for i in range(THIRD_PARTY)]


class Tick(BaseException):
    """What the interval timer's handler raises."""


def expected(name):
    if name.startswith(('Quendrill.Many.', 'thirdparty.')):
        return int(name[-3:])
    return None


def reimport(names, failures):
    for name in names:
        sys.modules.pop(name, None)
        try:
            module = __import__(name, fromlist=['*'])
            value = expected(name)
            if value is not None and module.VALUE != value:
                failures.append('%s: VALUE %r, not %r'
                                % (name, module.VALUE, value))
        except Exception as e:
            failures.append('%s: %s: %s' % (name, type(e).__name__, e))


def read_members(names, stop, failures):
    """get_data of the modules' own files, outside the import lock."""
    modules = [__import__(name, fromlist=['*']) for name in names]
    while not stop.is_set():
        for module in modules:
            try:
                module.__loader__.get_data(module.__file__)
            except Exception as e:
                failures.append('get_data %s: %s: %s'
                                % (module.__name__, type(e).__name__, e))


def guarded_child():
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
    signal.alarm(CHILD_GUARD)


def ended(pid, counts):
    status = os.waitpid(pid, 0)[1]
    if os.WIFSIGNALED(status):
        counts['hangs'] += 1
    elif os.WEXITSTATUS(status):
        counts['failures'] += os.WEXITSTATUS(status)


def case_fork(library, args):
    failures = []
    counts = {'hangs': 0, 'failures': 0}
    reimport(ENGINE[:MODULES // 2], failures)
    pid = os.fork()
    if pid == 0:
        guarded_child()
        for round in range(5):
            reimport(ENGINE + library, failures)
        os._exit(min(len(failures), 100))
    for round in range(5):
        reimport(ENGINE + library, failures)
    ended(pid, counts)
    return failures, counts


def case_fork_while_reading(library, args):
    failures = []
    counts = {'hangs': 0, 'failures': 0}
    stop = threading.Event()
    importer = threading.Thread(target=read_members,
                                args=(ENGINE, stop, failures))
    importer.start()
    try:
        for child in range(40):
            pid = os.fork()
            if pid == 0:
                guarded_child()
                child_failures = []
                reimport(ENGINE[:10] + library[:1], child_failures)
                os._exit(min(len(child_failures), 100))
            ended(pid, counts)
    finally:
        stop.set()
        importer.join()
    return failures, counts


def case_raising_signal_handler(library, args):
    failures = []
    ticks = [0]
    # Only the reading below is interrupted: the handler raises once per
    # arming, so no tick lands in the code that catches the last one.
    armed = [False]

    def tick(signum, frame):
        ticks[0] += 1
        if armed[0]:
            armed[0] = False
            raise Tick()
    signal.signal(signal.SIGALRM, tick)
    signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
    while ticks[0] < 300:
        try:
            armed[0] = True
            reimport(ENGINE + library, [])
            armed[0] = False
        except Tick:
            pass
    signal.setitimer(signal.ITIMER_REAL, 0)
    # Whatever the ticks interrupted, every module imports now, unless a
    # lock stayed held: then the guard ends this process.
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
    signal.alarm(CHILD_GUARD)
    reimport(ENGINE + library, failures)
    return failures, {'hangs': 0, 'failures': 0}


def case_closed_descriptors(library, args):
    failures = []
    log_path = args[0]
    reimport(ENGINE[:10], failures)
    os.closerange(3, 1024)
    log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(log, 'first line of the engine log\n')
    reimport(ENGINE + library, failures)
    reimport(ENGINE + library, failures)
    os.write(log, 'last line, descriptor %d\n' % log)
    os.close(log)
    return failures, {'hangs': 0, 'failures': 0}


def case_upgrade(library, args):
    failures = []
    for name in ENGINE[:10] + library[:1] + THIRD[:1]:
        __import__(name)
    sys.stdout.write('ready\n')
    sys.stdout.flush()
    # The test replaces an archive, then says go.
    sys.stdin.readline()
    for name in ENGINE[10:] + library[1:] + THIRD[1:]:
        reimport([name], failures)
    return failures, {'hangs': 0, 'failures': 0}


def main(apptype, params):
    case, library, args = params[0], params[1].split(','), params[2:]
    failures, counts = globals()['case_' + case](library, args)
    sys.stdout.write('failures %d hangs %d\n' % (
        len(failures) + counts['failures'], counts['hangs']))
    for failure in failures[:5]:
        sys.stdout.write('failure %s\n' % failure)
    sys.stdout.flush()
'''.replace('MODULES', str(MODULES)).replace(
    'THIRD_PARTY', str(THIRD_PARTY)).replace('CHILD_GUARD', str(CHILD_GUARD))


def engine_sources(value_offset=0):
    """The fixture engine: the runner as the tracker's entry point and
    MODULES modules that say their number (plus ``value_offset``: a later
    release) in VALUE."""
    sources = [
        ('Quendrill/__init__.py', ''),
        ('Quendrill/version.py', 'VERSION = "1.0"\nVERSION_REV = "fixture"\n'),
        ('Quendrill/Plugin/__init__.py', ''),
        ('Quendrill/Plugin/EngineConsole.py',
         'def start(apptype, program_dir):\n    pass\n'),
        ('Quendrill/Tools/__init__.py', ''),
        ('Quendrill/Tools/createtracker.py', RUNNER),
        ('Quendrill/Many/__init__.py', ''),
    ]
    # Some bulk, so that reads take a while and overlap.
    for i in range(MODULES):
        sources.append(('Quendrill/Many/m%03d.py' % i,
                        'VALUE = %d\nTABLE = %r\n'
                        % (i + value_offset, tuple(range(i, i + 400)))))
    return sources


def third_party_sources(value_offset=0):
    sources = [('thirdparty/__init__.py', '')]
    for i in range(THIRD_PARTY):
        sources.append(('thirdparty/t%03d.py' % i, 'VALUE = %d\n'
                        % (i + value_offset)))
    return sources


def compiled(sources):
    return [(name + 'c', build_tools.compiled(source, name))
            for name, source in sources]


def write_zip(path, members):
    """A plain zip archive of ``members``; returns ``path``."""
    archive = zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED)
    try:
        for name, data in members:
            archive.writestr(name, data)
    finally:
        archive.close()
    return path


def reordered_zip(source, target):
    """``source``, a zip archive, written to ``target`` with its members in
    the opposite order: every member lies elsewhere."""
    archive = zipfile.ZipFile(source)
    try:
        members = [(name, archive.read(name))
                   for name in reversed(archive.namelist())]
    finally:
        archive.close()
    return write_zip(target, members)


def replace_by_rename(path, data_path):
    """Replaces the file at ``path`` as a package manager does."""
    staged = path + '.dpkg-new'
    shutil.copy2(data_path, staged)
    os.rename(staged, path)


class Form(object):
    """One way of serving the fixture engine: ``command(case, library,
    args)`` starts the runner; ``archives`` maps each archive's role to its
    path, for the upgrade cases."""

    def __init__(self, work):
        self.work = work
        self.archives = {}

    def start(self, case, library, args):
        return enginetest.harness.Popen(self.command(case, library, args),
                                        cwd=self.work, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)


class FolderForm(Form):
    """The distribution folder: the program, a copy of lib/ with the
    fixture's third-party archive, and the fixture engine's archive."""

    name = 'folder'

    def __init__(self, work):
        Form.__init__(self, work)
        original = enginetest.dist_dir()
        self.dist = os.path.join(work, 'dist')
        os.makedirs(self.dist)
        for name in os.listdir(original):
            source = os.path.join(original, name)
            target = os.path.join(self.dist, name)
            if name == 'lib':
                shutil.copytree(source, target, symlinks=True)
            elif name == enginetest.PROGRAM_NAME:
                shutil.copy2(source, target)
            elif name != enginetest.ARCHIVE_NAME:
                os.symlink(source, target)
        lib = os.path.join(self.dist, 'lib')
        self.archives = {
            'engine': enginetest.write_file(
                os.path.join(self.dist, enginetest.ARCHIVE_NAME),
                engine_archive.archive_bytes(compiled(engine_sources()))),
            'standard library': os.path.join(lib, LIBRARY_ARCHIVE),
            'third party': write_zip(os.path.join(lib, 'site-packages.zip'),
                                     compiled(third_party_sources())),
        }

    def command(self, case, library, args):
        return ([enginetest.program_path(self.dist), '--mode', 'tracker',
                 case, ','.join(library)] + list(args))

    def upgraded(self, role):
        """A later release of the archive of ``role``, in a file."""
        target = os.path.join(self.work, 'upgraded-' + role.replace(' ', '-'))
        if role == 'engine':
            return enginetest.write_file(target, engine_archive.archive_bytes(
                compiled(engine_sources(1000))))
        if role == 'third party':
            return write_zip(target, list(reversed(
                compiled(third_party_sources(1000)))))
        return reordered_zip(self.archives[role], target)


class StockForm(FolderForm):
    """The plain interpreter, its stock zip importer serving the same
    modules from plain zip archives: the reference."""

    name = 'stock zip importer'

    def __init__(self, work):
        Form.__init__(self, work)
        library = os.path.join(work, LIBRARY_ARCHIVE)
        shutil.copy2(os.path.join(enginetest.dist_dir(), 'lib',
                                  LIBRARY_ARCHIVE), library)
        self.archives = {
            'engine': write_zip(os.path.join(work, 'engine.zip'),
                                compiled(engine_sources())),
            'standard library': library,
            'third party': write_zip(os.path.join(work, 'site-packages.zip'),
                                     compiled(third_party_sources())),
        }

    def command(self, case, library, args):
        entries = [self.archives[role] for role in
                   ('engine', 'standard library', 'third party')]
        return [sys.executable, '-S', '-c',
                'import sys; sys.path[0:0] = %r\n'
                'from Quendrill.Tools import createtracker\n'
                'createtracker.main("quendrill", sys.argv[1:])\n' % entries,
                case, ','.join(library)] + list(args)


def library_modules():
    archive = zipfile.ZipFile(os.path.join(enginetest.dist_dir(), 'lib',
                                           LIBRARY_ARCHIVE))
    try:
        names = set(archive.namelist())
    finally:
        archive.close()
    found = [name for name in LIBRARY_CANDIDATES if name + '.pyc' in names]
    if len(found) < 3:
        raise AssertionError('the standard-library archive holds only %r of '
                             '%r' % (found, LIBRARY_CANDIDATES))
    return found


class Outcome(object):

    def __init__(self, process, out, err, hung):
        self.status = process.returncode
        self.out = out
        self.err = err
        self.hung = hung
        self.failures = self.hangs = None
        for line in out.splitlines():
            words = line.split()
            if len(words) == 4 and words[0] == 'failures':
                self.failures, self.hangs = int(words[1]), int(words[3])

    def counts(self):
        """(failures, hangs), a run that did not report its counts being
        one failure, and one killed by the guard one hang."""
        if self.hung:
            return self.failures or 0, (self.hangs or 0) + 1
        if self.status != 0 or self.failures is None:
            return (self.failures or 0) + 1, self.hangs or 0
        return self.failures, self.hangs

    def __repr__(self):
        return '<status %r%s, out %r, err %r>' % (
            self.status, self.hung and ' (killed by the guard)' or '',
            self.out[-2000:], self.err[-2000:])


def finished(process, stdin_data=None):
    """Waits for ``process`` under the guard."""
    out, err, hung = enginetest.communicate_guarded(process, GUARD, stdin_data)
    return Outcome(process, out, err, hung)


def run_case(form, case, library):
    """Runs ``case`` in ``form``; returns (Outcome, what else failed)."""
    if case.startswith('upgrade:'):
        role = case.partition(':')[2]
        replacement = form.upgraded(role)
        process = form.start('upgrade', library, [])
        ready = process.stdout.readline()
        if ready != 'ready\n':
            return finished(process), ['no ready line: %r' % ready]
        replace_by_rename(form.archives[role], replacement)
        return finished(process, 'go\n'), []
    if case == 'closed descriptors':
        log = os.path.join(form.work, 'engine.log')
        outcome = finished(form.start('closed_descriptors', library, [log]))
        expected = ('first line of the engine log\n'
                    'last line, descriptor 3\n')
        written = enginetest.read_file(log) if os.path.exists(log) else None
        return outcome, ([] if written == expected else
                         ['the engine log holds %r' % written])
    return finished(form.start(case.replace(' ', '_'), library, [])), []


CASES = ['fork', 'fork while reading', 'raising signal handler',
         'closed descriptors', 'upgrade:engine', 'upgrade:standard library',
         'upgrade:third party']
# What the stock zip importer is known to fail: it opens an archive by its
# path at every import, so a replaced archive is read with the directory of
# the one it replaced.
STOCK_FAILS = ('upgrade:engine', 'upgrade:standard library',
               'upgrade:third party')


class BehaviourTable(object):
    """Runs the table against a form; for the test cases of every build."""

    def table(self, form_class):
        """{case: (failures, hangs, outcome, what else failed)}."""
        library = library_modules()
        results = {}
        for case in CASES:
            # A form of its own for each case: an upgrade changes it.
            form = form_class(enginetest.temp_dir())
            outcome, problems = run_case(form, case, library)
            failures, hangs = outcome.counts()
            results[case] = (failures + len(problems), hangs, outcome,
                             problems)
        return results

    def assert_survives(self, results, expected_failing=()):
        wrong = []
        for case in CASES:
            failures, hangs, outcome, problems = results[case]
            if case in expected_failing:
                if not failures:
                    wrong.append('%s: the known fault did not show: %r'
                                 % (case, outcome))
            elif failures or hangs:
                wrong.append('%s: %d failures, %d hangs%s: %r'
                             % (case, failures, hangs,
                                problems and ' (%s)' % problems or '',
                                outcome))
        self.assertEqual(wrong, [])


class Behaviours(BehaviourTable, unittest.TestCase):
    """The folder form and the reference.  The single file's column runs
    where the single file is built (tests/onefile/test_engine_behaviours.py)."""

    def test_stock_zip_importer_reference(self):
        self.assert_survives(self.table(StockForm), STOCK_FAILS)

    def test_distribution_folder(self):
        self.assert_survives(self.table(FolderForm))


if __name__ == '__main__':
    unittest.main()

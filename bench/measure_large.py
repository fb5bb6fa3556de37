"""Start-up of a large engine: the distribution folder and the single file, each against the plain
interpreter running the same engine from its source folder, checked against the targets of
bench/README.md ("Large engine").

    python2.7 bench/measure_large.py --build       writes and builds what it measures
    python2.7 bench/measure_large.py [--quick]     measures (bench/run --large runs both, this one
                                                   pinned to one core)

--build writes the engine (large_engine.py), compiles its two extension modules, builds the project
with it in build/bench/large (the folder form and the single file, one build; another of the engine
without extension modules when the single file cannot import them) and lays out the source folder
that the plain interpreter runs.  Measuring checks every start, measures as measure.py measures
whole launches, prints the figures as Markdown and writes them to build/bench/results-large.md.
"""
import ctypes
import os
import re
import shutil
import subprocess
import sys
import time
import zipfile

import large_engine
import measure

WORK = os.path.join(measure.OUT, 'large')
RESULTS = os.path.join(measure.OUT, 'results-large.md')
# What makes the engine the size of a large application.
ENGINE = {'modules': 340, 'imported': 150, 'functions': 24, 'data_bytes': 5 * 1024 * 1024}
# What the built engine must hold at least, or the figures are not those of a large application.
AT_LEAST = {'modules': 300, 'compiled bytes': 6 * 10 ** 6, 'data bytes': 5 * 10 ** 6}
CONSOLE = ['--mode', 'client_console']
WITH_EXTENSIONS = 'with-extensions'
WITHOUT_EXTENSIONS = 'without-extensions'
PLAIN_MAIN = os.path.join(WORK, 'plain', 'main.py')
# The plain launcher says so when the compatibility package is missing, as it is in a source folder.
PLAIN_ONLY_LINE = 'not using pycompat\n'


def log(text):
    sys.stderr.write(text + '\n')


def built(name):
    """The folders of the engine and of the build named ``name`` (large_engine.write_engine's
    and build's): {'engine', 'site', 'folder', 'single-file'}."""
    return {'engine': os.path.join(WORK, name, 'engine'), 'site': os.path.join(WORK, name, 'site'),
            'folder': os.path.join(WORK, 'build-' + name, 'folder-dist'),
            'single-file': os.path.join(WORK, 'build-' + name, 'dist', 'quendrill')}


def prepare(name, extensions):
    """Writes the engine (with or without its extension modules) and builds the project with it,
    the folder form and the single file; returns built(name)."""
    log('%s: writing the engine' % name)
    engine = large_engine.write_engine(os.path.join(WORK, name), extensions=extensions, **ENGINE)
    if extensions:
        large_engine.build_extensions(os.path.join(WORK, name), measure.PYTHON)
    log('%s: building the folder form and the single file' % name)
    large_engine.build(os.path.join(WORK, 'build-' + name), engine, built(name)['site'],
                       ['-DQUENDRILL_ONEFILE=ON'])
    return built(name)


def lay_out_plain_folder(forms):
    """PLAIN_MAIN's folder: the engine as a plain Python application, its packages and its
    third-party folder's files in one source folder with the launcher as main.py, compiled, so that
    no start compiles them."""
    folder = os.path.dirname(PLAIN_MAIN)
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    shutil.copytree(forms['engine'], folder)
    for entry in os.listdir(forms['site']):
        shutil.copy(os.path.join(forms['site'], entry), folder)
    shutil.copy(os.path.join(measure.BENCH, 'plain_launcher.py'), PLAIN_MAIN)
    subprocess.check_call([measure.PYTHON, '-m', 'compileall', '-q', folder], stdout=open(os.devnull, 'w'))


def engine_size(folder):
    """{'modules', 'compiled bytes', 'data bytes', 'extension modules'} of the engine as the folder
    form ships it."""
    archive = zipfile.ZipFile(os.path.join(folder, 'pycompat27.pyd'))
    try:
        members = [member for member in archive.infolist() if not member.filename.endswith('/')]
    finally:
        archive.close()
    compiled = [member for member in members if member.filename.endswith('.pyc')]
    extensions = [member for member in members if member.filename.endswith('.so')]
    data = [member for member in members if member not in compiled and member not in extensions
            and not member.filename.startswith('.')]
    site = os.path.join(folder, 'lib', 'site-packages')
    extensions = [member.filename for member in extensions] + (
        [entry for entry in os.listdir(site) if entry.endswith('.so')] if os.path.isdir(site) else [])
    return {'modules': len(compiled), 'compiled bytes': sum(member.file_size for member in compiled),
            'data bytes': sum(member.file_size for member in data), 'extension modules': extensions}


def start_output(command):
    """(status, output with the program folder masked, standard error) of one start."""
    status, out, err = measure.run(command)
    return status, re.sub(r"program_dir='[^']*'", "program_dir='...'", out), err


def check_start(row, command, expected):
    status, out, err = start_output(command)
    if status != 0 or (out, err) != expected:
        raise SystemExit('%s: status %d, printed %r %r; expected %r %r' % ((row, status, out, err) + expected))


def extension_import_failed(command):
    """Whether a start fails only because it cannot import one of the engine's extension modules."""
    status, _, err = start_output(command)
    names = [large_engine.PACKAGE_EXTENSION[0].rsplit('.', 1)[-1], large_engine.SITE_EXTENSION[0]]
    return status != 0 and 'ImportError' in err and any(name in err for name in names)


# waitid(2): the process given by its id; wait for its end, and leave it to be reaped after.
P_PID = 1
WEXITED = 4
WNOWAIT = 0x01000000


def bytes_read(command):
    """Bytes one start of command read through read calls (``rchar`` of /proc/PID/io, taken when
    the process has ended, before it is reaped). What a process maps is not among them."""
    libc = ctypes.CDLL(None, use_errno=True)
    devnull = os.open(os.devnull, os.O_WRONLY)
    pid = os.fork()
    if pid == 0:
        try:
            os.dup2(devnull, 1)
            os.dup2(devnull, 2)
            os.execve(command[0], command, measure.ENV)
        finally:
            os._exit(127)
    os.close(devnull)
    if libc.waitid(P_PID, pid, ctypes.create_string_buffer(128), WEXITED | WNOWAIT) != 0:
        raise OSError(ctypes.get_errno(), 'waitid')
    counters = dict(line.split(':') for line in open('/proc/%d/io' % pid))
    status = os.waitpid(pid, 0)[1]
    if status != 0:
        raise SystemExit('%s: status %d' % (' '.join(command), status))
    return int(counters['rchar'])


def read_targets():
    """The rows of the table under '### Targets' of '## Large engine' in bench/README.md:
    (row, measure, compared with, at most), at most as written ('0.95', '+2 MB')."""
    text = open(os.path.join(measure.BENCH, 'README.md')).read()
    section = re.search(r'^## Large engine\n.*?^### Targets\n(.*?)(?=^##|\Z)', text, re.M | re.S).group(1)
    targets = []
    for line in section.splitlines():
        cells = [cell.strip().strip('`') for cell in line.strip().strip('|').split('|')]
        if line.startswith('|') and cells[0] != 'row' and not set(cells[0]) <= set('-: '):
            row, measured, compared, at_most = cells
            if (measured, bool(re.match(r'^\+\d+(\.\d+)? MB$', at_most))) not in (
                    ('wall time', False), ('peak resident memory', True)):
                raise SystemExit('bench/README.md: a large-engine target reads %r %r' % (measured, at_most))
            if measured == 'wall time':
                float(at_most)
            targets.append((row, measured, compared, at_most))
    return targets


def verdict(costs, row, measured, compared, at_most):
    """(figure as printed, verdict). Wall time: the median of the per-round ratios, rounded to three
    decimals, then compared; memory: the difference of the median peaks in MB (10^6 bytes), rounded
    to two decimals, then compared."""
    if measured == 'wall time':
        ratio = '%.3f' % measure.median([mine[0] / theirs[0] for mine, theirs in zip(costs[row], costs[compared])])
        return ratio, 'met' if float(ratio) <= float(at_most) else 'missed'
    peak = [measure.median([cost[3] for cost in costs[name]]) for name in (row, compared)]
    difference = '%+.2f MB' % ((peak[0] - peak[1]) * 1024 / 1e6)
    return difference, 'met' if float(difference[:-3]) <= float(at_most[1:-3]) else 'missed'


def report(started, size, start_modules, rows, note, targets, counts, costs, reads, files):
    """The results as Markdown."""
    target_rows = []
    for row, measured, compared, at_most, figure, outcome in targets:
        limit = '%s x `%s`' % (at_most, compared) if measured == 'wall time' else '`%s` %s' % (compared, at_most)
        target_rows.append(['`%s` by %s at most %s' % (row, measured, limit), figure, '**%s**' % outcome])
    launch_table = []
    for row, command in rows:
        walls, minor, major, peak = zip(*costs[row])
        launch_table.append([
            '`%s`' % row, measure.command_text(command),
            '{:,}'.format(counts[row]), '%.1f' % (measure.median(walls) * 1000),
            '%.3f' % measure.median([mine[0] / plain[0] for mine, plain in zip(costs[row], costs['plain'])]),
            '{:,}'.format(measure.median(minor)), '{:,}'.format(measure.median(major)),
            '%.1f' % (measure.median(peak) / 1024.0), '%.2f' % (reads[row] / 1e6)])
    parts = [
        '# Start-up cost, large engine',
        'Written by `bench/run --large`, started %s; finished with load average %s. '
        '`bench/README.md` says what each row is and what each target compares.'
        % (started, ' '.join('%.1f' % load for load in os.getloadavg())),
        'The engine: %d modules (%.1f MB compiled), %.1f MB of package data, the extension modules %s; '
        'its console start imports %d of its modules.'
        % (size['modules'], size['compiled bytes'] / 1e6, size['data bytes'] / 1e6,
           ', '.join('`%s`' % name for name in size['extension modules']), start_modules),
        'Files: %s.' % ', '.join('`%s` %.1f MB' % (name, length / 1e6) for name, length in files),
        note,
        '## Targets',
        measure.table(['target (bench/README.md)', 'figure', 'verdict'], target_rows),
        '## Whole launch, `--mode client_console`',
        'Instructions: callgrind, the whole process. Wall time, page faults and peak resident memory: '
        'medians over %d rounds, each running every launch once in a shuffled order, pinned to one core; '
        'wall time x plain is the median of the ratios of each round. Read: the bytes one start read '
        'through read calls (`rchar`); what a process maps (the single file its payload) is not among '
        'them.' % len(costs['plain']),
        measure.table(['row', 'command', 'instructions', 'wall ms', 'wall x plain', 'minor faults',
                       'major faults', 'peak MiB', 'read MB'], launch_table)]
    return '\n\n'.join(part for part in parts if part) + '\n'


def single_file_rows(full, expected, build):
    """The rows of the single file, the name of the folder-form row it is compared with, and a note.
    A single file that cannot import the engine's extension modules (the build leaves them out with
    a warning) runs the engine without them, against the folder form of that same engine; with
    ``build``, that engine is written and built when the single file needs it."""
    single = [full['single-file']] + CONSOLE
    if start_output(single)[1:] == expected:
        return [('single-file', single)], 'folder', None
    if not extension_import_failed(single):
        status, out, err = start_output(single)
        raise SystemExit('single-file: status %d, printed %r %r; expected %r %r' % ((status, out, err) + expected))
    if build:
        log('the single file cannot import the engine\'s extension modules: building the engine without them')
        prepare(WITHOUT_EXTENSIONS, False)
    without = built(WITHOUT_EXTENSIONS)
    if not os.path.isfile(without['single-file']):
        raise SystemExit('the engine without extension modules is not built: bench/run --large builds it')
    rows = [('folder-without-extensions', [os.path.join(without['folder'], 'quendrill')] + CONSOLE),
            ('single-file', [without['single-file']] + CONSOLE)]
    check_start('single-file', rows[1][1], start_output(rows[0][1])[1:])
    return rows, 'folder-without-extensions', (
        'The single file of this build cannot import the engine\'s extension modules (the build leaves '
        'them out with a warning), so `single-file` and `folder-without-extensions` run the same engine '
        'without them: its start imports neither extension. The single file is compared with that folder '
        'form; `plain` and `folder` run the engine with its extensions.')


def main():
    build = '--build' in sys.argv[1:]
    quick = '--quick' in sys.argv[1:]
    if not os.path.isdir(WORK):
        os.makedirs(WORK)
    targets = read_targets()
    full = prepare(WITH_EXTENSIONS, True) if build else built(WITH_EXTENSIONS)
    if not os.path.isfile(full['single-file']) or not (build or os.path.isfile(PLAIN_MAIN)):
        raise SystemExit('the large engine is not built: bench/run --large builds it')
    size = engine_size(full['folder'])
    for name, least in sorted(AT_LEAST.items()):
        if size[name] < least:
            raise SystemExit('the engine holds %s %s, fewer than a large application\'s %s' % (size[name], name, least))
    if len(size['extension modules']) != 2:
        raise SystemExit('the engine ships the extension modules %s, not two' % size['extension modules'])
    folder = [os.path.join(full['folder'], 'quendrill')] + CONSOLE
    status, out, err = start_output(folder)
    if status != 0:
        raise SystemExit('folder: status %d, printed %r %r' % (status, out, err))
    expected = out, err
    single_rows, compared_with_folder, note = single_file_rows(full, expected, build)
    if build:
        lay_out_plain_folder(full)
        return
    plain = [measure.PYTHON, PLAIN_MAIN] + CONSOLE
    status, out, err = start_output(plain)
    if status != 0 or (out.replace(PLAIN_ONLY_LINE, '', 1), err) != expected:
        raise SystemExit('plain: status %d, printed %r %r; the folder printed %r %r' % ((status, out, err) + expected))
    rows = [('bare', [measure.PYTHON, '-c', 'pass']), ('plain', plain), ('folder', folder)] + single_rows
    started = '%s; %s' % (time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime()), measure.machine())
    counts = {}
    for row, command in rows:
        log('callgrind: %s' % row)
        counts[row] = measure.instructions('large-' + row, command)
    rounds = measure.LAUNCH_ROUNDS_QUICK if quick else measure.LAUNCH_ROUNDS
    log('wall time, faults and peak memory: %d rounds of the whole launches' % rounds)
    costs = measure.launch_costs(rows, rounds)
    reads = dict((row, bytes_read(command)) for row, command in rows)
    files = [(os.path.relpath(path, measure.ROOT), os.path.getsize(path)) for path in
             (os.path.join(full['folder'], 'pycompat27.pyd'), dict(rows)['single-file'][0])]
    judged = []
    for row, measured, compared, at_most in targets:
        if row == 'single-file' and compared == 'folder':
            compared = compared_with_folder
        judged.append((row, measured, compared, at_most) + verdict(costs, row, measured, compared, at_most))
    start_modules = int(re.search(r'generated modules (\d+)', expected[0]).group(1))
    text = report(started, size, start_modules, rows, note, judged, counts, costs, reads, files)
    sys.stdout.write(text)
    open(RESULTS, 'w').write(text)
    log('written to %s' % RESULTS)


if __name__ == '__main__':
    main()

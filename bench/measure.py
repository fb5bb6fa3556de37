"""Measures the start-up cost of the launcher and checks it against the targets of bench/README.md.

Usage (bench/run builds what it needs, then starts this):
    python2.7 bench/measure.py [--quick]

Prints the figures as Markdown and writes them to build/bench/results.md; scratch files go to
build/bench/work. --quick takes fewer wall-time samples. Every command runs in one fixed
environment in which Python writes no bytecode, so nothing is written into build/dist.
"""
import json
import os
import random
import re
import shutil
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
DIST = os.path.join(ROOT, 'build', 'dist')
SINGLE_FILE = os.path.join(ROOT, 'build-onefile', 'dist', 'quendrill')
OUT = os.path.join(ROOT, 'build', 'bench')
WORK = os.path.join(OUT, 'work')
RESULTS = os.path.join(OUT, 'results.md')
INPROCESS_PROGRAM = os.path.join(OUT, 'program', 'quendrill_inprocess_bench')
PYTHON = os.path.realpath(sys.executable)
TORRENT_FILES = 100000

ENV = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'HOME': os.environ.get('HOME', '/'),
       'LC_ALL': 'C', 'PYTHONDONTWRITEBYTECODE': '1'}
QUICK = '--quick' in sys.argv[1:]


def log(text):
    sys.stderr.write(text + '\n')


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2.0


def run(command):
    """(status, stdout, stderr) of one run of command (a list of words)."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    out, err = process.communicate()
    return process.returncode, out, err


def instructions(name, command, valgrind_options=()):
    """Instructions that callgrind counts in a run of command and of every process it starts."""
    folder = os.path.join(WORK, 'callgrind', name)
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    status = subprocess.call(['valgrind', '--tool=callgrind', '--trace-children=yes',
                              '--callgrind-out-file=' + os.path.join(folder, '%p')]
                             + list(valgrind_options) + command,
                             stdout=open(os.devnull, 'w'), stderr=open(os.devnull, 'w'), env=ENV)
    if status != 0:
        raise SystemExit('%s: status %d under callgrind' % (' '.join(command), status))
    total = 0
    for process_file in os.listdir(folder):
        for line in open(os.path.join(folder, process_file)):
            if line.startswith('totals:'):
                total += int(line.split()[1])
    return total


def wall_medians(name, commands, rounds, runs, warmup):
    """Median wall time in seconds of each command (hyperfine, no shell), pooled over rounds;
    every round runs all the commands one after the other."""
    times = [[] for _ in commands]
    for round_number in range(rounds):
        report = os.path.join(WORK, 'hyperfine-%s-%d.json' % (name, round_number))
        subprocess.check_call(['hyperfine', '-N', '--style', 'none', '--warmup', str(warmup),
                               '--runs', str(runs), '--export-json', report]
                              + [' '.join(shell_word(word) for word in command) for command in commands],
                              stdout=open(os.devnull, 'w'), env=ENV)
        for pooled, result in zip(times, json.load(open(report))['results']):
            pooled.extend(result['times'])
    return [median(pooled) for pooled in times]


def shell_word(word):
    return word if re.match(r'^[A-Za-z0-9_./:=+-]+$', word) else "'" + word.replace("'", "'\\''") + "'"


def dist_copy(name, add):
    """A copy of build/dist in the work folder with the files of add (name: source) added. A
    core.py takes the place of core.so, compiled as a distribution would ship it: the host
    writes no bytecode."""
    folder = os.path.join(WORK, name)
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    shutil.copytree(DIST, folder, symlinks=True)
    for entry, source in add.items():
        shutil.copy(source, os.path.join(folder, entry))
    if 'core.py' in add:
        os.remove(os.path.join(folder, 'core.so'))
        subprocess.check_call([PYTHON, '-m', 'py_compile', os.path.join(folder, 'core.py')])
    return folder


def whole_launch_rows():
    """(row, command) of every whole launch; the single-file program only when it is built."""
    console = ['--mode', 'client_console']
    plain = os.path.join(BENCH, 'plain_launcher.py')
    rows = [('bare', [PYTHON, '-c', 'pass']),
            ('folder', [os.path.join(DIST, 'quendrill')] + console)]
    if os.path.isfile(SINGLE_FILE):
        rows.append(('single-file', [SINGLE_FILE] + console))
    rows.append(('plain-script', [PYTHON, os.path.join(dist_copy('plain-script', {'main.py': plain}), 'main.py')]
                 + console))
    rows.append(('plain-in-host', [os.path.join(dist_copy('plain-in-host', {'core.py': plain}), 'quendrill')]
                 + console))
    return rows


def check_same_engine_start(rows):
    """Every launch but the bare interpreter starts the console engine: status 0 and the same
    output, the program folder aside."""
    outputs = []
    for row, command in rows:
        if row != 'bare':
            status, out, err = run(command)
            outputs.append((row, status, re.sub(r"program_dir='[^']*'", "program_dir='...'", out), err))
    first_row, _, first_out, first_err = outputs[0]
    for row, status, out, err in outputs:
        if status != 0 or (out, err) != (first_out, first_err):
            raise SystemExit('%s: status %d, printed %r %r; %s printed %r %r'
                             % (row, status, out, err, first_row, first_out, first_err))


def launch_cost(command):
    """(wall seconds, minor faults, major faults, peak resident KiB) of one run of command, its
    output discarded."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    started = time.time()
    pid = os.fork()
    if pid == 0:
        try:
            os.dup2(devnull, 1)
            os.dup2(devnull, 2)
            os.execve(command[0], command, ENV)
        finally:
            os._exit(127)
    status, usage = os.wait4(pid, 0)[1:]
    wall = time.time() - started
    os.close(devnull)
    if status != 0:
        raise SystemExit('%s: status %d' % (' '.join(command), status))
    return wall, usage.ru_minflt, usage.ru_majflt, usage.ru_maxrss


def launch_costs(rows, rounds):
    """{row: [(wall, minor faults, major faults, peak KiB) per round]}: every round runs each command
    once, in an order shuffled anew, so that a change in the machine's load falls on every row alike
    and no row always follows the same one."""
    shuffler = random.Random(rounds)
    for row, command in rows:
        launch_cost(command)
    costs = dict((row, []) for row, _ in rows)
    for _ in range(rounds):
        order = list(rows)
        shuffler.shuffle(order)
        for row, command in order:
            costs[row].append(launch_cost(command))
    return costs


def measure_whole_launch():
    rows = whole_launch_rows()
    check_same_engine_start(rows)
    counts = {}
    for row, command in rows:
        log('callgrind: %s' % row)
        counts[row] = instructions(row, command)
    rounds = LAUNCH_ROUNDS_QUICK if QUICK else LAUNCH_ROUNDS
    log('wall time, faults and peak memory: %d rounds of the whole launches' % rounds)
    costs = launch_costs(rows, rounds)
    launches = {}
    for row, _ in rows:
        walls, minor, major, peak = zip(*costs[row])
        launches[row] = {
            'wall': median(walls),
            # the median of the ratios of each round: each round's load falls on both launches
            'wall x bare': median([wall / bare[0] for wall, bare in zip(walls, costs['bare'])]),
            'minor faults': median(minor), 'major faults': median(major), 'peak KiB': median(peak)}
    return rows, counts, launches


def torrent():
    path = os.path.join(WORK, 'files-%d.torrent' % TORRENT_FILES)
    if not os.path.isfile(path):
        log('writing a torrent of %d files' % TORRENT_FILES)
        subprocess.check_call([PYTHON, os.path.join(BENCH, 'make_torrent.py'), str(TORRENT_FILES), path + '.part'])
        os.rename(path + '.part', path)
    return path


def measure_infohash():
    path = torrent()
    rows = [('infohash', [os.path.join(DIST, 'quendrill'), '--get-infohash', path]),
            ('transmission-show', ['transmission-show', path])]
    ours = run(rows[0][1])
    theirs = re.search(r'Hash: ([0-9a-f]{40})', run(rows[1][1])[1])
    if ours[0] != 0 or not theirs or ours[1].strip() != theirs.group(1):
        raise SystemExit('infohash %r (status %d), transmission-show %r'
                         % (ours[1], ours[0], theirs and theirs.group(1)))
    log('hyperfine: --get-infohash')
    walls = wall_medians('infohash', [c for _, c in rows], 1, 3 if QUICK else 10, 1)
    return rows, dict(zip([row for row, _ in rows], walls)), os.path.getsize(path)


# Rounds of the whole launches; bench/run pins every command to one core.
LAUNCH_ROUNDS = 60
LAUNCH_ROUNDS_QUICK = 10
IN_PROCESS_PATHS = [('dispatch', '`--mode client_console`, the entry point returns at once'),
                    ('version', '`-v`, `SystemExit` caught'),
                    ('unknown_mode', '`--mode no_such_mode`, `SystemExit` caught')]
IN_PROCESS_LAUNCHERS = ['core', 'plain', 'floor']
IN_PROCESS_CALLS = 2000


def measure_in_process():
    engine = os.path.join(WORK, 'fixture-engine')
    if os.path.isdir(engine):
        shutil.rmtree(engine)
    subprocess.check_call([PYTHON, os.path.join(BENCH, 'make_fixture_engine.py'), engine])
    program = [INPROCESS_PROGRAM, '--dirs=%s:%s:%s' % (engine, DIST, BENCH)]
    status, out, err = run(program + ['--check'])
    if status != 0:
        raise SystemExit('the in-process launchers disagree:\n' + out + err)
    per_call = {}
    for path, _ in IN_PROCESS_PATHS:
        for launcher in IN_PROCESS_LAUNCHERS:
            log('callgrind: in process, %s, %s' % (path, launcher))
            total = instructions('in-process-%s-%s' % (path, launcher),
                                 program + ['--count', launcher, path, str(IN_PROCESS_CALLS)],
                                 ['--collect-atstart=no'])
            per_call[path, launcher] = total / float(IN_PROCESS_CALLS)
    return per_call


def read_targets():
    """The rows of the table under '## Targets' in bench/README.md: (row, measure, compared with,
    at most)."""
    text = open(os.path.join(BENCH, 'README.md')).read()
    section = re.search(r'^## Targets\n(.*?)(?=^## |\Z)', text, re.M | re.S).group(1)
    targets = []
    for line in section.splitlines():
        cells = [cell.strip().strip('`') for cell in line.strip().strip('|').split('|')]
        if line.startswith('|') and cells[0] != 'row' and not set(cells[0]) <= set('-: '):
            row, measure, compared, at_most = cells
            if measure not in ('instructions', 'wall time'):
                raise SystemExit('bench/README.md: unknown measure %r' % measure)
            float(at_most)  # a number, or the run stops here rather than after measuring
            targets.append((row, measure, compared, at_most))
    return targets


def verdict(figures, row, compared, at_most):
    """(ratio as printed, verdict): the ratio is rounded to three decimals, then compared. A figure
    given as a ratio already, (row, compared), is taken as it is."""
    if row == 'single-file' and not os.path.isfile(SINGLE_FILE):
        return 'not built', 'not built'
    if (row, compared) in figures:
        ratio = '%.3f' % figures[row, compared]
    elif row in figures and compared in figures:
        ratio = '%.3f' % (figures[row] / float(figures[compared]))
    else:
        raise SystemExit('bench/README.md: a target compares %s with %s; no such row is measured' % (row, compared))
    return ratio, 'met' if float(ratio) <= float(at_most) else 'missed'


def table(header, rows):
    lines = ['| ' + ' | '.join(header) + ' |', '|' + '---|' * len(header)]
    return '\n'.join(lines + ['| ' + ' | '.join(row) + ' |' for row in rows])


def command_text(command):
    text = ' '.join(command)
    for path, name in ((ROOT + os.sep, ''), (PYTHON, 'python2.7')):
        text = text.replace(path, name)
    return '`%s`' % text


def machine():
    model = [line.split(':', 1)[1].strip() for line in open('/proc/cpuinfo') if line.startswith('model name')]
    return '%s, %d cores, load average %s' % (model[0] if model else 'unknown CPU',
                                              os.sysconf('SC_NPROCESSORS_ONLN'),
                                              ' '.join('%.1f' % load for load in os.getloadavg()))


def report(started, targets, per_call, launch_rows, counts, launches, infohash_rows, walls, torrent_size):
    """The results as Markdown."""
    wall_figures = dict(walls)
    for row, _ in launch_rows:
        wall_figures[row, 'bare'] = launches[row]['wall x bare']
    figures = {'instructions': counts, 'wall time': wall_figures}
    target_rows = []
    for row, measure, compared, at_most in targets:
        ratio, outcome = verdict(figures[measure], row, compared, at_most)
        target_rows.append(['`%s` by %s at most %s x `%s`' % (row, measure, at_most, compared), ratio,
                            '**%s**' % outcome])
    launch_table = [['`%s`' % row, command_text(command), '{:,}'.format(counts[row]),
                     '%.3f' % (counts[row] / float(counts['bare'])), '%.1f' % (launches[row]['wall'] * 1000),
                     '%.3f' % launches[row]['wall x bare'], '{:,}'.format(launches[row]['minor faults']),
                     '{:,}'.format(launches[row]['major faults']), '%.1f' % (launches[row]['peak KiB'] / 1024.0)]
                    for row, command in launch_rows]
    if not os.path.isfile(SINGLE_FILE):
        launch_table.insert(2, ['`single-file`', command_text([SINGLE_FILE, '--mode', 'client_console']),
                                'not built', '', '', '', '', '', ''])
    infohash_table = [['`%s`' % row, command_text(command), '%.1f' % (walls[row] * 1000),
                       '%.3f' % (walls[row] / walls['transmission-show'])] for row, command in infohash_rows]
    in_process_table = []
    for path, title in IN_PROCESS_PATHS:
        core, plain, floor = [per_call[path, launcher] for launcher in IN_PROCESS_LAUNCHERS]
        in_process_table.append([title, '{:,.0f}'.format(core), '{:,.0f}'.format(plain), '{:,.0f}'.format(floor),
                                 '%.2f' % ((core - floor) / (plain - floor))])
    return '\n\n'.join([
        '# Start-up cost',
        'Written by `bench/run`, started %s; finished with load average %s. '
        '`bench/README.md` says what each row is and what each target compares.'
        % (started, ' '.join('%.1f' % load for load in os.getloadavg())),
        '## Targets',
        table(['target (bench/README.md)', 'ratio', 'verdict'], target_rows),
        '## Whole launch',
        'Instructions: callgrind, the whole process. Wall time, page faults and peak resident memory: '
        'medians over %d rounds, each running every launch once in a shuffled order, pinned to one core; '
        'wall time x bare is the median of the ratios of each round.' % (LAUNCH_ROUNDS_QUICK if QUICK
                                                                          else LAUNCH_ROUNDS),
        table(['row', 'command', 'instructions', 'x bare', 'wall ms', 'wall x bare', 'minor faults', 'major faults',
               'peak MiB'], launch_table),
        '## `--get-infohash` on a torrent of %s files (%.1f MB)' % ('{:,}'.format(TORRENT_FILES), torrent_size / 1e6),
        table(['row', 'command', 'wall ms', 'x transmission-show'], infohash_table),
        '## One call in process (information)',
        'Instructions per call (callgrind, %s calls after 200 warm-up calls), engine modules already '
        'imported: `core.run`, `plain_launcher.run`, and the floor, the calls the behaviour needs made '
        'through the C API.' % '{:,}'.format(IN_PROCESS_CALLS),
        table(['path', 'core', 'plain', 'floor', '(core - floor) / (plain - floor)'], in_process_table),
    ]) + '\n'


def main():
    if not os.path.isdir(WORK):
        os.makedirs(WORK)
    targets = read_targets()
    started = '%s; %s' % (time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime()), machine())
    per_call = measure_in_process()
    launch_rows, counts, launches = measure_whole_launch()
    infohash_rows, walls, torrent_size = measure_infohash()
    text = report(started, targets, per_call, launch_rows, counts, launches, infohash_rows, walls, torrent_size)
    sys.stdout.write(text)
    open(RESULTS, 'w').write(text)
    log('written to %s' % RESULTS)


if __name__ == '__main__':
    main()

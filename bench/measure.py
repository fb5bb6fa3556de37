"""Start-up cost benchmarks of the launcher; started by bench/run (see there).

Usage: python2.7 bench/measure.py [--quick] [--render-only] [inprocess] [process] [infohash]

With no part named, all three run. --render-only writes the figures of the last run again. Figures go to standard output and, as Markdown, to
bench/results.md (only the parts that ran are replaced there; the others keep their last
figures). Scratch files live in build/benchmarks/work.
"""
import hashlib
import json
import os
import py_compile
import re
import shutil
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
BUILD = os.environ.get('QUENDRILL_BUILD_DIR', os.path.join(ROOT, 'build'))
DIST = os.path.join(BUILD, 'dist')
WORK = os.path.join(BUILD, 'benchmarks', 'work')
INPROCESS_BIN = os.path.join(BUILD, 'benchmarks', 'quendrill_inprocess_bench')
RESULTS = os.path.join(BENCH, 'results.md')
PYTHON = os.path.realpath(sys.executable)
DEVNULL = open(os.devnull, 'w')

QUICK = False
PART_TITLES = [
    ('inprocess', '1. One call of `core.run` in process'),
    ('process', '2. Whole-process launch'),
    ('infohash', '3. `--get-infohash` on large torrents'),
]


def log(text):
    sys.stderr.write(text + '\n')
    sys.stderr.flush()


def median(values):
    values = sorted(values)
    n = len(values)
    if n == 0:
        return float('nan')
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2.0


def clean_env():
    env = dict(os.environ)
    for name in ('PYTHONPATH', 'PYTHONHOME', 'PYTHONDONTWRITEBYTECODE', 'PYTHONVERBOSE'):
        env.pop(name, None)
    return env


def run_capture(args, cwd=None):
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                               env=clean_env())
    out, err = process.communicate()
    return process.returncode, out, err


def callgrind_instructions(args, out_file, extra=()):
    """Instructions counted by callgrind for one run of args (the totals line)."""
    command = ['valgrind', '--tool=callgrind', '--callgrind-out-file=' + out_file] + list(extra) + args
    status = subprocess.call(command, stdout=DEVNULL, stderr=DEVNULL, env=clean_env())
    for line in open(out_file):
        if line.startswith('totals:') or line.startswith('summary:'):
            return int(line.split()[1])
    raise RuntimeError('no totals from callgrind for %r (status %d)' % (args, status))


def hyperfine(commands, runs, warmup, json_file):
    """Runs hyperfine on the commands (lists of words, no shell); returns one list of
    wall times in seconds per command."""
    quoted = [' '.join(shell_quote(word) for word in command) for command in commands]
    args = ['hyperfine', '-N', '--style', 'none', '--warmup', str(warmup), '--runs', str(runs),
            '--export-json', json_file] + quoted
    subprocess.check_call(args, stdout=DEVNULL, env=clean_env())
    data = json.load(open(json_file))
    return [result['times'] for result in data['results']]


def interleaved_cpu_times(commands, rounds):
    """Runs every command once a round, in a new random order each round, and returns for
    each command the list of its CPU times (user + system, seconds, from wait4) and the list
    of its wall times, round by round."""
    import random
    order = list(range(len(commands)))
    cpu = [[] for _ in commands]
    wall = [[] for _ in commands]
    env = clean_env()
    shuffle = random.Random(1).shuffle
    for _ in range(rounds):
        shuffle(order)
        for index in order:
            args = commands[index]
            start = time.time()
            pid = os.fork()
            if pid == 0:
                try:
                    os.dup2(DEVNULL.fileno(), 1)
                    os.dup2(DEVNULL.fileno(), 2)
                    os.execve(args[0], args, env)
                finally:
                    os._exit(127)
            _, status, usage = os.wait4(pid, 0)
            wall[index].append(time.time() - start)
            if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 127:
                raise SystemExit('could not run %r' % (args,))
            cpu[index].append(usage.ru_utime + usage.ru_stime)
    return cpu, wall


def shell_quote(word):
    if re.match(r'^[A-Za-z0-9_./:=+-]+$', word):
        return word
    return "'" + word.replace("'", "'\\''") + "'"


def fmt_int(value):
    return '{:,}'.format(int(round(value)))


def fmt_ms(seconds):
    return '%.2f' % (seconds * 1000.0)


def fmt_ratio(value):
    return '%.2f' % value


def table(header, rows):
    lines = ['| ' + ' | '.join(header) + ' |', '|' + '|'.join('---' for _ in header) + '|']
    for row in rows:
        lines.append('| ' + ' | '.join(str(cell) for cell in row) + ' |')
    return '\n'.join(lines)


# ---------------------------------------------------------------------------------------
# 1. In process

IN_PATHS = [
    ('dispatch', '`--mode client_console` (entry returns at once)'),
    ('version', '`-v` (SystemExit caught)'),
    ('unknown_mode', '`--mode no_such_mode` (SystemExit caught)'),
]
IN_LAUNCHERS = ['core', 'plain', 'floor_py', 'floor_c']


def inprocess():
    fixture = os.path.join(WORK, 'inprocess-engine')
    if os.path.isdir(fixture):
        shutil.rmtree(fixture)
    subprocess.check_call([PYTHON, os.path.join(BENCH, 'make_fixture_engine.py'), fixture])
    dirs = '--dirs=%s:%s:%s' % (fixture, DIST, BENCH)

    log('in process: checking that the launchers agree')
    status, out, err = run_capture([INPROCESS_BIN, dirs, '--check'])
    if status != 0:
        sys.stderr.write(out + err)
        raise SystemExit('the launchers disagree; no figures taken')

    repetitions = 7 if QUICK else 31
    log('in process: Google Benchmark, %d interleaved repetitions of each' % repetitions)
    json_file = os.path.join(WORK, 'inprocess.json')
    status, out, err = run_capture([INPROCESS_BIN, dirs, '--benchmark_repetitions=%d' % repetitions,
                                    '--benchmark_enable_random_interleaving=true',
                                    '--benchmark_min_time=%s' % ('0.02' if QUICK else '0.05'),
                                    '--benchmark_out=' + json_file, '--benchmark_out_format=json'])
    if status != 0:
        sys.stderr.write(out + err)
        raise SystemExit('the in-process benchmark failed')
    samples = {}
    for entry in json.load(open(json_file))['benchmarks']:
        if entry.get('run_type') == 'iteration' and not entry.get('error_occurred'):
            scale = {'ns': 1.0, 'us': 1e3, 'ms': 1e6}[entry.get('time_unit', 'ns')]
            samples.setdefault(entry['run_name'], []).append(entry['cpu_time'] * scale)
    times = dict((name, median(values)) for name, values in samples.items())

    calls = 500 if QUICK else 2000
    log('in process: callgrind, %d calls of each' % calls)
    instructions = {}
    for path, _ in IN_PATHS:
        for launcher in IN_LAUNCHERS:
            out_file = os.path.join(WORK, 'callgrind.inprocess.%s.%s' % (path, launcher))
            total = callgrind_instructions([INPROCESS_BIN, dirs, '--count', launcher, path, str(calls)],
                                           out_file, ['--collect-atstart=no'])
            instructions['%s/%s' % (path, launcher)] = total / float(calls)
    return {'times': times, 'instructions': instructions, 'repetitions': repetitions, 'calls': calls}


def render_inprocess(data):
    times, instructions = data['times'], data['instructions']
    repetitions, calls = data['repetitions'], data['calls']
    lines = []
    lines.append('Engine modules already imported (a fixture engine whose entry point returns at once), '
                 '`use_pycompat` set to False in every launcher. `core` is `core.run`; `plain` is '
                 '`bench/plain_launcher.py`, the same launcher as a plain Python 2 function; the floor is '
                 'the interpreter work the behaviour needs (program directory, `__import__` with the '
                 'fromlist, the member fetch, the entry call; for the exits the print and `sys.exit`), '
                 'once as the plainest Python (`floor_py`, `bench/floor_launcher.py`) and once made '
                 'through the C API (`floor_c`). Time: median CPU time of %d repetitions, '
                 'interleaved at random in one run (Google Benchmark). Instructions: callgrind, %d calls '
                 'after 200 warm-up calls, divided by the number of calls.' % (repetitions, calls))
    lines.append('')
    rows = []
    for path, title in IN_PATHS:
        row = [title]
        for launcher in IN_LAUNCHERS:
            row.append('%s ns / %s' % (fmt_int(times.get('%s/%s' % (path, launcher), float('nan'))),
                                       fmt_int(instructions['%s/%s' % (path, launcher)])))
        rows.append(row)
    lines.append(table(['path (time / instructions per call)', 'core', 'plain', 'floor_py', 'floor_c'], rows))
    lines.append('')
    rows = []
    verdicts = []
    for path, title in IN_PATHS:
        for floor in ('floor_c', 'floor_py'):
            t_floor = times['%s/%s' % (path, floor)]
            t_core = times['%s/core' % path] - t_floor
            t_plain = times['%s/plain' % path] - t_floor
            i_floor = instructions['%s/%s' % (path, floor)]
            i_core = instructions['%s/core' % path] - i_floor
            i_plain = instructions['%s/plain' % path] - i_floor
            rows.append([title, floor, '%s ns / %s' % (fmt_int(t_core), fmt_int(i_core)),
                         '%s ns / %s' % (fmt_int(t_plain), fmt_int(i_plain)),
                         fmt_ratio(t_core / t_plain), fmt_ratio(i_core / i_plain)])
            if path == 'dispatch':
                verdicts.append((floor, t_core / t_plain, i_core / i_plain))
    lines.append(table(['path', 'floor', 'core above floor', 'plain above floor',
                        'ratio (time)', 'ratio (instructions)'], rows))
    lines.append('')
    for floor, by_time, by_instructions in verdicts:
        met = by_time <= 0.2 and by_instructions <= 0.2
        lines.append('- Target (dispatch, module above floor at most 1/5 of the plain launcher above floor), '
                     'against `%s`: ratio %s by time, %s by instructions: **%s**.'
                     % (floor, fmt_ratio(by_time), fmt_ratio(by_instructions), 'met' if met else 'missed'))
    return '\n'.join(lines)


# ---------------------------------------------------------------------------------------
# 2. Whole process

def engine_entries():
    """The engine files a distribution folder holds: the built engine when there is one,
    else the fixture engine."""
    real = os.path.join(DIST, 'pycompat27.pyd')
    if os.path.isfile(real) and os.path.isdir(os.path.join(DIST, 'quendrillengine')):
        return 'built engine (`build/dist`)', {
            'quendrillengine': os.path.join(DIST, 'quendrillengine'),
            'pycompat27.pyd': real}
    fixture = os.path.join(WORK, 'process-engine')
    if os.path.isdir(fixture):
        shutil.rmtree(fixture)
    subprocess.check_call([PYTHON, os.path.join(BENCH, 'make_fixture_engine.py'), fixture])
    return 'fixture engine (the built engine was missing)', {
        'quendrillengine': os.path.join(fixture, 'quendrillengine'),
        'Quendrill': os.path.join(fixture, 'Quendrill')}


def make_folder(name, entries, copies):
    folder = os.path.join(WORK, 'process', name)
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    for entry, source in entries.items():
        os.symlink(source, os.path.join(folder, entry))
    for entry, source in copies.items():
        shutil.copy2(source, os.path.join(folder, entry))
        # the host writes no .pyc files: a Python core is compiled here, as a distribution ships it
        if entry.endswith('.py'):
            py_compile.compile(os.path.join(folder, entry), doraise=True)
    return folder


PROCESS_VARIANTS = [
    ('bare', 'bare interpreter: `python2.7 -c pass`'),
    ('floor', 'host, `core` = floor (`floor_launcher.py` as core.py)'),
    ('module', 'host with `core.so` (the module)'),
    ('plain', 'host, `core` = plain launcher (`plain_launcher.py` as core.py)'),
    ('script', '`python2.7 main.py` (plain launcher run as the script)'),
]
PROCESS_MODES = [('console', ['--mode', 'client_console']), ('version', ['-v'])]


def process():
    engine_name, entries = engine_entries()
    # every folder's host runs on the interpreter the distribution carries
    entries['lib'] = os.path.join(DIST, 'lib')
    host = os.path.join(DIST, 'quendrill')
    folders = {
        'module': make_folder('module', entries, {'quendrill': host, 'core.so': os.path.join(DIST, 'core.so')}),
        'floor': make_folder('floor', entries, {'quendrill': host,
                                                'core.py': os.path.join(BENCH, 'floor_launcher.py')}),
        'plain': make_folder('plain', entries, {'quendrill': host,
                                                'core.py': os.path.join(BENCH, 'plain_launcher.py')}),
        'script': make_folder('script', entries, {'main.py': os.path.join(BENCH, 'plain_launcher.py')}),
    }

    def command(variant, args):
        if variant == 'bare':
            return [PYTHON, '-c', 'pass']
        if variant == 'script':
            return [PYTHON, os.path.join(folders[variant], 'main.py')] + args
        return [os.path.join(folders[variant], 'quendrill')] + args

    commands = []  # (key, command)
    for mode, args in PROCESS_MODES:
        for variant, _ in PROCESS_VARIANTS:
            if variant == 'bare' and mode != 'console':
                continue
            commands.append(('%s/%s' % (variant, mode), command(variant, args)))

    # Same output from every launcher (program folder aside); also writes the .pyc files.
    log('whole process: checking outputs (%s)' % engine_name)
    outputs = {}
    for key, args in commands:
        variant, mode = key.split('/')
        if variant == 'bare':
            continue
        status, out, err = run_capture(args)
        folder = folders[variant]
        text = (status, out.replace(folder, '<dist>'), err.replace(folder, '<dist>'))
        outputs.setdefault(mode, {})[variant] = text
    for mode, by_variant in outputs.items():
        expected = by_variant['module']
        for variant, text in by_variant.items():
            if text != expected:
                raise SystemExit('whole process, %s: %s gives %r, the module %r' % (mode, variant, text, expected))
        log('  %s: status %d, stdout %r' % (mode, expected[0], expected[1]))

    runs_cg = 1 if QUICK else 3
    log('whole process: callgrind, %d run(s) of each command' % runs_cg)
    instructions = {}
    for key, args in commands:
        counts = []
        for i in range(runs_cg):
            out_file = os.path.join(WORK, 'callgrind.process.%s.%d' % (key.replace('/', '.'), i))
            counts.append(callgrind_instructions(args, out_file))
        instructions[key] = (median(counts), min(counts), max(counts))

    rounds = 2 if QUICK else 5
    runs = 30 if QUICK else 100
    log('whole process: hyperfine, %d rounds of %d runs of each command' % (rounds, runs))
    wall = dict((key, []) for key, _ in commands)
    round_medians = dict((key, []) for key, _ in commands)
    for r in range(rounds):
        times = hyperfine([args for _, args in commands], runs, 10,
                          os.path.join(WORK, 'hyperfine.process.%d.json' % r))
        for (key, _), values in zip(commands, times):
            wall[key].extend(values)
            round_medians[key].append(median(values))
    cpu_rounds = 60 if QUICK else 300
    log('whole process: CPU time of %d interleaved rounds' % cpu_rounds)
    cpu_lists, _ = interleaved_cpu_times([args for _, args in commands], cpu_rounds)
    cpu = dict((key, values) for (key, _), values in zip(commands, cpu_lists))
    return {'engine': engine_name, 'instructions': instructions, 'wall': wall, 'cpu': cpu,
            'round_medians': round_medians, 'runs_cg': runs_cg, 'rounds': rounds, 'runs': runs,
            'cpu_rounds': cpu_rounds}


def render_process(data):
    instructions, wall, round_medians, cpu = data['instructions'], data['wall'], data['round_medians'], data['cpu']
    lines = []
    lines.append('Engine: %s. The host is `build/dist/quendrill`, copied into one folder per variant '
                 'beside the engine (symbolic links) and either `core.so` or a `core.py`, so that the '
                 'same program starts the same interpreter and imports `core` in every variant; '
                 'a `core.py` is compiled beforehand, since the host writes no `.pyc` files. The floor (`bench/floor_launcher.py`) makes '
                 'the load-time imports, the program directory, the compatibility importer, the engine '
                 'import and the entry call, or the version print and `sys.exit`, with no scan. '
                 'Instructions: callgrind totals of the whole process (median of %d run(s); min-max '
                 'shown when they differ). Wall time: hyperfine `-N`, %d rounds of %d runs after 10 '
                 'warm-ups; median of all runs; above the floor: median of the per-round differences '
                 'of medians. CPU time: user + system time of the process from `wait4`, %d rounds in '
                 'which every command runs once in random order; above the floor: median of the '
                 'differences within a round. Wall time and CPU time were taken at different moments, '
                 'each under the load of its moment.'
                 % (data['engine'], data['runs_cg'], data['rounds'], data['runs'], data['cpu_rounds']))
    lines.append('')
    rows = []
    for mode, args in PROCESS_MODES:
        for variant, title in PROCESS_VARIANTS:
            key = '%s/%s' % (variant, mode)
            if key not in instructions:
                continue
            ir, low, high = instructions[key]
            spread = '' if low == high else ' (%s-%s)' % (fmt_int(low), fmt_int(high))
            rows.append(['`%s`' % ' '.join(args) if variant != 'bare' else '', title,
                         fmt_int(ir) + spread, fmt_ms(median(wall[key])), fmt_ms(median(cpu[key]))])
    lines.append(table(['arguments', 'variant', 'instructions', 'wall ms', 'CPU ms'], rows))
    lines.append('')
    rows = []
    verdicts = []
    for mode, args in PROCESS_MODES:
        floor = 'floor/' + mode
        floor_ir = instructions[floor][0]
        for variant in ('module', 'plain', 'script'):
            key = '%s/%s' % (variant, mode)
            ir = instructions[key][0]
            extra_ir = ir - floor_ir
            wall_diffs = [a - b for a, b in zip(round_medians[key], round_medians[floor])]
            extra_wall = median(wall_diffs)
            extra_cpu = median([a - b for a, b in zip(cpu[key], cpu[floor])])
            share_cpu = 100.0 * extra_cpu / median(cpu[key])
            rows.append(['`%s`' % ' '.join(args), variant, fmt_int(extra_ir),
                         '%.3f%%' % (100.0 * extra_ir / ir),
                         '%s (%s to %s)' % (fmt_ms(extra_wall), fmt_ms(min(wall_diffs)), fmt_ms(max(wall_diffs))),
                         '%s (%.2f%%)' % (fmt_ms(extra_cpu), share_cpu)])
            if variant == 'module':
                verdicts.append((args, 100.0 * extra_ir / ir, share_cpu))
    lines.append(table(['arguments', 'variant', 'instructions above floor', 'share of its instructions',
                        'wall ms above floor (per-round range)', 'CPU ms above floor (share)'], rows))
    lines.append('')
    lines.append('The bare interpreter runs %s instructions; the floor with `--mode client_console` %s.'
                 % (fmt_int(instructions['bare/console'][0]), fmt_int(instructions['floor/console'][0])))
    lines.append('')
    for args, share_ir, share_cpu in verdicts:
        lines.append('- Target (the module adds at most 1%%), `%s`: %.3f%% by instructions, %.2f%% by CPU '
                     'time: **%s**.' % (' '.join(args), share_ir, share_cpu,
                                        'met' if share_ir <= 1.0 else 'missed'))
    return '\n'.join(lines)


# ---------------------------------------------------------------------------------------
# 3. --get-infohash

SIZES = [1, 1000, 10000, 100000]


def torrent_file(count):
    folder = os.path.join(WORK, 'torrents')
    if not os.path.isdir(folder):
        os.makedirs(folder)
    path = os.path.join(folder, 'files-%d.torrent' % count)
    if not os.path.isfile(path):
        log('infohash: writing a torrent of %d files' % count)
        subprocess.check_call([PYTHON, os.path.join(BENCH, 'make_torrent.py'), str(count), path + '.part'])
        os.rename(path + '.part', path)
    return path


def peak_memory_and_time(args, runs):
    """Median elapsed seconds and median peak resident kB from /usr/bin/time."""
    elapsed, peak = [], []
    for i in range(runs):
        process = subprocess.Popen(['/usr/bin/time', '-f', '%e %M'] + args, stdout=DEVNULL,
                                   stderr=subprocess.PIPE, env=clean_env())
        _, err = process.communicate()
        fields = err.strip().splitlines()[-1].split()
        elapsed.append(float(fields[0]))
        peak.append(int(fields[1]))
    return median(elapsed), median(peak)


INFOHASH_TOOLS = ['quendrill', 'transmission-show', 'transmission-show -m']


def infohash_command(tool, path):
    if tool == 'quendrill':
        return [os.path.join(DIST, 'quendrill'), '--get-infohash', path]
    return tool.split() + [path]


def infohash():
    if not os.path.isfile(os.path.join(DIST, 'pycompat27.pyd')):
        raise SystemExit('infohash: build/dist/pycompat27.pyd is missing (build the engine first)')
    files = [(count, torrent_file(count)) for count in SIZES]

    log('infohash: checking the infohash against transmission-show and a digest of the info dictionary')
    for count, path in files:
        status, out, err = run_capture(infohash_command('quendrill', path))
        ours = out.strip()
        _, out_t, _ = run_capture(['transmission-show', path])
        match = re.search(r'Hash: ([0-9a-f]{40})', out_t)
        theirs = match.group(1) if match else None
        data = open(path, 'rb').read()
        start = data.index('4:infod') + len('4:info')
        reference = hashlib.sha1(data[start:-1]).hexdigest()
        if status != 0 or ours != theirs or ours != reference:
            raise SystemExit('infohash of %s: quendrill %r (status %d, %r), transmission-show %r, '
                             'digest %r' % (path, ours, status, err, theirs, reference))

    figures = {}
    sizes = {}
    for count, path in files:
        sizes[str(count)] = os.path.getsize(path)
        runs = 3 if QUICK else (5 if count >= 100000 else 10)
        log('infohash: %d files, %d runs of each tool' % (count, runs))
        times = hyperfine([infohash_command(tool, path) for tool in INFOHASH_TOOLS], runs, 1,
                          os.path.join(WORK, 'hyperfine.infohash.%d.json' % count))
        for tool, values in zip(INFOHASH_TOOLS, times):
            elapsed, peak = peak_memory_and_time(infohash_command(tool, path), 3 if QUICK else 5)
            figures['%s|%d' % (tool, count)] = (median(values), elapsed, peak)
    return {'figures': figures, 'sizes': sizes}


def render_infohash(data):
    sizes = data['sizes']

    def fig(tool, count):
        return data['figures']['%s|%d' % (tool, count)]

    lines = []
    lines.append('Torrents written by `bench/make_torrent.py` (two path components a file, 16 KiB pieces, '
                 'made-up digests). Every infohash was checked against transmission-show and against the '
                 'SHA-1 of the info dictionary\'s bytes. Time: hyperfine `-N` median; `/usr/bin/time -f '
                 '\'%e %M\'`: median elapsed seconds and median peak resident set of separate runs. '
                 '`transmission-show` prints the whole file list (to /dev/null); `-m` prints only the '
                 'magnet link.')
    lines.append('')
    rows = []
    for count in SIZES:
        for tool in INFOHASH_TOOLS:
            t, elapsed, peak = fig(tool, count)
            rows.append([fmt_int(count), '%.2f' % (sizes[str(count)] / 1e6), tool, fmt_ms(t),
                         '%.2f' % elapsed, '%.1f' % (peak / 1024.0)])
    lines.append(table(['files', 'MB', 'tool', 'hyperfine ms', '/usr/bin/time s', 'peak MiB'], rows))
    lines.append('')
    rows = []
    for tool in INFOHASH_TOOLS:
        base_t, _, base_m = fig(tool, 1)
        row = [tool]
        for low, high in zip(SIZES[1:], SIZES[2:]):
            growth_t = (fig(tool, high)[0] - base_t) / max(fig(tool, low)[0] - base_t, 1e-9)
            growth_m = (fig(tool, high)[2] - base_m) / float(max(fig(tool, low)[2] - base_m, 1))
            row.append('%.1f / %.1f' % (growth_t, growth_m))
        largest = SIZES[-1]
        per_mb_t = (fig(tool, largest)[0] - base_t) / (sizes[str(largest)] / 1e6)
        per_mb_m = (fig(tool, largest)[2] - base_m) / 1024.0 / (sizes[str(largest)] / 1e6)
        row.append('%.1f ms / %.2f MiB' % (per_mb_t * 1000.0, per_mb_m))
        rows.append(row)
    lines.append('Growth: the figure above the 1-file run at the larger size divided by the one at the '
                 'smaller size (10 is linear); and the figure above the 1-file run per MB of metainfo '
                 'on the largest.')
    lines.append('')
    lines.append(table(['tool', '1k to 10k files (time / memory)', '10k to 100k files (time / memory)',
                        'per MB on the largest (time / memory)'], rows))
    lines.append('')
    largest = SIZES[-1]
    ours = fig('quendrill', largest)
    for other in INFOHASH_TOOLS[1:]:
        theirs = fig(other, largest)
        met = ours[0] <= theirs[0] and ours[2] * 2 <= theirs[2]
        lines.append('- Target against `%s` on %s files: time %s ms vs %s ms (%.2fx), peak %.1f vs %.1f MiB '
                     '(%.2fx): **%s**.' % (other, fmt_int(largest), fmt_ms(ours[0]), fmt_ms(theirs[0]),
                                           ours[0] / theirs[0], ours[2] / 1024.0, theirs[2] / 1024.0,
                                           ours[2] / float(theirs[2]), 'met' if met else 'missed'))
    base = fig('quendrill', 1)
    growth_t = (fig('quendrill', largest)[0] - base[0]) / max(fig('quendrill', SIZES[-2])[0] - base[0], 1e-9)
    growth_m = (fig('quendrill', largest)[2] - base[2]) / float(max(fig('quendrill', SIZES[-2])[2] - base[2], 1))
    lines.append('- Target (linear growth; taken as within 20%% of 10x from 10k to 100k files): time %.1fx, '
                 'memory %.1fx: **%s**.' % (growth_t, growth_m,
                                            'met' if growth_t <= 12 and growth_m <= 12 else 'missed'))
    return '\n'.join(lines)


# ---------------------------------------------------------------------------------------

def machine_line():
    cpu = 'unknown CPU'
    try:
        for line in open('/proc/cpuinfo'):
            if line.startswith('model name'):
                cpu = line.split(':', 1)[1].strip()
                break
    except IOError:
        pass
    return '%s, %d cores, load average %s; %s' % (
        cpu, os.sysconf('SC_NPROCESSORS_ONLN'), ' '.join('%.2f' % x for x in os.getloadavg()),
        time.strftime('%Y-%m-%d %H:%M'))


def write_results(sections):
    """Replaces the sections that ran in results.md, keeping the others."""
    old = {}
    if os.path.isfile(RESULTS):
        text = open(RESULTS).read()
        parts = re.split(r'^## ', text, flags=re.M)
        for part in parts[1:]:
            title = part.split('\n', 1)[0].strip()
            old[title] = '## ' + part.rstrip() + '\n'
    out = ['# Start-up cost benchmarks', '',
           'Written by `bench/run`; each section names the machine and its load average when it was '
           'measured. Instruction counts (callgrind) are the stable figures; times on a shared machine '
           'swing with its load.', '']
    for key, title in PART_TITLES:
        if key in sections:
            out.append('## %s\n\n_Measured on %s._\n\n%s\n' % (title, sections[key][0], sections[key][1]))
        elif title in old:
            out.append(old[title])
    handle = open(RESULTS, 'w')
    handle.write('\n'.join(out))
    handle.close()


def main(argv):
    global QUICK
    parts = [arg for arg in argv if not arg.startswith('--')]
    QUICK = '--quick' in argv
    render_only = '--render-only' in argv
    unknown = [p for p in parts if p not in ('inprocess', 'process', 'infohash')]
    if unknown:
        raise SystemExit('unknown part: %s' % ' '.join(unknown))
    if not parts:
        parts = ['inprocess', 'process', 'infohash']
    if not os.path.isdir(WORK):
        os.makedirs(WORK)
    measures = {'inprocess': inprocess, 'process': process, 'infohash': infohash}
    renders = {'inprocess': render_inprocess, 'process': render_process, 'infohash': render_infohash}
    sections = {}
    for key, title in PART_TITLES:
        if key not in parts:
            continue
        saved = os.path.join(WORK, '%s.figures.json' % key)
        if render_only:
            data = json.load(open(saved))
        else:
            data = measures[key]()
            data['measured'] = machine_line()
            json.dump(data, open(saved, 'w'), indent=1, sort_keys=True)
        sections[key] = (data['measured'], renders[key](data))
        print '## %s\n\n%s\n' % (title, sections[key][1])
        sys.stdout.flush()
    write_results(sections)
    log('figures written to %s' % RESULTS)


if __name__ == '__main__':
    main(sys.argv[1:])

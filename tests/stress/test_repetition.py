"""Reference counts and memory of run under repetition.

One process calls run thousands of times for every way a call can end: each mode's entry point
returning, the version and infohash reports, each misuse, an interrupted entry point, each argument
TypeError, and the failure policy (core.os rebound to an object whose _exit returns). Afterwards
the reference counts of what run is given, fetches and raises, and the number of objects the
collector tracks, must be exactly what they were after the warm-up, and the resident size must not
have grown by RESIDENT_BOUND or more. On a debug interpreter, which keeps the total of all reference
counts (sys.gettotalrefcount), every case is then called CALLS_PER_CASE times more after a warm-up
of its own, and the total must not have changed over those calls.

    test_repetition.py [--rounds N] [unittest arguments]

By default each test makes ROUNDS rounds of all 27 cases (135,000 calls), a few seconds. A long
run, 1,350,000 calls a test, is the same test with more rounds:

    QUENDRILL_PYTHON=$(pyenv prefix 2.7.18)/bin/python2.7 QUENDRILL_DIST_DIR=$PWD/build/dist \
        $QUENDRILL_PYTHON tests/stress/test_repetition.py --rounds 50000
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'module'))
import harness  # noqa: E402

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'repetition_driver.py')

ROUNDS = 5000
WARMUP = 50
CALLS_PER_CASE = 2000
RESIDENT_BOUND = 1 << 20  # 1 MiB

FIXTURE = {
    'quendrill_fixture.py': '''
        STOP = KeyboardInterrupt('stop')
        FAIL = ValueError('fail')
        BAD = ValueError('bad torrent')

        def act(params):
            if params and params[0] == 'interrupt':
                raise STOP
            if params and params[0] == 'fail':
                raise FAIL
        ''',
    'Quendrill/__init__.py': '',
    'Quendrill/version.py': "VERSION = '3.1.4'\nVERSION_REV = 'r1592'\n",
    'Quendrill/Core/__init__.py': '',
    'Quendrill/Core/TorrentDef.py': '''
        import quendrill_fixture as fixture

        class Unprintable(Exception):
            def __str__(self):
                raise RuntimeError('no text')

        class TorrentDef(object):
            def get_infohash(self):
                return '\\x01\\xab\\x7f'

            @staticmethod
            def load(path):
                if path == 'good.torrent':
                    return TorrentDef()
                if path == 'unprintable.torrent':
                    raise Unprintable()
                raise fixture.BAD
        ''',
    'Quendrill/Tools/__init__.py': '',
    'Quendrill/Tools/createlivestream.py': '''
        import quendrill_fixture as fixture

        def main(apptype, params):
            if params and params[0] == 'fail':
                raise fixture.FAIL
            fixture.act(params)
        ''',
    'Quendrill/Tools/createnode.py': '''
        import quendrill_fixture as fixture

        def main(apptype, params, fake_client=False):
            fixture.act(params)
        ''',
    'Quendrill/Tools/create_multi_torrent.py': '''
        import quendrill_fixture as fixture

        def main(params):
            fixture.act(params)
        ''',
    'Quendrill/Tools/createtracker.py': '''
        import quendrill_fixture as fixture

        def main(apptype, params):
            fixture.act(params)
        ''',
    'Quendrill/Plugin/__init__.py': '',
    'Quendrill/Plugin/EngineConsole.py': 'def start(apptype, program_dir):\n    pass\n',
    'Quendrill/Plugin/EngineGtk.py': 'def start(apptype, program_dir):\n    pass\n',
    'Quendrill/Plugin/EngineWx.py': 'def start(apptype, program_dir):\n    pass\n',
}


def read_report(path):
    report = {'refcount': [], 'total-refs': [], 'failure': []}
    for line in open(path).read().splitlines():
        key, _, rest = line.partition(' ')
        if key in ('refcount', 'total-refs'):
            name, before, after = rest.split('|')
            report[key].append((name, int(before), int(after)))
        elif key == 'failure':
            report['failure'].append(rest)
        else:
            report[key] = [int(value) for value in rest.split()]
    return report


class RepetitionTest(harness.SandboxTestCase):
    rounds = ROUNDS

    def repeat(self, pycompat):
        for name, text in FIXTURE.items():
            self.box.write(name, text)
        if pycompat:
            for name, text in harness.QUIET_COMPAT.items():
                self.box.write(name, text)
        report_path = self.box.path('report.txt')
        args = ['--report', report_path, '--rounds', str(self.rounds), '--warmup', str(WARMUP),
                '--calls-per-case', str(CALLS_PER_CASE)]
        if pycompat:
            args.append('--pycompat')
        env = None
        if os.environ.get('QUENDRILL_PRELOAD'):
            # Under AddressSanitizer freed blocks wait in a quarantine of up to 256 MiB before they
            # are used again, which the resident size would show as growth. Here, and only here,
            # blocks are used again at once; the sanitizer still checks every access.
            env = {'ASAN_OPTIONS': os.environ.get('ASAN_OPTIONS', '') + ':quarantine_size_mb=0'}
        result = self.box.run(open(DRIVER).read(), args=args, env=env)
        expected_out = '' if pycompat else 'not using pycompat\n'
        self.assertEqual((result.status, result.out, result.err), (0, expected_out, ''))
        report = read_report(report_path)

        self.assertEqual(report['failure'], [])
        self.assertEqual(report['cases'], [27])
        self.assertEqual(report['calls'], [27 * self.rounds])
        drift = [(name, before, after) for name, before, after in report['refcount']
                 if before != after]
        self.assertEqual(drift, [])
        self.assertTrue(len(report['refcount']) >= 40, report['refcount'])
        objects_before, objects_after = report['gc-objects']
        self.assertEqual(objects_after, objects_before)
        self.assertEqual(report['gc-garbage'], [0, 0])
        start, peak, end = report['resident']
        self.assertLess(peak - start, RESIDENT_BOUND,
                        'resident size grew from %d to %d bytes (last %d) over %d calls'
                        % (start, peak, end, 27 * self.rounds))
        sys.stderr.write('\n%s: %d calls, resident %d -> peak %d, last %d bytes (growth %d)\n'
                         % ('pycompat' if pycompat else 'plain', 27 * self.rounds, start, peak,
                            end, peak - start))
        if harness.DEBUG_INTERPRETER:
            self.check_total_refs(report)

    def check_total_refs(self, report):
        """Every case was measured, and no call changed the interpreter's total reference count."""
        self.assertEqual(len(report['total-refs']), report['cases'][0])
        growth = [(name, after - before) for name, before, after in report['total-refs']]
        self.assertEqual([(name, grown) for name, grown in growth if grown != 0], [])
        sys.stderr.write('total reference count over %d calls of each of the %d cases, after a '
                         'warm-up of %d calls: growth %s\n'
                         % (CALLS_PER_CASE, len(growth), WARMUP, sorted(set(g for _, g in growth))))

    def test_plain(self):
        """Without the compatibility importer (the probe at load fails)."""
        self.repeat(pycompat=False)

    def test_with_compat_importer(self):
        """With the compatibility importer: every call that enters the body inserts its hook and
        path entry, which the driver takes away again after each call."""
        self.repeat(pycompat=True)


if __name__ == '__main__':
    if '--rounds' in sys.argv:
        at = sys.argv.index('--rounds')
        RepetitionTest.rounds = int(sys.argv[at + 1])
        del sys.argv[at:at + 2]
    harness.main()

"""Threads calling run at the same time: each failure names the failing statement of its own thread.

The fixture's entry points and torrent loader sleep before they fail (the interpreter lock is
released there), and the module's stand-in for sys.exit sleeps in its destructor, which the module
runs between recording where sys.exit failed and adding the traceback entry for it. Every thread
checks the tracebacks, the output and the handled exception of its own calls (threads_driver.py).

On a debug interpreter the interpreter's total reference count (sys.gettotalrefcount) must be the
same before and after the rounds that follow the warm-up rounds.

    test_threads.py [--rounds N] [unittest arguments]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'module'))
import harness  # noqa: E402

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'threads_driver.py')

THREADS = 4
WARMUP = 5
ROUNDS = 40

# Each entry point's failing statement carries a tag, by which the driver finds its line.
FIXTURE = {
    'fixture_threads.py': '''
        import threading
        import time

        class Abort(BaseException):
            pass

        lock = threading.Lock()
        active = [0]
        overlaps = [0]
        most_at_once = [0]

        def pause():
            """Sleeps, letting other threads run; counts how often another one was asleep too."""
            lock.acquire()
            active[0] += 1
            if active[0] > 1:
                overlaps[0] += 1
            most_at_once[0] = max(most_at_once[0], active[0])
            lock.release()
            time.sleep(0.0002)
            lock.acquire()
            active[0] -= 1
            lock.release()

        def error(params):
            kind, token = params[0], params[1]
            if kind == 'abort':
                return Abort(token)
            if kind == 'interrupt':
                return KeyboardInterrupt(token)
            return ValueError(token)
        ''',
    'Quendrill/__init__.py': '',
    'Quendrill/version.py': "VERSION = '2.7'\nVERSION_REV = 'r18'\n",
    'Quendrill/Core/__init__.py': '',
    'Quendrill/Core/TorrentDef.py': '''
        import fixture_threads as fx

        class TorrentDef(object):
            def get_infohash(self):
                return '\\xab\\xcd'

            @staticmethod
            def load(path):
                fx.pause()
                if path == 'good':
                    return TorrentDef()
                raise ValueError(path)  # raise:load
        ''',
    'Quendrill/Tools/__init__.py': '',
    'Quendrill/Tools/createlivestream.py': '''
        import fixture_threads as fx

        def main(apptype, params):
            fx.pause()
            raise fx.error(params)  # raise:stream
        ''',
    'Quendrill/Tools/createnode.py': '''
        import fixture_threads as fx

        def main(apptype, params, fake_client=False):
            fx.pause()
            if fake_client:
                raise fx.error(params)  # raise:cnode
            raise fx.error(params)  # raise:node
        ''',
    'Quendrill/Tools/create_multi_torrent.py': '''
        import fixture_threads as fx

        def main(params):
            fx.pause()
            raise fx.error(params)  # raise:create_multi_stream
        ''',
    'Quendrill/Tools/createtracker.py': '''
        import fixture_threads as fx

        def main(apptype, params):
            fx.pause()
            raise fx.error(params)  # raise:tracker
        ''',
}


def read_report(path):
    report = {'failure': []}
    for line in open(path).read().splitlines():
        key, _, rest = line.partition(' ')
        if key == 'failure':
            report['failure'].append(rest)
        else:
            report[key] = [int(value) for value in rest.split()]
    return report


class ThreadsTest(harness.SandboxTestCase):
    rounds = ROUNDS

    def test_concurrent_failures_name_their_own_statements(self):
        for name, text in FIXTURE.items():
            self.box.write(name, text)
        report_path = self.box.path('report.txt')
        result = self.box.run(open(DRIVER).read(), args=[
            '--report', report_path, '--threads', str(THREADS), '--warmup', str(WARMUP),
            '--rounds', str(self.rounds)])
        self.assertEqual((result.status, result.out, result.err), (0, 'not using pycompat\n', ''))
        report = read_report(report_path)
        self.assertEqual(report['failure'], [])
        # 5 modes x (2 pass-through kinds + the failure policy) + 6 exits
        self.assertEqual(report['jobs'], [21])
        self.assertEqual(report['calls'], [THREADS * (WARMUP + self.rounds) * 21])
        # The threads did run into each other: some thread slept while another one was asleep.
        self.assertGreater(report['overlaps'][0], 0)
        self.assertGreaterEqual(report['most-at-once'][0], 2)
        sys.stderr.write('\n%d threads x %d rounds: %d calls, %d overlapping sleeps, at most %d '
                         'threads asleep at once\n' % (THREADS, WARMUP + self.rounds, report['calls'][0],
                                                        report['overlaps'][0], report['most-at-once'][0]))
        if harness.DEBUG_INTERPRETER:
            before, after = report['total-refs']
            self.assertEqual(after - before, 0)
            sys.stderr.write('total reference count over the %d calls after the warm-up: %d -> %d\n'
                             % (THREADS * self.rounds * 21, before, after))


if __name__ == '__main__':
    if '--rounds' in sys.argv:
        at = sys.argv.index('--rounds')
        ThreadsTest.rounds = int(sys.argv[at + 1])
        del sys.argv[at:at + 2]
    harness.main()

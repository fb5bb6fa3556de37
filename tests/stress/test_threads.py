"""Threads calling run at the same time: each failure names the failing statement of its own thread.

The fixture's entry points and torrent loader wait before they fail until every thread is waiting
there too (the interpreter lock is released meanwhile), and so does the destructor of the module's
stand-in for sys.exit, which the module runs between recording where sys.exit failed and adding the
traceback entry for it: each such point is passed by all threads together. Every thread checks the
tracebacks, the output and the handled exception of its own calls (threads_driver.py).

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

        class Abort(BaseException):
            pass

        meeting = threading.Condition(threading.Lock())
        members = [0]
        waiting = [0]
        released = [0]
        meetings = [0]
        most_at_once = [0]

        def expect(count):
            """Sets how many threads meet in pause()."""
            members[0] = count

        def release_all():
            if waiting[0] > 1:
                meetings[0] += 1
            waiting[0] = 0
            released[0] += 1
            meeting.notify_all()

        def pause():
            """Waits until every member thread is in pause(), then lets them all go on."""
            meeting.acquire()
            try:
                waiting[0] += 1
                most_at_once[0] = max(most_at_once[0], waiting[0])
                if waiting[0] >= members[0]:
                    release_all()
                    return
                release = released[0]
                while released[0] == release:
                    meeting.wait()
            finally:
                meeting.release()

        def leave():
            """A member thread ends: the others no longer wait for it."""
            meeting.acquire()
            try:
                members[0] -= 1
                if waiting[0] and waiting[0] >= members[0]:
                    release_all()
            finally:
                meeting.release()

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
        # The threads did run into each other: all of them met in the fixture, and went on together.
        self.assertEqual(report['most-at-once'], [THREADS])
        self.assertGreater(report['meetings'][0], 0)
        sys.stderr.write('\n%d threads x %d rounds: %d calls, %d meetings of the threads\n'
                         % (THREADS, WARMUP + self.rounds, report['calls'][0], report['meetings'][0]))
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

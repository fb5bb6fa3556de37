"""How the host program ends the process once the engine is done: its streams written out or the
failure reported, interrupts and closed pipes ending it by their signals, and its own usage text."""
import os
import signal
import subprocess
import unittest

import disttest
from disttest import harness

FULL_DISK = 'quendrill: cannot write standard output: [Errno 28] No space left on device\n'
CLOSED_OUTPUT = 'quendrill: cannot write standard output: [Errno 9] Bad file descriptor\n'


# The engine's modes as the usage text lists them, in their order, with their descriptions.
MODES = [
    ('stream', 'live-stream creation'),
    ('node', 'a node'),
    ('create_multi_stream', 'multi-stream creation'),
    ('cnode', 'a node as a fake client'),
    ('client_console', 'the engine with a console front end'),
    ('client_gtk', 'the engine with a GTK front end'),
    ('client_wx', 'the engine with a wx front end'),
    ('tracker', 'a tracker'),
]


class EndingTest(harness.TestCase):
    def setUp(self):
        self.dist = disttest.probe_dist()

    def tearDown(self):
        self.dist.close()

    def run_host(self, args, stdout=subprocess.PIPE, close_stdout=False):
        """Runs the host with standard output as given; returns (status, stdout or None, stderr)."""
        preexec = None
        if close_stdout:
            preexec = lambda: os.close(1)
        process = subprocess.Popen([self.dist.program] + list(args), cwd=self.dist.root,
                                   env=harness.child_env(), stdout=stdout, stderr=subprocess.PIPE,
                                   preexec_fn=preexec)
        out, err = process.communicate()
        harness.check_no_sanitizer_report(args, harness.Result(process.returncode, out, err))
        return process.returncode, out, err

    def test_output_written_out_before_the_end(self):
        # stdout is a pipe, so the interpreter buffers it: what the engine, its last thread and its
        # exit functions wrote is all there when the process has ended
        rows = [
            (['-v'], 'version: 9.8 revision: probe\n', 0),
            (['--mode', 'tracker'], 'tracker output\n', 0),
            (['--mode', 'tracker', 'exit', '3'], 'tracker output\n', 3),
            (['--mode', 'tracker', 'thread'], 'tracker output\nthread output\n', 0),
            (['--mode', 'tracker', 'atexit'], 'tracker output\nexit function output\n', 0),
        ]
        for args, out, status in rows:
            self.assertEqual(self.run_host(args), (status, out, ''), args)

    def test_a_failed_write_is_reported_and_fails(self):
        full = open('/dev/full', 'w')
        try:
            rows = [
                (['-v'], dict(stdout=full), (1, None, FULL_DISK)),
                (['--mode', 'tracker'], dict(stdout=full), (1, None, FULL_DISK)),
                (['--mode', 'tracker', 'thread'], dict(stdout=full), (1, None, FULL_DISK)),
                (['--mode', 'tracker', 'atexit'], dict(stdout=full), (1, None, FULL_DISK)),
                # a status the engine asked for stays, failure or not
                (['--mode', 'tracker', 'exit', '3'], dict(stdout=full), (3, None, FULL_DISK)),
                (['-v'], dict(stdout=None, close_stdout=True), (1, None, CLOSED_OUTPUT)),
                (['--mode', 'tracker'], dict(stdout=None, close_stdout=True), (1, None, CLOSED_OUTPUT)),
            ]
            for args, how, expected in rows:
                self.assertEqual(self.run_host(args, **how), expected, (args, how))
        finally:
            full.close()

    def test_a_closed_pipe_ends_quietly_by_its_signal(self):
        for args in (['-v'], ['--mode', 'tracker'], ['--mode', 'tracker', 'exit', '3']):
            reader, writer = os.pipe()
            os.close(reader)
            try:
                status, out, err = self.run_host(args, stdout=writer)
            finally:
                os.close(writer)
            self.assertEqual((status, err), (-signal.SIGPIPE, ''), args)

    def test_interrupted_engine_ends_by_the_signal_without_a_traceback(self):
        # SIGINT as a terminal leaves it, even where the test runs with it ignored
        process = subprocess.Popen([self.dist.program, '--mode', 'tracker', 'wait'], cwd=self.dist.root,
                                   env=harness.child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.assertEqual(process.stdout.readline(), 'tracker output\n')
        process.send_signal(signal.SIGINT)
        out, err = process.communicate()
        self.assertEqual((process.returncode, out, err), (-signal.SIGINT, '', ''))
        # a KeyboardInterrupt the engine raises itself ends the same way
        self.assertEqual(self.run_host(['--mode', 'tracker', 'keyboard']),
                         (-signal.SIGINT, 'tracker output\n', ''))

    def test_usage_text(self):
        for args in (['--help'], ['-h']):
            status, out, err = self.run_host(args)
            self.assertEqual((status, err), (0, ''), args)
            self.assertTrue(out.startswith('usage: quendrill --mode MODE'), out)
            for word in ('-v, --version', '--get-infohash PATH', '-h, --help'):
                self.assertIn('\n  %s ' % word, out)
            modes = out.split('\nmodes:\n', 1)[1].split('\n\n', 1)[0].splitlines()
            self.assertEqual([tuple(line.split(None, 1)) for line in modes], MODES)
        # anywhere but alone, they are the engine's arguments
        self.assertEqual(self.run_host(['--help', '--mode', 'tracker']), (0, 'tracker output\n', ''))
        self.assertEqual(self.run_host(['-h', 'x']), (1, 'missing --mode parameter\n', ''))
        self.assertEqual(self.run_host(['--mode', 'tracker', '--help']), (0, 'tracker output\n', ''))
        full = open('/dev/full', 'w')
        try:
            self.assertEqual(self.run_host(['--help'], stdout=full),
                             (1, None, 'quendrill: cannot write standard output: No space left on device\n'))
        finally:
            full.close()


if __name__ == '__main__':
    unittest.main()

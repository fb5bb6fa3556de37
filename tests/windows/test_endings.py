"""How a run of the Windows distribution ends, under Wine: the engine's sys.exit, a failure, a
KeyboardInterrupt, and for the folder and the single file a closed pipe and a full disk (Ctrl+C itself needs a console, which Wine
without a display does not give: not tested here)."""
import os
import shutil
import subprocess

import wintest

# What Windows gives a console program ended by Ctrl+C, STATUS_CONTROL_C_EXIT, as Wine passes it
# on: its low byte.
INTERRUPTED_STATUS = 0xC000013A & 0xFF
# The folder's program and the single file.
PROGRAMS = [os.path.join(wintest.DIST_DIR, 'quendrill.exe'), wintest.ONEFILE]


class EndingsTest(wintest.TestCase):
    def dist_with_console(self, body):
        """A copy of the folder whose console mode runs ``body`` in start()."""
        dist = wintest.copy_dist(self.work)
        engine = os.path.join(self.work, 'engine')
        shutil.copytree(os.path.join(wintest.SOURCE_DIR, 'engine', 'Quendrill'),
                        os.path.join(engine, 'Quendrill'))
        open(os.path.join(engine, 'Quendrill', 'Plugin', 'EngineConsole.py'), 'w').write(
            'import sys\n\ndef start(apptype, program_dir):\n    %s\n' % body)
        status = subprocess.call(wintest.tool_command('engine_archive') + [
                                  '--engine', engine, '--version', '1.0', '--revision', 'r1',
                                  '--output', os.path.join(dist, 'pycompat27.pyd')],
                                 cwd=wintest.TOOLS_DIR)
        self.assertEqual(status, 0)
        return os.path.join(dist, 'quendrill.exe')

    def test_how_the_engine_ends(self):
        # start()'s body, stdout, the end of stderr, status
        rows = [("sys.stdout.write('ran\\n')", 'ran\n', '', 0),
                ('sys.exit(7)', '', '', 7),
                ('sys.exit(None)', '', '', 0),
                ("sys.exit('stopped here')", '', 'stopped here\n', 1),
                ("raise ValueError('engine failed')", '', 'ValueError: engine failed\n', 1),
                ('raise KeyboardInterrupt', '', '', INTERRUPTED_STATUS)]
        for body, out, err_end, status in rows:
            program = self.dist_with_console(body)
            result = wintest.run(program, ['--mode', 'client_console'])
            self.assertEqual((result.status, result.out), (status, out), (body, result))
            self.assertTrue(result.err.endswith(err_end) and (err_end or not result.err),
                            (body, result))
            shutil.rmtree(os.path.dirname(program))
            shutil.rmtree(os.path.join(self.work, 'engine'))

    def test_closed_pipe(self):
        for program in PROGRAMS:
            read_end, write_end = os.pipe()
            os.close(read_end)
            errors = os.path.join(self.work, 'errors')
            status = subprocess.call([wintest.WINE, program, '-v'], env=wintest.wine_env(), stdin=open(os.devnull),
                                     stdout=write_end, stderr=open(errors, 'w'))
            os.close(write_end)
            # The C runtime reports the closed pipe as EINVAL, the program says so once.
            self.assertEqual((status, open(errors).read().replace('\r\n', '\n')),
                             (1, 'quendrill: cannot write standard output: [Errno 22] Invalid argument\n'), program)

    def test_full_disk(self):
        for program, args in [(program, args) for program in PROGRAMS
                              for args in (['-v'], ['--mode', 'client_console'])]:
            errors = os.path.join(self.work, 'errors')
            status = subprocess.call([wintest.WINE, program] + args,
                                     env=wintest.wine_env(), stdin=open(os.devnull),
                                     stdout=open('/dev/full', 'w'), stderr=open(errors, 'w'))
            text = open(errors).read().replace('\r\n', '\n')
            self.assertEqual(status, 1, (args, text))
            self.assertTrue(text.startswith('Traceback (most recent call last):\n') and
                            text.endswith('IOError: [Errno 28] No space left on device\n'), (args, text))


if __name__ == '__main__':
    wintest.run_tests()

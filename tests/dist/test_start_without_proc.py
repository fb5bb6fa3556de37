"""Without /proc only argv[0] tells the host program where it is: it finds its distribution folder
however it is started, and when argv[0] does not tell, it says so and fails."""
import disttest
from disttest import harness
import test_start

# AddressSanitizer's runtime reads its options and the program's name from /proc as the program
# starts, and fails without it.
WITHOUT_PROC = harness.skip_unless(not disttest.SANITIZER_BUILD,
                                   'a sanitizer build cannot start without /proc')


class StartWithoutProcTest(test_start.Starts):
    @WITHOUT_PROC
    def test_found_without_proc(self):
        for description, argv0, cwd, path in self.ways_to_start():
            result, lines = self.start(argv0, cwd, path, no_proc=True)
            self.check_found(description + ' without /proc', result, lines)

    @WITHOUT_PROC
    def test_cannot_find_itself_without_proc(self):
        # Without /proc only argv[0] tells where the program is; when it does not, the host says so
        # instead of guessing from the working directory, which holds a whole planted distribution.
        planted = disttest.probe_dist()
        try:
            for description, argv0, path in [
                    ('empty argv[0]', '', '/usr/bin:/bin'),
                    ('a name on no PATH entry', 'quendrill', '/usr/bin:/bin'),
                    ('a path to nothing', './no-such-program', '/usr/bin:/bin')]:
                command = disttest.without_proc(
                    disttest.exec_with_argv0(self.dist.program, argv0, ['--mode', 'client_console']))
                result = harness.run_process(command, cwd=planted.root, env={'PATH': path})
                self.assertEqual((result.status, result.out, result.err),
                                 (1, '', 'quendrill: cannot find the path of this program\n'), description)
        finally:
            planted.close()


if __name__ == '__main__':
    harness.run_tests()

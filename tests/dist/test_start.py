"""The host program finds its distribution folder however it is started: by its path, through
PATH, through links, from any working directory (without /proc: test_start_without_proc.py)."""
import os
import shutil

import disttest
from disttest import harness


class Starts(harness.TestCase):
    """A distribution of the probe engine and the ways to start it."""

    def setUp(self):
        self.dist = disttest.probe_dist()
        self.elsewhere = disttest.temporary_folder('quendrill-elsewhere-')
        self.links = disttest.temporary_folder('quendrill-links-')
        # a relative link to a link, in a third folder
        os.symlink(self.dist.program, os.path.join(self.links, 'quendrill'))
        os.mkdir(os.path.join(self.links, 'deeper'))
        os.symlink('../quendrill', os.path.join(self.links, 'deeper', 'engine-launcher'))

    def tearDown(self):
        self.dist.close()
        shutil.rmtree(self.elsewhere)
        shutil.rmtree(self.links)

    def start(self, argv0, cwd, path=None, no_proc=False):
        """Runs the console mode as a shell runs `argv0 --mode client_console` (searching PATH for
        a bare name); returns the Result and the probe's lines."""
        env = {'PATH': path if path is not None else os.environ.get('PATH', '')}
        command = [argv0, '--mode', 'client_console']
        if no_proc:
            command = disttest.without_proc(command)
        result = harness.run_process(command, cwd=cwd, env=env)
        return result, disttest.probe_lines(result.out)

    def ways_to_start(self):
        """(description, argv[0], working directory, PATH)"""
        link = os.path.join(self.links, 'quendrill')
        return [
            ('absolute path', self.dist.program, self.elsewhere, None),
            ('relative path', './quendrill', self.dist.root, None),
            ('relative path from elsewhere', os.path.relpath(self.dist.program, self.elsewhere),
             self.elsewhere, None),
            ('through PATH', 'quendrill', self.elsewhere, '/nonexistent:%s:/usr/bin:/bin' % self.dist.root),
            ('through a link on PATH', 'quendrill', self.elsewhere, '%s:/usr/bin:/bin' % self.links),
            ('through a relative link to a link', 'engine-launcher', self.elsewhere,
             '%s:/usr/bin:/bin' % os.path.join(self.links, 'deeper')),
            ('through a link by its path', link, '/', None),
            ('through an empty PATH entry', 'quendrill', self.dist.root, ':/usr/bin:/bin'),
        ]

    def check_found(self, description, result, lines):
        self.assertEqual((result.status, result.err), (0, ''), '%s: %r' % (description, result))
        self.assertEqual(lines['program_dir'], self.dist.root, description)
        self.assertEqual(lines['argv'], repr([self.dist.program, '--mode', 'client_console']), description)
        self.assertEqual(lines['executable'], self.dist.program, description)


class StartTest(Starts):
    def test_found_however_started(self):
        for description, argv0, cwd, path in self.ways_to_start():
            result, lines = self.start(argv0, cwd, path)
            self.check_found(description, result, lines)


if __name__ == '__main__':
    harness.run_tests()

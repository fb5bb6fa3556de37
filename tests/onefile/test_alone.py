# -*- coding: utf-8 -*-
"""The single file alone: copied by itself into a read-only folder whose path has blanks and
non-ASCII letters, with every interpreter of the build hidden, started by its path, through a link
and through PATH, from a working directory full of planted files, with a hostile environment, as
root and as another user. It gives what the distribution folder gives, opens nothing but itself and
the system's own files, and writes nothing."""
import os
import re
import shutil
import unittest

import onefiletest
from onefiletest import disttest, harness

HOSTILE_MODULE = "open(%r, 'w').close()\nprint 'hostile code ran'\n"
HOSTILE_ENVIRONMENT = ['PYTHONPATH', 'PYTHONHOME', 'PYTHONSTARTUP', 'LD_LIBRARY_PATH']


def unescaped(path):
    """A path as strace printed it, its bytes outside ASCII in octal escapes."""
    return re.sub(r'\\([0-7]{3})', lambda match: chr(int(match.group(1), 8)), path)


class AloneTest(harness.TestCase):
    longMessage = True

    def setUp(self):
        self.work = disttest.temporary_folder('quendrill-alone-')
        self.folder = os.path.join(self.work, 'dossier à lire', 'ça et là')
        os.makedirs(self.folder)
        self.program = os.path.join(self.folder, 'quendrill')
        shutil.copy2(onefiletest.ONEFILE, self.program)
        # what a folder form would read beside it: never read by the single file
        disttest.write_file(os.path.join(self.folder, 'pycompat27.pyd'), 'not an archive', binary=True)
        self.marker = os.path.join(self.work, 'markers', 'ran')
        os.makedirs(os.path.dirname(self.marker))
        os.chmod(os.path.dirname(self.marker), 0o777)
        self.cwd = os.path.join(self.work, 'planted')
        for name in ('os.py', 'site.py', 'encodings/__init__.py', 'Quendrill/__init__.py', 'quendrillengine/__init__.py'):
            disttest.write_file(os.path.join(self.cwd, name), HOSTILE_MODULE % self.marker)
        # libraries the single file has inside (a planted C library would stop any program)
        for name in ('pycompat27.pyd', 'libpython2.7.so.1.0', 'libpython2.6.so.1.0', 'libstdc++.so.6', 'libgcc_s.so.1',
                     'libz.so.1', 'libbz2.so.1.0', 'core.so'):
            disttest.write_file(os.path.join(self.cwd, name), 'not a library', binary=True)
        self.links = os.path.join(self.work, 'links')
        os.mkdir(self.links)
        os.symlink(self.program, os.path.join(self.links, 'engine-launcher'))
        self.torrent = disttest.write_file(os.path.join(self.work, 'a.torrent'), onefiletest.TORRENT, binary=True)
        disttest.make_readable(self.work)
        os.chmod(os.path.dirname(self.marker), 0o777)

    def tearDown(self):
        shutil.rmtree(self.work)

    def ways_to_start(self):
        """(description, argv[0], PATH)"""
        return [
            ('by its path', self.program, '/usr/bin:/bin'),
            ('through a link on PATH', 'engine-launcher', '%s:/usr/bin:/bin' % self.links),
            ('through PATH', 'quendrill', '/nonexistent:%s:/usr/bin:/bin' % self.folder),
        ]

    def start(self, argv0, args, env, user):
        command = onefiletest.in_namespace(user + [argv0] + args, hidden=onefiletest.interpreter_installations(),
                                           read_only=[self.work])
        return harness.run_process(command, cwd=self.cwd, env=env)

    def test_gives_what_the_folder_gives(self):
        hostile = dict((name, self.cwd) for name in HOSTILE_ENVIRONMENT)
        hostile.update({'PYTHONINSPECT': '1', 'PYTHONVERBOSE': '1', 'PYTHONDEBUG': '1', 'PYTHONHASHSEED': 'x'})
        for args in onefiletest.commands(self.torrent):
            expected = onefiletest.reference(args, self.folder)
            for description, argv0, path in self.ways_to_start():
                for user in ([], disttest.NOBODY):
                    for extra in ({}, hostile):
                        env = dict(extra, PATH=path)
                        result = self.start(argv0, args, env, user)
                        what = (args, description, user, sorted(extra))
                        self.assertEqual((result.status, result.out, result.err),
                                         (expected.status, expected.out, expected.err), what)
        self.assertFalse(os.path.exists(self.marker))

    def test_opens_only_itself_and_writes_nothing(self):
        log = os.path.join(self.work, 'strace.log')
        # (OpenSSL, linked in, reads the system's configuration as hashlib starts it)
        allowed = re.compile(r'^(%s|%s|/proc/self/exe)$|^/(etc/ld\.so\.|lib/|lib64/|usr/lib/(x86_64-linux-gnu/|locale/|ssl/)'
                             r'|usr/share/locale/|etc/localtime$|usr/share/zoneinfo/|dev/)' % (re.escape(self.program), re.escape(self.torrent)))
        writing = re.compile(r'O_WRONLY|O_RDWR|O_CREAT|O_TRUNC')
        for args in (['-v'], ['--mode', 'client_console'], ['--get-infohash', self.torrent], ['--mode', 'nothing']):
            command = ['strace', '-f', '-qq', '-s', '4096', '-o', log, '-e', 'trace=%file', self.program] + args
            result = harness.run_process(command, cwd=self.cwd, env={'PATH': '/usr/bin:/bin'})
            self.assertEqual(result.status, 1 if args == ['--mode', 'nothing'] else 0, (args, result))
            calls = re.findall(r'^\d+\s+(\w+)\((.*)$', open(log).read(), re.M)
            self.assertTrue(calls, 'strace saw nothing')
            paths = [re.match(r'(?:AT_FDCWD, |\d+, )?"([^"]*)"', rest) for name, rest in calls]
            opened = sorted(set(unescaped(match.group(1)) for match in paths if match and match.group(1)))
            self.assertEqual([path for path in opened if not allowed.match(path)], [], args)
            self.assertIn('/proc/self/exe', opened)
            written = [(name, rest) for name, rest in calls
                       if name in ('open', 'openat') and writing.search(rest) and '"/dev/' not in rest
                       or name in ('mkdir', 'mkdirat', 'unlink', 'unlinkat', 'rename', 'renameat', 'renameat2',
                                   'link', 'linkat', 'symlink', 'symlinkat', 'truncate', 'creat', 'chmod',
                                   'fchmodat', 'memfd_create')]
            self.assertEqual(written, [], args)


if __name__ == '__main__':
    unittest.main()

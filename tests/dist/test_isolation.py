"""The host program trusts nothing around its folder: not the environment, not the working
directory, not the folders above it; and it writes nothing into its folder."""
import os
import re
import shutil
import unittest

import disttest
from disttest import harness

# What a hostile module prints and leaves behind if the interpreter ever runs it.
HOSTILE_MODULE = '''
import os
open(os.path.join(%(marker)r, %(name)r), 'w').close()
print 'hostile code ran: %(name)s'
'''


class IsolationTest(harness.TestCase):
    def setUp(self):
        self.dist = disttest.probe_dist()
        self.work = disttest.temporary_folder('quendrill-hostile-')
        self.markers = os.path.join(self.work, 'markers')
        os.mkdir(self.markers)

    def tearDown(self):
        self.dist.close()
        shutil.rmtree(self.work)

    def hostile(self, folder, name, module='os'):
        """Plants in `folder` a module (or package) that marks `name` when it is imported."""
        text = HOSTILE_MODULE % {'marker': self.markers, 'name': name}
        if module.endswith('/'):
            disttest.write_file(os.path.join(folder, module, '__init__.py'), text)
        else:
            disttest.write_file(os.path.join(folder, module + '.py'), text)
        return folder

    def console(self, **kwargs):
        result = self.dist.run(['--mode', 'client_console'], **kwargs)
        return result, disttest.probe_lines(result.out)

    def assert_untouched(self, result, what):
        self.assertEqual((result.status, result.err), (0, ''), '%s: %r' % (what, result))
        self.assertEqual(os.listdir(self.markers), [], what)

    def test_sys_path_and_flags(self):
        result, lines = self.console()
        self.assert_untouched(result, 'plain start')
        root = self.dist.root
        if disttest.ONEFILE:
            # the engine archive, served from inside the file, is all there is
            self.assertEqual(eval(lines['path']), [os.path.join(root, 'pycompat27.pyd')])
        else:
            self.assertEqual(eval(lines['path']), [
                os.path.join(root, 'pycompat27.pyd'),
                os.path.join(root, 'lib', 'python%d%d.zip' % harness_version()), root,
                os.path.join(root, 'lib', 'python%d.%d' % harness_version(), 'lib-dynload'),
                os.path.join(root, 'lib', 'site-packages.zip'), os.path.join(root, 'lib', 'site-packages')])
        self.assertEqual(lines['prefix'], '%s %s' % (root, root))
        self.assertEqual(lines['executable'], self.dist.program)
        # site is not imported; the environment and the user's site-packages are ignored
        self.assertEqual(lines['site'], 'False 1 1')
        self.assertEqual(lines['environment'], '1 True')
        # every module the engine sees came from the distribution folder
        self.assertEqual(lines['outside'], '[]')

    def test_hostile_environment(self):
        planted = self.hostile(os.path.join(self.work, 'planted'), 'PYTHONPATH')
        self.hostile(os.path.join(self.work, 'home', 'lib', 'python2.7'), 'PYTHONHOME')
        self.hostile(os.path.join(self.work, 'home', 'lib', 'python2.6'), 'PYTHONHOME')
        startup = self.hostile(self.work, 'PYTHONSTARTUP', module='startup')
        user_base = os.path.join(self.work, 'user')
        for version in ('2.6', '2.7'):
            site_packages = os.path.join(user_base, 'lib', 'python' + version, 'site-packages')
            self.hostile(site_packages, 'user site', module='usersite')
            disttest.write_file(os.path.join(site_packages, 'hostile.pth'), 'import usersite\n')
        clean, clean_lines = self.console()
        rows = [
            {'PYTHONPATH': planted},
            {'PYTHONHOME': os.path.join(self.work, 'home')},
            {'PYTHONSTARTUP': os.path.join(startup, 'startup.py'), 'PYTHONINSPECT': '1'},
            {'PYTHONUSERBASE': user_base},
            {'HOME': self.work},
            {'PYTHONVERBOSE': '1'},
            {'PYTHONHASHSEED': 'x'},
            {'PYTHONIOENCODING': 'no-such-codec'},
            {'PYTHONOPTIMIZE': '2'},
            {'PYTHONNOUSERSITE': ''},
            {'PYTHONCASEOK': '1', 'PYTHONDEBUG': '1', 'PYTHONY2K': '1', 'PYTHONWARNINGS': 'error'},
        ]
        for env in rows:
            result, lines = self.console(env=env)
            self.assert_untouched(result, env)
            self.assertEqual(result.out, clean.out, env)

    def test_planted_files_in_the_working_directory(self):
        cwd = os.path.join(self.work, 'cwd')
        for module in ('os', 'site', 'sitecustomize', 'encodings/', 'Quendrill/', 'quendrillengine/', 'core',
                       'zlib', 'traceback', 'binascii', 'linecache'):
            self.hostile(cwd, module.strip('/') + ' in the working directory', module=module)
        # files the dynamic loader would load if it searched here: not even an ELF file
        for name in ('libpython2.6.so.1.0', 'libpython2.7.so.1.0', 'libstdc++.so.6', 'libc.so.6',
                     'libquendrill-host.so', 'core.so', 'pycompat27.pyd'):
            disttest.write_file(os.path.join(cwd, name), 'not a library', binary=True)
        disttest.write_file(os.path.join(cwd, 'lib', 'libquendrill-host.so'), 'not a library', binary=True)
        result, lines = self.console(cwd=cwd)
        self.assert_untouched(result, 'planted working directory')
        self.assertEqual(lines['program_dir'], self.dist.root)
        for args in (['-v'], ['--mode', 'tracker']):
            result = self.dist.run(args, cwd=cwd)
            self.assert_untouched(result, args)

    def test_folders_above_are_not_searched(self):
        # a copy of the distribution two folders down from a planted interpreter home
        above = os.path.join(self.work, 'above')
        for version in ('2.6', '2.7'):
            self.hostile(os.path.join(above, 'lib', 'python' + version), 'os above')
            self.hostile(os.path.join(above, 'lib', 'python' + version, 'lib-dynload'), 'dynload above',
                         module='zlib')
            disttest.write_file(os.path.join(above, 'lib', 'python%s%s.zip' % tuple(version.split('.'))),
                                'not an archive', binary=True)
        copy = disttest.probe_dist()
        try:
            low = os.path.join(above, 'one', 'two')
            os.makedirs(os.path.dirname(low))
            shutil.move(copy.root, low)
            copy.root, copy.program = low, os.path.join(low, 'quendrill')
            result = copy.run(['--mode', 'client_console'])
            self.assert_untouched(result, 'folders above')
            self.assertEqual(disttest.probe_lines(result.out)['program_dir'], low)
        finally:
            copy.close()

    def test_nothing_is_written_into_the_folder(self):
        before = snapshot(harness.DIST_DIR)
        dist_before = snapshot(self.dist.root)
        for args in (['-v'], ['--mode', 'client_console'], ['--get-infohash', '/nonexistent'], ['--mode', 'x']):
            harness.run_process([harness.HOST] + args, cwd=self.work)
            self.dist.run(args, cwd=self.work)
        self.assertEqual(snapshot(harness.DIST_DIR), before)
        self.assertEqual(snapshot(self.dist.root), dist_before)

    def test_opens_nothing_outside_its_folder_and_the_system(self):
        # every file the program opens or looks at, under strace; the system's own libraries,
        # locale data and devices aside, it is all in the distribution folder
        log = os.path.join(self.work, 'strace.log')
        # (and in a sanitizer build, the runtime preloaded into it)
        # (the single file opens itself alone)
        ours = [harness.HOST] if disttest.ONEFILE else [harness.DIST_DIR, os.path.realpath(harness.DIST_DIR)]
        ours += [path for path in os.environ.get('QUENDRILL_PRELOAD', '').split(':') if path]
        allowed = re.compile(r'^(%s)(/|$)|^/(etc/ld\.so\.|lib/|lib64/|usr/lib/(x86_64-linux-gnu/|locale/)'
                             r'|usr/share/locale/|dev/|proc/self/|sys/)' % '|'.join(re.escape(path) for path in ours))
        for args in (['-v'], ['--mode', 'client_console']):
            result = harness.run_process(['strace', '-f', '-qq', '-o', log, '-e',
                                          'trace=open,openat,stat,lstat,newfstatat,access,readlink,execve',
                                          harness.HOST] + args, cwd=self.work)
            self.assertEqual((result.status, result.err), (0, ''), result)
            paths = re.findall(r'^\d+\s+\w+\((?:AT_FDCWD, )?"([^"]*)"', open(log).read(), re.M)
            self.assertTrue(paths, 'strace saw nothing')
            outside = sorted(set(path for path in paths if not allowed.match(path)))
            self.assertEqual(outside, [], args)


def harness_version():
    """The interpreter's major and minor version, as the distribution carries it."""
    names = os.listdir(os.path.join(harness.DIST_DIR, 'lib'))
    zip_name = [name for name in names if re.match(r'^python\d\d\.zip$', name)][0]
    return int(zip_name[6]), int(zip_name[7])


def snapshot(folder):
    """{path: (size, modification time)} of everything below a folder, links followed."""
    found = {}
    for directory, subdirs, files in os.walk(folder, followlinks=True):
        for name in subdirs + files:
            path = os.path.join(directory, name)
            status = os.stat(path)
            found[os.path.relpath(path, folder)] = (status.st_size, status.st_mtime)
    return found


if __name__ == '__main__':
    unittest.main()

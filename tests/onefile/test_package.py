"""The single file's package: the .tar.gz holds the program, its manifest, its licences and a README, and two
builds of the same commit in two folders, with static interpreters built in two caches, give the same
single file and the same package, byte for byte. One build takes its interpreter from the cache of
the build under test, which it does not build again; the other builds its own in a new cache."""
import filecmp
import glob
import os
import shutil
import subprocess
import tarfile
import unittest

import onefiletest
from onefiletest import disttest, harness

PYTHON_SOURCE = os.environ.get('QUENDRILL_PYTHON_SOURCE', '')
PYTHON_CACHE = os.environ.get('QUENDRILL_PYTHON_CACHE', '')


def run(command, cwd=None):
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=harness.child_env())
    output = process.communicate()[0]
    if process.returncode != 0:
        raise AssertionError('%s failed (%s):\n%s' % (' '.join(command), process.returncode, output[-4000:]))
    return output


def package_of(build):
    folder = os.path.join(build, 'packages')
    names = [name for name in os.listdir(folder) if name.endswith('-onefile-Linux-x86_64.tar.gz')]
    return os.path.join(folder, names[0]) if len(names) == 1 else None


class PackageTest(harness.TestCase):
    def setUp(self):
        self.work = disttest.temporary_folder('quendrill-onefile-package-')

    def tearDown(self):
        shutil.rmtree(self.work)

    def test_two_builds_give_the_same_bytes(self):
        builds = []
        for name, cache in (('first', PYTHON_CACHE), ('second', os.path.join(self.work, 'second', 'cache'))):
            source = os.path.join(self.work, name, 'source')
            run(['git', 'clone', '-q', disttest.SOURCE_DIR, source])
            builds.append((source, os.path.join(source, 'build-onefile'), cache))
        shared_libraries = glob.glob(os.path.join(PYTHON_CACHE, 'Python-*-static-*[0-9a-f]', 'lib', 'python2.*',
                                                  'config', 'libpython2.*.a'))
        built = dict((library, os.stat(library).st_mtime) for library in shared_libraries)
        configure_steps = [['cmake', '-S', source, '-B', build, '-DCMAKE_BUILD_TYPE=Release', '-DQUENDRILL_BUILD_TESTS=OFF',
                            '-DQUENDRILL_ONEFILE=ON', '-DPython2_ROOT_DIR=%s' % disttest.PYTHON_PREFIX,
                            '-DQUENDRILL_PYTHON_SOURCE=%s' % PYTHON_SOURCE, '-DQUENDRILL_PYTHON_CACHE=%s' % cache]
                           for source, build, cache in builds]
        build_steps = [['cmake', '--build', build, '-j', '2', '--target', 'quendrill_onefile_package']
                       for source, build, cache in builds]
        own_cache = builds[1][2]
        # side by side: building builds the second static interpreter, mostly on one core
        for steps in (configure_steps, build_steps):
            processes = [subprocess.Popen(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                          env=harness.child_env()) for step in steps]
            outputs = [process.communicate()[0] for process in processes]
            for process, output in zip(processes, outputs):
                self.assertEqual(process.returncode, 0, output[-4000:])
            if steps is configure_steps:
                # the build makes the interpreter, not the configuration
                self.assertEqual(glob.glob(os.path.join(own_cache, 'Python-*')), [])
        interpreters = glob.glob(os.path.join(own_cache, 'Python-*-static-*[0-9a-f]'))
        self.assertEqual(len(interpreters), 1, os.listdir(own_cache))
        # the first build used the interpreter of the build under test, of the same name, as it was
        shared = os.path.join(PYTHON_CACHE, os.path.basename(interpreters[0]))
        self.assertIn('Static interpreter from %s in %s' % (PYTHON_SOURCE, shared), outputs[0])
        self.assertIn('already holds this build', open(shared + '.log').read())
        library = glob.glob(os.path.join(shared, 'lib', 'python2.*', 'config', 'libpython2.*.a'))
        self.assertEqual(len(library), 1, library)
        self.assertEqual(os.stat(library[0]).st_mtime, built.get(library[0]))

        builds = [build for source, build, cache in builds]
        programs = [os.path.join(build, 'dist', 'quendrill') for build in builds]
        self.assertTrue(filecmp.cmp(programs[0], programs[1], shallow=False))
        packages = [package_of(build) for build in builds]
        self.assertTrue(packages[0] and packages[1], packages)
        self.assertEqual(os.path.basename(packages[0]), os.path.basename(packages[1]))
        self.assertTrue(filecmp.cmp(packages[0], packages[1], shallow=False))

        # what the package holds, and that its program runs alone once unpacked
        archive = tarfile.open(packages[0])
        try:
            top = os.path.basename(packages[0])[:-len('.tar.gz')]
            members = dict((member.name, member) for member in archive.getmembers())
            # (what licences/ holds: test_notices)
            notices = ['licences'] + ['licences/' + name for name in
                                      os.listdir(os.path.join(builds[0], 'onefile', 'licences'))]
            self.assertEqual(sorted(members), [top] + ['%s/%s' % (top, name) for name in sorted(
                ['LICENSE-python.txt', 'README', 'copyright', 'manifest.txt', 'quendrill'] + notices)])
            manifest = archive.extractfile(top + '/manifest.txt').read()
            self.assertEqual(manifest, open(os.path.join(builds[0], 'onefile', 'manifest.txt')).read())
            self.assertIn('\nquendrill\tprogram\t-\tbuilt\n', manifest)
            self.assertNotIn(self.work, manifest)
            self.assertEqual(members[top + '/quendrill'].mode, 0o755)
            self.assertIn('Python Software Foundation', archive.extractfile(top + '/LICENSE-python.txt').read())
            unpacked = os.path.join(self.work, 'unpacked')
            archive.extractall(unpacked)
        finally:
            archive.close()
        self.assertTrue(filecmp.cmp(os.path.join(unpacked, top, 'quendrill'), programs[0], shallow=False))
        result = harness.run_process(onefiletest.in_namespace([os.path.join(unpacked, top, 'quendrill'), '-v'],
                                                              hidden=onefiletest.interpreter_installations()),
                                     cwd='/')
        self.assertEqual((result.status, result.err), (0, ''), result)
        self.assertTrue(result.out.startswith('version: 0.1.0 revision: '), result)


if __name__ == '__main__':
    unittest.main()

"""Installation and packages: `cmake --install` lays out a distribution that runs through a link in
bin/, the Debian package passes lintian and runs once unpacked, and two builds of the same commit in
two folders give the same bytes, which a rebuild leaves as they are."""
import filecmp
import os
import re
import shutil
import subprocess

import disttest
from disttest import harness


def start(command, cwd=None):
    """Starts a build command, its output and errors in one pipe."""
    return subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=harness.child_env())


def finish(command, process, statuses=(0,)):
    """Waits for a build command; returns its output, failing the test with it when its status is
    not among `statuses`."""
    output = process.communicate()[0]
    if process.returncode not in statuses:
        raise AssertionError('%s failed (%s):\n%s' % (' '.join(command), process.returncode, output[-4000:]))
    return output


def run(command, cwd=None, statuses=(0,)):
    return finish(command, start(command, cwd), statuses)


def run_side_by_side(commands):
    """Runs (command, folder) pairs at the same time; returns their outputs in order."""
    processes = [start(command, cwd) for command, cwd in commands]
    return [finish(command, process) for (command, cwd), process in zip(commands, processes)]


def tree(folder):
    """{relative path: (kind, link target or None)} of everything below a folder, links not followed."""
    found = {}
    for directory, subdirs, files in os.walk(folder):
        for name in subdirs + files:
            path = os.path.join(directory, name)
            link = os.readlink(path) if os.path.islink(path) else None
            kind = 'link' if link is not None else ('dir' if os.path.isdir(path) else 'file')
            found[os.path.relpath(path, folder)] = (kind, link)
    return found


def different_files(first, second):
    """Relative paths of the regular files whose bytes differ between two folders of the same tree."""
    return sorted(name for name, (kind, link) in tree(first).items()
                  if kind == 'file' and not filecmp.cmp(os.path.join(first, name), os.path.join(second, name),
                                                        shallow=False))


def read(path):
    with open(path, 'rb') as f:
        return f.read()


# What cpack reads of a configure: the packages' names, fields and contents.
PACKAGING_CONFIGURATIONS = ('CPackConfig.cmake', 'CPackSourceConfig.cmake')


def modification_times(folder):
    return dict((name, os.lstat(os.path.join(folder, name)).st_mtime) for name in tree(folder))


# The builds start from clones of the source folder's commit, which a source archive has not.
IN_A_CHECKOUT = os.path.exists(os.path.join(disttest.SOURCE_DIR, '.git'))


class PackagesTest(harness.TestCase):
    def setUp(self):
        self.work = disttest.temporary_folder('quendrill-packages-')

    def tearDown(self):
        shutil.rmtree(self.work)

    def build_twice(self):
        """Two clones of the source at its commit, each configured, built and packaged in its own
        folder, the two builds side by side; returns [(source, build)] for both."""
        clones = [(os.path.join(self.work, name, 'source'), os.path.join(self.work, name, 'source', 'build'))
                  for name in ('first', 'second')]
        run_side_by_side([(['git', 'clone', '-q', disttest.SOURCE_DIR, source], None) for source, build in clones])
        run_side_by_side([(['cmake', '-S', source, '-B', build, '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
                            '-DPython2_ROOT_DIR=%s' % disttest.PYTHON_PREFIX] + disttest.TEST_BUILD_OPTIONS, None)
                          for source, build in clones])
        run_side_by_side([(['cmake', '--build', build, '-j', '4'], None) for source, build in clones])
        run_side_by_side([(['cpack', '--config', os.path.join(build, 'CPackConfig.cmake')], source)
                          for source, build in clones])
        return clones

    def packages(self, build):
        folder = os.path.join(build, 'packages')
        return sorted(name for name in os.listdir(folder) if re.search(r'\.(deb|tar\.gz)$', name))

    @harness.skip_unless(IN_A_CHECKOUT, 'the source folder is no git checkout, and the builds clone it')
    def test_install_packages_and_reproducibility(self):
        (first_source, first), (second_source, second) = self.build_twice()
        # the same commit built in two folders: the same distribution and packages, byte for byte
        dist_tree = tree(os.path.join(first, 'dist'))
        self.assertEqual(dist_tree, tree(os.path.join(second, 'dist')))
        self.assertEqual(different_files(os.path.join(first, 'dist'), os.path.join(second, 'dist')), [])
        packages = self.packages(first)
        self.assertEqual(sorted(name.endswith('.deb') for name in packages), [False, True], packages)
        self.assertEqual(self.packages(second), packages)
        for name in packages:
            self.assertTrue(filecmp.cmp(os.path.join(first, 'packages', name),
                                        os.path.join(second, 'packages', name), shallow=False), name)
        # nothing of the packaging lands in the source tree
        self.assertEqual(run(['git', 'status', '--porcelain', '--ignored'],
                             cwd=first_source).split('\n'), ['!! build/', ''])

        # a configure and rebuild with nothing changed change nothing: what the first configure
        # left in the cache is what it was given
        before = modification_times(os.path.join(first, 'dist'))
        packaging = [read(os.path.join(first, name)) for name in PACKAGING_CONFIGURATIONS]
        run(['cmake', first])
        self.assertEqual([read(os.path.join(first, name)) for name in PACKAGING_CONFIGURATIONS], packaging)
        run(['cmake', '--build', first])
        self.assertEqual(modification_times(os.path.join(first, 'dist')), before)
        # a new version of the project reaches the packages of a build folder configured before
        lists = os.path.join(second_source, 'CMakeLists.txt')
        text = read(lists)
        self.assertEqual(len(re.findall(r'\bproject\(quendrill VERSION [0-9.]+ ', text)), 1)
        with open(lists, 'wb') as f:
            f.write(re.sub(r'(\bproject\(quendrill VERSION )[0-9.]+ ', r'\g<1>98.7.6 ', text))
        run(['cmake', second])
        self.assertIn('set(CPACK_PACKAGE_VERSION "98.7.6")',
                      read(os.path.join(second, 'CPackConfig.cmake')).splitlines())

        # installed under a prefix, started through the link in bin/ by PATH
        prefix = os.path.join(self.work, 'prefix')
        run(['cmake', '--install', first, '--prefix', prefix])
        self.assertEqual(os.readlink(os.path.join(prefix, 'bin', 'quendrill')), '../lib/quendrill/quendrill')
        result = harness.run_process(['quendrill', '--mode', 'client_console'], cwd='/',
                                     env={'PATH': os.path.join(prefix, 'bin') + ':/usr/bin:/bin'})
        self.assertEqual((result.status, result.err), (0, ''), result)
        self.assertEqual(result.out, "EngineConsole started: apptype='quendrill' program_dir='%s'\n"
                         % os.path.join(prefix, 'lib', 'quendrill'))

        # the Debian package: dependencies found, lintian content, and it runs once unpacked
        deb = os.path.join(first, 'packages', [name for name in packages if name.endswith('.deb')][0])
        control = run(['dpkg-deb', '--field', deb, 'Depends'])
        self.assertTrue(re.search(r'\blibc6 \(>= ', control), control)
        # lintian's status is 2 when it reports an error, which the line check below shows
        lintian = run(['lintian', '--tag-display-limit', '0', deb], statuses=(0, 2))
        self.assertEqual([line for line in lintian.splitlines() if line.startswith('E:')], [], lintian)
        unpacked = os.path.join(self.work, 'unpacked')
        run(['dpkg-deb', '-x', deb, unpacked])
        self.assertEqual(os.readlink(os.path.join(unpacked, 'usr', 'bin', 'quendrill')),
                         '../lib/quendrill/quendrill')
        result = harness.run_process([os.path.join(unpacked, 'usr', 'bin', 'quendrill'), '-v'], cwd='/')
        self.assertEqual((result.status, result.err), (0, ''), result)
        self.assertTrue(re.match(r'^version: \S+ revision: \S+\n$', result.out), result)


if __name__ == '__main__':
    harness.run_tests()

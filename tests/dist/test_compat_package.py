"""The compatibility package ships every module its folder holds, compiled only, in the folder form
as its manifest names them: the build takes the list from the folder, so a module added there
reaches the folder form without any other change."""
import marshal
import os
import shutil

import disttest
from disttest import harness

from test_packages import IN_A_CHECKOUT, run

PACKAGE = 'quendrillengine'
MANIFEST = os.path.join('lib', 'manifest.txt')


def source_modules(source):
    return sorted(name[:-len('.py')] for name in os.listdir(os.path.join(source, 'engine', PACKAGE))
                  if name.endswith('.py'))


def shipped_modules(dist):
    """(file name, the name its code was compiled under) of each file of the folder's package."""
    return [(name, marshal.loads(open(os.path.join(dist, PACKAGE, name), 'rb').read()[8:]).co_filename)
            for name in sorted(os.listdir(os.path.join(dist, PACKAGE)))]


def compiled_modules(modules):
    return [(name + '.pyc', '%s/%s.py' % (PACKAGE, name)) for name in modules]


def manifest_modules(dist):
    rows = [line.split('\t') for line in open(os.path.join(dist, MANIFEST)) if not line.startswith('#')]
    return sorted(location[len(PACKAGE) + 1:-len('.pyc')] for location, kind, name, origin in rows
                  if location.startswith(PACKAGE + '/'))


class CompatPackageTest(harness.TestCase):
    def setUp(self):
        self.work = disttest.temporary_folder('quendrill-compat-')

    def tearDown(self):
        shutil.rmtree(self.work)

    def test_the_build_ships_every_module_of_the_folder(self):
        dist = os.environ['QUENDRILL_DIST_DIR']
        expected = source_modules(disttest.SOURCE_DIR)
        self.assertTrue('archive_importer' in expected and '__init__' in expected, expected)
        self.assertEqual(shipped_modules(dist), compiled_modules(expected))
        self.assertEqual(manifest_modules(dist), expected)

    @harness.skip_unless(IN_A_CHECKOUT, 'the source folder is no git checkout, and the build clones it')
    def test_a_module_added_to_the_folder_ships_in_the_folder_form(self):
        source = os.path.join(self.work, 'source')
        build = os.path.join(source, 'build')
        run(['git', 'clone', '-q', disttest.SOURCE_DIR, source])
        disttest.write_file(os.path.join(source, 'engine', PACKAGE, 'added_later.py'), 'ADDED = 1\n')
        run(['cmake', '-S', source, '-B', build, '-DCMAKE_BUILD_TYPE=RelWithDebInfo',
             '-DPython2_ROOT_DIR=%s' % disttest.PYTHON_PREFIX] + disttest.TEST_BUILD_OPTIONS)
        run(['cmake', '--build', build, '--target', 'engine_dist', 'interpreter_dist'])
        dist = os.path.join(build, 'dist')
        expected = source_modules(source)
        self.assertTrue('added_later' in expected, expected)
        self.assertEqual(shipped_modules(dist), compiled_modules(expected))
        self.assertEqual(manifest_modules(dist), expected)


if __name__ == '__main__':
    harness.run_tests()

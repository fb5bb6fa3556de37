"""The distribution folder carries, in lib/licences/, the copyright and licence of the third-party
code in the interpreter's shared objects it copies: pyexpat and _ctypes carry the expat and libffi
that the interpreter's source bundles, unless they link the system's. The manifest lists the
notices. The private libraries of the engine's extension modules are the engine's, and get none. A
notice missing on the build machine fails the bundling, naming it."""
import glob
import os
import re
import shutil
import subprocess
import sys

import disttest
from disttest import harness

# An extension module of the interpreter that, unless it links the system's library (the soname
# prefix), has that library built in, whose notice the folder then carries.
BUILT_IN_LIBRARIES = [('pyexpat', 'libexpat.so', 'expat'), ('_ctypes', 'libffi.so', 'libffi')]


def output_of(command):
    return subprocess.Popen(command, stdout=subprocess.PIPE).communicate()[0]


def needed(path):
    return re.findall(r'\(NEEDED\)\s+Shared library: \[([^\]]+)\]', output_of(['readelf', '-d', '-W', path]))


def system_library(prefix):
    """The path of the system's shared library whose soname starts with ``prefix``."""
    for line in output_of(['/sbin/ldconfig', '-p']).splitlines():
        match = re.match(r'\s*(%s\S*) \(libc6,x86-64\) => (\S+)' % re.escape(prefix), line)
        if match:
            return match.group(2)
    raise AssertionError('no %s on this machine' % prefix)


def expected_notices(lib):
    """{component: the Debian copyright text its notice holds} of the folder's lib ``lib``."""
    expected = {}
    for module, system_prefix, component in BUILT_IN_LIBRARIES:
        for path in glob.glob(os.path.join(lib, 'python2.*', 'lib-dynload', module + '.so')):
            if not [name for name in needed(path) if name.startswith(system_prefix)]:
                name = os.path.basename(os.path.realpath(system_library(system_prefix)))
                package = [line.split(':')[0] for line in output_of(['dpkg', '-S', name]).splitlines()
                           if line.endswith('/' + name)][0]
                expected[component] = open(os.path.join('/usr/share/doc', package, 'copyright'), 'rb').read()
    return expected


def bundle_command(output, *options):
    return disttest.tool_command(sys.executable, 'bundle') + [
        '--library', glob.glob(os.path.join(disttest.PYTHON_PREFIX, 'lib', 'libpython2.*.so.1.0'))[0],
        '--engine', os.path.join(disttest.SOURCE_DIR, 'engine'),
        '--compat', os.path.join(disttest.SOURCE_DIR, 'engine', 'quendrillengine'),
        '--modes', disttest.MODES_MODULE, '--output', output] + list(options)


def run(command):
    process = subprocess.Popen(command, cwd=disttest.TOOLS_DIR, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    out, err = process.communicate()
    return process.returncode, out + err


class NoticesTest(harness.TestCase):
    longMessage = True

    def setUp(self):
        self.work = disttest.temporary_folder('quendrill-dist-notices-')
        # an engine path with a third-party extension module that links a private library built
        # elsewhere, as the team's own build leaves it
        self.site = os.path.join(self.work, 'site')
        built = os.path.join(self.work, 'built')
        os.makedirs(self.site)
        os.makedirs(built)
        source = disttest.write_file(os.path.join(built, 'thing.c'), 'int thing(void) { return 1; }\n')
        subprocess.check_call([disttest.CXX_COMPILER, '-x', 'c', '-shared', '-fPIC', '-o',
                               os.path.join(built, 'libthing.so'), source])
        source = disttest.write_file(os.path.join(built, 'thingext.c'),
                                     'int thing(void);\nvoid initthingext(void) { thing(); }\n')
        subprocess.check_call([disttest.CXX_COMPILER, '-x', 'c', '-shared', '-fPIC', '-o',
                               os.path.join(self.site, 'thingext.so'), source, '-L' + built, '-lthing',
                               '-Wl,-rpath,' + built])

    def tearDown(self):
        shutil.rmtree(self.work)

    def check_folder(self, lib):
        expected = expected_notices(lib)
        folder = os.path.join(lib, 'licences')
        found = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        self.assertEqual(found, sorted(name + '.txt' for name in expected), lib)
        for name, text in expected.items():
            self.assertIn(text, open(os.path.join(folder, name + '.txt'), 'rb').read(), name)
        rows = [line.split('\t') for line in open(os.path.join(lib, 'manifest.txt'))
                if not line.startswith('#')]
        self.assertEqual(sorted(row[0] for row in rows if row[0].startswith('lib/licences/')),
                         ['lib/licences/' + name for name in found])
        return expected

    def test_the_folder_carries_a_notice_for_each_library_built_into_what_it_copies(self):
        self.check_folder(os.path.join(harness.DIST_DIR, 'lib'))
        # an engine that reaches ctypes, pyexpat and a third-party module with a private library
        output = os.path.join(self.work, 'lib')
        os.makedirs(output)
        status, text = run(bundle_command(output, '--engine-path', self.site, '--module', 'ctypes',
                                          '--module', 'pyexpat', '--module', 'thingext'))
        self.assertEqual(status, 0, text)
        self.assertTrue(glob.glob(os.path.join(output, 'python2.*', 'lib-dynload', '_ctypes.so')))
        self.assertIn('\tshared library\tlibthing.so\t', open(os.path.join(output, 'manifest.txt')).read())
        self.check_folder(output)
        # a second bundling that reaches neither leaves no notice behind
        status, text = run(bundle_command(output))
        self.assertEqual(status, 0, text)
        self.assertEqual(self.check_folder(output), {})

    @harness.skip_unless(expected_notices(glob.glob(os.path.join(disttest.PYTHON_PREFIX, 'lib'))[0]),
                         "this interpreter's pyexpat and _ctypes link the system's libraries: no notice to miss")
    def test_a_missing_notice_fails(self):
        empty_doc = disttest.temporary_folder(os.path.join(self.work, 'doc-'))
        output = os.path.join(self.work, 'lib')
        os.makedirs(output)
        status, text = run(bundle_command(output, '--module', 'ctypes', '--module', 'pyexpat',
                                          '--debian-doc', empty_doc))
        self.assertEqual(status, 1, text)
        self.assertTrue(re.search(r'error: the notice of (expat|libffi), which this release carries, is '
                                  r'missing: no %s/\S+/copyright' % re.escape(empty_doc), text), text)
        self.assertFalse(os.path.exists(os.path.join(output, 'manifest.txt')))

if __name__ == '__main__':
    harness.run_tests()

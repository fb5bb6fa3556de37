"""The distribution folder carries, in lib/licences/, the copyright and licence of the third-party
code in the shared objects it copies: the interpreter's pyexpat and _ctypes carry the expat and
libffi that the interpreter's source bundles, unless they link the system's. The manifest lists the
notices. A notice missing on the build machine, and a copied library from outside the engine's
folders, whose notice nobody knows, fail the bundling, naming them."""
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
        # an engine path with a third-party extension module that links a library from outside
        # the engine's folders, and one that links a private library of its own
        self.site = os.path.join(self.work, 'site')
        self.foreign = os.path.join(self.work, 'foreign')
        for folder, library in ((self.foreign, 'libforeignthing.so'), (self.site, 'libownthing.so')):
            source = disttest.write_file(os.path.join(self.work, library + '.c'), 'int thing(void) { return 1; }\n')
            os.makedirs(folder)
            subprocess.check_call([disttest.CXX_COMPILER, '-x', 'c', '-shared', '-fPIC', '-o',
                                   os.path.join(folder, library), source])
        for module, folder, library in (('foreignext', self.foreign, 'foreignthing'),
                                        ('ownext', self.site, 'ownthing')):
            source = disttest.write_file(os.path.join(self.work, module + '.c'),
                                         'int thing(void);\nvoid init%s(void) { thing(); }\n' % module)
            subprocess.check_call([disttest.CXX_COMPILER, '-x', 'c', '-shared', '-fPIC', '-o',
                                   os.path.join(self.site, module + '.so'), source, '-L' + folder,
                                   '-l' + library, '-Wl,-rpath,' + folder])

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
        # an engine that reaches ctypes, pyexpat and a third-party module with a private library,
        # which is the engine's own
        output = os.path.join(self.work, 'lib')
        os.makedirs(output)
        status, text = run(bundle_command(output, '--engine-path', self.site, '--module', 'ctypes',
                                          '--module', 'pyexpat', '--module', 'ownext'))
        self.assertEqual(status, 0, text)
        self.assertTrue(glob.glob(os.path.join(output, 'python2.*', 'lib-dynload', '_ctypes.so')))
        self.assertIn('libownthing.so', open(os.path.join(output, 'manifest.txt')).read())
        self.check_folder(output)
        # a second bundling that reaches neither leaves no notice behind
        status, text = run(bundle_command(output))
        self.assertEqual(status, 0, text)
        self.assertEqual(self.check_folder(output), {})

    def test_a_missing_notice_or_an_unknown_library_fails(self):
        empty_doc = disttest.temporary_folder(os.path.join(self.work, 'doc-'))
        ffi_built_in = not [name for name in needed(glob.glob(os.path.join(
            disttest.PYTHON_PREFIX, 'lib', 'python2.*', 'lib-dynload', '_ctypes.so'))[0])
            if name.startswith('libffi')]
        cases = [
            # (what, options, status, a pattern of the message)
            ('a library from outside the engine\'s folders', ['--module', 'foreignext'], 1,
             r'error: the release carries %s, from outside the engine\'s folders, for which no '
             r'notice is known' % re.escape(os.path.join(self.foreign, 'libforeignthing.so'))),
            ('no Debian copyright files', ['--module', 'ctypes', '--debian-doc', empty_doc], 1,
             r'error: the notice of libffi, which this release carries, is missing: no %s/\S+/copyright'
             % re.escape(empty_doc)),
        ][:2 if ffi_built_in else 1]
        for number, (what, options, status, message) in enumerate(cases):
            output = os.path.join(self.work, 'case%d' % number)
            os.makedirs(output)
            result = run(bundle_command(output, '--engine-path', self.site, *options))
            self.assertEqual(result[0], status, '%s: %s' % (what, result[1]))
            self.assertTrue(re.search(message, result[1]), '%s: %s' % (what, result[1]))
            self.assertFalse(os.path.exists(os.path.join(output, 'manifest.txt')), what)


if __name__ == '__main__':
    harness.run_tests()

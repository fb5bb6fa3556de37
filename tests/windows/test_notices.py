"""The Windows forms carry, in lib/licences/ of the folder (and so its .zip and .msi) and in
licences/ of the single file's .zip, the copyright and licence of each third-party library linked
into their binaries: those of the interpreter's source (zlib, expat, libffi), those built from
Debian's source packages (bzip2, SQLite), GCC's runtime and MinGW-w64's. The notices follow the
link: a binary dropped drops its notices; a notice missing from its source fails the bundling,
naming it. The single file's package is the same bytes when made again."""
import calendar
import glob
import os
import re
import shutil
import subprocess
import zipfile

import wintest

BUILD_DIR = os.environ.get('QUENDRILL_BUILD_DIR', '')
PYTHON_SOURCE = os.path.dirname(wintest.PYTHON_LIB)
# A symbol that a library defines, by the component whose notice a binary defining it needs.
SYMBOL_OF_COMPONENT = [
    ('zlib', 'deflate'), ('bzip2', 'BZ2_bzCompress'), ('sqlite', 'sqlite3_open'),
    ('libffi', 'ffi_prep_cif'), ('expat', 'PyExpat_XML_ParserCreate'),
    ('gcc-runtime', '___chkstk_ms'), ('mingw-w64-runtime', '_pei386_runtime_relocator'),
]
# Where each one's text comes from: a file of the source built, or a Debian package's copyright
# file, the package found by a file of it.
TEXT_OF_COMPONENT = {
    'zlib': os.path.join(PYTHON_SOURCE, 'Modules', 'zlib', 'README'),
    'expat': os.path.join(PYTHON_SOURCE, 'Modules', 'expat', 'COPYING'),
    'libffi': os.path.join(PYTHON_SOURCE, 'Modules', '_ctypes', 'libffi', 'LICENSE'),
    'bzip2': os.path.join(BUILD_DIR, 'windows', 'python', 'bzip2', 'bzip2-1.0.8', 'LICENSE'),
    'sqlite': os.path.join(BUILD_DIR, 'windows', 'python', 'sqlite', 'debian', 'copyright'),
    'gcc-runtime': ('x86_64-w64-mingw32-gcc-win32', '-print-libgcc-file-name'),
    'mingw-w64-runtime': ('x86_64-w64-mingw32-gcc-win32', '-print-file-name=libmingw32.a'),
}
DIST_BINARIES = ['python27.dll', 'core.pyd', 'quendrill-host.dll', 'quendrill.exe']


def output_of(command):
    return subprocess.Popen(command, stdout=subprocess.PIPE).communicate()[0]


def expected_text(component):
    source = TEXT_OF_COMPONENT[component]
    if isinstance(source, tuple):
        path = os.path.realpath(output_of(list(source)).strip())
        package = output_of(['dpkg', '-S', path]).split(':')[0]
        source = os.path.join('/usr/share/doc', package, 'copyright')
    return open(source, 'rb').read()


def expected_components(binaries):
    """The components whose symbols ``binaries`` define (their symbol tables)."""
    found = set()
    for binary in binaries:
        symbols = set(line.split()[-1] for line in output_of(
            [os.environ['QUENDRILL_OBJDUMP'], '-t', binary]).splitlines() if line.strip())
        found.update(component for component, symbol in SYMBOL_OF_COMPONENT if symbol in symbols)
    return found


def dist_binaries(dist):
    return [os.path.join(dist, name) for name in DIST_BINARIES] + glob.glob(os.path.join(dist, 'lib', '*.pyd'))


def bundle_command(output, link_maps, sources):
    command = wintest.tool_command('windows_bundle') + [
        '--stdlib', wintest.PYTHON_LIB, '--dll', os.path.join(wintest.PYTHON_DIR, 'python27.dll'),
        '--engine', os.path.join(wintest.SOURCE_DIR, 'engine'),
        '--compat', os.path.join(wintest.SOURCE_DIR, 'engine', 'quendrillengine'),
        '--modes', wintest.MODES_MODULE, '--output', output]
    for extension in os.environ['QUENDRILL_WINDOWS_EXTENSIONS'].split(','):
        command += ['--extension', os.path.join(wintest.PYTHON_DIR, extension + '.pyd')]
    for link_map in link_maps:
        command += ['--link-map', link_map]
    for name, folder in sorted(sources.items()):
        command += ['--notice-source', '%s=%s' % (name, folder)]
    return command


def notices_in(folder):
    if not os.path.isdir(folder):
        return {}
    return dict((name, open(os.path.join(folder, name), 'rb').read()) for name in os.listdir(folder))


class NoticesTest(wintest.TestCase):
    longMessage = True

    def check_notices(self, notices, expected, where):
        self.assertEqual(sorted(notices), sorted(name + '.txt' for name in expected), where)
        for name in expected:
            self.assertIn(expected_text(name), notices[name + '.txt'], '%s: %s' % (where, name))

    def test_the_folder_carries_a_notice_for_each_linked_library(self):
        expected = expected_components(dist_binaries(wintest.DIST_DIR))
        self.assertTrue(set(['zlib', 'bzip2', 'sqlite', 'libffi', 'expat']) <= expected, expected)
        notices = notices_in(os.path.join(wintest.DIST_DIR, 'lib', 'licences'))
        self.check_notices(notices, expected, 'folder')
        rows = [line.split('\t') for line in open(os.path.join(wintest.DIST_DIR, 'lib', 'manifest.txt'))
                if not line.startswith('#')]
        self.assertEqual(sorted(row[0] for row in rows if row[0].startswith('lib/licences/')),
                         sorted('lib/licences/' + name for name in notices))

    def test_the_single_file_package_carries_them_and_is_the_same_when_made_again(self):
        # the single file's interpreter is the folder's, with every extension module built in
        expected = expected_components(dist_binaries(wintest.DIST_DIR))
        name = 'quendrill-%s-onefile-windows-x64' % wintest.VERSION
        package = os.path.join(wintest.PACKAGE_DIR, name + '.zip')
        archive = zipfile.ZipFile(package)
        try:
            members = archive.namelist()
            notices = dict((member[len(name) + len('/licences/'):], archive.read(member))
                           for member in members if member.startswith(name + '/licences/'))
            manifest = archive.read(name + '/manifest.txt')
            self.assertEqual(archive.read(name + '/quendrill.exe'), open(wintest.ONEFILE, 'rb').read())
            self.assertIn('Python Software Foundation', archive.read(name + '/LICENSE-python.txt'))
        finally:
            archive.close()
        self.check_notices(notices, expected, 'single file')
        rows = [line.split('\t') for line in manifest.splitlines() if not line.startswith('#')]
        self.assertEqual(sorted(row[0] for row in rows if row[1] == 'licence'),
                         sorted('licences/' + notice for notice in notices))
        # made again from copies of its inputs, dated otherwise
        inputs = os.path.join(self.work, 'inputs')
        os.makedirs(os.path.join(inputs, 'licences'))
        for notice, text in notices.items():
            open(os.path.join(inputs, 'licences', notice), 'wb').write(text)
        shutil.copy(wintest.ONEFILE, inputs)
        date = zipfile.ZipFile(package).getinfo(name + '/README').date_time
        seconds = calendar.timegm(date + (0, 0, 0))
        output = os.path.join(self.work, name + '.zip')
        command = wintest.tool_command('package_onefile') + [
            '--program', os.path.join(inputs, 'quendrill.exe'), '--program-name', 'quendrill.exe',
            '--manifest', os.path.join(BUILD_DIR, 'windows', 'onefile', 'manifest.txt'),
            '--readme', os.path.join(wintest.SOURCE_DIR, 'packaging', 'onefile-README-windows'),
            '--licence', 'LICENSE-python.txt=' + os.path.join(PYTHON_SOURCE, 'LICENSE'),
            '--licence', 'copyright=' + os.path.join(wintest.SOURCE_DIR, 'packaging', 'copyright'),
            '--licences', os.path.join(inputs, 'licences'), '--output', output, '--date', str(seconds)]
        subprocess.check_call(command, cwd=wintest.TOOLS_DIR)
        self.assertEqual(open(output, 'rb').read(), open(package, 'rb').read())

    def test_the_notices_follow_the_link(self):
        maps = dict((os.path.basename(path)[:-len('.map')], path)
                    for path in glob.glob(os.path.join(BUILD_DIR, 'link-maps', '*.map'))
                    if not path.endswith('quendrill_onefile_image.map'))
        sources = {'python': PYTHON_SOURCE,
                   'bzip2': os.path.dirname(TEXT_OF_COMPONENT['bzip2']),
                   'sqlite': os.path.dirname(os.path.dirname(TEXT_OF_COMPONENT['sqlite']))}
        built = notices_in(os.path.join(wintest.DIST_DIR, 'lib', 'licences'))
        without_bz2 = dict(built)
        del without_bz2['bzip2.txt']
        empty = os.path.join(self.work, 'empty')
        os.makedirs(empty)
        no_bzip2_source = dict(sources, bzip2=empty)
        cases = [
            # (what, link maps, sources, status, notices written, a pattern of the error)
            ('as built', maps.values(), sources, 0, built, None),
            ('without the link map of bz2.pyd', [path for name, path in maps.items() if name != 'bz2'], sources, 0,
             without_bz2, None),
            ('no notice in the bzip2 source', maps.values(), no_bzip2_source, 1, {},
             r'error: the notice of bzip2, which this release carries, is missing: no %s'
             % re.escape(os.path.join(empty, 'LICENSE'))),
        ]
        for number, (what, link_maps, case_sources, status, notices, error) in enumerate(cases):
            output = os.path.join(self.work, 'case%d' % number)
            process = subprocess.Popen(bundle_command(output, link_maps, case_sources), cwd=wintest.TOOLS_DIR,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            err = process.communicate()[1]
            self.assertEqual(process.returncode, status, '%s: %s' % (what, err))
            self.assertEqual(notices_in(os.path.join(output, 'lib', 'licences')), notices, what)
            if error:
                self.assertTrue(re.search(error, err), '%s: %s' % (what, err))


if __name__ == '__main__':
    wintest.run_tests()

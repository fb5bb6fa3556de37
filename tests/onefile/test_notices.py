"""The single file's package carries, in licences/, the copyright and licence of each third-party
library linked into the program: those that the static interpreter's built-in extension modules
link (the build's link-libraries.rsp) and GCC's runtime, which the program links statically. The
notices follow what the link takes: a library dropped from the link drops its notice, a library
without a known notice and a notice missing on the build machine fail the build, naming them."""
import glob
import os
import re
import shutil
import subprocess
import tarfile

import onefiletest
from onefiletest import disttest, harness

# The libraries that the static interpreter links, by the component whose notice they need.
COMPONENT_OF_LIBRARY = {
    'libz.a': 'zlib', 'libbz2.a': 'bzip2', 'libffi.a': 'libffi', 'libsqlite3.a': 'sqlite',
    'libexpat.a': 'expat', 'libncursesw.a': 'ncurses', 'libpanelw.a': 'ncurses',
    'libtinfo.a': 'ncurses', 'libcrypt.a': 'libxcrypt', 'libssl.a': 'openssl',
    'libcrypto.a': 'openssl',
}
LINK_MAP = os.path.join(disttest.BUILD_DIR, 'link-maps', 'quendrill_onefile_image.map')
MEMBERS_HEADER = 'Archive member included to satisfy reference by file (symbol)\n\n'


def output_of(command):
    return subprocess.Popen(command, stdout=subprocess.PIPE).communicate()[0]


def debian_package(path):
    """The Debian package that installed ``path``."""
    line = output_of(['dpkg', '-S', os.path.realpath(path)]).splitlines()[0]
    return line.split(':')[0]


def expected_notices():
    """{component: the Debian packages whose copyright its notice holds}."""
    expected = {}
    for line in open(os.path.join(disttest.BUILD_DIR, 'static-python', 'link-libraries.rsp')):
        path = line.strip()
        if path:
            name = os.path.basename(path)
            assert name in COMPONENT_OF_LIBRARY, '%s is linked: which component is it?' % name
            expected.setdefault(COMPONENT_OF_LIBRARY[name], set()).add(debian_package(path))
    # C++ code that needs no C++ runtime library at run time has it linked in.
    needed = output_of(['readelf', '-d', '-W', onefiletest.disttest.ONEFILE_IMAGE])
    assert 'libstdc++' not in needed and 'libgcc_s' not in needed, needed
    expected['gcc-runtime'] = set(
        debian_package(output_of([disttest.CXX_COMPILER, '-print-file-name=' + name]).strip())
        for name in ('libstdc++.a', 'libgcc.a'))
    return expected


def copyright_of(package):
    return open(os.path.join('/usr/share/doc', package, 'copyright'), 'rb').read()


class NoticesTest(harness.TestCase):
    longMessage = True

    def setUp(self):
        self.work = disttest.temporary_folder('quendrill-onefile-notices-')

    def tearDown(self):
        shutil.rmtree(self.work)

    def test_the_package_carries_a_notice_for_each_linked_library(self):
        expected = expected_notices()
        packages = glob.glob(os.path.join(disttest.BUILD_DIR, 'packages', '*-onefile-Linux-x86_64.tar.gz'))
        self.assertEqual(len(packages), 1, packages)
        archive = tarfile.open(packages[0])
        try:
            top = os.path.basename(packages[0])[:-len('.tar.gz')]
            members = dict((member.name[len(top) + 1:], member) for member in archive.getmembers())
            notices = sorted(name for name in members if name.startswith('licences/'))
            self.assertEqual(notices, sorted('licences/%s.txt' % name for name in expected))
            self.assertTrue(members['licences'].isdir())
            for name, packages_of_it in sorted(expected.items()):
                member = members['licences/%s.txt' % name]
                self.assertEqual(member.mode, 0o644, name)
                text = archive.extractfile(member).read()
                for package in packages_of_it:
                    self.assertIn(copyright_of(package), text, '%s: %s' % (name, package))
            manifest = archive.extractfile(top + '/manifest.txt').read()
        finally:
            archive.close()
        rows = [line.split('\t') for line in manifest.splitlines() if not line.startswith('#')]
        self.assertEqual(sorted(row[0] for row in rows if row[1] == 'licence'), notices)

    def make(self, link_map, debian_doc='/usr/share/doc'):
        """(status, standard error, {notice: text}) of the single file made with the link map
        ``link_map`` (its text) and the Debian copyright files of ``debian_doc``."""
        case = disttest.temporary_folder(os.path.join(self.work, 'case-'))
        map_path = os.path.join(case, 'quendrill_onefile_image.map')
        disttest.write_file(map_path, link_map, binary=True)
        licences = os.path.join(case, 'licences')
        command = disttest.make_onefile_command(
            os.path.join(disttest.SOURCE_DIR, 'engine'),
            os.path.join(disttest.BUILD_DIR, 'onefile', 'pycompat27.pyd'),
            os.path.join(case, 'quendrill')) + [
            '--folder-extensions', glob.glob(os.path.join(onefiletest.FOLDER_ROOT, 'lib', 'python2.*', 'lib-dynload'))[0],
            '--manifest', os.path.join(case, 'manifest.txt'), '--licences', licences,
            '--link-map', map_path, '--debian-doc', debian_doc]
        process = subprocess.Popen(command, cwd=disttest.TOOLS_DIR, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        err = process.communicate()[1]
        found = {}
        if os.path.isdir(licences):
            for name in os.listdir(licences):
                found[name] = open(os.path.join(licences, name), 'rb').read()
        return process.returncode, err, found

    def test_the_notices_follow_the_link(self):
        link_map = open(LINK_MAP, 'rb').read()
        self.assertIn(MEMBERS_HEADER, link_map)
        built_folder = os.path.join(disttest.BUILD_DIR, 'onefile', 'licences')
        built = dict((name, open(os.path.join(built_folder, name), 'rb').read())
                     for name in os.listdir(built_folder))
        without_zlib = ''.join(line for line in link_map.splitlines(True)
                               if not re.match(r'/\S*/libz\.a\(', line))
        self.assertNotEqual(without_zlib, link_map)
        with_unknown = link_map.replace(
            MEMBERS_HEADER, MEMBERS_HEADER + '/usr/lib/x86_64-linux-gnu/libquendrillunknown.a(unknown.o)\n'
                                             '                              main.o (unknown)\n', 1)
        empty_doc = disttest.temporary_folder(os.path.join(self.work, 'doc-'))
        unlisted = dict(built)
        del unlisted['zlib.txt']
        cases = [
            # (what, link map, Debian documentation, status, notices written, a pattern of the error)
            ('as built', link_map, '/usr/share/doc', 0, built, None),
            ('zlib dropped from the link', without_zlib, '/usr/share/doc', 0, unlisted, None),
            ('a library without a known notice', with_unknown, '/usr/share/doc', 1, {},
             r'error: quendrill_onefile_image links libquendrillunknown\.a, a library for which no '
             r'notice is known'),
            ('no Debian copyright files', link_map, empty_doc, 1, {},
             r'error: the notice of \S+, which this release carries, is missing: no %s/\S+/copyright'
             % re.escape(empty_doc)),
        ]
        for what, text, debian_doc, status, notices, error in cases:
            result = self.make(text, debian_doc)
            self.assertEqual(result[0], status, '%s: %s' % (what, result[1]))
            self.assertEqual(sorted(result[2]), sorted(notices), what)
            self.assertEqual(result[2], notices, what)
            if error:
                self.assertTrue(re.search(error, result[1]), '%s: %s' % (what, result[1]))


if __name__ == '__main__':
    harness.run_tests()

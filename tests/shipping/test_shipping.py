"""An engine team's release: a fixture engine unlike the stand-in (make_fixture.py), with
subpackages, relative imports, package data, an extension module inside a package, third-party
modules and a third-party extension module that links a private library, built into a
distribution by a configure and build of this project with QUENDRILL_ENGINE_DIR,
QUENDRILL_ENGINE_PATH, a left-out pattern, an added data file and the team's own program and
package names, then run where neither the interpreter's installation nor the fixture's folders
exist."""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import unittest
import zipfile
from distutils import sysconfig
from distutils.spawn import find_executable

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'dist'))
sys.path.insert(0, HERE)
import disttest  # noqa: E402
from disttest import harness  # noqa: E402
import make_fixture  # noqa: E402

# The tests run in the interpreter the release is built for.
try:
    import _ssl  # noqa: F401
    HAS_SSL = True
except ImportError:
    HAS_SSL = False
OPENSSL = find_executable('openssl')

TORRENT = 'd8:announce18:http://t.invalid/a4:infod6:lengthi5e4:name5:a.txte'
# The release's identity, none of it the project's own.
IDENTITY = {
    'PROGRAM_NAME': 'fixture-app',
    'PACKAGE_NAME': 'fixture-app',
    'PACKAGE_VERSION': '7.3.1',
    'MAINTAINER': 'Fixture Team <team@fixture.invalid>',
    'DESCRIPTION_SUMMARY': 'the fixture application',
    'HOMEPAGE': 'https://fixture.invalid/',
    'INSTALL_DIR': 'lib/fixture-app',
}
PROGRAM = IDENTITY['PROGRAM_NAME']

_release = []


class Release(object):
    """The fixture built into a distribution, once for all the tests of this file."""

    def __init__(self):
        self.work = disttest.temporary_folder('quendrill-shipping-')
        self.fixture = os.path.join(self.work, 'fixture')
        make_fixture.write_fixture(self.fixture)
        status, output = make_fixture.build_native(self.fixture, sysconfig.get_python_inc())
        if status != 0:
            raise RuntimeError('the fixture extension modules do not build:\n' + output)
        self.build = os.path.join(self.work, 'build')
        configure = ['cmake', '-S', disttest.SOURCE_DIR, '-B', self.build,
                     '-DCMAKE_BUILD_TYPE=Release', '-DPython2_ROOT_DIR=' + disttest.PYTHON_PREFIX,
                     '-DPython2_USE_STATIC_LIBS=OFF',
                     '-DQUENDRILL_ENGINE_DIR=' + os.path.join(self.fixture, 'engine'),
                     '-DQUENDRILL_ENGINE_PATH=' + os.path.join(self.fixture, 'site'),
                     '-DQUENDRILL_LEFT_OUT=' + ';'.join(make_fixture.LEFT_OUT_PATTERNS),
                     '-DQUENDRILL_DATA=%s=%s' % (make_fixture.ADDED_DATA[0],
                                                 os.path.join(self.fixture, make_fixture.ADDED_DATA[1]))]
        configure += ['-DQUENDRILL_%s=%s' % item for item in sorted(IDENTITY.items())]
        configure += disttest.TEST_BUILD_OPTIONS
        self.build_output = ''
        for command in (configure, ['cmake', '--build', self.build, '-j4']):
            process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            output = process.communicate()[0]
            self.build_output += output
            if process.returncode != 0:
                raise RuntimeError('%s failed:\n%s' % (' '.join(command), output))
        self.dist = os.path.join(self.build, 'dist')
        self.packaging = None  # (status, output) of cpack, once it ran

    def run(self, args, cwd='/'):
        """Runs the program with the interpreter's installation and the fixture hidden."""
        return harness.run_process(self.hidden([os.path.join(self.dist, PROGRAM)] + args),
                                   cwd=cwd)

    def hidden(self, command):
        return disttest.hiding([disttest.PYTHON_PREFIX, self.fixture], command)

    def packages(self):
        """The folder of the release's packages, made by one cpack run for the tests that read them."""
        folder = os.path.join(self.build, 'packages')
        if self.packaging is None:
            process = subprocess.Popen(['cpack', '--config', os.path.join(self.build, 'CPackConfig.cmake')],
                                       cwd=self.build, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            output = process.communicate()[0]
            self.packaging = (process.returncode, output[-4000:])
        status, output = self.packaging
        if status != 0:
            raise AssertionError('cpack failed (%s):\n%s' % (status, output))
        return folder

    def manifest(self):
        """The rows of the manifest, as {location: (kind, name, origin)}."""
        rows = {}
        for line in open(os.path.join(self.dist, 'lib', 'manifest.txt')):
            if not line.startswith('#'):
                location, kind, name, origin = line.rstrip('\n').split('\t')
                rows[location] = (kind, name, origin)
        return rows


def release():
    """The release; a build that failed fails every test that needs it, and is not tried again."""
    if not _release:
        try:
            _release.append(Release())
        except Exception, e:
            _release.append(e)
    if isinstance(_release[0], Exception):
        raise _release[0]
    return _release[0]


class Shipping(harness.TestCase):

    def test_every_mode_runs_the_engine_as_from_a_folder(self):
        r = release()
        planted = disttest.temporary_folder('quendrill-planted-')
        try:
            # Modules of the same names in the working directory are never used.
            for name in ('thirdpure/__init__.py', 'thirdext.py', 'Quendrill/__init__.py'):
                disttest.write_file(os.path.join(planted, name), 'raise SystemExit("planted")\n')
            torrent = disttest.write_file(os.path.join(planted, 'a.torrent'), TORRENT, binary=True)
            console = [
                "console quendrill",
                "relative tables:Quendrill.Core.tables True RELATIVE!Quendrill.Core.tables",
                "data hello from package data | deep data, one folder down",
                "native 42 Quendrill.Core._native /lib/engine/Quendrill/Core/_native.so",
                "thirdparty 0.92 7",
                # A module's __file__ and a package's __path__ name the folder its data lies in.
                "loader _Importer /lib/engine/Quendrill/Core/engine.pyc",
                "path ['/lib/engine/Quendrill']",
                "start returns",
                make_fixture.THREAD_LINE,
                make_fixture.EXIT_LINE,
            ]
            rows = [
                (['--mode', 'client_console'], console),
                (['--mode', 'client_gtk'], ['gtk quendrill']),
                (['--mode', 'client_wx'], ['wx quendrill']),
                (['--mode', 'stream', 'a'], ["stream quendrill ['a']"]),
                (['--mode', 'node', 'b'], ["node quendrill ['b'] False"]),
                (['--mode', 'cnode', 'c'], ["node quendrill ['c'] True"]),
                (['--mode', 'create_multi_stream', 'd'], ["multi ['d']"]),
                (['--mode', 'tracker', 'e'], ["tracker quendrill ['e']"]),
                (['-v'], ['version: %s revision: %s' % (make_fixture.VERSION, make_fixture.REVISION)]),
                (['--get-infohash', torrent], [hashlib.md5(TORRENT).hexdigest()]),
            ]
            for args, lines in rows:
                result = r.run(args, cwd=planted)
                self.assertEqual((result.status, result.err, result.out.splitlines()),
                                 (0, '', lines), args)
        finally:
            shutil.rmtree(planted)

    def test_a_late_import_reads_the_archive_the_process_started_with(self):
        r = release()
        archive = os.path.join(r.dist, 'pycompat27.pyd')
        sound = open(archive, 'rb').read()
        # Another release: the late module changed, and a data file in front of it shifts every
        # member that follows.
        newer = os.path.join(r.work, 'newer')
        shutil.copytree(os.path.join(r.fixture, 'engine'), newer)
        disttest.write_file(os.path.join(newer, 'Quendrill', 'Late', 'later.py'), 'CONTENTS = "new"\n')
        disttest.write_file(os.path.join(newer, 'Quendrill', 'version.py'),
                            'VERSION = "8"\nVERSION_REV = "newer"\n')
        disttest.write_file(os.path.join(newer, 'Quendrill', 'Data', 'aaa-padding.bin'),
                            os.urandom(50000), binary=True)
        replacement = os.path.join(r.work, 'replacement.pyd')
        status = subprocess.call(disttest.tool_command(sys.executable, 'engine_archive') +
                                 ['--engine', newer, '--version', '8', '--output', replacement],
                                 cwd=disttest.TOOLS_DIR)
        self.assertEqual(status, 0)
        try:
            for how in ('replaced', 'moved away'):
                process = subprocess.Popen(
                    r.hidden([os.path.join(r.dist, PROGRAM), '--mode', 'node', 'late']),
                    cwd='/', stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, env=harness.child_env())
                self.assertEqual(process.stdout.readline(), "node quendrill ['late'] False\n")
                self.assertEqual(process.stdout.readline(), 'waiting\n')
                if how == 'replaced':
                    shutil.copyfile(replacement, archive + '.new')
                    os.rename(archive + '.new', archive)
                else:
                    os.rename(archive, archive + '.old')
                out, err = process.communicate('go\n')
                self.assertEqual((process.returncode, out, err), (0, 'late old\n', ''), how)
                # The next start reads what now lies there.
                if how == 'replaced':
                    self.assertEqual(r.run(['-v']).out, 'version: 8 revision: newer\n')
                else:
                    os.rename(archive + '.old', archive)
                open(archive, 'wb').write(sound)
        finally:
            open(archive, 'wb').write(sound)

    def test_the_manifest_says_where_everything_came_from(self):
        r = release()
        rows = r.manifest()
        expected = {
            'pycompat27.pyd/Quendrill/Core/engine.pyc':
                ('module', 'Quendrill.Core.engine', 'engine:Quendrill/Core/engine.py'),
            'pycompat27.pyd/Quendrill/Data/texts/deep.txt':
                ('package data', '-', 'engine:Quendrill/Data/texts/deep.txt'),
            'pycompat27.pyd/Quendrill/version.pyc':
                ('module', 'Quendrill.version', 'engine:Quendrill/version.py'),
            'lib/engine/Quendrill/Core/_native.so':
                ('extension module', 'Quendrill.Core._native', 'engine:Quendrill/Core/_native.so'),
            'lib/site-packages.zip/thirdpure/compare.pyc':
                ('module', 'thirdpure.compare', 'engine-path[0]:thirdpure/compare.py'),
            'lib/site-packages/thirdext.so':
                ('extension module', 'thirdext', 'engine-path[0]:thirdext.so'),
            'lib/site-packages/libfixturecount.so':
                ('shared library', 'libfixturecount.so', 'private library of thirdext.so'),
            'lib/python%d%d.zip/difflib.pyc' % sys.version_info[:2]:
                ('module', 'difflib', 'stdlib:difflib.py'),
            # time.strptime imports it from C: no statement shows it.
            'lib/python%d%d.zip/_strptime.pyc' % sys.version_info[:2]:
                ('module', '_strptime', 'stdlib:_strptime.py'),
            # Package data on disk where the module's __file__ points, and in the archive.
            'lib/engine/Quendrill/Data/help/dates.txt':
                ('package data', '-', 'engine:Quendrill/Data/help/dates.txt'),
            'pycompat27.pyd/Quendrill/Data/help/dates.txt':
                ('package data', '-', 'engine:Quendrill/Data/help/dates.txt'),
            'lib/engine/Quendrill/Data/added.txt':
                ('package data', '-', 'data[0]:added.txt'),
            'lib/site-packages/thirddata/__init__.pyc':
                ('module', 'thirddata', 'engine-path[0]:thirddata/__init__.py'),
            'lib/site-packages/thirddata/table.txt':
                ('package data', '-', 'engine-path[0]:thirddata/table.txt'),
            PROGRAM: ('program', '-', 'built'),
        }
        for location, row in sorted(expected.items()):
            self.assertEqual(rows.get(location), row, location)
        # Every file of the folder is named; no row names a folder of the building machine.
        files = set()
        for directory, subdirs, names in os.walk(r.dist):
            for name in names:
                files.add(os.path.relpath(os.path.join(directory, name), r.dist))
        self.assertEqual(sorted(files - set(rows)), [])
        text = open(os.path.join(r.dist, 'lib', 'manifest.txt')).read()
        for folder in (r.work, disttest.SOURCE_DIR, disttest.PYTHON_PREFIX):
            self.assertNotIn(folder, text)

    def test_build_inputs_and_left_out_files_do_not_ship_and_the_manifest_names_them(self):
        r = release()
        left_out = sorted((line.split('\t')[2], line.split('\t')[3].rstrip('\n'))
                          for line in open(os.path.join(r.dist, 'lib', 'manifest.txt'))
                          if line.startswith('-\tleft out\t'))
        self.assertEqual(left_out, [
            ('*.c', 'engine:Quendrill/Core/native_src.c'),
            ('*.draft', 'engine:' + make_fixture.HIDDEN_DATA),
            ('*.h', 'engine:Quendrill/Core/native_src.h'),
            ('/setup.py', 'engine:Quendrill/setup.py'),
            ('Quendrill/Data/drafts/*', 'engine:Quendrill/Data/drafts/old.txt'),
        ])
        members = zipfile.ZipFile(os.path.join(r.dist, 'pycompat27.pyd')).namelist()
        for origin in [origin for pattern, origin in left_out]:
            relative = origin.split(':', 1)[1]
            for name in (relative, relative + 'c'):
                self.assertNotIn(name, members)
                self.assertFalse(os.path.exists(os.path.join(r.dist, 'lib', 'engine', name)), name)
        # Every data file in the archive lies on disk too, with the same bytes.
        rows = r.manifest()
        for location, (kind, name, origin) in sorted(rows.items()):
            if location.startswith('pycompat27.pyd/') and kind == 'package data':
                member = location[len('pycompat27.pyd/'):]
                on_disk = os.path.join(r.dist, 'lib', 'engine', member)
                self.assertEqual(rows.get('lib/engine/' + member), (kind, name, origin), member)
                self.assertEqual(open(on_disk, 'rb').read(),
                                 zipfile.ZipFile(os.path.join(r.dist, 'pycompat27.pyd')).read(member))

    def test_private_libraries_lie_beside_their_modules(self):
        r = release()
        lib = os.path.join(r.dist, 'lib', 'site-packages')
        for name, runpath in (('thirdext.so', ['$ORIGIN']), ('libfixturecount.so', []),
                              ('../engine/Quendrill/Core/_native.so', [])):
            output = subprocess.Popen(['readelf', '-d', os.path.join(lib, name)],
                                      stdout=subprocess.PIPE).communicate()[0]
            self.assertEqual(re.findall(r'\(RUNPATH\)[^[]*\[([^]]*)\]', output), runpath, name)
            self.assertEqual(re.findall(r'\(RPATH\)', output), [], name)

    def test_the_debian_package_carries_private_libraries_and_depends_on_system_ones(self):
        r = release()
        folder = r.packages()
        deb = os.path.join(folder, [name for name in os.listdir(folder) if name.endswith('.deb')][0])
        contents = subprocess.Popen(['dpkg-deb', '--contents', deb],
                                    stdout=subprocess.PIPE).communicate()[0]
        shipped = ['lib/site-packages/libfixturecount.so', 'lib/site-packages/thirdext.so',
                   'lib/engine/Quendrill/Core/_native.so', 'lib/site-packages.zip']
        # every data file the manifest names
        shipped += [location for location, (kind, name, origin) in r.manifest().items()
                    if kind == 'package data' and location.startswith('lib/')]
        self.assertIn('lib/site-packages/thirddata/table.txt', shipped)
        for location in sorted(shipped):
            self.assertIn('./usr/%s/%s\n' % (IDENTITY['INSTALL_DIR'], location), contents)
        depends = subprocess.Popen(['dpkg-deb', '--field', deb, 'Depends'],
                                   stdout=subprocess.PIPE).communicate()[0]
        # the C library, which every extension module links, comes from the system
        self.assertTrue(re.search(r'\blibc6 \(>= ', depends), depends)
        self.assertNotIn('fixturecount', depends)

    def test_a_missing_module_is_one_warning_that_names_only_the_teams_own(self):
        warnings = [line for line in release().build_output.splitlines()
                    if 'warning: modules not found' in line]
        # The platform's and the interpreter's optional imports (nt, os2, os.path, _hashlib, ...)
        # are explained, not named. An interpreter built without _ssl (2.6's does not build against
        # the system's OpenSSL) cannot serve the fixture's TLS, which the warning rightly says.
        missing = [make_fixture.OPTIONAL_MODULE] + ([] if HAS_SSL else ['_ssl'])
        self.assertEqual(warnings, ['quendrilltools.bundle: warning: modules not found, not '
                                    'bundled: ' + ', '.join(sorted(missing))])

    def features(self, r, *args):
        """{feature: the line it printed} of the fixture's features command."""
        result = r.run(['--mode', 'stream', 'features'] + list(args))
        self.assertEqual((result.status, result.err), (0, ''), result.out)
        return dict(line.split(': ', 1) for line in result.out.splitlines())

    def test_data_beside_the_modules_is_read_through_file(self):
        features = self.features(release())
        self.assertEqual(features['file_data'],
                         "['dates.txt', 'topics.txt'] dates: how dates are parsed True")
        self.assertEqual(features['gettext_catalogue'], 'bonjour')

    def test_the_standard_library_and_third_party_packages_work_as_in_a_plain_install(self):
        r = release()
        expected = {
            'program_name': PROGRAM,
            'strptime': '349',
            'ctypes_libc': '7',
            'sqlite_memory': '42',
            'third_party_data': 'third-party table',
            'added_data': 'added from outside the engine folder',
        }
        tls_arguments = []
        if not HAS_SSL:
            # as in a plain install of this interpreter: ssl cannot be imported
            expected['tls'] = 'failed: ImportError: No module named _ssl'
            tls_arguments = ['no-certificate', 'no-key']
        features = self.features(r, *tls_arguments)
        for name, value in sorted(expected.items()):
            self.assertEqual(features[name], value, name)

    @harness.skip_unless(HAS_SSL and OPENSSL is not None,
                         'TLS not tried: this interpreter has no _ssl, or no openssl command makes '
                         'a certificate here')
    def test_tls_against_a_server_on_the_loopback_address(self):
        r = release()
        self.assertEqual(self.features(r, *self.certificate(r))['tls'], 'over tls True')

    def certificate(self, r):
        """[certificate, key] of a self-signed certificate for 127.0.0.1."""
        folder = os.path.join(r.work, 'certificate')
        paths = [os.path.join(folder, 'certificate.pem'), os.path.join(folder, 'key.pem')]
        if not os.path.isdir(folder):
            os.makedirs(folder)
            process = subprocess.Popen(
                [OPENSSL, 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
                 '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
                 '-out', paths[0], '-keyout', paths[1]],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            output = process.communicate()[0]
            self.assertEqual(process.returncode, 0, output)
        return paths

    def test_the_release_carries_the_teams_name(self):
        r = release()
        folder = r.packages()
        stem = '%s-%s-Linux-' % (IDENTITY['PACKAGE_NAME'], IDENTITY['PACKAGE_VERSION'])
        tarball = [name for name in os.listdir(folder) if name.endswith('.tar.gz')]
        self.assertEqual([name.startswith(stem) for name in tarball], [True], tarball)
        deb = [name for name in os.listdir(folder) if name.endswith('.deb')]
        self.assertEqual([name.startswith('%s_%s_' % (IDENTITY['PACKAGE_NAME'],
                                                      IDENTITY['PACKAGE_VERSION']))
                          for name in deb], [True], deb)
        deb = os.path.join(folder, deb[0])
        fields = {}
        for field in ('Package', 'Version', 'Maintainer', 'Homepage', 'Description'):
            fields[field] = subprocess.Popen(['dpkg-deb', '--field', deb, field],
                                             stdout=subprocess.PIPE).communicate()[0]
        self.assertEqual(fields['Package'].strip(), IDENTITY['PACKAGE_NAME'])
        self.assertEqual(fields['Version'].strip(), IDENTITY['PACKAGE_VERSION'])
        self.assertEqual(fields['Maintainer'].strip(), IDENTITY['MAINTAINER'])
        self.assertEqual(fields['Homepage'].strip(), IDENTITY['HOMEPAGE'])
        self.assertEqual(fields['Description'].splitlines()[0], IDENTITY['DESCRIPTION_SUMMARY'])
        # the long description, the project's own, names where this package installs the interpreter
        self.assertIn(' /usr/%s.' % IDENTITY['INSTALL_DIR'], fields['Description'])
        self.assertNotIn('/usr/lib/quendrill', fields['Description'])
        contents = subprocess.Popen(['dpkg-deb', '--contents', deb],
                                    stdout=subprocess.PIPE).communicate()[0]
        install = './usr/%s/' % IDENTITY['INSTALL_DIR']
        for path in (install + PROGRAM, './usr/share/doc/%s/copyright' % IDENTITY['PACKAGE_NAME'],
                     './usr/share/lintian/overrides/' + IDENTITY['PACKAGE_NAME']):
            self.assertIn(path + '\n', contents)
        self.assertIn('./usr/bin/%s -> ../%s/%s\n' % (PROGRAM, IDENTITY['INSTALL_DIR'], PROGRAM),
                      contents)
        self.assertNotIn('quendrill', contents.replace('quendrillengine', '').replace('libquendrill-host', ''))
        # lintian reports no error (status 2 when it does, which the line check shows)
        process = subprocess.Popen(['lintian', '--tag-display-limit', '0', deb],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        lintian = process.communicate()[0]
        self.assertIn(process.returncode, (0, 2), lintian)
        self.assertEqual([line for line in lintian.splitlines() if line.startswith('E:')], [],
                         lintian)
        # Unpacked, the command is the team's, and the engine sees its name as sys.argv[0]'s.
        unpacked = os.path.join(r.work, 'unpacked')
        subprocess.check_call(['dpkg-deb', '-x', deb, unpacked])
        result = harness.run_process(r.hidden([os.path.join(unpacked, 'usr', 'bin', PROGRAM),
                                               '--mode', 'stream', 'features']), cwd='/')
        self.assertEqual((result.status, result.err), (0, ''), result.out)
        self.assertIn('program_name: %s\n' % PROGRAM, result.out)
        # Its own messages and usage text name it as well.
        result = harness.run_process([os.path.join(unpacked, 'usr', 'bin', PROGRAM), '--help'],
                                     cwd='/')
        self.assertEqual((result.status, result.err), (0, ''), result.out)
        self.assertTrue(result.out.startswith('usage: %s --mode MODE' % PROGRAM), result.out)
        self.assertNotIn('quendrill', result.out)

    def completeness(self, *args):
        r = release()
        # As users run it: the tools folder on PYTHONPATH, from anywhere.
        environment = harness.child_env()
        environment['PYTHONPATH'] = disttest.TOOLS_DIR
        process = subprocess.Popen(
            [sys.executable, '-B', '-m', 'quendrilltools.check_complete', '--dist', r.dist,
             '--engine', os.path.join(r.fixture, 'engine'),
             '--engine-path', os.path.join(r.fixture, 'site'), '--'] + list(args),
            cwd='/', stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
        out, err = process.communicate()
        return process.returncode, out.splitlines(), err

    def test_the_completeness_check_finds_a_computed_import_and_a_path_built_at_run_time(self):
        status, lines, err = self.completeness('--mode', 'tracker', 'hidden')
        self.assertEqual((status, err), (1, ''))
        self.assertEqual(lines, [
            "tracker quendrill ['hidden']",
            'hidden %s notes of the engine team' % make_fixture.HIDDEN_MODULE,
            'missing data file engine:' + make_fixture.HIDDEN_DATA,
            'missing module %s (%s.pyc)' % (make_fixture.HIDDEN_MODULE, make_fixture.HIDDEN_MODULE),
        ])

    def test_the_completeness_check_says_complete_when_nothing_lacks(self):
        status, lines, err = self.completeness('--mode', 'node', 'x')
        self.assertEqual((status, lines, err), (0, ["node quendrill ['x'] False", 'complete'], ''))


if __name__ == '__main__':
    try:
        unittest.main()
    finally:
        if _release and isinstance(_release[0], Release):
            shutil.rmtree(_release[0].work)

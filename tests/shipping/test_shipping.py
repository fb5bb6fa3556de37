"""An engine team's release: a fixture engine unlike the stand-in (make_fixture.py), with
subpackages, relative imports, package data, an extension module inside a package, third-party
modules and a third-party extension module that links a private library, built into a
distribution by a configure and build of this project with QUENDRILL_ENGINE_DIR and
QUENDRILL_ENGINE_PATH, then run where neither the interpreter's installation nor the fixture's
folders exist."""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import unittest
from distutils import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'dist'))
sys.path.insert(0, HERE)
import disttest  # noqa: E402
from disttest import harness  # noqa: E402
import make_fixture  # noqa: E402

TORRENT = 'd8:announce18:http://t.invalid/a4:infod6:lengthi5e4:name5:a.txte'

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
                     '-DCMAKE_BUILD_TYPE=Release', '-DQUENDRILL_BUILD_TESTS=OFF',
                     '-DPython2_ROOT_DIR=' + disttest.PYTHON_PREFIX,
                     '-DPython2_USE_STATIC_LIBS=OFF',
                     '-DQUENDRILL_ENGINE_DIR=' + os.path.join(self.fixture, 'engine'),
                     '-DQUENDRILL_ENGINE_PATH=' + os.path.join(self.fixture, 'site')]
        self.build_output = ''
        for command in (configure, ['cmake', '--build', self.build, '-j4']):
            process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            output = process.communicate()[0]
            self.build_output += output
            if process.returncode != 0:
                raise RuntimeError('%s failed:\n%s' % (' '.join(command), output))
        self.dist = os.path.join(self.build, 'dist')

    def run(self, args, cwd='/'):
        """Runs the program with the interpreter's installation and the fixture hidden."""
        return harness.run_process(self.hidden([os.path.join(self.dist, 'quendrill')] + args),
                                   cwd=cwd)

    def hidden(self, command):
        return disttest.hiding([disttest.PYTHON_PREFIX, self.fixture], command)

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
        tool = os.path.join(disttest.SOURCE_DIR, 'engine', 'tools', 'make_pycompat.py')
        status = subprocess.call([sys.executable, tool, '--engine', newer, '--version', '8',
                                  '--output', replacement])
        self.assertEqual(status, 0)
        try:
            for how in ('replaced', 'moved away'):
                process = subprocess.Popen(
                    r.hidden([os.path.join(r.dist, 'quendrill'), '--mode', 'node', 'late']),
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
        process = subprocess.Popen(['cpack', '-G', 'DEB', '--config',
                                    os.path.join(r.build, 'CPackConfig.cmake')],
                                   cwd=r.build, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = process.communicate()[0]
        self.assertEqual(process.returncode, 0, output[-4000:])
        folder = os.path.join(r.build, 'packages')
        deb = os.path.join(folder, [name for name in os.listdir(folder) if name.endswith('.deb')][0])
        contents = subprocess.Popen(['dpkg-deb', '--contents', deb],
                                    stdout=subprocess.PIPE).communicate()[0]
        for shipped in ('lib/site-packages/libfixturecount.so', 'lib/site-packages/thirdext.so',
                        'lib/engine/Quendrill/Core/_native.so', 'lib/site-packages.zip'):
            self.assertIn('./usr/lib/quendrill/' + shipped, contents)
        depends = subprocess.Popen(['dpkg-deb', '--field', deb, 'Depends'],
                                   stdout=subprocess.PIPE).communicate()[0]
        # the C library, which every extension module links, comes from the system
        self.assertTrue(re.search(r'\blibc6 \(>= ', depends), depends)
        self.assertNotIn('fixturecount', depends)

    def test_a_missing_module_is_one_warning(self):
        warnings = [line for line in release().build_output.splitlines()
                    if 'warning: modules not found' in line]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn(make_fixture.OPTIONAL_MODULE, warnings[0])


if __name__ == '__main__':
    try:
        unittest.main()
    finally:
        if _release and isinstance(_release[0], Release):
            shutil.rmtree(_release[0].work)

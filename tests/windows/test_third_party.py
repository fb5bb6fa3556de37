"""Third-party modules of QUENDRILL_ENGINE_PATH folders in the Windows folder, laid out as on Linux:
a package that holds an extension module (NAME.pyd) or has data files ships as a folder in
lib/site-packages/, its modules compiled beside the extension module; the rest are compiled into
lib/site-packages.zip. An extension module's private DLL, beside it where it came from, lies
beside it in the folder, where the interpreter's loader finds it. The folder and the single file
are made by the build's own tools; the single file's build names the extension modules it cannot
import."""
import glob
import os
import shutil
import struct
import subprocess
import sys
import zipfile

import wintest

# the extension modules and their DLLs, by file name
BUILT = dict((os.path.basename(path), path)
             for path in os.environ.get('QUENDRILL_THIRD_PARTY_FILES', '').split(',') if path)
BUILT_IN = [name for name in os.environ.get('QUENDRILL_WINDOWS_EXTENSIONS', '').split(',') if name]
COMPAT_DIR = os.path.join(wintest.SOURCE_DIR, 'engine', 'quendrillengine')

CONSOLE = '''import thirddata
import thirdext
import thirdpure
import thirdtop


def start(apptype, program_dir):
    print thirdext.count(), thirdtop.count(), thirddata.words(), thirdpure.shout('pure')
    for module in (thirdext, thirdext._speed, thirdtop, thirddata, thirdpure):
        print module.__name__, module.__file__
'''

# (engine path folder, file, contents); None: the built file of that name, or one named by the
# contents if it ends in .dll
SITE = [
    ('site', 'thirdext/__init__.py', 'from _speed import count\n'),
    ('site', 'thirdext/_speed.pyd', None),
    ('site', 'thirdext/_speed_count.dll', None),
    ('site', 'thirdext/_speed.c', 'left out: a build input\n'),
    ('site', 'thirdtop.pyd', None),
    ('site', 'thirdtop_count.dll', None),
    # imported by nothing: not laid out
    ('site', 'unused.dll', '_speed_count.dll'),
    ('site', 'thirdext/unused.dll', 'thirdtop_count.dll'),
    ('site', 'thirddata/__init__.py',
     'import os\n\n\ndef words():\n'
     '    return open(os.path.join(os.path.dirname(__file__), "tables", "words.txt")).read().strip()\n'),
    ('site', 'thirddata/tables/words.txt', 'alpha beta\n'),
    ('site2', 'thirdpure.py', 'def shout(word):\n    return word.upper() + "!"\n'),
]

# What lies in lib/site-packages/ and lib/site-packages.zip, and the manifest's rows of them.
LAID = ['thirddata/__init__.pyc', 'thirddata/tables/words.txt', 'thirdext/__init__.pyc', 'thirdext/_speed.pyd',
        'thirdext/_speed_count.dll', 'thirdext/unused.dll', 'thirdtop.pyd', 'thirdtop_count.dll']
ROWS = [
    ('lib/site-packages.zip', 'module archive', '-', 'built'),
    ('lib/site-packages.zip/thirdpure.pyc', 'module', 'thirdpure', 'engine-path[1]:thirdpure.py'),
    ('lib/site-packages/thirddata/__init__.pyc', 'module', 'thirddata', 'engine-path[0]:thirddata/__init__.py'),
    ('lib/site-packages/thirddata/tables/words.txt', 'package data', '-',
     'engine-path[0]:thirddata/tables/words.txt'),
    ('lib/site-packages/thirdext/__init__.pyc', 'module', 'thirdext', 'engine-path[0]:thirdext/__init__.py'),
    ('lib/site-packages/thirdext/_speed.pyd', 'extension module', 'thirdext._speed',
     'engine-path[0]:thirdext/_speed.pyd'),
    # a package's DLLs lie in its folder with its data files, where its modules' loader finds them
    ('lib/site-packages/thirdext/_speed_count.dll', 'package data', '-',
     'engine-path[0]:thirdext/_speed_count.dll'),
    ('lib/site-packages/thirdext/unused.dll', 'package data', '-', 'engine-path[0]:thirdext/unused.dll'),
    ('lib/site-packages/thirdtop.pyd', 'extension module', 'thirdtop', 'engine-path[0]:thirdtop.pyd'),
    ('lib/site-packages/thirdtop_count.dll', 'shared library', 'thirdtop_count.dll',
     'private library of thirdtop.pyd'),
]


def marked_pe32(image):
    """The PE image ``image`` with its optional header marked PE32 (32-bit) instead of PE32+."""
    header, = struct.unpack_from('<I', image, 0x3C)
    return image[:header + 24] + struct.pack('<H', 0x10B) + image[header + 26:]


def laid_files(folder):
    return sorted(os.path.relpath(os.path.join(parent, name), folder)
                  for parent, subdirs, names in os.walk(folder) for name in names)


class ThirdPartyTest(wintest.TestCase):
    def setUp(self):
        wintest.TestCase.setUp(self)
        self.engine = os.path.join(self.work, 'engine')
        shutil.copytree(os.path.join(wintest.SOURCE_DIR, 'engine', 'Quendrill'),
                        os.path.join(self.engine, 'Quendrill'))
        open(os.path.join(self.engine, 'Quendrill', 'Plugin', 'EngineConsole.py'), 'w').write(CONSOLE)
        self.engine_path = [os.path.join(self.work, 'site'), os.path.join(self.work, 'site2')]
        for folder, name, contents in SITE:
            path = os.path.join(self.work, folder, *name.split('/'))
            if not os.path.isdir(os.path.dirname(path)):
                os.makedirs(os.path.dirname(path))
            if contents is None or contents.endswith('.dll'):
                shutil.copyfile(BUILT[contents or os.path.basename(name)], path)
            else:
                open(path, 'w').write(contents)
        self.archive = os.path.join(self.work, 'pycompat27.pyd')
        subprocess.check_call(wintest.tool_command('engine_archive') + [
                               '--engine', self.engine, '--version', '1.0', '--revision', 'third',
                               '--extension-suffix', '.pyd', '--output', self.archive], cwd=wintest.TOOLS_DIR)

    def run_tool(self, tool, options, status=0):
        command = wintest.tool_command(tool) + options + [
            '--engine', self.engine, '--compat', COMPAT_DIR, '--modes', wintest.MODES_MODULE,
            '--module', 'atexit', '--module', 'threading']
        for folder in self.engine_path:
            command += ['--engine-path', folder]
        process = subprocess.Popen(command, stderr=subprocess.PIPE, cwd=wintest.TOOLS_DIR)
        err = process.communicate()[1]
        self.assertEqual(process.returncode, status, err)
        return err

    def bundle(self, dist, status=0):
        options = ['--stdlib', wintest.PYTHON_LIB, '--dll', os.path.join(wintest.PYTHON_DIR, 'python27.dll'),
                   '--output', dist]
        for extension in sorted(glob.glob(os.path.join(wintest.PYTHON_DIR, '*.pyd'))):
            options += ['--extension', extension]
        return self.run_tool('windows_bundle', options, status)

    def test_folder_lays_out_and_imports_third_party_modules(self):
        dist = wintest.copy_dist(self.work)
        shutil.copyfile(self.archive, os.path.join(dist, 'pycompat27.pyd'))
        # (the stand-in engine's own missing modules are no matter here)
        self.assertNotIn('third', self.bundle(dist))
        lib = os.path.join(dist, 'lib')
        self.assertEqual(laid_files(os.path.join(lib, 'site-packages')), LAID)
        self.assertEqual(zipfile.ZipFile(os.path.join(lib, 'site-packages.zip')).namelist(), ['thirdpure.pyc'])
        manifest = open(os.path.join(lib, 'manifest.txt')).read().splitlines()
        self.assertEqual([tuple(row.split('\t')) for row in manifest if 'site-packages' in row.split('\t')[0]], ROWS)

        # From a folder holding none of the sources, the DLLs or the folder itself.
        result = wintest.run(os.path.join(dist, 'quendrill.exe'), ['--mode', 'client_console'], cwd=self.work)
        site = wintest.windows_path(dist) + '\\lib\\site-packages'
        self.assertOk(result, '7 7 alpha beta PURE!\n'
                              'thirdext %(site)s\\thirdext\\__init__.pyc\n'
                              'thirdext._speed %(site)s\\thirdext\\_speed.pyd\n'
                              'thirdtop %(site)s\\thirdtop.pyd\n'
                              'thirddata %(site)s\\thirddata\\__init__.pyc\n'
                              'thirdpure %(site)s.zip\\thirdpure.pyc\n' % {'site': site})

        # Without its private DLL beside it an extension module does not load, though a copy lies
        # in the working directory, the program's folder and lib\.
        os.remove(os.path.join(lib, 'site-packages', 'thirdtop_count.dll'))
        for folder in (self.work, dist, lib):
            shutil.copyfile(BUILT['thirdtop_count.dll'], os.path.join(folder, 'thirdtop_count.dll'))
        result = wintest.run(os.path.join(dist, 'quendrill.exe'), ['--mode', 'client_console'], cwd=self.work)
        self.assertNotEqual(result.status, 0, result)
        self.assertIn('ImportError: DLL load failed', result.err)

        # What a later build does not lay out is gone from the folder.
        for name in ('thirdtop.pyd', 'thirdtop_count.dll', 'thirddata/tables/words.txt'):
            os.remove(os.path.join(self.work, 'site', name))
        self.assertRegexpMatches(self.bundle(dist), r'not bundled: .*\bthirdtop\n')
        # (thirddata, with no data files left, is compiled into the archive)
        self.assertEqual(laid_files(os.path.join(lib, 'site-packages')),
                         ['thirdext/__init__.pyc', 'thirdext/_speed.pyd', 'thirdext/_speed_count.dll',
                          'thirdext/unused.dll'])
        self.assertEqual(zipfile.ZipFile(os.path.join(lib, 'site-packages.zip')).namelist(),
                         ['thirddata/__init__.pyc', 'thirdpure.pyc'])

    def test_folder_refuses_an_extension_module_that_is_no_windows_x64_module(self):
        dist = os.path.join(self.work, 'refused')
        module = os.path.join(self.work, 'site', 'thirdtop.pyd')
        built = open(BUILT['thirdtop.pyd'], 'rb').read()
        for case, contents in [('text', 'not a module\n'),
                               ('ELF', open(os.path.realpath(sys.executable), 'rb').read()),
                               ('headers alone', built[:1024]),
                               ('32-bit', marked_pe32(built))]:
            open(module, 'wb').write(contents)
            err = self.bundle(dist, 1)
            self.assertEqual(err.splitlines()[-1], 'quendrilltools.windows_bundle: error: %s is not a Windows x64 '
                                                   'extension module' % module, case)

    def test_single_file_build_names_third_party_extension_modules(self):
        options = ['--stdlib', wintest.PYTHON_LIB, '--image', os.environ['QUENDRILL_ONEFILE_IMAGE'],
                   '--archive', self.archive, '--output', os.path.join(self.work, 'quendrill.exe')]
        for name in BUILT_IN:
            options += ['--built-in', name]
        lines = self.run_tool('windows_onefile', options).splitlines()
        self.assertIn('quendrilltools.windows_onefile: warning: extension modules not built into the '
                      'interpreter cannot be imported in the single file: thirdext._speed thirdtop', lines)
        self.assertEqual([line for line in lines if 'third' in line and 'thirdext._speed thirdtop' not in line], [])


if __name__ == '__main__':
    wintest.run_tests()

"""An engine package's extension module and data files lie in lib/engine/ of the Windows folder, as
on Linux: the archive names the module (an empty NAME.pyd member) and the program loads it from
lib/engine/P/Q/NAME.pyd, where its __file__ points; a data file lies beside it, where the package's
__file__ points too. The folder is made by the build's own tools, from an engine that ships them."""
import glob
import os
import shutil
import subprocess
import sys
import zipfile

import wintest

NATIVE = os.environ.get('QUENDRILL_ENGINE_EXTENSION', '')
CONSOLE = '''import os
import Quendrill.Core
from Quendrill.Core import _native


def start(apptype, program_dir):
    print _native.answer(), _native.__file__
    print open(os.path.join(os.path.dirname(Quendrill.Core.__file__), 'table.txt')).read()
'''


class EngineExtensionTest(wintest.TestCase):
    def test_extension_module_and_data_in_lib_engine(self):
        engine = os.path.join(self.work, 'engine')
        shutil.copytree(os.path.join(wintest.SOURCE_DIR, 'engine', 'Quendrill'), os.path.join(engine, 'Quendrill'))
        core = os.path.join(engine, 'Quendrill', 'Core')
        shutil.copy(NATIVE, os.path.join(core, '_native.pyd'))
        open(os.path.join(core, 'table.txt'), 'w').write('the table')
        open(os.path.join(engine, 'Quendrill', 'Plugin', 'EngineConsole.py'), 'w').write(CONSOLE)
        dist = wintest.copy_dist(self.work)
        subprocess.check_call(wintest.tool_command('engine_archive') + [
                               '--engine', engine, '--version', '1.0', '--revision', 'ext',
                               '--extension-suffix', '.pyd', '--output', os.path.join(dist, 'pycompat27.pyd')],
                              cwd=wintest.TOOLS_DIR)
        command = wintest.tool_command('windows_bundle') + [
                   '--stdlib', wintest.PYTHON_LIB, '--dll', os.path.join(wintest.PYTHON_DIR, 'python27.dll'),
                   '--engine', engine, '--compat', os.path.join(wintest.SOURCE_DIR, 'engine', 'quendrillengine'),
                   '--modes', wintest.MODES_MODULE, '--output', dist,
                   '--module', 'atexit', '--module', 'threading']
        for extension in sorted(glob.glob(os.path.join(wintest.PYTHON_DIR, '*.pyd'))):
            command += ['--extension', extension]
        process = subprocess.Popen(command, stderr=subprocess.PIPE, cwd=wintest.TOOLS_DIR)
        err = process.communicate()[1]
        self.assertEqual(process.returncode, 0, err)
        # shipped, so not missing
        self.assertNotIn('Quendrill.Core._native', err)

        archive = zipfile.ZipFile(os.path.join(dist, 'pycompat27.pyd'))
        self.assertEqual(archive.read('Quendrill/Core/_native.pyd'), '')
        manifest = open(os.path.join(dist, 'lib', 'manifest.txt')).read().splitlines()
        for row in [('lib/engine/Quendrill/Core/_native.pyd', 'extension module', 'Quendrill.Core._native',
                     'engine:Quendrill/Core/_native.pyd'),
                    ('lib/engine/Quendrill/Core/table.txt', 'package data', '-', 'engine:Quendrill/Core/table.txt'),
                    ('pycompat27.pyd/Quendrill/Core/_native.pyd', 'extension module entry', 'Quendrill.Core._native',
                     'lib/engine/Quendrill/Core/_native.pyd')]:
            self.assertIn('\t'.join(row), manifest)
        laid = sorted(os.path.relpath(os.path.join(folder, name), os.path.join(dist, 'lib', 'engine'))
                      for folder, subdirs, names in os.walk(os.path.join(dist, 'lib', 'engine')) for name in names)
        self.assertEqual(laid, ['Quendrill/Core/_native.pyd', 'Quendrill/Core/table.txt'])

        result = wintest.run(os.path.join(dist, 'quendrill.exe'), ['--mode', 'client_console'], cwd=self.work)
        self.assertOk(result, '42 %s\\lib\\engine\\Quendrill\\Core\\_native.pyd\nthe table\n' % wintest.windows_path(dist))


if __name__ == '__main__':
    wintest.run_tests()

"""Extension modules cannot be loaded from memory: the single file's build names in one warning line
those the engine ships that the interpreter does not have built in, and builds the file all the
same; the engine's pure modules work in it, and an import of such a module fails there."""
import os
import shutil
import subprocess
import unittest

import onefiletest
from onefiletest import disttest, harness

ENGINE = {
    'Quendrill/__init__.py': '',
    'Quendrill/version.py': 'VERSION = "1.0"\nVERSION_REV = "ext"\n',
    'Quendrill/Plugin/__init__.py': '',
    'Quendrill/Plugin/EngineConsole.py': '''
        def start(apptype, program_dir):
            try:
                import Quendrill.fastpath
            except ImportError, e:
                print 'no fastpath:', e
        ''',
}


class ExtensionWarningTest(harness.TestCase):
    def setUp(self):
        self.work = disttest.temporary_folder('quendrill-extension-')

    def tearDown(self):
        shutil.rmtree(self.work)

    def test_named_in_one_line(self):
        engine = os.path.join(self.work, 'engine')
        shutil.copytree(os.path.join(disttest.SOURCE_DIR, 'engine', 'quendrillengine'),
                        os.path.join(engine, 'quendrillengine'))
        for name, text in ENGINE.items():
            disttest.write_file(os.path.join(engine, name), text)
        disttest.write_file(os.path.join(engine, 'Quendrill', 'fastpath.so'), '\x7fELF built elsewhere', binary=True)
        archive = os.path.join(self.work, 'pycompat27.pyd')
        output = os.path.join(self.work, 'quendrill')
        tools = os.path.join(disttest.SOURCE_DIR, 'tools')
        subprocess.check_call([disttest.ONEFILE_PYTHON, '-E', '-S',
                               os.path.join(disttest.SOURCE_DIR, 'engine', 'tools', 'make_pycompat.py'),
                               '--source', os.path.join(engine, 'Quendrill'), '--version', '1.0',
                               '--revision', 'ext', '--output', archive])
        process = subprocess.Popen([disttest.ONEFILE_PYTHON, '-E', '-S', os.path.join(tools, 'make_onefile.py'),
                                    '--image', disttest.ONEFILE_IMAGE, '--engine', engine, '--archive', archive,
                                    '--output', output], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = process.communicate()
        self.assertEqual((process.returncode, out), (0, ''), err)
        self.assertEqual(err, 'make_onefile.py: warning: extension modules not built into the interpreter '
                              'cannot be imported in the single file: Quendrill.fastpath\n')
        result = harness.run_process([output, '--mode', 'client_console'], cwd='/')
        self.assertEqual((result.status, result.err), (0, ''), result)
        self.assertEqual(result.out, "no fastpath: No module named fastpath\n")


if __name__ == '__main__':
    unittest.main()

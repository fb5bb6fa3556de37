"""The single file carries what the distribution folder carries for an engine: every package of the
engine folder in its archive, and the pure third-party modules of the engine path folders. An
extension module it cannot carry fails its build, naming each such module and why; one left out on
purpose builds, its import fails in the single file, and nothing lying beside the file is loaded
in its stead."""
import os
import shutil
import subprocess

import onefiletest
from onefiletest import disttest, harness

ENGINE = {
    'Quendrill/__init__.py': '',
    'Quendrill/version.py': 'VERSION = "1.0"\nVERSION_REV = "ext"\n',
    'Quendrill/Plugin/__init__.py': '',
    'Quendrill/Plugin/EngineConsole.py': '''
        import Helpers.names
        import thirdparty.words

        def start(apptype, program_dir):
            print Helpers.names.NAME, thirdparty.words.WORDS
            # import statements, which the build's module search sees
            try:
                import Quendrill.fastpath
            except ImportError, e:
                print 'no Quendrill.fastpath:', e
            try:
                import thirdext
            except ImportError, e:
                print 'no thirdext:', e
        ''',
    # a second package of the engine folder, in the archive too
    'Helpers/__init__.py': '',
    'Helpers/names.py': 'NAME = "helpers"\n',
}
ENGINE_PATH = {
    'thirdparty/__init__.py': '',
    'thirdparty/words.py': 'WORDS = "third party"\n',
}
FAKE_EXTENSION = '\x7fELF built elsewhere'


class EngineOptionsTest(harness.TestCase):
    def setUp(self):
        self.work = disttest.temporary_folder('quendrill-extension-')

    def tearDown(self):
        shutil.rmtree(self.work)

    def test_extensions_it_cannot_carry_fail_the_build_unless_left_out(self):
        engine = os.path.join(self.work, 'engine')
        engine_path = os.path.join(self.work, 'engine-path')
        for folder, files in ((engine, ENGINE), (engine_path, ENGINE_PATH)):
            for name, text in files.items():
                disttest.write_file(os.path.join(folder, name), text)
        disttest.write_file(os.path.join(engine, 'Quendrill', 'fastpath.so'), FAKE_EXTENSION, binary=True)
        disttest.write_file(os.path.join(engine_path, 'thirdext.so'), FAKE_EXTENSION, binary=True)
        root = os.path.join(self.work, 'program')
        archive = os.path.join(self.work, 'pycompat27.pyd')
        output = os.path.join(root, 'quendrill')
        subprocess.check_call(disttest.make_pycompat_command(engine, '1.0', 'ext', archive), cwd=disttest.TOOLS_DIR)
        command = disttest.make_onefile_command(engine, archive, output) + ['--engine-path', engine_path]
        for left_out in ([], ['Quendrill.fastpath'], ['thirdext']):
            process = subprocess.Popen(command + sum([['--left-out-module', name] for name in left_out], []),
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       cwd=disttest.TOOLS_DIR)
            out, err = process.communicate()
            self.assertEqual((process.returncode, out), (1, ''), err)
            failures = [line.strip() for line in err.splitlines() if line.startswith('  ')]
            expected = [failure for name, failure in [
                ('Quendrill.fastpath', 'Quendrill.fastpath (engine:Quendrill/fastpath.so): fastpath.so is not a '
                                       'shared object that this machine can load'),
                ('thirdext', 'thirdext (engine-path[0]:thirdext.so): thirdext.so is not a shared object that '
                             'this machine can load')] if name not in left_out]
            self.assertEqual(failures, expected, err)
            self.assertIn('quendrilltools.onefile: error: the single file cannot carry these extension modules, which '
                          'the engine reaches (name those to leave out on purpose in QUENDRILL_LEFT_OUT_MODULES):',
                          err)
            self.assertFalse(os.path.exists(output))
        process = subprocess.Popen(command + ['--left-out-module', 'Quendrill.fastpath',
                                              '--left-out-module', 'thirdext'],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=disttest.TOOLS_DIR)
        out, err = process.communicate()
        self.assertEqual((process.returncode, out), (0, ''), err)
        # besides it, only the line of the modules the interpreter's library does not hold
        self.assertEqual([line for line in err.splitlines()
                          if not line.startswith('quendrilltools.onefile: warning: modules not found, not bundled: ')], [])
        # planted where the distribution folder keeps them: never loaded
        for name in ('lib/engine/Quendrill/fastpath.so', 'lib/site-packages/thirdext.so',
                     'lib/site-packages.zip', 'thirdparty/words.py'):
            disttest.write_file(os.path.join(root, name), 'raise SystemExit("planted")\n')
        result = harness.run_process([output, '--mode', 'client_console'], cwd=root)
        self.assertEqual((result.status, result.err), (0, ''), result)
        self.assertEqual(result.out.splitlines(), [
            'helpers third party',
            "no Quendrill.fastpath: engine archive %r is served from memory, without the extension module "
            "'Quendrill/fastpath.so'" % os.path.join(root, 'pycompat27.pyd'),
            'no thirdext: No module named thirdext'])

if __name__ == '__main__':
    harness.run_tests()

"""Every module of the single file has the absolute path that the distribution folder would give it,
under the program's folder: the standard library in lib/python27.zip, third-party modules in
lib/site-packages.zip, the compatibility package in quendrillengine/. Nothing of the single file lies
there, so nothing found there is its own: a module, a package folder or a data file planted at those
paths, beside the program or in the working directory, is never imported, listed or read, and the
kernel is never asked for it."""
import os
import re
import shutil
import subprocess

import onefiletest
from onefiletest import disttest, harness

ENGINE = {
    'Quendrill/__init__.py': '',
    'Quendrill/version.py': 'VERSION = "1.0"\nVERSION_REV = "own"\n',
    'Quendrill/Plugin/__init__.py': '',
    'Quendrill/Plugin/greeting.txt': 'the engine\'s own, served by its importer\n',
    'Quendrill/Plugin/EngineConsole.py': '''
        import errno
        import imp
        import os
        import pkgutil
        import ssl
        import encodings
        import encodings.hex_codec
        import quendrillengine
        import quendrillengine.pycompat
        import vendored
        import vendored.tls


        def attempt(what, action):
            try:
                action()
            except EnvironmentError, e:
                print what, errno.errorcode.get(e.errno, e.errno)
            except ImportError, e:
                print what, 'ImportError'
            else:
                print what, 'done'


        def start(apptype, program_dir):
            for module in (os, encodings, encodings.hex_codec, vendored, vendored.tls, quendrillengine,
                           quendrillengine.pycompat):
                print module.__name__, module.__file__, getattr(module, '__path__', '-')
            here = os.path.dirname(__file__)
            print 'engine', os.path.isabs(here), here.startswith(program_dir + os.sep)
            vendored_folder = os.path.dirname(vendored.__file__)
            attempt('vendored data', lambda: open(os.path.join(vendored_folder, 'certs', 'cacert.pem')).read())
            attempt('vendored folder', lambda: os.listdir(vendored_folder))
            attempt('standard library folder', lambda: os.listdir(encodings.__path__[0]))
            attempt('compat folder', lambda: os.stat(quendrillengine.__path__[0]))
            attempt('engine data by path', lambda: open(os.path.join(here, 'greeting.txt')).read())
            print 'engine data by loader', pkgutil.get_data('Quendrill.Plugin', 'greeting.txt').strip()
            context = ssl.SSLContext(ssl.PROTOCOL_SSLv23)
            attempt('CA bundle', lambda: context.load_verify_locations(
                os.path.join(vendored_folder, 'certs', 'cacert.pem')))
            for name in ('encodings.planted', 'vendored.planted', 'quendrillengine.planted', 'planted_top'):
                attempt('import ' + name, lambda: __import__(name))
            attempt('find vendored.planted', lambda: imp.find_module('planted', vendored.__path__))
            print 'find vendored.tls', imp.find_module('tls', vendored.__path__)[2][2] == imp.PY_FROZEN
            print 'reload', reload(vendored.tls).WORD
        ''',
}
ENGINE_PATH = {
    'vendored/__init__.py': '',
    'vendored/tls.py': 'WORD = "vendored.tls"\n',
    'vendored/certs/cacert.pem': 'not shipped: only modules of the engine path are carried\n',
}
PLANTED_MODULE = 'raise SystemExit("planted module imported")\n'
PLANTED_DATA = 'planted\n'
# beside the program and in the working directory alike
PLANTED = {
    'lib/python27.zip/encodings/planted.py': PLANTED_MODULE,
    'lib/python27.zip/encodings/hex_codec.py': PLANTED_MODULE,
    'lib/python27.zip/planted_top.py': PLANTED_MODULE,
    'lib/site-packages.zip/vendored/planted.py': PLANTED_MODULE,
    'lib/site-packages.zip/vendored/tls.py': PLANTED_MODULE,
    'lib/site-packages.zip/vendored/certs/cacert.pem': PLANTED_DATA,
    'quendrillengine/planted.py': PLANTED_MODULE,
    'pycompat27.pyd/Quendrill/Plugin/greeting.txt': PLANTED_DATA,
    'certs/cacert.pem': PLANTED_DATA,
    'vendored/planted.py': PLANTED_MODULE,
    'encodings/planted.py': PLANTED_MODULE,
    'planted_top.py': PLANTED_MODULE,
    'greeting.txt': PLANTED_DATA,
}
# names that only planted files and the program's own folders have
UNSEEN = re.compile(r'python27\.zip|site-packages\.zip|quendrillengine|pycompat27\.pyd|cacert\.pem|planted|'
                    r'greeting|vendored|hex_codec')


class OwnFoldersTest(harness.TestCase):
    longMessage = True

    def setUp(self):
        self.work = os.path.realpath(disttest.temporary_folder('quendrill-own-folders-'))
        engine = os.path.join(self.work, 'engine')
        engine_path = os.path.join(self.work, 'engine-path')
        for folder, files in ((engine, ENGINE), (engine_path, ENGINE_PATH)):
            for name, text in files.items():
                disttest.write_file(os.path.join(folder, name), text)
        self.root = os.path.join(self.work, 'program')
        self.program = os.path.join(self.root, 'quendrill')
        archive = os.path.join(self.work, 'pycompat27.pyd')
        subprocess.check_call(disttest.make_pycompat_command(engine, '1.0', 'own', archive), cwd=disttest.TOOLS_DIR)
        subprocess.check_call(disttest.make_onefile_command(engine, archive, self.program) +
                              ['--engine-path', engine_path, '--module', 'encodings.hex_codec'],
                              stderr=open(os.devnull, 'w'), cwd=disttest.TOOLS_DIR)
        self.cwd = os.path.join(self.work, 'planted')
        for folder in (self.root, self.cwd):
            for name, text in PLANTED.items():
                disttest.write_file(os.path.join(folder, name), text)

    def tearDown(self):
        shutil.rmtree(self.work)

    def expected(self):
        root = self.root
        stdlib = root + '/lib/python27.zip'
        site = root + '/lib/site-packages.zip'
        return [
            'os %s/os.pyc -' % stdlib,
            'encodings %s/encodings/__init__.pyc %r' % (stdlib, [stdlib + '/encodings']),
            'encodings.hex_codec %s/encodings/hex_codec.pyc -' % stdlib,
            'vendored %s/vendored/__init__.pyc %r' % (site, [site + '/vendored']),
            'vendored.tls %s/vendored/tls.pyc -' % site,
            'quendrillengine %s/quendrillengine/__init__.pyc %r' % (root, [root + '/quendrillengine']),
            'quendrillengine.pycompat %s/quendrillengine/pycompat.pyc -' % root,
            'engine True True',
            'vendored data ENOENT',
            'vendored folder ENOENT',
            'standard library folder ENOENT',
            'compat folder ENOENT',
            'engine data by path ENOENT',
            "engine data by loader the engine's own, served by its importer",
            'CA bundle ENOENT',
            'import encodings.planted ImportError',
            'import vendored.planted ImportError',
            'import quendrillengine.planted ImportError',
            'import planted_top ImportError',
            'find vendored.planted ImportError',
            'find vendored.tls True',
            'reload vendored.tls',
        ]

    def test_paths_are_the_folders_and_nothing_planted_is_read(self):
        for cwd in (self.cwd, self.root):
            result = harness.run_process([self.program, '--mode', 'client_console'], cwd=cwd,
                                         env={'PATH': '/usr/bin:/bin'})
            self.assertEqual((result.status, result.err), (0, ''), (cwd, result))
            self.assertEqual(result.out.splitlines(), self.expected(), cwd)

    def test_the_kernel_is_never_asked_for_a_planted_path(self):
        log = os.path.join(self.work, 'strace.log')
        command = ['strace', '-f', '-qq', '-s', '4096', '-o', log, '-e', 'trace=%file,%process', self.program,
                   '--mode', 'client_console']
        for cwd in (self.cwd, self.root):
            result = harness.run_process(command, cwd=cwd, env={'PATH': '/usr/bin:/bin'})
            self.assertEqual((result.status, result.err), (0, ''), (cwd, result))
            self.assertEqual(result.out.splitlines(), self.expected(), cwd)
            calls = re.findall(r'^\d+\s+(\w+)\((.*)$', open(log).read(), re.M)
            self.assertIn('execve', [name for name, rest in calls])
            self.assertEqual([(name, rest) for name, rest in calls if UNSEEN.search(rest)], [], cwd)


if __name__ == '__main__':
    harness.run_tests()

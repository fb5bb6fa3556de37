"""The standard library's extension modules that need a system library are built into the single
file's interpreter, with their libraries linked in: an engine that uses ctypes, sqlite3, ssl,
hashlib's OpenSSL algorithms, cElementTree, the profiler, multiprocessing and curses runs as the
single file where no interpreter is installed, and imports each of them from the program itself.
What such a module imports from C comes along without the engine naming it."""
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
        import cProfile
        import ctypes
        import hashlib
        import multiprocessing.synchronize
        import os
        import sqlite3
        import ssl
        import sys
        import xml.etree.cElementTree as ElementTree
        import _curses

        NAMES = ('_ctypes', '_curses', '_elementtree', '_hashlib', '_lsprof', '_multiprocessing', '_sqlite3',
                 '_ssl', 'pyexpat')


        def start(apptype, program_dir):
            print 'built in', ' '.join(name for name in NAMES
                                       if name in sys.builtin_module_names and name in sys.modules)
            print 'ctypes', ctypes.CDLL(None).getpid() == os.getpid()
            database = sqlite3.connect(':memory:')
            database.execute('create table t (x)')
            database.execute('insert into t values (41)')
            print 'sqlite3', database.execute('select x + 1 from t').fetchone()[0]
            print 'ssl', ssl.OPENSSL_VERSION.split()[0], ssl.SSLContext(ssl.PROTOCOL_SSLv23).verify_mode
            print 'hashlib', hashlib.new('ripemd160', '').hexdigest()[:8], hashlib.sha512('x').hexdigest()[:16]
            print 'elementtree', ElementTree.fromstring('<a><b>text</b></a>').find('b').text
            profile = cProfile.Profile()
            profile.runcall(len, 'abc')
            print 'profile', '<len>' in [str(entry.code) for entry in profile.getstats()]
            print 'curses', callable(_curses.setupterm)
        ''',
}

# Modules built in that import pure modules from C, which no import statement shows: (the engine's
# imports, an expression that makes the module import them, what it prints).
C_IMPORTS = [
    ('import xml.etree.cElementTree as tree', "tree.fromstring('<a><b/></a>')[0].tag", 'b'),
    ('import _json', "_json.scanstring('\"x', 1)", 'ValueError Unterminated string starting at: line 1 column 1 (char 0)'),
    ('import _multiprocessing', "_multiprocessing.Connection.__name__", 'Connection'),
]
C_IMPORT_ENGINE = '''
import sys
%s

def start(apptype, program_dir):
    try:
        print %s
    except ValueError, e:
        print 'ValueError', e
'''

class BuiltinExtensionsTest(harness.TestCase):
    def setUp(self):
        self.work = disttest.temporary_folder('quendrill-builtin-extensions-')

    def tearDown(self):
        shutil.rmtree(self.work)

    def test_each_loads_from_the_program(self):
        engine = os.path.join(self.work, 'engine')
        for name, text in ENGINE.items():
            disttest.write_file(os.path.join(engine, name), text)
        archive = os.path.join(self.work, 'pycompat27.pyd')
        program = os.path.join(self.work, 'program', 'quendrill')
        subprocess.check_call(disttest.make_pycompat_command(engine, '1.0', 'ext', archive), cwd=disttest.TOOLS_DIR)
        manifest = os.path.join(self.work, 'manifest.txt')
        process = subprocess.Popen(disttest.make_onefile_command(engine, archive, program) + ['--manifest', manifest],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=disttest.TOOLS_DIR)
        err = process.communicate()[1]
        self.assertEqual(process.returncode, 0, err)
        # built in, so none rides in the payload
        self.assertEqual([line for line in open(manifest) if '\textension module\t' in line], [])
        command = onefiletest.in_namespace([program, '--mode', 'client_console'],
                                           hidden=onefiletest.interpreter_installations())
        result = harness.run_process(command, cwd='/', env={'PATH': '/usr/bin:/bin'})
        self.assertEqual((result.status, result.err), (0, ''), result)
        self.assertEqual(result.out.splitlines(), [
            'built in _ctypes _curses _elementtree _hashlib _lsprof _multiprocessing _sqlite3 _ssl pyexpat',
            'ctypes True',
            'sqlite3 42',
            'ssl OpenSSL 0',
            'hashlib 9c1185a5 a4abd4448c49562d',
            'elementtree text',
            'profile True',
            'curses True'])


    def test_what_they_import_from_c_comes_with_them(self):
        # each alone, so that nothing else brings what it imports
        for imports, expression, expected in C_IMPORTS:
            program = disttest.build_onefile({
                'Quendrill/__init__.py': '',
                'Quendrill/version.py': 'VERSION = "1.0"\nVERSION_REV = "c"\n',
                'Quendrill/Plugin/__init__.py': '',
                'Quendrill/Plugin/EngineConsole.py': C_IMPORT_ENGINE % (imports, expression)}, extra_modules=())
            command = onefiletest.in_namespace([program, '--mode', 'client_console'],
                                               hidden=onefiletest.interpreter_installations())
            result = harness.run_process(command, cwd='/', env={'PATH': '/usr/bin:/bin'})
            self.assertEqual((result.status, result.out, result.err), (0, expected + '\n', ''), imports)


if __name__ == '__main__':
    harness.run_tests()

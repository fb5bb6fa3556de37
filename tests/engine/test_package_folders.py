"""The folders of the engine's packages, as the program's modules see them:
__file__ and __path__ name <dist>/lib/engine/P/Q, where the package's data
files lie on disk, while the modules come from the archive alone; data is
found through open, os.listdir, glob and pkgutil.get_data, and modules
through pkgutil.iter_modules and walk_packages, of the engine's packages and
of the library archives."""

import ast
import fnmatch
import glob
import os
import pkgutil
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enginetest

build_tools = enginetest.tool('common')
engine_archive = enginetest.tool('engine_archive')

PROBE = r'''
import glob, os, pkgutil, sys
import Quendrill, Quendrill.Data, Quendrill.Data.sub
import encodings


def attempt(function):
    try:
        return function()
    except Exception as e:
        return '%s: %s' % (type(e).__name__, e)


def read(path):
    f = open(path)
    try:
        return f.read()
    finally:
        f.close()


def main(apptype, params):
    here = os.path.dirname(Quendrill.Data.__file__)
    report = {
        'file': Quendrill.Data.__file__,
        'path': Quendrill.Data.__path__,
        'sub_file': Quendrill.Data.sub.__file__,
        'module_file_exists': os.path.exists(Quendrill.Data.__file__),
        'open': read(os.path.join(here, 'help.txt')),
        'listdir': sorted(os.listdir(here)),
        'isdir': os.path.isdir(os.path.join(here, 'templates')),
        'glob': sorted(os.path.basename(name) for name in
                       glob.glob(os.path.join(here, 'templates', '*.tmpl'))),
        'get_data_disk': pkgutil.get_data('Quendrill.Data', 'help.txt'),
        'get_data_archive': pkgutil.get_data('Quendrill.Data',
                                             'inarchive.txt'),
        'get_data_missing': attempt(lambda: pkgutil.get_data(
            'Quendrill.Data', 'missing.txt')),
        'planted': attempt(lambda: __import__('Quendrill.Data.planted')),
        'iter_modules': sorted(
            (name, is_package) for loader, name, is_package in
            pkgutil.iter_modules(Quendrill.Data.__path__)),
        'walk_packages': sorted(name for loader, name, is_package in
                                pkgutil.walk_packages(Quendrill.__path__,
                                                      'Quendrill.')),
        'encodings': sorted(name for loader, name, is_package in
                            pkgutil.iter_modules(encodings.__path__)),
        'encodings_loader': type(encodings.__loader__).__name__,
    }
    sys.stdout.write(repr(report) + '\n')
'''

DATA_MODULES = ['Quendrill/Data/__init__.py', 'Quendrill/Data/alpha.py',
                'Quendrill/Data/beta.py', 'Quendrill/Data/sub/__init__.py',
                'Quendrill/Data/sub/gamma.py']


def fixture_archive():
    sources = [
        ('Quendrill/__init__.py', ''),
        ('Quendrill/version.py', 'VERSION = "1.0"\nVERSION_REV = "x"\n'),
        ('Quendrill/Plugin/__init__.py', ''),
        ('Quendrill/Plugin/EngineConsole.py',
         'def start(apptype, program_dir):\n    pass\n'),
        ('Quendrill/Tools/__init__.py', ''),
        ('Quendrill/Tools/createtracker.py', PROBE),
    ] + [(name, 'VALUE = %r\n' % name) for name in DATA_MODULES]
    members = [(name + 'c', build_tools.compiled(source, name))
               for name, source in sources]
    members.append(('Quendrill/Data/inarchive.txt', 'from the archive\n'))
    return engine_archive.archive_bytes(members)


class PackageFolders(unittest.TestCase):

    maxDiff = None

    def test_data_on_disk_and_modules_in_the_archive(self):
        dist = enginetest.distribution_copy(
            os.path.join(enginetest.temp_dir(), 'dist'), fixture_archive())
        # The distribution's lib/ is the build's: the package folders go
        # into a copy of it.
        lib = os.path.join(dist, 'lib')
        original = os.path.realpath(lib)
        os.remove(lib)
        os.mkdir(lib)
        for name in os.listdir(original):
            if name != 'site-packages.zip':
                os.symlink(os.path.join(original, name),
                           os.path.join(lib, name))
        # What the probe imports and the stand-in engine does not come in
        # as third-party modules.
        library = os.path.join(original, 'python%d%d.zip' % sys.version_info[:2])
        shipped = zipfile.ZipFile(library).namelist()
        third_party = zipfile.ZipFile(os.path.join(lib, 'site-packages.zip'),
                                      'w')
        try:
            for module in (glob, fnmatch, pkgutil):
                name = module.__name__ + '.py'
                if name + 'c' not in shipped:
                    third_party.writestr(name + 'c', build_tools.compiled(
                        enginetest.read_file(module.__file__.rstrip('co')),
                        name))
        finally:
            third_party.close()
        data = os.path.join(enginetest.engine_folder(dist), 'Quendrill',
                            'Data')
        files = {'help.txt': 'help from the disk\n',
                 'templates/page.tmpl': 'page', 'templates/list.tmpl': 'l',
                 'templates/notes.txt': 'n',
                 # Modules are not read from the folder.
                 'planted.py': 'raise SystemExit("planted module ran")\n',
                 'sub/readme.txt': 'r'}
        for name, text in files.items():
            path = os.path.join(data, *name.split('/'))
            if not os.path.isdir(os.path.dirname(path)):
                os.makedirs(os.path.dirname(path))
            enginetest.write_file(path, text)
        finished = enginetest.run_guarded(
            [enginetest.program_path(dist), '--mode', 'tracker'], 60,
            cwd=dist)
        self.assertEqual((finished.status, finished.err), (0, ''),
                         finished)
        report = ast.literal_eval(finished.out)
        encodings = sorted(
            name[len('encodings/'):-len('.pyc')]
            for name in shipped
            if name.startswith('encodings/') and name.endswith('.pyc') and
            name != 'encodings/__init__.pyc')
        self.assertEqual(report, {
            'file': os.path.join(data, '__init__.pyc'),
            'path': [data],
            'sub_file': os.path.join(data, 'sub', '__init__.pyc'),
            'module_file_exists': False,
            'open': 'help from the disk\n',
            'listdir': ['help.txt', 'planted.py', 'sub', 'templates'],
            'isdir': True,
            'glob': ['list.tmpl', 'page.tmpl'],
            'get_data_disk': 'help from the disk\n',
            'get_data_archive': 'from the archive\n',
            'get_data_missing': "IOError: [Errno 2] not in the engine "
                                "archive: %r" % os.path.join(data,
                                                             'missing.txt'),
            'planted': 'ImportError: No module named planted',
            'iter_modules': [('alpha', False), ('beta', False),
                             ('sub', True)],
            'walk_packages': [
                'Quendrill.Data', 'Quendrill.Data.alpha',
                'Quendrill.Data.beta', 'Quendrill.Data.sub',
                'Quendrill.Data.sub.gamma', 'Quendrill.Plugin',
                'Quendrill.Plugin.EngineConsole', 'Quendrill.Tools',
                'Quendrill.Tools.createtracker', 'Quendrill.version'],
            'encodings': encodings,
            'encodings_loader': '_LibraryImporter',
        })
        self.assertTrue(len(encodings) > 3, encodings)


if __name__ == '__main__':
    unittest.main()

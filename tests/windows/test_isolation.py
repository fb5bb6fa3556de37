# -*- coding: utf-8 -*-
"""The Windows distribution trusts nothing around it: a python27.dll planted in the working
directory or on PATH is never loaded, an os.py there is never imported, PYTHON* variables and the
registry's Python entries change nothing, and the folder runs from any place, a name with blanks
and letters beyond ASCII included."""
import os
import shutil

import wintest

EXPECTED_START = "EngineConsole started: apptype='quendrill' program_dir=%r\n"
PLANTED_MODULE = 'import sys\nsys.stdout.write("planted os.py\\n")\nsys.exit(94)\n'


class IsolationTest(wintest.TestCase):
    def plant(self, folder):
        """A python27.dll that ends the process with PLANTED_STATUS, and an os.py that says so."""
        if not os.path.isdir(folder):
            os.makedirs(folder)
        shutil.copy(wintest.PLANTED_LIBRARY, os.path.join(folder, 'python27.dll'))
        for name in ('os.py', 'core.py', 'site.py', 'sitecustomize.py'):
            open(os.path.join(folder, name), 'w').write(PLANTED_MODULE)
        return folder

    def start(self, dist=wintest.DIST_DIR, cwd=None, env=None):
        return wintest.run(os.path.join(dist, 'quendrill.exe'), ['--mode', 'client_console'],
                           cwd=cwd, env=env)

    def expected(self, dist=wintest.DIST_DIR):
        return EXPECTED_START % wintest.windows_path(dist)

    def test_the_planted_library_would_end_a_process_that_loads_it(self):
        # The plant is live: a program that loads python27.dll by name from the working directory
        # ends with its status.
        planted = self.plant(os.path.join(self.work, 'here'))
        copied = os.path.join(self.work, 'python.exe')
        shutil.copy(os.path.join(wintest.PYTHON_DIR, 'python.exe'), copied)
        result = wintest.run(copied, ['-c', 'pass'], cwd=planted)
        self.assertEqual(result.status, wintest.PLANTED_STATUS, result)

    def test_working_directory_and_path_plants(self):
        here = self.plant(os.path.join(self.work, 'here'))
        on_path = self.plant(os.path.join(self.work, 'on path'))
        result = self.start(cwd=here, env={'WINEPATH': wintest.windows_path(on_path)})
        self.assertOk(result, self.expected())

    def test_hostile_python_variables(self):
        here = self.plant(os.path.join(self.work, 'here'))
        folder = wintest.windows_path(here)
        hostile = {'PYTHONPATH': folder, 'PYTHONHOME': folder, 'PYTHONSTARTUP': folder + '\\os.py',
                   'PYTHONVERBOSE': '2', 'PYTHONINSPECT': '1', 'PYTHONDEBUG': '1',
                   'PYTHONOPTIMIZE': '2', 'PYTHONUSERBASE': folder, 'PYTHONCASEOK': '1',
                   'PYTHONIOENCODING': 'rot13', 'PYTHONWARNINGS': 'error', 'PYTHONNOUSERSITE': ''}
        result = self.start(cwd=here, env=hostile)
        self.assertOk(result, self.expected())

    def test_registry_python_entries(self):
        here = self.plant(os.path.join(self.work, 'here'))
        keys = []
        for root in ('HKCU', 'HKLM'):
            base = root + '\\Software\\Python\\PythonCore\\2.7'
            keys.append(base)
            entries = [(base + '\\PythonPath', wintest.windows_path(here))]
            for name in ('os', 'core', 'Quendrill'):
                entries.append((base + '\\Modules\\' + name,
                                wintest.windows_path(os.path.join(here, 'os.py'))))
            for key, value in entries:
                added = wintest.run('reg', ['add', key, '/ve', '/d', value, '/f'])
                self.assertEqual(added.status, 0, added)
        try:
            result = self.start()
        finally:
            for key in keys:
                wintest.run('reg', ['delete', key, '/f'])
        self.assertOk(result, self.expected())

    def test_any_place_and_name(self):
        for name in ('a folder with blanks', u'dïst ünd blänks'.encode('utf-8'),
                     u'папка с пробелами'.encode('utf-8')):
            dist = wintest.copy_dist(self.work, name)
            result = self.start(dist, cwd='/')
            self.assertEqual((result.status, result.err), (0, ''), (name, result))
            self.assertTrue(result.out.startswith("EngineConsole started: apptype='quendrill' "
                                                  "program_dir='"), result)
            shown = eval(result.out.split('program_dir=')[1])
            # the folder as the ANSI code page spells it, or its short form where it cannot: a
            # file in it is found by that name
            if name.decode('utf-8').encode('cp1252', 'replace') == name.decode('utf-8').encode('cp1252', 'ignore'):
                self.assertEqual(shown, wintest.windows_path(dist).decode('utf-8').encode('cp1252'))
            check = wintest.run(os.path.join(dist, 'quendrill.exe'),
                                ['--get-infohash', shown.decode('cp1252').encode('utf-8') +
                                 '\\lib\\LICENSE.txt'])
            self.assertEqual((check.status, check.out), (1, ''), check)
            self.assertTrue(check.err.startswith('not a torrent file: '), (name, check))


if __name__ == '__main__':
    wintest.run_tests()

"""The Windows distribution's files: core.pyd exports initcore alone and the host its entry
alone; no program or library needs a DLL beyond Windows' own and python27.dll (no compiler
runtime); no file names the source or build folder."""
import os
import re
import subprocess

import wintest

OBJDUMP = os.environ.get('QUENDRILL_OBJDUMP', '')
BUILD_DIR = os.environ.get('QUENDRILL_BUILD_DIR', '')
SYSTEM_DLLS = set(['kernel32.dll', 'msvcrt.dll', 'advapi32.dll', 'shell32.dll', 'user32.dll',
                   'ws2_32.dll', 'winmm.dll', 'msi.dll', 'cabinet.dll', 'rpcrt4.dll', 'ole32.dll',
                   'oleaut32.dll'])


def portable_executables():
    found = []
    for root, folders, files in os.walk(wintest.DIST_DIR):
        for name in files:
            if name.endswith(('.exe', '.dll')) or (name.endswith('.pyd') and name != 'pycompat27.pyd'):
                found.append(os.path.join(root, name))
    return sorted(found)


def headers(path):
    process = subprocess.Popen([OBJDUMP, '-p', path], stdout=subprocess.PIPE)
    return process.communicate()[0]


def exports(path):
    table = headers(path).split('[Ordinal/Name Pointer] Table')
    return re.findall(r'^\s+\[\s*\d+\] (\S+)$', table[1].split('\n\n')[0], re.M) if len(table) > 1 else []


class ArtefactsTest(wintest.TestCase):
    def test_exports(self):
        self.assertEqual(exports(os.path.join(wintest.DIST_DIR, 'core.pyd')), ['initcore'])
        self.assertEqual(exports(os.path.join(wintest.DIST_DIR, 'quendrill-host.dll')),
                         ['quendrill_host_main'])
        self.assertEqual(exports(os.path.join(wintest.DIST_DIR, 'quendrill.exe')), [])

    def test_only_system_libraries_and_the_interpreter(self):
        programs = portable_executables()
        self.assertTrue(len(programs) >= 12, programs)
        for path in programs:
            needed = set(name.lower() for name in
                         re.findall(r'DLL Name: (\S+)', headers(path)))
            self.assertTrue(needed, path)
            self.assertEqual(needed - SYSTEM_DLLS - set(['python27.dll']), set(), path)

    def test_no_build_folder_named(self):
        for root, folders, files in os.walk(wintest.DIST_DIR):
            for name in files:
                data = open(os.path.join(root, name), 'rb').read()
                for folder in (wintest.SOURCE_DIR, BUILD_DIR):
                    self.assertEqual(data.find(os.path.realpath(folder)), -1, (name, folder))


if __name__ == '__main__':
    wintest.run_tests()

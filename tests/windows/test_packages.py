"""The Windows packages: the .zip holds the folder, byte for byte; the .msi installs it into
Program Files under Wine, with a Start-menu entry for the console mode, the program runs from
there, and uninstalling removes both; packaging the same folder again gives the same .zip, and an
.msi that differs only where wixl writes its build's time and a fresh package code."""
import os
import subprocess
import sys
import zipfile

import wintest

# The packager runs as the build runs it: a module of the tools package, from its folder.
TOOLS_DIR = os.path.join(wintest.SOURCE_DIR, 'tools')
BASE = 'quendrill-%s-windows-x64' % wintest.VERSION
# The summary information that wixl writes anew each time: the package code, created, saved.
FRESH_SUMMARY_PROPERTIES = ('9', '12', '13')


def find(folder, name):
    return [os.path.join(root, found) for root, folders, files in os.walk(folder)
            for found in files if found == name]


class PackagesTest(wintest.TestCase):
    def test_zip_holds_the_folder(self):
        archive = zipfile.ZipFile(os.path.join(wintest.PACKAGE_DIR, BASE + '.zip'))
        names = archive.namelist()
        dist_files = []
        for root, folders, files in os.walk(wintest.DIST_DIR):
            for name in files:
                dist_files.append(os.path.relpath(os.path.join(root, name), wintest.DIST_DIR))
        self.assertEqual(sorted(names), sorted(BASE + '/' + name for name in dist_files))
        for name in dist_files:
            self.assertEqual(archive.read(BASE + '/' + name),
                             open(os.path.join(wintest.DIST_DIR, name), 'rb').read(), name)

    def test_packaging_again_gives_the_same(self):
        again = os.path.join(self.work, 'again')
        status = subprocess.call([sys.executable, '-E', '-S', '-B', '-m', 'quendrilltools.windows_package',
                                  '--dist', wintest.DIST_DIR, '--version', wintest.VERSION, '--output', again],
                                 stderr=open(os.devnull, 'w'), cwd=TOOLS_DIR)
        self.assertEqual(status, 0)
        self.assertEqual(open(os.path.join(again, BASE + '.zip'), 'rb').read(),
                         open(os.path.join(wintest.PACKAGE_DIR, BASE + '.zip'), 'rb').read())
        process = subprocess.Popen(['msidiff', os.path.join(wintest.PACKAGE_DIR, BASE + '.msi'),
                                    os.path.join(again, BASE + '.msi')],
                                   stdout=subprocess.PIPE, stderr=open(os.devnull, 'w'))
        differences = process.communicate()[0]
        changed = [line for line in differences.splitlines()
                   if line[:1] in '+-' and not line.startswith(('+++', '---'))]
        self.assertTrue(changed, 'two builds made at different times should differ in their dates')
        self.assertTrue('_SummaryInformation.idt' in differences, differences)
        self.assertEqual(sorted(set(line[1:].split('\t')[0] for line in changed)),
                         sorted(FRESH_SUMMARY_PROPERTIES), differences)

    def test_msi_installs_runs_and_uninstalls(self):
        installer = wintest.windows_path(os.path.join(wintest.PACKAGE_DIR, BASE + '.msi'))
        drive = os.path.join(wintest.WINEPREFIX, 'drive_c')
        installed = os.path.join(drive, 'Program Files', 'quendrill')
        self.assertFalse(os.path.exists(installed))
        result = wintest.run('msiexec', ['/i', installer, '/qn'])
        try:
            self.assertEqual(result.status, 0, result)
            self.assertEqual(sorted(os.listdir(installed)), sorted(os.listdir(wintest.DIST_DIR)))
            shortcuts = find(drive, 'quendrill (console).lnk')
            self.assertEqual(len(shortcuts), 1, shortcuts)
            started = wintest.run(os.path.join(installed, 'quendrill.exe'),
                                  ['--mode', 'client_console'], cwd='/')
            self.assertOk(started, "EngineConsole started: apptype='quendrill' "
                                   "program_dir='C:\\\\Program Files\\\\quendrill'\n")
        finally:
            removed = wintest.run('msiexec', ['/x', installer, '/qn'])
        self.assertEqual(removed.status, 0, removed)
        self.assertFalse(os.path.exists(installed))
        self.assertEqual(find(drive, 'quendrill (console).lnk'), [])


if __name__ == '__main__':
    wintest.run_tests()

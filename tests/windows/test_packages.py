"""The Windows packages: the .zip holds the folder, byte for byte; the .msi installs it into
Program Files under Wine, with a Start-menu entry for the console mode, the program runs from
there, and uninstalling removes both; packaging the same folder again, or a copy of it whose files
are dated otherwise, gives the same bytes, the
installer dated by the commit and its package code derived from its content: another content gets
another package code."""
import os
import re
import shutil
import subprocess
import sys
import time
import zipfile

import wintest

BASE = 'quendrill-%s-windows-x64' % wintest.VERSION


def with_commit_date(command):
    """``command`` run with the commit's date as its last argument, as the build runs it."""
    return [os.environ['QUENDRILL_CMAKE'], '-D', 'SOURCE_DIR=' + wintest.SOURCE_DIR,
            '-P', os.path.join(wintest.SOURCE_DIR, 'cmake', 'CommitDate.cmake'), '--'] + command


def commit_date():
    # (no ';' in an argument: the script takes its command as a list)
    process = subprocess.Popen(with_commit_date([sys.executable, '-c', 'import sys\nsys.stdout.write(sys.argv[-1])']),
                               stdout=subprocess.PIPE)
    return int(process.communicate()[0])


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

    def package(self, dist, name):
        """The .zip and the .msi of ``dist`` packaged into the folder ``name``, as the build packages."""
        output = os.path.join(self.work, name)
        status = subprocess.call(with_commit_date(wintest.tool_command('windows_package') + [
                                                   '--dist', dist, '--version', wintest.VERSION, '--output', output,
                                                   '--date']),
                                 stderr=open(os.devnull, 'w'), cwd=wintest.TOOLS_DIR)
        self.assertEqual(status, 0)
        return [open(os.path.join(output, BASE + suffix), 'rb').read() for suffix in ('.zip', '.msi')]

    def summary(self, installer_bytes):
        """{field: value} of the installer's summary information, as msiinfo prints it."""
        path = os.path.join(self.work, 'summary.msi')
        open(path, 'wb').write(installer_bytes)
        text = subprocess.Popen(['msiinfo', 'suminfo', path], stdout=subprocess.PIPE).communicate()[0]
        return dict(re.findall(r'^([^:\n]+): (.*)$', text, re.M))

    def test_packaging_again_gives_the_same_bytes(self):
        source_date = commit_date()
        self.assertTrue(source_date > 315532800, source_date)
        built = [open(os.path.join(wintest.PACKAGE_DIR, BASE + suffix), 'rb').read() for suffix in ('.zip', '.msi')]
        time.sleep(1)  # wixl's own time of the build would differ
        self.assertTrue(self.package(wintest.DIST_DIR, 'again') == built, 'packaging again gives other bytes')
        # another build's folder: the same files, modified at other times
        dist = wintest.copy_dist(self.work)
        for directory, subdirs, names in os.walk(dist):
            for name in names:
                os.utime(os.path.join(directory, name), (source_date + 12345, source_date + 12345))
        self.assertTrue(self.package(dist, 'rebuilt') == built, 'files dated otherwise give other bytes')
        summary = self.summary(built[1])
        self.assertEqual(summary['Created'], time.strftime('%a %b %e %H:%M:%S %Y', time.localtime(source_date)))
        self.assertEqual(summary['Last saved'], summary['Created'])

    def test_another_content_gets_another_package_code(self):
        dist = wintest.copy_dist(self.work)
        open(os.path.join(dist, 'lib', 'LICENSE.txt'), 'ab').write('\n')
        changed = self.summary(self.package(dist, 'changed')[1])
        built = self.summary(open(os.path.join(wintest.PACKAGE_DIR, BASE + '.msi'), 'rb').read())
        self.assertTrue(re.match(r'\{[0-9A-F-]{36}\}\Z', built['Revision number (UUID)']), built)
        self.assertNotEqual(changed['Revision number (UUID)'], built['Revision number (UUID)'])
        self.assertEqual(changed['Created'], built['Created'])
        shutil.rmtree(dist)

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

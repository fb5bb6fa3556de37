# -*- coding: utf-8 -*-
"""Windows paths in both forms of the program, the folder and the single file: --get-infohash reads
a torrent named by a drive path, with forward slashes, relative to the working directory, in the
\\\\?\\ form, in a folder whose name the ANSI code page spells and in one it cannot (given in its
short form, as the program's own location is), and in the \\\\.\\ form where the code page spells
it (a device path has no short form); the program started by its \\\\?\\ path
names its folder without the prefix. A \\\\server\\share path needs a network redirector, which Wine
does not have: that case is skipped with the reason when the share cannot be listed."""
import hashlib
import os
import shutil

import wintest

INFO = 'd6:lengthi5e4:name5:a.txt12:piece lengthi16384e6:pieces20:%se' % ('x' * 20)
FOLDERS = ['plain', u'dïst ünd blänks'.encode('utf-8'), u'папка с пробелами'.encode('utf-8')]


class PathsTest(wintest.TestCase):
    def programs(self):
        """(description, program) of both forms, each in a folder of its own under the work folder."""
        onefile_folder = os.path.join(self.work, 'one file')
        os.mkdir(onefile_folder)
        shutil.copy(wintest.ONEFILE, onefile_folder)
        return [('folder', os.path.join(wintest.DIST_DIR, 'quendrill.exe')),
                ('single file', os.path.join(onefile_folder, 'quendrill.exe'))]

    def torrent(self, folder_name):
        folder = os.path.join(self.work, folder_name)
        os.mkdir(folder)
        path = os.path.join(folder, 'made it.torrent')
        open(path, 'wb').write('d8:announce9:http://a/4:info%se' % INFO)
        return path

    def test_infohash_path_forms(self):
        expected = hashlib.sha1(INFO).hexdigest() + '\n'
        cases = []
        for folder_name in FOLDERS:
            path = self.torrent(folder_name)
            drive_path = wintest.windows_path(path)
            cases += [(drive_path, None), (drive_path.replace('\\', '/'), None), ('\\\\?\\' + drive_path, None),
                      (folder_name + '\\made it.torrent', self.work), ('.\\made it.torrent', os.path.dirname(path))]
            # a device path has no short form: only a name the code page spells
            if folder_name.decode('utf-8').encode('cp1252', 'replace') == folder_name.decode('utf-8').encode('cp1252',
                                                                                                              'ignore'):
                cases.append(('\\\\.\\' + drive_path, None))
        for description, program in self.programs():
            for argument, cwd in cases:
                result = wintest.run(program, ['--get-infohash', argument], cwd=cwd)
                self.assertOk(result, expected, (description, argument, cwd))

    def test_started_by_its_extended_path(self):
        for description, program in self.programs():
            for folder_name in FOLDERS:
                folder = os.path.join(self.work, folder_name, description)
                os.makedirs(folder)
                if description == 'folder':
                    shutil.rmtree(folder)
                    shutil.copytree(wintest.DIST_DIR, folder)
                else:
                    shutil.copy(program, folder)
                result = wintest.run('\\\\?\\' + wintest.windows_path(os.path.join(folder, 'quendrill.exe')),
                                     ['--mode', 'client_console'], cwd='/')
                self.assertEqual((result.status, result.err), (0, ''), (description, folder_name, result))
                shown = eval(result.out.split('program_dir=')[1])
                self.assertFalse(shown.startswith('\\\\'), result)
                # the folder as the ANSI code page spells it, or its short form where it cannot
                spelled = wintest.windows_path(folder).decode('utf-8').encode('cp1252', 'replace')
                if '?' not in spelled:
                    self.assertEqual(shown, spelled, result)
                # either way, a file in it is found by that name
                torrent = self.torrent(os.path.join(folder_name, description, 'torrent'))
                check = wintest.run(program, ['--get-infohash',
                                              shown.decode('cp1252').encode('utf-8') + '\\torrent\\made it.torrent'])
                self.assertOk(check, hashlib.sha1(INFO).hexdigest() + '\n', (description, folder_name))
                self.assertTrue(os.path.isfile(torrent))

    def test_unc_share(self):
        path = self.torrent('shared')
        share_path = '\\\\localhost\\Z$' + wintest.windows_path(path)[2:]
        listing = wintest.run('cmd', ['/c', 'dir', share_path])
        if listing.status != 0 or 'made it.torrent' not in listing.out:
            self.skipTest('Wine reaches no \\\\server\\share path (no network redirector): %r' % listing)
        for description, program in self.programs():
            self.assertOk(wintest.run(program, ['--get-infohash', share_path]),
                          hashlib.sha1(INFO).hexdigest() + '\n', description)


if __name__ == '__main__':
    wintest.run_tests()

# -*- coding: utf-8 -*-
"""The Windows single file under Wine: alone in a folder whose name has blanks and letters beyond
ASCII, it gives what the distribution folder gives (every mode, -v, --get-infohash on the project's
fixtures, the misuse messages), needs no DLL but Windows' own, names no build folder, reads nothing planted beside it and writes
nothing. A copy that lost its end, got bytes appended, has flipped bits in its payload, its index or
its seal, or carries a payload sealed for another build refuses to start with one line and status 1,
or, for damage in a part a command never uses, gives what the sound file gives."""
import glob
import os
import random
import re
import shutil
import struct
import subprocess
import sys

import test_artefacts
import test_dist
import wintest

sys.path.insert(0, wintest.TOOLS_DIR)
from quendrilltools.payload_format import (INDEX_HEADER, PAGE, SEAL_CRC, SEAL_MAGIC, SEAL_SIZE,  # noqa: E402
                                           SEALED_FIELDS, crc32c, data_start)

FOLDER_NAME = u'one file \u00fcnd \u00e9t\u00e9'.encode('utf-8')
REFUSAL = re.compile(r'^quendrill: damaged program file .*: [^\n]+\n\Z')
# Bits flipped per part, spread over it, besides its first and last bytes; the seed makes every run
# flip the same.
FLIPS = 4
# The bytes of the archive's end that every start reads (its end record and seal, the end of its
# directory).
ARCHIVE_TAIL = 256


def image_end(data):
    """Where the PE image ends: with the raw data of its last section."""
    header, = struct.unpack_from('<I', data, 0x3C)
    count, optional_size = struct.unpack_from('<H12xH', data, header + 6)
    table = header + 24 + optional_size
    return max(sum(struct.unpack_from('<II', data, table + 40 * number + 16)) for number in range(count))


def parts(data):
    """{part: (start, end)} of the single file `data`: its payload's data, index and seal, and the
    end of the engine archive in the data."""
    start = data_start(image_end(data))
    data_size, index_size = SEALED_FIELDS.unpack_from(data, len(data) - SEAL_SIZE)[:2]
    index_start = start + data_size
    archive_offset, archive_size = INDEX_HEADER.unpack_from(data, index_start)[3:5]
    archive_end = start + archive_offset + archive_size
    return {'data': (start, index_start), 'index': (index_start, index_start + index_size),
            'seal': (len(data) - SEAL_SIZE, len(data)),
            'archive end': (archive_end - ARCHIVE_TAIL, archive_end)}


def flipped(data, offset, bit):
    damaged = bytearray(data)
    damaged[offset] ^= bit
    return str(damaged)


def resealed_for_another_image(data):
    """`data` with its payload sealed as quendrilltools.onefile seals it for an image whose build ID
    differs."""
    seal_start = len(data) - SEAL_SIZE
    data_size, index_size, id_size, image_id, index_crc = SEALED_FIELDS.unpack_from(data, seal_start)
    fields = SEALED_FIELDS.pack(data_size, index_size, id_size, chr(ord(image_id[0]) ^ 1) + image_id[1:],
                                index_crc)
    return data[:seal_start] + fields + SEAL_CRC.pack(crc32c(fields)) + SEAL_MAGIC


def snapshot(folder):
    """{path: (size, modification time)} of every file and folder under `folder`."""
    found = {}
    for directory, subdirs, files in os.walk(folder):
        for name in subdirs + files:
            path = os.path.join(directory, name)
            status = os.lstat(path)
            found[path] = (status.st_size, status.st_mtime)
    return found


# The interpreter's extension modules, which the single file has built in.
EXTENSIONS = [name for name in os.environ.get('QUENDRILL_WINDOWS_EXTENSIONS', '').split(',') if name]
EXTENSIONS_CONSOLE = '''import sys


def start(apptype, program_dir):
    import %s
    for name in %r:
        module = sys.modules[name]
        print name, name in sys.builtin_module_names, getattr(module, '__file__', None)
'''


class OnefileTest(wintest.TestCase):
    def setUp(self):
        wintest.TestCase.setUp(self)
        self.folder = os.path.join(self.work, FOLDER_NAME)
        os.mkdir(self.folder)
        self.program = os.path.join(self.folder, 'quendrill.exe')
        shutil.copy(wintest.ONEFILE, self.program)

    def ansi_folder(self):
        """The folder as the program sees it: in the ANSI code page, which spells its name."""
        return wintest.windows_path(self.folder).decode('utf-8').encode('cp1252')

    def test_alone_gives_what_the_folder_gives(self):
        params = ['one', 'two words', 'C:\\path\\x']
        self.assertEqual(len(test_dist.modes()), 8)
        for name, module, function, arguments in test_dist.modes():
            expected = test_dist.entry_point_output(module, function, arguments, params, self.ansi_folder())
            self.assertOk(wintest.run(self.program, ['--mode', name] + params, cwd=self.work), expected, name)
        for args in (['-v'], ['--version'], ['--help'], [], ['--mode', 'nope'], ['--get-infohash'],
                     ['--get-infohash', wintest.windows_path(os.path.join(self.folder, 'none.torrent'))]):
            folder_form = wintest.run(os.path.join(wintest.DIST_DIR, 'quendrill.exe'), args)
            alone = wintest.run(self.program, args)
            self.assertEqual((alone.status, alone.out, alone.err), (folder_form.status, folder_form.out, folder_form.err),
                             args)
        self.assertEqual(os.listdir(self.folder), ['quendrill.exe'])

    def test_infohash_of_the_fixtures_and_of_a_torrent_beside_it(self):
        torrents = sorted(glob.glob(os.path.join(test_dist.CORPUS, '*.torrent')))
        self.assertTrue(len(torrents) >= 10, test_dist.CORPUS)
        beside = os.path.join(self.folder, u'm\u00e4de it.torrent'.encode('utf-8'))
        info = 'd6:lengthi5e4:name5:a.txt12:piece lengthi16384e6:pieces20:%se' % ('x' * 20)
        open(beside, 'wb').write('d8:announce9:http://a/4:info%se' % info)
        answers = []
        for path in torrents + [beside]:
            result = wintest.run(self.program, ['--get-infohash', wintest.windows_path(path)])
            answers.append((os.path.basename(path), (result.status, result.out, result.err),
                            test_dist.linux_infohash_answer(path)))
        self.assertEqual([(name, windows) for name, windows, linux in answers],
                         [(name, linux) for name, windows, linux in answers])
        self.assertEqual(answers[-1][1][0], 0, answers[-1])

    def test_extension_modules_are_built_in(self):
        # A single file made by the build's tools for an engine whose console mode imports them all.
        self.assertTrue(len(EXTENSIONS) >= 8, EXTENSIONS)
        engine = os.path.join(self.work, 'engine')
        shutil.copytree(os.path.join(wintest.SOURCE_DIR, 'engine', 'Quendrill'), os.path.join(engine, 'Quendrill'))
        open(os.path.join(engine, 'Quendrill', 'Plugin', 'EngineConsole.py'), 'w').write(
            EXTENSIONS_CONSOLE % (', '.join(EXTENSIONS), EXTENSIONS))
        archive = os.path.join(self.work, 'pycompat27.pyd')
        subprocess.check_call(wintest.tool_command('engine_archive') + [
                               '--engine', engine, '--version', '1.0', '--revision', 'ext', '--extension-suffix', '.pyd',
                               '--output', archive], cwd=wintest.TOOLS_DIR)
        program = os.path.join(self.folder, 'extensions.exe')
        command = wintest.tool_command('windows_onefile') + ['--stdlib', wintest.PYTHON_LIB]
        for name in EXTENSIONS:
            command += ['--built-in', name]
        command += ['--image', os.environ['QUENDRILL_ONEFILE_IMAGE'], '--engine', engine,
                    '--compat', os.path.join(wintest.SOURCE_DIR, 'engine', 'quendrillengine'),
                    '--modes', wintest.MODES_MODULE, '--archive', archive,
                    '--output', program, '--module', 'atexit', '--module', 'threading']
        process = subprocess.Popen(command, stderr=subprocess.PIPE, cwd=wintest.TOOLS_DIR)
        err = process.communicate()[1]
        self.assertEqual(process.returncode, 0, err)
        # no extension module is named as one the single file cannot import
        self.assertNotIn('extension modules', err)
        result = wintest.run(program, ['--mode', 'client_console'])
        self.assertOk(result, ''.join('%s True None\n' % name for name in EXTENSIONS))

    def test_needs_only_system_libraries_exports_nothing_and_names_no_build_folder(self):
        needed = set(name.lower() for name in re.findall(r'DLL Name: (\S+)', test_artefacts.headers(wintest.ONEFILE)))
        self.assertTrue('kernel32.dll' in needed, needed)
        self.assertEqual(needed - test_artefacts.SYSTEM_DLLS, set())
        self.assertEqual(test_artefacts.exports(wintest.ONEFILE), [])
        data = open(wintest.ONEFILE, 'rb').read()
        for folder in (wintest.SOURCE_DIR, test_artefacts.BUILD_DIR):
            self.assertEqual(data.find(os.path.realpath(folder)), -1, folder)

    def test_nothing_planted_beside_it_is_read_and_nothing_is_written(self):
        name, module, function, arguments = [row for row in test_dist.modes() if row[0] == 'client_console'][0]
        expected = test_dist.entry_point_output(module, function, arguments, [], self.ansi_folder())
        sound = wintest.run(self.program, ['--mode', 'client_console'])
        self.assertOk(sound, expected)
        shutil.copy(wintest.PLANTED_LIBRARY, os.path.join(self.folder, 'python27.dll'))
        planted_module = 'import sys\nsys.stdout.write("planted\\n")\nsys.exit(94)\n'
        for name in ('os.py', 'core.py', 'site.py', 'lib/os.py', 'lib/python27.zip/os.py',
                     'quendrillengine/__init__.py', 'quendrillengine/pycompat.py', 'lib/site-packages.zip/x.py'):
            path = os.path.join(self.folder, name)
            if not os.path.isdir(os.path.dirname(path)):
                os.makedirs(os.path.dirname(path))
            open(path, 'w').write(planted_module)
        open(os.path.join(self.folder, 'pycompat27.pyd'), 'wb').write('PK\5\6' + '\0' * 18)
        before = (snapshot(self.work), snapshot(os.path.join(wintest.WINEPREFIX, 'drive_c')))
        for args in (['--mode', 'client_console'], ['-v']):
            planted = wintest.run(self.program, args, cwd=self.folder,
                                  env={'PYTHONPATH': wintest.windows_path(self.folder)})
            self.assertEqual((planted.status, planted.err), (0, ''), (args, planted))
        self.assertEqual(planted.out, wintest.run(os.path.join(wintest.DIST_DIR, 'quendrill.exe'), ['-v']).out)
        self.assertEqual((snapshot(self.work), snapshot(os.path.join(wintest.WINEPREFIX, 'drive_c'))), before)

    def run_copy(self, data, args, name='damaged'):
        program = os.path.join(self.folder, name + '.exe')
        open(program, 'wb').write(data)
        result = wintest.run(program, args, cwd=self.work)
        shown = wintest.windows_path(program).decode('utf-8').encode('cp1252')
        return wintest.Result(result.status, result.out, result.err.replace(shown, '<file>'))

    def check(self, data, description, sound, always_refused=False):
        for args in (['-v'], ['--mode', 'client_console']):
            result = self.run_copy(data, args)
            refused = (result.status, result.out) == (1, '') and REFUSAL.match(result.err)
            same = (result.status, result.out, result.err) == sound[tuple(args)]
            self.assertTrue(refused or (same and not always_refused), '%s %r: %r' % (description, args, result))

    def sound_results(self, data):
        sound = {}
        for args in (['-v'], ['--mode', 'client_console']):
            result = self.run_copy(data, args, 'sound')
            self.assertEqual((result.status, result.err), (0, ''), (args, result))
            sound[tuple(args)] = (result.status, result.out, result.err)
        return sound

    def test_truncated_and_extended_are_refused(self):
        data = open(wintest.ONEFILE, 'rb').read()
        sound = self.sound_results(data)
        for description, damaged in [
                ('one byte less', data[:-1]),
                ('a page less', data[:-PAGE]),
                ('one byte appended', data + '\0'),
                ('1 MiB of its own bytes appended', data + data[-(1 << 20):]),
                ('cut where its image ends', data[:image_end(data)]),
                ('cut where its index starts', data[:parts(data)['index'][0]])]:
            result = self.run_copy(damaged, ['-v'])
            self.assertEqual((result.status, result.out), (1, ''), (description, result))
            self.assertTrue(REFUSAL.match(result.err), (description, result))
            self.check(damaged, description, sound, always_refused=True)

    def test_flipped_bits_and_a_foreign_seal_are_refused(self):
        data = open(wintest.ONEFILE, 'rb').read()
        sound = self.sound_results(data)
        chooser = random.Random(20261215)
        for part, (start, end) in sorted(parts(data).items()):
            self.assertTrue(end - start > 64, part)
            for offset in [start, end - 1] + sorted(chooser.randrange(start, end) for _ in range(FLIPS)):
                bit = 1 << chooser.randrange(8)
                self.check(flipped(data, offset, bit), 'bit %d of byte %d (%s) flipped' % (bit, offset, part), sound,
                           always_refused=part != 'data')
        foreign = resealed_for_another_image(data)
        result = self.run_copy(foreign, ['-v'])
        self.assertEqual((result.status, result.out, result.err),
                         (1, '', 'quendrill: damaged program file <file>: its payload was sealed for another build '
                                 'of the program\n'))


if __name__ == '__main__':
    wintest.run_tests()

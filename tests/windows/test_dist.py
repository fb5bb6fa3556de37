# -*- coding: utf-8 -*-
"""The Windows distribution folder under Wine gives what Linux gives: every mode of the stand-in
engine, -v, --help, --get-infohash on the project's torrent fixtures, the misuse messages, and a
damaged engine archive refused. What Linux gives is worked out here, in the build machine's
interpreter, from the same engine sources."""
import binascii
import glob
import imp
import marshal
import os
import re
import shutil
import sys
import zipfile
from StringIO import StringIO

import wintest

ENGINE_DIR = os.path.join(wintest.SOURCE_DIR, 'engine')
CORPUS = os.path.join(wintest.SOURCE_DIR, 'tests', 'engine', 'corpus')
PROGRAM = os.path.join(wintest.DIST_DIR, 'quendrill.exe')


def modes():
    """(name, module, function, arguments) of each row of the mode table, from the Python module the
    build writes of it."""
    table = imp.load_source('quendrill_modes', wintest.MODES_MODULE)
    return [row[:4] for row in table.MODES]


def engine_module(name):
    if ENGINE_DIR not in sys.path:
        sys.path.insert(0, ENGINE_DIR)
    __import__(name)
    return sys.modules[name]


def entry_point_output(module, function, arguments, params, program_dir):
    """What the stand-in's entry point prints when called as the mode's row says."""
    entry = getattr(engine_module(module), function)
    calls = {'apptype_and_params': lambda: entry('quendrill', params),
             'params_only': lambda: entry(params),
             'apptype_and_params_as_fake_client': lambda: entry('quendrill', params, fake_client=True),
             'apptype_and_program_dir': lambda: entry('quendrill', program_dir)}
    captured, sys.stdout = sys.stdout, StringIO()
    try:
        calls[arguments]()
        return sys.stdout.getvalue()
    finally:
        sys.stdout = captured


def linux_infohash_answer(path):
    """(status, stdout, stderr) of `quendrill --get-infohash PATH` as the engine's reader gives."""
    reader = engine_module('Quendrill.Core.TorrentDef').TorrentDef
    try:
        torrent = reader.load(path)
    except Exception, e:
        return 1, '', '%s\n' % (str(e) or e.__class__.__name__)
    return 0, binascii.hexlify(torrent.get_infohash()) + '\n', ''


class DistTest(wintest.TestCase):
    def test_every_mode(self):
        params = ['one', 'two words', 'C:\\path\\x']
        self.assertEqual(len(modes()), 8)
        for name, module, function, arguments in modes():
            result = wintest.run(PROGRAM, ['--mode', name] + params)
            expected = entry_point_output(module, function, arguments, params,
                                          wintest.windows_path(wintest.DIST_DIR))
            self.assertOk(result, expected, name)

    def test_version(self):
        archive = zipfile.ZipFile(os.path.join(wintest.DIST_DIR, 'pycompat27.pyd'))
        values = {}
        exec marshal.loads(archive.read('Quendrill/version.pyc')[8:]) in values
        expected = 'version: %s revision: %s\n' % (values['VERSION'], values['VERSION_REV'])
        for option in ('-v', '--version'):
            self.assertOk(wintest.run(PROGRAM, [option]), expected)

    def test_help(self):
        result = wintest.run(PROGRAM, ['--help'])
        self.assertEqual((result.status, result.err), (0, ''), result)
        listed = re.findall(r'^  (\w+) +\S', result.out.split('modes:\n')[1].split('\n\n')[0], re.M)
        self.assertEqual(listed, [row[0] for row in modes()])
        self.assertTrue(result.out.startswith('usage: quendrill --mode MODE [ARGUMENT...]\n'), result)

    def test_infohash_of_the_fixtures(self):
        torrents = sorted(glob.glob(os.path.join(CORPUS, '*.torrent')))
        self.assertTrue(len(torrents) >= 10, CORPUS)
        answers = []
        for path in torrents:
            result = wintest.run(PROGRAM, ['--get-infohash', wintest.windows_path(path)])
            answers.append((os.path.basename(path), (result.status, result.out, result.err),
                            linux_infohash_answer(path)))
        self.assertEqual([(name, windows) for name, windows, linux in answers],
                         [(name, linux) for name, windows, linux in answers])
        self.assertTrue([1 for name, windows, linux in answers if windows[0] == 0],
                        'no fixture was read')

    def test_infohash_of_a_made_torrent(self):
        # v1: SHA-1 of the info value's bytes, as Linux hashes it
        info = 'd6:lengthi5e4:name5:a.txt12:piece lengthi16384e6:pieces20:%se' % ('x' * 20)
        path = os.path.join(self.work, 'made ünd.torrent')
        open(path, 'wb').write('d8:announce9:http://a/4:info%se' % info)
        result = wintest.run(PROGRAM, ['--get-infohash', wintest.windows_path(path)])
        import hashlib
        self.assertOk(result, hashlib.sha1(info).hexdigest() + '\n')

    def test_misuse_messages(self):
        # command line, stdout, stderr, status
        rows = [([], 'missing --mode parameter\n', '', 1),
                (['--mode', 'nope'], 'unknown mode: nope\n', '', 1),
                (['--get-infohash'], '', 'missing path\n', 1)]
        for args, out, err, status in rows:
            result = wintest.run(PROGRAM, args)
            self.assertEqual((result.status, result.out, result.err), (status, out, err), args)
        # the reason is the system's own words
        missing = wintest.windows_path(os.path.join(self.work, 'no such.torrent'))
        result = wintest.run(PROGRAM, ['--get-infohash', missing])
        self.assertEqual((result.status, result.out), (1, ''), result)
        self.assertTrue(re.match(r"\[Errno 2\] .+: '%s'\n\Z" % re.escape(missing.replace('\\', '\\\\')),
                                 result.err), result)

    def test_damaged_archive_is_refused(self):
        dist = wintest.copy_dist(self.work)
        archive_path = os.path.join(dist, 'pycompat27.pyd')
        member = 'Quendrill/Plugin/EngineConsole.pyc'  # deflated: inflating or its CRC-32 fails
        info = zipfile.ZipFile(archive_path).getinfo(member)
        data = bytearray(open(archive_path, 'rb').read())
        data[info.header_offset + 30 + len(info.filename) + len(info.extra) + 20] ^= 0x10
        open(archive_path, 'wb').write(str(data))
        result = wintest.run(os.path.join(dist, 'quendrill.exe'), ['--mode', 'client_console'])
        self.assertEqual((result.status, result.out), (1, ''), result)
        self.assertTrue(result.err.startswith('Traceback (most recent call last):\n'), result)
        last_line = result.err.splitlines()[-1]
        self.assertTrue(last_line.startswith(
            "ImportError: engine archive '%s' is damaged: member '%s': "
            % (wintest.windows_path(archive_path).replace('\\', '\\\\'), member)), result)
        # the rest of the archive still serves -v
        self.assertEqual(wintest.run(os.path.join(dist, 'quendrill.exe'), ['-v']).status, 0)


if __name__ == '__main__':
    wintest.run_tests()

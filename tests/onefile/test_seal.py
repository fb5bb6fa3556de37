"""The single file checks its payload before it uses any of it: a file that lost its end, got
bytes appended or has a flipped bit in its payload refuses to start with one line and status 1,
or runs exactly as the sound file does; no signal ever ends it."""
import os
import random
import re
import shutil
import struct
import unittest

import onefiletest
from onefiletest import disttest, harness

REFUSAL = re.compile(r'^quendrill: damaged program file .*: [^\n]+\n\Z')
# Bits flipped in the payload per run, spread over it; the seed makes every run flip the same.
FLIPS = 48
PAGE = 4096


def payload_start(data):
    """Where the ELF image ends: its section header table is the last part of it."""
    shoff, = struct.unpack_from('<Q', data, 0x28)
    shentsize, shnum = struct.unpack_from('<HH', data, 0x3A)
    return shoff + shentsize * shnum


class SealTest(harness.TestCase):
    def setUp(self):
        self.work = disttest.temporary_folder('quendrill-seal-')
        self.data = open(onefiletest.ONEFILE, 'rb').read()
        self.torrent = disttest.write_file(os.path.join(self.work, 'a.torrent'), onefiletest.TORRENT, binary=True)
        self.sound = {}
        for args in self.commands():
            self.sound[tuple(args)] = self.run_copy(self.data, args, 'sound')

    def tearDown(self):
        shutil.rmtree(self.work)

    def commands(self):
        return [['-v'], ['--mode', 'client_console'], ['--get-infohash', self.torrent]]

    def run_copy(self, data, args, name):
        folder = os.path.join(self.work, name)
        if not os.path.isdir(folder):
            os.mkdir(folder)
        program = os.path.join(folder, 'quendrill')
        handle = open(program, 'wb')
        try:
            handle.write(data)
        finally:
            handle.close()
        os.chmod(program, 0o755)
        result = harness.run_process([program] + args, cwd=self.work)
        return harness.Result(result.status, result.out.replace(folder, '<folder>'),
                              result.err.replace(folder, '<folder>'))

    def check(self, data, description):
        for args in self.commands():
            result = self.run_copy(data, args, 'damaged')
            self.assertTrue(result.status >= 0, '%s %r ended by a signal: %r' % (description, args, result))
            sound = self.sound[tuple(args)]
            refused = (result.status, result.out) == (1, '') and REFUSAL.match(result.err)
            same = (result.status, result.out, result.err) == (sound.status, sound.out, sound.err)
            self.assertTrue(refused or same, '%s %r: %r' % (description, args, result))

    def test_sound_file_runs(self):
        for args, result in self.sound.items():
            self.assertEqual((result.status, result.err), (0, ''), (args, result))
            self.assertTrue(result.out, (args, result))

    def test_lost_end_and_appended_bytes_are_refused(self):
        for description, data in [
                ('one byte less', self.data[:-1]),
                ('a page less', self.data[:-PAGE]),
                ('1 MiB appended', self.data + '\0' * (1 << 20)),
                ('1 MiB of its own bytes appended', self.data + self.data[-(1 << 20):]),
                ('cut where its payload starts', self.data[:payload_start(self.data)])]:
            result = self.run_copy(data, ['-v'], 'damaged')
            self.assertEqual((result.status, result.out), (1, ''), (description, result))
            self.assertTrue(REFUSAL.match(result.err), (description, result))
            self.check(data, description)

    def test_flipped_bits_in_the_payload(self):
        start = payload_start(self.data)
        self.assertTrue(start < len(self.data) - PAGE, 'the payload is smaller than a page')
        chooser = random.Random(20261215)
        offsets = sorted(chooser.randrange(start, len(self.data)) for _ in range(FLIPS))
        # its first and last bytes too: the payload's magic and the seal's
        for offset in [start, len(self.data) - 1] + offsets:
            bit = 1 << chooser.randrange(8)
            data = self.data[:offset] + chr(ord(self.data[offset]) ^ bit) + self.data[offset + 1:]
            self.check(data, 'bit %d of byte %d flipped' % (bit, offset))


if __name__ == '__main__':
    unittest.main()

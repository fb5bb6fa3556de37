"""The single file checks its payload before it uses any of it: a file that lost its end, got
bytes appended, has flipped bits in its payload, its index or its seal, or carries the payload of
another build refuses to start with one line and status 1, or runs exactly as the sound file does
(damage in a part it never uses); no signal ever ends it. Damage in the index, the seal and the parts
every start reads is always refused."""
import os
import random
import re
import shutil
import sys
import unittest

import onefiletest
from onefiletest import disttest, harness

sys.path.insert(0, disttest.TOOLS_DIR)
from quendrilltools import payload_format  # noqa: E402
from quendrilltools.payload_format import SEAL_CRC, SEAL_SIZE, SEALED_FIELDS, crc32c, data_start, image_end  # noqa: E402

REFUSAL = re.compile(r'^quendrill: damaged program file .*: [^\n]+\n\Z')
# Bits flipped per part per run, spread over it; the seed makes every run flip the same.
FLIPS = 24
# The bytes of the archive's end that every start reads (its end record and seal, the end of its
# directory).
ARCHIVE_TAIL = 256


def parts(data):
    """{part: (start, end)} of the single file `data`: its payload's data, index and seal, and the
    end of the engine archive in the data."""
    start = data_start(image_end(data))
    data_size, index_size = SEALED_FIELDS.unpack_from(data, len(data) - SEAL_SIZE)[:2]
    index_start = start + data_size
    archive_offset, archive_size = payload_format.INDEX_HEADER.unpack_from(data, index_start)[3:]
    archive_end = start + archive_offset + archive_size
    return {'data': (start, index_start), 'index': (index_start, index_start + index_size),
            'seal': (len(data) - SEAL_SIZE, len(data)), 'archive end': (archive_end - ARCHIVE_TAIL, archive_end)}


def flipped(data, offsets_and_bits):
    damaged = bytearray(data)
    for offset, bit in offsets_and_bits:
        damaged[offset] ^= bit
    return str(damaged)


def resealed_for_another_image(data):
    """`data` with its payload sealed as the build seals it for an image whose build ID differs."""
    seal_start = len(data) - SEAL_SIZE
    data_size, index_size, id_size, image_id, index_crc = SEALED_FIELDS.unpack_from(data, seal_start)
    other_id = chr(ord(image_id[0]) ^ 1) + image_id[1:]
    fields = SEALED_FIELDS.pack(data_size, index_size, id_size, other_id, index_crc)
    return data[:seal_start] + fields + SEAL_CRC.pack(crc32c(fields)) + payload_format.SEAL_MAGIC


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

    def check(self, data, description, always_refused=False):
        for args in self.commands():
            result = self.run_copy(data, args, 'damaged')
            self.assertTrue(result.status >= 0, '%s %r ended by a signal: %r' % (description, args, result))
            sound = self.sound[tuple(args)]
            refused = (result.status, result.out) == (1, '') and REFUSAL.match(result.err)
            same = (result.status, result.out, result.err) == (sound.status, sound.out, sound.err)
            self.assertTrue(refused or (same and not always_refused), '%s %r: %r' % (description, args, result))

    def test_sound_file_runs(self):
        for args, result in self.sound.items():
            self.assertEqual((result.status, result.err), (0, ''), (args, result))
            self.assertTrue(result.out, (args, result))

    def test_lost_end_and_appended_bytes_are_refused(self):
        for description, data in [
                ('one byte less', self.data[:-1]),
                ('a page less', self.data[:-payload_format.PAGE]),
                ('1 MiB appended', self.data + '\0' * (1 << 20)),
                ('1 MiB of its own bytes appended', self.data + self.data[-(1 << 20):]),
                ('cut where its image ends', self.data[:image_end(self.data)]),
                ('cut where its index starts', self.data[:parts(self.data)['index'][0]])]:
            result = self.run_copy(data, ['-v'], 'damaged')
            self.assertEqual((result.status, result.out), (1, ''), (description, result))
            self.assertTrue(REFUSAL.match(result.err), (description, result))
            self.check(data, description)

    def test_flipped_bits(self):
        chooser = random.Random(20261215)
        for part, (start, end) in sorted(parts(self.data).items()):
            self.assertTrue(end - start > 64, part)
            offsets = sorted(chooser.randrange(start, end) for _ in range(FLIPS))
            # its first and last bytes too
            for offset in [start, end - 1] + offsets:
                bit = 1 << chooser.randrange(8)
                self.check(flipped(self.data, [(offset, bit)]), 'bit %d of byte %d (%s) flipped' % (bit, offset, part),
                           always_refused=part != 'data')

    def test_pairs_that_left_the_old_sum_unchanged(self):
        # Fletcher's sum in 64-bit lanes missed bit 7 flipped in two bytes 64 bytes apart, at offset
        # 7 of their words (counted from the part's start here): such pairs are damage like any other.
        chooser = random.Random(20261216)
        for part, (start, end) in sorted(parts(self.data).items()):
            for _ in range(FLIPS // 2):
                offset = start + 8 * chooser.randrange((end - start - 72) // 8 + 1) + 7
                self.check(flipped(self.data, [(offset, 0x80), (offset + 64, 0x80)]),
                           'bit 7 of bytes %d and %d (%s) flipped' % (offset, offset + 64, part),
                           always_refused=part != 'data')

    def test_a_payload_sealed_for_another_build_is_refused(self):
        data = resealed_for_another_image(self.data)
        result = self.run_copy(data, ['-v'], 'foreign')
        self.assertEqual((result.status, result.out), (1, ''), result)
        self.assertEqual(result.err, 'quendrill: damaged program file <folder>/quendrill: its payload was sealed '
                                     'for another build of the program\n')
        self.check(data, 'a payload sealed for another build', always_refused=True)


if __name__ == '__main__':
    unittest.main()

"""The memory a load takes through the program: the worst legal torrents of
the size limit are checked with the file's bytes in memory and little more.

Each input fills MAX_FILE_SIZE bytes, to within a few, with one kind of the
smallest tokens: distinct keys of the info dictionary, integers, lists
nested as deep as allowed, or a single string.  The program loads them all
at once (--get-infohash), and the peak resident memory of each process comes
from its resource usage."""

import hashlib
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, os.pardir, 'module'))
import enginetest
import harness

TD = enginetest.torrentdef_module()
LIMIT = TD.MAX_FILE_SIZE
# The info dictionary is the only top-level value: it spans the whole file
# but these bytes and the last one.
HEAD = 'd4:info'

# No load may reach this peak (KiB): the file's bytes and 48 MiB more.  A
# load takes the file's bytes and the 9 MiB of a start; one that copied the
# file, or kept the keys it had seen (773 MiB on the 9.6 million keys below),
# goes far beyond.
BOUND = (LIMIT >> 10) + (48 << 10)

# A sanitizer's allocator copies on every realloc and holds freed memory
# back, so that a peak there is not the program's.
PLAIN_BUILD = os.environ.get('QUENDRILL_SANITIZE') != '1'


def write_keys(f, room):
    """Distinct keys of three bytes, in order, each with an empty string."""
    count = room // len('3:abc0:')
    endings = [chr(second) + chr(third) + '0:'
               for second in range(256) for third in range(256)]
    for first in range(0, count, len(endings)):
        head = '3:' + chr(first // len(endings))
        f.write(head + head.join(endings[:count - first]))


def write_integers(f, room):
    f.write('4:name1:a1:xl')
    count = (room - len('4:name1:a1:xle')) // len('i0e')
    for done in range(0, count, 1 << 20):
        f.write('i0e' * min(1 << 20, count - done))
    f.write('e')


def write_nesting(f, room):
    """Lists as deep as allowed: the top-level dictionary and info take two
    levels, the list of them a third."""
    f.write('4:name1:a1:xl')
    depth = TD.MAX_DEPTH - 3
    nested = 'l' * depth + 'e' * depth
    count = (room - len('4:name1:a1:xle')) // len(nested)
    for done in range(0, count, 1024):
        f.write(nested * min(1024, count - done))
    f.write('e')


def write_string(f, room):
    """One string of zeros: a hole in a sparse file."""
    length = room - len('4:name0:')
    while len('4:name%d:' % length) + length > room:
        length -= 1
    f.write('4:name%d:' % length)
    f.seek(length, 1)


WORST = [('keys', write_keys), ('integers', write_integers),
         ('nesting', write_nesting), ('string', write_string)]


def worst_torrent(path, write_info):
    """A torrent of at most LIMIT bytes whose info dictionary write_info
    fills; returns the hexadecimal SHA-1 of the info dictionary."""
    f = open(path, 'wb')
    try:
        f.write(HEAD + 'd')
        write_info(f, LIMIT - len(HEAD) - len('dee'))
        f.write('ee')
    finally:
        f.close()
    digest = hashlib.sha1()
    f = open(path, 'rb')
    try:
        f.seek(len(HEAD))
        left = os.path.getsize(path) - len(HEAD) - 1
        while left:
            chunk = f.read(min(left, 1 << 20))
            digest.update(chunk)
            left -= len(chunk)
    finally:
        f.close()
    return digest.hexdigest()


class Memory(unittest.TestCase):

    @harness.skip_unless(PLAIN_BUILD, 'a sanitizer build allocates memory '
                         'its own way')
    def test_worst_torrents_at_the_size_limit(self):
        work = enginetest.temp_dir()
        expected = {}
        for name, write_info in WORST:
            path = os.path.join(work, name + '.torrent')
            expected[name] = worst_torrent(path, write_info)
            self.assertTrue(LIMIT - 1024 < os.path.getsize(path) <= LIMIT,
                            (name, os.path.getsize(path)))
        running = [(name, enginetest.Measured(
            [enginetest.program_path(), '--get-infohash',
             os.path.join(work, name + '.torrent')])) for name, _ in WORST]
        peaks = {}
        for name, process in running:
            status, out, err, peaks[name] = process.finish()
            self.assertEqual((status, out, err), (0, expected[name] + '\n', ''),
                             name)
        figures = ', '.join('%s %d KiB' % (name, peaks[name])
                            for name, _ in WORST)
        sys.stderr.write('\npeaks: %s (bound %d KiB)\n' % (figures, BOUND))
        self.assertTrue(max(peaks.values()) < BOUND, figures)


if __name__ == '__main__':
    harness.run_tests()

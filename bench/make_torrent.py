"""Writes a multi-file torrent metainfo file with a given number of files.

Usage: python2.7 make_torrent.py FILES OUTPUT

No file data exists: the lengths and the piece digests are made up, deterministically,
so that the same FILES always gives the same bytes and the same infohash. The file grows
linearly with FILES (about 200 bytes a file: its entry in the file list and its share of
the piece digests).
"""
import hashlib
import struct
import sys

PIECE_LENGTH = 16384


def bencode(value, out):
    """Appends the bencoding of value (int, str, list or dict with str keys) to the list out."""
    if isinstance(value, (int, long)):
        out.append('i%de' % value)
    elif isinstance(value, str):
        out.append('%d:' % len(value))
        out.append(value)
    elif isinstance(value, list):
        out.append('l')
        for item in value:
            bencode(item, out)
        out.append('e')
    elif isinstance(value, dict):
        out.append('d')
        for key in sorted(value):
            bencode(key, out)
            bencode(value[key], out)
        out.append('e')
    else:
        raise TypeError('cannot bencode %r' % (value,))


def piece_digests(count):
    """count made-up 20-byte digests, the same for the same count."""
    parts = []
    for start in xrange(0, count, 1024):
        seed = hashlib.sha1(struct.pack('>Q', start)).digest()
        for i in xrange(start, min(count, start + 1024)):
            parts.append(hashlib.sha1(seed + struct.pack('>I', i)).digest())
    return ''.join(parts)


def metainfo(file_count):
    files = []
    total = 0
    for i in xrange(file_count):
        length = 16384 + (i * 7919) % 180000
        total += length
        files.append({
            'length': length,
            'path': ['folder-%04d' % (i // 1000), 'recording-%07d-channel.ts' % i],
        })
    pieces = (total + PIECE_LENGTH - 1) // PIECE_LENGTH
    return {
        'announce': 'http://tracker.invalid:6969/announce',
        'created by': 'quendrill bench',
        'creation date': 1700000000,
        'info': {
            'files': files,
            'name': 'bench-%d-files' % file_count,
            'piece length': PIECE_LENGTH,
            'pieces': piece_digests(pieces),
        },
    }


def main():
    file_count = int(sys.argv[1])
    out = []
    bencode(metainfo(file_count), out)
    handle = open(sys.argv[2], 'wb')
    try:
        handle.write(''.join(out))
    finally:
        handle.close()


if __name__ == '__main__':
    main()

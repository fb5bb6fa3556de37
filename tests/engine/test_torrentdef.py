"""Quendrill.Core.TorrentDef, as shipped in pycompat27.pyd: infohashes of
torrents made by real tools and by hand, and the rejection of bad files."""

import binascii
import errno
import hashlib
import json
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enginetest
import fuzz_torrentdef
from enginetest import bencode, Pairs, Raw

TD = enginetest.torrentdef_module()
TorrentDef = TD.TorrentDef
TorrentDefError = TD.TorrentDefError

ANNOUNCE = 'http://127.0.0.1:6969/announce'


def hexhash(torrent):
    return binascii.hexlify(torrent.get_infohash())


def write_payload(root, files):
    """Creates the files {relative path: size} under root, with contents
    that differ from file to file."""
    for index, (relative, size) in enumerate(sorted(files.items())):
        path = os.path.join(root, *relative.split('/'))
        if not os.path.isdir(os.path.dirname(path)):
            os.makedirs(os.path.dirname(path))
        block = hashlib.sha1(relative).digest() * 52
        f = open(path, 'wb')
        try:
            f.write((block * (size // len(block) + 1))[:size])
        finally:
            f.close()
    return root


# A single file of several pieces, and a tree with an empty file, a file of
# exactly one 16 KiB piece, a non-ASCII name and a few levels of folders.
SINGLE = {'movie.ts': 300001}
TREE = {'a.txt': 1, 'empty.dat': 0, 'piece.bin': 16384,
        'sub/b.bin': 70000, 'sub/deeper/c.bin': 123457,
        'sub/deeper/\xc3\xa9t\xc3\xa9.txt': 33}


class LoadCase(object):
    """Helpers shared by the test classes."""

    def load_bytes(self, data, name='case.torrent'):
        path = os.path.join(enginetest.temp_dir(), name)
        f = open(path, 'wb')
        try:
            f.write(data)
        finally:
            f.close()
        return TorrentDef.load(path)

    def assert_rejected(self, data, pattern, load=None):
        """data must be rejected with TorrentDefError whose one-line str
        matches pattern entirely."""
        load = load or self.load_bytes
        try:
            load(data)
        except TorrentDefError as e:
            message = str(e)
        else:
            self.fail('accepted: %r' % data[:80])
        self.assertTrue(isinstance(message, str))
        self.assertFalse('\n' in message, message)
        self.assertTrue(re.match(pattern + r'\Z', message),
                        '%r does not match %r' % (message, pattern))
        return message


def require_program(test, program, package):
    test.assertTrue(enginetest.which(program),
                    '%s is not installed: install the Debian package %s '
                    '(tools/install-deps)' % (program, package))


class ToolMadeTorrents(unittest.TestCase, LoadCase):
    """Torrents made by Debian's transmission-create and mktorrent, checked
    against transmission-show."""

    def setUp(self):
        self.work = enginetest.temp_dir()
        self.single = write_payload(os.path.join(self.work, 'single'), SINGLE)
        self.tree = write_payload(os.path.join(self.work, 'tree'), TREE)
        self.single_file = os.path.join(self.single, 'movie.ts')

    def check_against_show(self, path):
        require_program(self, 'transmission-show', 'transmission-cli')
        expected = enginetest.transmission_show_hashes(path)
        self.assertEqual(len(expected), 1, expected)
        torrent = TorrentDef.load(path)
        self.assertEqual(hexhash(torrent), expected[0])
        self.assertEqual(torrent.get_hash_algorithm(), 'sha1')
        self.assertEqual(len(torrent.get_infohash()), 20)

    def test_transmission_create(self):
        require_program(self, 'transmission-create', 'transmission-cli')
        cases = [('single-default', self.single_file, []),
                 ('single-16k', self.single_file, ['-s', '16']),
                 ('tree-default', self.tree, []),
                 ('tree-16k-private', self.tree,
                  ['-s', '16', '-p', '-t', ANNOUNCE, '-c', 'a comment'])]
        for name, content, options in cases:
            output = os.path.join(self.work, 'tc-%s.torrent' % name)
            status, out, err = enginetest.run(
                ['transmission-create', '-o', output] + options + [content])
            self.assertEqual(status, 0, err)
            self.check_against_show(output)

    def test_mktorrent(self):
        require_program(self, 'mktorrent', 'mktorrent')
        cases = [('single-default', self.single_file, []),
                 ('single-2-15', self.single_file, ['-l', '15', '-d']),
                 ('tree-default', self.tree, []),
                 ('tree-2-15-private', self.tree,
                  ['-l', '15', '-p', '-s', 'quendrill',
                   '-w', 'http://127.0.0.1/seed'])]
        for name, content, options in cases:
            output = os.path.join(self.work, 'mk-%s.torrent' % name)
            status, out, err = enginetest.run(
                ['mktorrent', '-a', ANNOUNCE, '-o', output] + options +
                [content])
            self.assertEqual(status, 0, err)
            self.check_against_show(output)


class LibtorrentTorrents(unittest.TestCase, LoadCase):
    """Version 1, version 2 and hybrid torrents made by Debian's libtorrent
    bindings (python3-libtorrent), checked against the hashes libtorrent
    computes."""

    def setUp(self):
        self.work = enginetest.temp_dir()
        self.contents = [
            os.path.join(write_payload(os.path.join(self.work, 'single'),
                                       SINGLE), 'movie.ts'),
            write_payload(os.path.join(self.work, 'tree'), TREE)]

    def make(self, kind, content):
        python3 = enginetest.libtorrent_python()
        self.assertTrue(python3, 'no Python 3 with the libtorrent bindings: '
                        'install the Debian package python3-libtorrent '
                        '(tools/install-deps)')
        output = os.path.join(self.work, '%s-%s.torrent'
                              % (kind, os.path.basename(content)))
        status, out, err = enginetest.run(
            [python3, os.path.join(enginetest.HERE, 'lt_make_torrent.py'),
             kind, content, output])
        self.assertEqual(status, 0, err)
        return output, json.loads(out)

    def test_versions(self):
        for content in self.contents:
            for kind in ('v1', 'v2', 'hybrid'):
                path, hashes = self.make(kind, content)
                torrent = TorrentDef.load(path)
                data = open(path, 'rb').read()
                start, end = torrent.get_info_span()
                info = data[start:end]
                if kind == 'v2':
                    self.assertEqual(hexhash(torrent), hashes['v2'])
                    self.assertEqual(torrent.get_hash_algorithm(), 'sha256')
                else:
                    self.assertEqual(hexhash(torrent), hashes['v1'])
                    self.assertEqual(torrent.get_hash_algorithm(), 'sha1')
                if hashes['v2']:
                    # The span is exactly what libtorrent hashed for v2 too.
                    self.assertEqual(hashlib.sha256(info).hexdigest(),
                                     hashes['v2'])


def v1_info(**extra):
    info = {'length': 5, 'name': 'a.txt', 'piece length': 16384,
            'pieces': hashlib.sha1('hello').digest()}
    info.update(extra)
    return info


def v2_info(**extra):
    info = {'file tree': {'a.txt': {'': {'length': 5,
                                         'pieces root': '\x07' * 32}}},
            'meta version': 2, 'name': 'a.txt', 'piece length': 16384}
    info.update(extra)
    return info


def torrent_around(info_bytes, before=(('announce', ANNOUNCE),),
                   after=(('piece layers', {}),)):
    """A torrent holding info_bytes as its info value, between the given
    top-level pairs."""
    return bencode(Pairs(list(before) + [('info', Raw(info_bytes))] +
                         list(after)))


class HandMadeTorrents(unittest.TestCase, LoadCase):
    """Infohashes of torrents written here: the digest of exactly the bytes of
    the info value."""

    def test_hash_algorithm_by_version(self):
        no_pieces = v1_info()
        del no_pieces['pieces']
        cases = [
            ('v1', v1_info(), hashlib.sha1),
            ('v2 only', v2_info(), hashlib.sha256),
            ('hybrid', v2_info(pieces=hashlib.sha1('hello').digest(),
                               length=5), hashlib.sha1),
            ('v2 with empty pieces', v2_info(pieces=''), hashlib.sha1),
            ('meta version 1 without pieces',
             dict(no_pieces, **{'meta version': 1}), hashlib.sha1),
        ]
        for name, info, algorithm in cases:
            info_bytes = bencode(info)
            torrent = self.load_bytes(torrent_around(info_bytes))
            self.assertEqual(torrent.get_infohash(),
                             algorithm(info_bytes).digest(), name)
            self.assertEqual(torrent.get_hash_algorithm(),
                             {hashlib.sha1: 'sha1',
                              hashlib.sha256: 'sha256'}[algorithm], name)

    def test_deeper_dictionaries_are_hashed_as_they_stand(self):
        # Only the top-level and info keys must be sorted; a file entry with
        # unsorted keys is taken, and its bytes hashed unchanged.
        info = Pairs([('files', [Pairs([('path', ['x']), ('length', 5)])]),
                      ('name', 'a.txt'), ('piece length', 16384),
                      ('pieces', hashlib.sha1('hello').digest())])
        info_bytes = bencode(info)
        torrent = self.load_bytes(torrent_around(info_bytes))
        self.assertEqual(torrent.get_infohash(),
                         hashlib.sha1(info_bytes).digest())
        # A sorted re-encoding would have given another hash.
        sorted_entry = info_bytes.replace('4:pathl1:xe6:lengthi5e',
                                          '6:lengthi5e4:pathl1:xe')
        self.assertNotEqual(sorted_entry, info_bytes)
        self.assertNotEqual(torrent.get_infohash(),
                            hashlib.sha1(sorted_entry).digest())

    def test_keys_sorted_as_raw_bytes(self):
        # Shorter before longer, and bytes above 0x7f after ASCII: bencoding
        # sorts keys by their bytes, unsigned.
        keys = ['', 'a', 'aa', 'ab', 'b', 'z', '\x7f', '\x80', '\xff',
                '\xff\x00']
        self.assertEqual(sorted(keys), keys)
        extra = [(key, 1) for key in keys]
        info = v1_info()
        top = bencode(Pairs(sorted(extra + [('info', info)])))
        info_bytes = bencode(Pairs(sorted(extra + info.items())))
        for data, hashed in ((top, bencode(info)),
                             (torrent_around(info_bytes), info_bytes)):
            self.assertEqual(self.load_bytes(data).get_infohash(),
                             hashlib.sha1(hashed).digest())

    def test_info_span(self):
        info_bytes = bencode(v1_info(private=1))
        before = (('announce', ANNOUNCE), ('creation date', 1234567890))
        data = torrent_around(info_bytes, before=before,
                              after=(('url-list', ['http://127.0.0.1/']),))
        prefix = bencode(Pairs(list(before)))[:-1] + bencode('info')
        torrent = self.load_bytes(data)
        self.assertEqual(torrent.get_info_span(),
                         (len(prefix), len(prefix) + len(info_bytes)))

    def test_values_of_every_kind_inside_info(self):
        # Negative, zero and big integers, empty strings, lists and
        # dictionaries, binary bytes and strings of every length class.
        info = v1_info(extra=[0, -1, 10 ** 30, -(10 ** 30), '', [], {},
                              [[{'k': ['']}]], '\x00\xffde:il',
                              'x' * 9, 'x' * 10, 'x' * 99, 'x' * 100,
                              'x' * 100000])
        info_bytes = bencode(info)
        torrent = self.load_bytes(torrent_around(info_bytes))
        self.assertEqual(torrent.get_infohash(),
                         hashlib.sha1(info_bytes).digest())

    def test_nesting_limit(self):
        limit = TD.MAX_DEPTH
        # The top-level dictionary is depth 1 and info depth 2; lists inside
        # a top-level value start at depth 2, inside info at depth 3.
        for where, first_depth in (('top', 2), ('info', 3)):
            for lists, accepted in ((limit - first_depth + 1, True),
                                    (limit - first_depth + 2, False)):
                nested = 'l' * lists + 'e' * lists
                if where == 'top':
                    head = 'd1:a'
                    data = head + nested + '4:info' + bencode(v1_info()) + 'e'
                else:
                    head = 'd4:infod1:a'
                    data = (head + nested + bencode(v1_info())[1:] + 'e')
                if accepted:
                    self.load_bytes(data)
                else:
                    self.assert_rejected(
                        data, r'invalid torrent file: nesting deeper than '
                        r'%d at byte %d' % (limit, len(head) + lists - 1))

    def test_file_errors_are_the_interpreters_own(self):
        work = enginetest.temp_dir()
        missing = os.path.join(work, 'missing.torrent')
        for path, code in ((missing, errno.ENOENT), (work, errno.EISDIR)):
            try:
                open(path, 'rb').read()
            except IOError as e:
                expected = str(e)
            try:
                TorrentDef.load(path)
            except IOError as e:
                self.assertTrue(type(e) is IOError, type(e))
                self.assertEqual(e.errno, code)
                self.assertEqual(str(e), expected)
            else:
                self.fail('loaded %s' % path)


VALID = bencode(Pairs([('announce', ANNOUNCE), ('info', v1_info())]))


def in_info(value_bytes):
    """A torrent whose info dictionary holds value_bytes under key 'x'."""
    return 'd4:infod1:x' + value_bytes + '4:name1:aee'


def at(data, needle, index=0):
    """Offset of needle in data plus index."""
    return data.index(needle) + index


class HostileFiles(unittest.TestCase, LoadCase):
    """Each bad file raises TorrentDefError with one line naming the
    problem."""

    def test_table(self):
        deep = 'd4:info' + 'l' * 100000
        deep_dicts = 'd' + '1:ad' * 100000
        huge_length = 'd4:info999999999:xe'
        many_digits = 'd4:info' + '9' * 100000 + ':x'
        twice = 'd4:infod4:name1:a4:name1:bee'
        info_first = bencode(Pairs([('info', v1_info()),
                                    ('announce', ANNOUNCE)]))
        long_keys = torrent_around(bencode(Pairs([('a' * 4999 + 'b', 1),
                                                  ('a' * 5000, 2)])))
        name_first = torrent_around(bencode(Pairs([('name', 'a.txt'),
                                                   ('length', 5)])))
        cases = [
            ('empty file', '',
             r'not a torrent file: the file is empty'),
            ('text', 'hello, world\n',
             r'not a torrent file: expected a dictionary at byte 0'),
            ('html', '<html></html>',
             r'not a torrent file: expected a dictionary at byte 0'),
            ('top-level list', 'l' + VALID + 'e',
             r'not a torrent file: expected a dictionary at byte 0'),
            ('top-level integer', 'i1e',
             r'not a torrent file: expected a dictionary at byte 0'),
            ('top-level string', '4:info',
             r'not a torrent file: expected a dictionary at byte 0'),
            ('huge length prefix', huge_length,
             r'truncated torrent file: string length 999999999 at byte %d '
             r'runs past the end of the file \(%d bytes\)'
             % (at(huge_length, '999'), len(huge_length))),
            ('length of 100000 digits', many_digits,
             r'truncated torrent file: string length of 100000 digits at '
             r'byte 7 runs past the end of the file \(%d bytes\)'
             % len(many_digits)),
            ('100000 nested lists', deep,
             r'invalid torrent file: nesting deeper than %d at byte %d'
             % (TD.MAX_DEPTH, 7 + TD.MAX_DEPTH - 1)),
            ('100000 nested dictionaries', deep_dicts,
             r'invalid torrent file: nesting deeper than %d at byte %d'
             % (TD.MAX_DEPTH, 4 * TD.MAX_DEPTH)),
            ('100000 nested lists at the top', 'l' * 100000,
             r'not a torrent file: expected a dictionary at byte 0'),
            ('leading zero in integer', in_info('i01e'),
             r'invalid torrent file: leading zero in integer at byte %d'
             % at(in_info('i01e'), 'i01e')),
            ('leading zero in negative integer', in_info('i-01e'),
             r'invalid torrent file: leading zero in integer at byte %d'
             % at(in_info('i-01e'), 'i-01e')),
            ('zero written twice', in_info('i00e'),
             r'invalid torrent file: leading zero in integer at byte %d'
             % at(in_info('i00e'), 'i00e')),
            ('negative zero', in_info('i-0e'),
             r'invalid torrent file: negative zero in integer at byte %d'
             % at(in_info('i-0e'), 'i-0e')),
            ('empty integer', in_info('ie'),
             r'invalid torrent file: empty integer at byte %d'
             % at(in_info('ie'), 'ie4')),
            ('minus sign alone', in_info('i-e'),
             r'invalid torrent file: empty integer at byte %d'
             % at(in_info('i-e'), 'i-e')),
            ('plus sign', in_info('i+1e'),
             r'invalid torrent file: malformed integer at byte %d'
             % at(in_info('i+1e'), 'i+1e')),
            ('letter in integer', in_info('i12xe'),
             r'invalid torrent file: malformed integer at byte %d'
             % at(in_info('i12xe'), 'i12xe')),
            ('integer cut off', 'd4:infod1:xi123',
             r'truncated torrent file: integer at byte 11 is cut off by '
             r'the end of the file'),
            ('leading zero in string length', in_info('03:abc'),
             r'invalid torrent file: leading zero in string length at byte '
             r'%d' % at(in_info('03:abc'), '03:')),
            ('string length without colon', in_info('3xabc'),
             r'invalid torrent file: malformed string length at byte %d'
             % at(in_info('3xabc'), '3xabc')),
            ('negative string length', in_info('-3:abc'),
             r"invalid torrent file: unexpected byte '-' at byte %d"
             % at(in_info('-3:abc'), '-3')),
            ('binary garbage', in_info('\xff\x00'),
             r"invalid torrent file: unexpected byte '\\xff' at byte %d"
             % at(in_info('\xff'), '\xff')),
            ('integer key at the top', 'di1e' + VALID[1:],
             r'invalid torrent file: dictionary key at byte 1 is not a '
             r'byte string'),
            ('list key in info', 'd4:infodle1:xee',
             r'invalid torrent file: dictionary key at byte 8 is not a '
             r'byte string'),
            ('integer key deep down', in_info('l' + 'd' + 'i5e' + '1:ae' +
                                              'e'),
             r'invalid torrent file: dictionary key at byte %d is not a '
             r'byte string' % (len('d4:infod1:xl') + 1)),
            ('list key deep down', in_info('ld' + 'le' + '1:a' + 'ee'),
             r'invalid torrent file: dictionary key at byte %d is not a '
             r'byte string' % (len('d4:infod1:xl') + 1)),
            ('dictionary key deep down',
             in_info('d1:k' + 'd' + 'd1:a1:be' + '1:a' + 'ee'),
             r'invalid torrent file: dictionary key at byte %d is not a '
             r'byte string' % len('d4:infod1:xd1:kd')),
            ('dictionary value missing', 'd4:infod1:xee',
             r'invalid torrent file: dictionary value missing at byte 11'),
            ('info value missing', 'd4:infoe',
             r'invalid torrent file: dictionary value missing at byte 7'),
            ('meta version is a string',
             torrent_around(bencode(v2_info(**{'meta version': '2'}))),
             r'invalid torrent file: meta version is not an integer'),
            ('meta version is a list',
             torrent_around(bencode(v2_info(**{'meta version': [2]}))),
             r'invalid torrent file: meta version is not an integer'),
            ('info is a string', 'd4:info3:abce',
             r'invalid torrent file: info is not a dictionary'),
            ('info is a list', 'd4:infol' + bencode(v1_info()) + 'ee',
             r'invalid torrent file: info is not a dictionary'),
            ('info is an integer', 'd4:infoi1ee',
             r'invalid torrent file: info is not a dictionary'),
            ('no info', bencode({'announce': ANNOUNCE}),
             r'invalid torrent file: no info dictionary'),
            ('empty dictionary', 'de',
             r'invalid torrent file: no info dictionary'),
            ('info only deeper down', bencode({'x': {'info': v1_info()}}),
             r'invalid torrent file: no info dictionary'),
            ('two info keys', VALID[:-1] + '4:info' + bencode(v1_info()) + 'e',
             r"invalid torrent file: duplicate dictionary key 'info' at byte "
             r"%d" % (len(VALID) - 1)),
            ('duplicate key in info', twice,
             r"invalid torrent file: duplicate dictionary key 'name' at byte "
             r"%d" % twice.rindex('4:name')),
            ('empty key twice', 'd0:i1e0:i2e' + VALID[1:],
             r"invalid torrent file: duplicate dictionary key '' at byte 6"),
            ('top-level keys out of order', info_first,
             r"invalid torrent file: dictionary key 'announce' at byte %d is "
             r"out of order" % info_first.index('8:announce')),
            ('info keys out of order', name_first,
             r"invalid torrent file: dictionary key 'length' at byte %d is "
             r"out of order" % name_first.index('6:length')),
            ('long keys that differ in their last byte', long_keys,
             r"invalid torrent file: dictionary key '%s' at byte %d is out "
             r"of order" % ('a' * 40, long_keys.rindex('5000:'))),
            ('a key after a larger one', 'd4:infod1:a0:1:c0:1:b0:ee',
             r"invalid torrent file: dictionary key 'b' at byte 18 is out of "
             r"order"),
            ('trailing garbage', VALID + 'garbage',
             r'invalid torrent file: trailing data at byte %d after the '
             r'top-level dictionary' % len(VALID)),
            ('trailing newline', VALID + '\n',
             r'invalid torrent file: trailing data at byte %d after the '
             r'top-level dictionary' % len(VALID)),
            ('two torrents', VALID + VALID,
             r'invalid torrent file: trailing data at byte %d after the '
             r'top-level dictionary' % len(VALID)),
            ('end marker missing', VALID[:-1],
             r'truncated torrent file: unexpected end of file at byte %d'
             % (len(VALID) - 1)),
        ]
        for name, data, pattern in cases:
            self.assert_rejected(data, pattern)

    def test_truncated_at_every_offset(self):
        work = enginetest.temp_dir()
        sources = [('hand-made v2', torrent_around(bencode(v2_info())))]
        if enginetest.which('transmission-create'):
            content = write_payload(os.path.join(work, 'tree'), TREE)
            output = os.path.join(work, 'small.torrent')
            status, out, err = enginetest.run(
                ['transmission-create', '-o', output, '-t', ANNOUNCE,
                 content])
            self.assertEqual(status, 0, err)
            sources.append(('transmission-create', open(output, 'rb').read()))
        for name, data in sources:
            TorrentDef.load_from_string(data)
            for length in range(len(data)):
                if length == 0:
                    pattern = r'not a torrent file: the file is empty'
                else:
                    pattern = r'truncated torrent file: .*'
                self.assert_rejected(data[:length], pattern,
                                     load=TorrentDef.load_from_string)
            # And through files, for a few of them.
            for length in (1, len(data) // 3, len(data) - 1):
                self.assert_rejected(data[:length],
                                     r'truncated torrent file: .*')

    def test_every_single_byte_change(self):
        # Each single-byte change of a small torrent is judged like the
        # fuzzer judges its inputs: rejected cleanly exactly when the
        # reference decoder rejects it, else the digest of the same span.
        data = torrent_around(bencode(v2_info(
            pieces=hashlib.sha1('x').digest(),
            files=[{'length': 1, 'path': ['x']}])))
        for offset in range(len(data)):
            for byte in ('e', 'i', 'l', 'd', '0', '2', '9', ':', '-', '\x00'):
                mutated = data[:offset] + byte + data[offset + 1:]
                problem = fuzz_torrentdef.check_input(TD, mutated)
                self.assertEqual(problem, None, '%s: %r' % (problem, mutated))


def first_block_device():
    for name in sorted(os.listdir('/dev')):
        path = os.path.join('/dev', name)
        if stat.S_ISBLK(os.lstat(path).st_mode):
            return path
    return None


class Sources(unittest.TestCase, LoadCase):
    """Only regular files are read, and only up to the size limit; what is
    refused is refused before any of it is read."""

    def setUp(self):
        self.work = enginetest.temp_dir()

    def assert_refused_with(self, path, exception_class, message, read=False):
        """Loading ``path`` raises exception_class with ``message``, having
        read nothing unless ``read``."""
        before = enginetest.bytes_read()
        try:
            TorrentDef.load(path)
        except exception_class as e:
            self.assertEqual((type(e), str(e)), (exception_class, message))
        else:
            self.fail('loaded %s' % path)
        # Reading the count takes a few hundred bytes; a read of the file,
        # a mebibyte at least (a device: one byte, then a mebibyte).
        if not read:
            self.assertTrue(enginetest.bytes_read() - before < 1024,
                            '%s was read' % path)

    def test_what_is_no_regular_file(self):
        fifo = os.path.join(self.work, 'fifo')
        os.mkfifo(fifo)
        named_socket = os.path.join(self.work, 'socket')
        server = socket.socket(socket.AF_UNIX)
        server.bind(named_socket)
        link = os.path.join(self.work, 'link')
        os.symlink('/dev/zero', link)
        cases = [
            ('/dev/zero', 'a character device'),
            ('/dev/urandom', 'a character device'),
            ('/dev/null', 'a character device'),
            (link, 'a character device'),
            (fifo, 'a FIFO'),
            (named_socket, 'a socket'),
        ]
        if first_block_device():
            cases.append((first_block_device(), 'a block device'))
        try:
            for path, kind in cases:
                self.assert_refused_with(path, TorrentDefError,
                                         'not a torrent file: %r is %s'
                                         % (path, kind))
        finally:
            server.close()

    def test_size_limit(self):
        limit = TD.MAX_FILE_SIZE
        for size in (limit + 1, 2 << 30):
            path = enginetest.sparse_file(
                os.path.join(self.work, 'sparse%d' % size), size)
            self.assert_refused_with(path, TorrentDefError,
                                     'torrent file too large: %d bytes '
                                     '(limit %d)' % (size, limit))
        # A file of the limit's size is read.
        at_limit = enginetest.sparse_file(os.path.join(self.work, 'limit'),
                                          limit)
        self.assert_refused_with(at_limit, TorrentDefError,
                                 'not a torrent file: expected a dictionary '
                                 'at byte 0', read=True)

    def test_a_file_that_outgrows_the_limit_while_read(self):
        # A file of the process file system says it is empty, and is not.
        maps = '/proc/%d/maps' % os.getpid()
        self.assertEqual(os.stat(maps).st_size, 0)
        saved = TD.MAX_FILE_SIZE
        TD.MAX_FILE_SIZE = 100
        try:
            self.assert_refused_with(maps, TorrentDefError,
                                     'torrent file too large: 101 bytes '
                                     '(limit 100)', read=True)
        finally:
            TD.MAX_FILE_SIZE = saved


class Silent(Exception):
    pass


class SilentAndPicky(Exception):
    def __init__(self):
        Exception.__init__(self)


class Unprintable(Exception):
    def __str__(self):
        raise ValueError('no text')


class NoEmptyText(unittest.TestCase):
    """What load raises always has a text: one without is raised again with
    its class name."""

    def load_raising(self, exception):
        """What load raises when checking the file raises ``exception``."""
        path = os.path.join(enginetest.temp_dir(), 'a.torrent')
        enginetest.write_file(path, VALID)
        saved = TD._scan

        def scan(data):
            raise exception

        TD._scan = scan
        try:
            TorrentDef.load(path)
        except BaseException as e:
            return e
        finally:
            TD._scan = saved
        self.fail('loaded')

    def test_exceptions_without_text_are_named(self):
        cases = [
            (MemoryError(), MemoryError, 'MemoryError'),
            (Silent(), Silent, 'Silent'),
            (ValueError(' \n'), ValueError, 'ValueError'),
            (SilentAndPicky(), TorrentDefError, 'SilentAndPicky'),
        ]
        for raised, expected_class, text in cases:
            got = self.load_raising(raised)
            self.assertEqual((type(got), str(got)), (expected_class, text))

    def test_other_exceptions_pass_unchanged(self):
        # One with a text, one whose text cannot be made (the launcher
        # reports that itself), and one that is no Exception.
        for raised in (ValueError('why'), Unprintable(), KeyboardInterrupt()):
            self.assertTrue(self.load_raising(raised) is raised)

    def test_memory_exhaustion_is_named(self):
        # A file that does not fit in what memory is left to the process.
        path = enginetest.sparse_file(
            os.path.join(enginetest.temp_dir(), 'big'), 48 << 20)
        script = r'''
import resource, sys
sys.path.insert(0, sys.argv[1])
import enginetest
TorrentDef = enginetest.torrentdef_module().TorrentDef
for line in open('/proc/self/status'):
    if line.startswith('VmSize:'):
        used = int(line.split()[1]) << 10
limit = used + (24 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    TorrentDef.load(sys.argv[2])
except Exception as e:
    print type(e).__name__, str(e)
'''
        status, out, err = enginetest.run(enginetest.python_snippet(script) +
                                          [enginetest.HERE, path])
        self.assertEqual((status, out, err), (0, 'MemoryError MemoryError\n',
                                              ''))


class ThroughTheProgram(unittest.TestCase):
    """Hostile sources given to quendrill --get-infohash: one line, status 1,
    at once."""

    def test_hostile_sources(self):
        work = enginetest.temp_dir()
        fifo = os.path.join(work, 'fifo')
        os.mkfifo(fifo)
        limit = TD.MAX_FILE_SIZE
        cases = [
            ('/dev/zero', "not a torrent file: '/dev/zero' is a character "
                          "device"),
            ('/dev/urandom', "not a torrent file: '/dev/urandom' is a "
                             "character device"),
            (fifo, 'not a torrent file: %r is a FIFO' % fifo),
        ]
        for size in (2 << 30, limit + 1):
            path = enginetest.sparse_file(
                os.path.join(work, 'sparse%d' % size), size)
            cases.append((path, 'torrent file too large: %d bytes (limit %d)'
                          % (size, limit)))
        for path, line in cases:
            finished = enginetest.run_guarded(
                [enginetest.program_path(), '--get-infohash', path], 30.0)
            self.assertEqual((finished.hung, finished.status, finished.out,
                              finished.err), (False, 1, '', line + '\n'),
                             finished)

    def test_an_interrupt_ends_a_long_load(self):
        # Nothing but the smallest tokens: the slowest file to check.
        def tokens(count):
            return ('d1:al' + 'le' * count + 'e4:info' + bencode(v1_info()) +
                    'e')
        self.assertEqual(TorrentDef.load_from_string(tokens(1000))
                         .get_infohash(), hashlib.sha1(bencode(v1_info()))
                         .digest())
        data = tokens(16 << 20)
        path = enginetest.write_file(
            os.path.join(enginetest.temp_dir(), 'tokens.torrent'), data)
        # The file is read whole, in one call, before it is checked; all
        # else a start reads is far less.  Once the program has read as many
        # bytes as the file holds, it is checking them: it is stopped there,
        # interrupted and let go on.
        process = subprocess.Popen(
            [enginetest.program_path(), '--get-infohash', path],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        written = None
        try:
            if enginetest.wait_for_reads(process, len(data)):
                enginetest.stop(process)
                written = enginetest.io_counts(process.pid)['wchar']
                process.send_signal(signal.SIGINT)
                os.kill(process.pid, signal.SIGCONT)
        finally:
            out, err = process.communicate()
        # Nothing written yet where it was stopped: it was still checking.
        self.assertEqual(written, 0, 'status %r, out %r, err %r'
                         % (process.returncode, out, err))
        self.assertEqual((process.returncode, out, err),
                         (-signal.SIGINT, '', ''))


class LargeFileLists(unittest.TestCase):
    """Torrents of tens of thousands of files, as a large set has."""

    def file_list_torrent(self, count):
        files = [{'length': i % 997 + 1,
                  'path': ['folder_%03d' % (i % 100),
                           'file_number_%06d.dat' % i]}
                 for i in range(count)]
        info_bytes = bencode({'files': files, 'name': 'set',
                              'piece length': 16384,
                              'pieces': '\x01' * 20 * (count // 10 + 1)})
        return torrent_around(info_bytes), info_bytes

    def test_the_info_of_large_file_lists(self):
        for count in (25000, 100000):
            data, info = self.file_list_torrent(count)
            self.assertEqual(TorrentDef.load_from_string(data).get_infohash(),
                             hashlib.sha1(info).digest())


if __name__ == '__main__':
    unittest.main()

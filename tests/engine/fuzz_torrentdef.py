"""Fuzzer for Quendrill.Core.TorrentDef.

    python2 fuzz_torrentdef.py --inputs N [--seed S] [--corpus DIR]

Feeds TorrentDef mutated real torrents and random bencoding, and checks each
input against a plain recursive reference decoder written here: the input
must either be rejected by both, TorrentDef with a TorrentDefError whose
message is one line, or accepted by both with the same info span and the
digest of exactly those bytes.  Any other exception is a failure too.  A
seed gives the same inputs at every run.  Failing inputs are saved in the
corpus folder (default: corpus/ beside this file), whose files the test
test_fuzz_corpus.py replays; the corpus files also seed the mutations.

The engine is taken from the distribution as enginetest.py describes
(QUENDRILL_DIST_DIR, or a temporary build of the sources).
"""

import binascii
import hashlib
import optparse
import os
import random
import re
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import enginetest

DEFAULT_CORPUS = os.path.join(HERE, 'corpus')
MESSAGE_PREFIXES = ('not a torrent file: ', 'invalid torrent file: ',
                    'truncated torrent file: ')


# --- reference decoder -------------------------------------------------------

class Rejected(Exception):
    pass


_INTEGER_BODY = re.compile(r'-?[0-9]+\Z')


class Reference(object):
    """Straightforward recursive decoder with the same rules as TorrentDef:
    the keys of the top-level and info dictionaries sorted and distinct,
    deeper ones as they come."""

    def __init__(self, data, max_depth, starts=None):
        self.data = data
        self.max_depth = max_depth
        # When a list is given, the offset of every value met is added.
        self.starts = starts

    def value(self, pos, depth):
        """Returns (kind, value, end); dictionaries are lists of
        (key, kind, value, start, end)."""
        data = self.data
        if self.starts is not None:
            self.starts.append(pos)
        c = data[pos:pos + 1]
        if c == 'i':
            end = data.find('e', pos)
            if end < 0:
                raise Rejected('integer not closed')
            body = data[pos + 1:end]
            if not _INTEGER_BODY.match(body):
                raise Rejected('bad integer')
            digits = body.lstrip('-')
            if body == '-0' or (len(digits) > 1 and digits[0] == '0'):
                raise Rejected('non-canonical integer')
            return 'int', body, end + 1
        if c.isdigit():
            colon = data.find(':', pos)
            if colon < 0:
                raise Rejected('string length not closed')
            digits = data[pos:colon]
            if not digits.isdigit():
                raise Rejected('bad string length')
            if len(digits) > 1 and digits[0] == '0':
                raise Rejected('non-canonical string length')
            if len(digits) > 20:
                raise Rejected('string past the end')
            end = colon + 1 + int(digits)
            if end > len(data):
                raise Rejected('string past the end')
            return 'str', data[colon + 1:end], end
        if c in ('l', 'd'):
            if depth + 1 > self.max_depth:
                raise Rejected('too deep')
            items = []
            pos += 1
            while data[pos:pos + 1] != 'e':
                if pos >= len(data):
                    raise Rejected('container not closed')
                if c == 'd':
                    kind, key, pos = self.value(pos, depth + 1)
                    if kind != 'str':
                        raise Rejected('key not a string')
                    start = pos
                    kind, value, pos = self.value(pos, depth + 1)
                    items.append((key, kind, value, start, pos))
                else:
                    kind, value, pos = self.value(pos, depth + 1)
                    items.append(value)
            return (c == 'd' and 'dict' or 'list'), items, pos + 1
        raise Rejected('unexpected byte')

    def scan(self):
        """Returns (start, end, v2_only) of the info dictionary."""
        if self.data[:1] != 'd':
            raise Rejected('not a dictionary')
        kind, top, end = self.value(0, 0)
        if end != len(self.data):
            raise Rejected('trailing data')
        if not sorted_and_distinct([item[0] for item in top]):
            raise Rejected('top-level keys unsorted or repeated')
        infos = [item for item in top if item[0] == 'info']
        if not infos:
            raise Rejected('no info')
        key, kind, info, start, end = infos[0]
        if kind != 'dict':
            raise Rejected('info not a dictionary')
        keys = [item[0] for item in info]
        if not sorted_and_distinct(keys):
            raise Rejected('info keys unsorted or repeated')
        v2 = False
        for key, kind, value, s, e in info:
            if key == 'meta version':
                if kind != 'int':
                    raise Rejected('meta version not an integer')
                v2 = int(value) == 2
        return start, end, v2 and 'pieces' not in keys


def sorted_and_distinct(keys):
    return sorted(set(keys)) == keys


def reference_scan(data, max_depth):
    """(start, end, v2_only), or None when the reference rejects data."""
    try:
        return Reference(data, max_depth).scan()
    except Rejected:
        return None


def token_starts(data, max_depth):
    """Offsets where values of data start, as far as it decodes."""
    starts = []
    try:
        Reference(data, max_depth, starts).scan()
    except Rejected:
        pass
    return starts


def check_input(module, data, stats=None):
    """Runs TorrentDef on data; returns None when it behaved, else a one-line
    description of the fault.  stats['valid'], when given, counts the inputs
    that the reference accepts."""
    expected = reference_scan(data, module.MAX_DEPTH)
    if stats is not None and expected is not None:
        stats['valid'] += 1
    try:
        torrent = module.TorrentDef.load_from_string(data)
    except module.TorrentDefError as e:
        message = str(e)
        if '\n' in message or not message.startswith(MESSAGE_PREFIXES):
            return 'badly formed message %r' % message
        if expected is not None:
            return 'valid input rejected: %s' % message
    except Exception as e:
        filename, line, function, text = traceback.extract_tb(
            sys.exc_info()[2])[-1]
        return 'unexpected %s: %s (%s:%d)' % (type(e).__name__, e,
                                              os.path.basename(filename), line)
    else:
        if expected is None:
            return 'invalid input accepted'
        start, end, v2_only = expected
        if torrent.get_info_span() != (start, end):
            return 'info span %r, expected %r' % (torrent.get_info_span(),
                                                   (start, end))
        algorithm = v2_only and hashlib.sha256 or hashlib.sha1
        if torrent.get_infohash() != algorithm(data[start:end]).digest():
            return 'wrong infohash'
    return None


# --- inputs ------------------------------------------------------------------

def random_bytes(rng, length):
    if not length:
        return ''
    return binascii.unhexlify('%0*x' % (2 * length, rng.getrandbits(8 * length)))


def random_string(rng):
    choice = rng.random()
    if choice < 0.5:
        length = rng.randint(0, 12)
    elif choice < 0.9:
        length = rng.randint(8, 120)
    else:
        length = rng.randint(100, 3000)
    if rng.random() < 0.5:
        return ''.join(rng.choice('abcdeil:0123456789-') for i in range(length))
    return random_bytes(rng, length)


def random_int(rng):
    return rng.choice([0, 1, -1, 2, 10, -10, rng.randint(-10 ** 6, 10 ** 6),
                       rng.randint(-10 ** 30, 10 ** 30), 2 ** 63, -(2 ** 63)])


def random_value(rng, depth=0):
    choice = rng.random()
    if depth > 6 or choice < 0.35:
        return random_string(rng)
    if choice < 0.6:
        return random_int(rng)
    if choice < 0.8:
        return [random_value(rng, depth + 1) for i in range(rng.randint(0, 5))]
    return enginetest.Pairs((random_string(rng)[:10], random_value(rng, depth + 1))
                            for i in range(rng.randint(0, 5)))


def random_info(rng):
    pairs = [('name', random_string(rng)[:20]),
             ('piece length', rng.choice([16384, 262144, 0, -1])),
             ('length', random_int(rng))]
    choice = rng.random()
    if choice < 0.4:
        pairs.append(('pieces', random_bytes(rng, 20 * rng.randint(0, 5))))
    elif choice < 0.8:
        pairs.append(('meta version', rng.choice([2, 2, 1, 3, -2, 20])))
        pairs.append(('file tree', random_value(rng, 3)))
        if rng.random() < 0.5:
            pairs.append(('pieces', random_bytes(rng, 20)))
    else:
        pairs.append(('files', [random_value(rng, 3)
                                for i in range(rng.randint(0, 8))]))
    for i in range(rng.randint(0, 3)):
        pairs.append((random_string(rng)[:8], random_value(rng, 3)))
    if rng.random() < 0.7:
        pairs.sort()
    else:
        rng.shuffle(pairs)
    return enginetest.Pairs(pairs)


def random_torrent(rng):
    pairs = [('announce', 'http://127.0.0.1/announce'),
             ('info', random_info(rng))]
    for i in range(rng.randint(0, 3)):
        pairs.append((random_string(rng)[:8], random_value(rng, 1)))
    if rng.random() < 0.7:
        pairs.sort()
    else:
        rng.shuffle(pairs)
    return enginetest.bencode(enginetest.Pairs(pairs))


INTERESTING = ['e', 'i', 'l', 'd', ':', '-', '0', '1', '9', 'ie', 'i-0e',
               'i01e', 'i-e', '0:', '01:', 'le', 'de', '4:info', '12:meta version',
               '6:pieces', 'd4:info', '99999999999999999999:', '\x00', '\xff']


# Integer bodies, good and bad, to put in place of real ones.
INTEGER_BODIES = ['0', '-0', '00', '01', '-01', '1', '-1', '2', '', '-', '+1',
                  ' 1', '1 ', '0x1', '99999999999999999999', '-' + '9' * 40]
# Dictionary keys, good and bad, for inserted pairs.
KEYS = ['1:k', '0:', '4:info', '6:pieces', '12:meta version', 'i1e', 'le',
        'de', 'l1:ke', 'd1:k1:ve']


def mutate(rng, data, pool, max_depth):
    """One to four random edits of data, half of them at the start of a
    value (which is also where a dictionary key may go)."""
    for i in range(rng.randint(1, 4)):
        size = len(data)
        starts = token_starts(data, max_depth)
        if starts and rng.random() < 0.5:
            pos = rng.choice(starts)
        else:
            pos = rng.randint(0, size)
        op = rng.randint(0, 13)
        if op == 0 and size:
            pos = min(pos, size - 1)
            data = data[:pos] + chr(ord(data[pos]) ^ (1 << rng.randint(0, 7))) + \
                data[pos + 1:]
        elif op == 1:
            data = data[:pos] + rng.choice(INTERESTING) + data[pos + 1:]
        elif op == 2:
            data = data[:pos] + rng.choice(INTERESTING) + data[pos:]
        elif op == 3 and size:
            data = data[:pos] + data[pos + rng.randint(1, 8):]
        elif op == 4:
            data = data[:pos]
        elif op == 5:
            start = rng.randint(0, size)
            end = min(size, start + rng.randint(1, 64))
            data = data[:pos] + data[start:end] + data[pos:]
        elif op == 6:
            other = rng.choice(pool)
            cut = rng.randint(0, len(other))
            data = data[:pos] + other[cut:]
        elif op == 7:
            # Move a length prefix or an integer by a little.
            numbers = list(re.finditer(r'[0-9]+', data))
            if numbers:
                m = rng.choice(numbers)
                value = int(m.group()[:18]) + rng.choice([-2, -1, 1, 2, 10])
                data = data[:m.start()] + str(max(value, 0)) + data[m.end():]
        elif op == 8:
            # Lists or dictionaries around a value, nesting it down to about
            # the depth limit.
            count = rng.choice([1, 2, 2000] + range(max_depth - 10,
                                                    max_depth + 2))
            opener = rng.choice(['l', 'd1:a'])
            end = pos
            if pos in starts:
                try:
                    end = Reference(data, max_depth).value(pos, 0)[2]
                except Rejected:
                    pass
            data = (data[:pos] + opener * count + data[pos:end] +
                    'e' * count + data[end:])
        elif op == 9:
            data = data + rng.choice(INTERESTING)
        elif op == 10:
            # Another body for an integer.
            integers = list(re.finditer(r'i(-?[0-9]+)e', data))
            if integers:
                m = rng.choice(integers)
                data = (data[:m.start(1)] + rng.choice(INTEGER_BODIES) +
                        data[m.end(1):])
        elif op == 11:
            # A leading zero on a string length.
            heads = list(re.finditer(r'[0-9]+:', data))
            if heads:
                m = rng.choice(heads)
                data = data[:m.start()] + '0' + data[m.start():]
        elif op == 12:
            # A key and a value; at a key position this is a new pair.
            data = (data[:pos] + rng.choice(KEYS) +
                    enginetest.bencode(random_value(rng, 4)) + data[pos:])
        else:
            # A valid random value in place of a span.
            end = min(size, pos + rng.randint(0, 32))
            data = data[:pos] + enginetest.bencode(random_value(rng)) + data[end:]
    return data


def tool_seeds(work, rng):
    """Small torrents made by the Debian tools that are installed."""
    content = os.path.join(work, 'content')
    os.makedirs(os.path.join(content, 'sub'))
    for name, size in (('a.bin', 40000), ('sub/b.txt', 7), ('sub/c', 0)):
        f = open(os.path.join(content, *name.split('/')), 'wb')
        f.write(random_bytes(rng, size))
        f.close()
    commands = [
        ('transmission-create', ['transmission-create', '-s', '16', '-o',
                                 '%(out)s', content]),
        ('mktorrent', ['mktorrent', '-l', '15', '-a',
                       'http://127.0.0.1/announce', '-o', '%(out)s',
                       content])]
    seeds = []
    for index, (tool, argv) in enumerate(commands):
        if enginetest.which(tool):
            out = os.path.join(work, 'seed%d.torrent' % index)
            status, o, e = enginetest.run([a % {'out': out} for a in argv])
            if status == 0:
                seeds.append(open(out, 'rb').read())
    python3 = enginetest.libtorrent_python()
    if python3:
        for kind in ('v2', 'hybrid'):
            out = os.path.join(work, 'seed-%s.torrent' % kind)
            status, o, e = enginetest.run(
                [python3, os.path.join(HERE, 'lt_make_torrent.py'), kind,
                 content, out])
            if status == 0:
                seeds.append(open(out, 'rb').read())
    return seeds


def corpus_files(corpus):
    if not os.path.isdir(corpus):
        return []
    return sorted(os.path.join(corpus, name) for name in os.listdir(corpus)
                  if not name.startswith('.'))


def save_failure(corpus, data):
    if not os.path.isdir(corpus):
        os.makedirs(corpus)
    path = os.path.join(corpus, 'fuzz-%s.torrent'
                        % hashlib.sha1(data).hexdigest()[:16])
    f = open(path, 'wb')
    try:
        f.write(data)
    finally:
        f.close()
    return path


def main(argv=None):
    parser = optparse.OptionParser(
        usage='%prog --inputs N [--seed S] [--corpus DIR]')
    parser.add_option('--inputs', type='int', help='how many inputs to try')
    parser.add_option('--seed', type='int', help='random seed (default: '
                      'from the clock, printed)')
    parser.add_option('--corpus', default=DEFAULT_CORPUS,
                      help='folder of regression inputs [%default]')
    options, arguments = parser.parse_args(argv)
    if arguments or options.inputs is None:
        parser.error('--inputs is required')
    seed = options.seed
    if seed is None:
        seed = int(time.time() * 1000) % (2 ** 31)
    rng = random.Random(seed)
    module = enginetest.torrentdef_module()
    print 'seed %d, engine %s' % (seed, module.__file__)
    sys.stdout.flush()

    pool = tool_seeds(enginetest.temp_dir(), rng)
    for path in corpus_files(options.corpus):
        pool.append(open(path, 'rb').read())
    for i in range(20):
        pool.append(random_torrent(rng))

    failed = 0
    stats = {'valid': 0}
    for tried in xrange(options.inputs):
        choice = rng.random()
        if choice < 0.1:
            data = random_torrent(rng)
        elif choice < 0.15:
            data = enginetest.bencode(random_value(rng))
        else:
            data = mutate(rng, rng.choice(pool), pool, module.MAX_DEPTH)
        problem = check_input(module, data, stats=stats)
        if problem is not None:
            failed += 1
            path = save_failure(options.corpus, data)
            print 'FAIL %s: %s' % (path, problem)
            sys.stdout.flush()
        elif rng.random() < 0.02 and len(pool) < 2000 and len(data) < 200000:
            # Keep some inputs as parents of later mutations.
            pool.append(data)
    print ('tried %d inputs (%d valid torrents): %d failed'
           % (options.inputs, stats['valid'], failed))
    return failed and 1 or 0


if __name__ == '__main__':
    sys.exit(main())

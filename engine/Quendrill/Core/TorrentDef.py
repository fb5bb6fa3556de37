"""Torrent definitions read from metainfo (.torrent) files.

The launcher only needs the infohash of a torrent, so loading a file does
not decode it into a tree of objects.  The whole file is checked against the
bencoding rules in one forward pass and only the byte span of the top-level
``info`` value is kept; the infohash is the digest of exactly those bytes.

The pass is a loop over tokens with an explicit stack, so deep nesting is
an ordinary error and never exhausts the interpreter's recursion limit.  String
values are jumped over by their length prefix and never copied; integers and
string heads are matched by compiled regular expressions, with a table for the
short strings that make up most of a file list.  Precise error messages are
worked out only once something has gone wrong.

Rules enforced: integers without leading zeros and without "-0"; string
lengths without leading zeros that stay inside the file; dictionary keys that
are byte strings; at most MAX_DEPTH nested lists and dictionaries; one
top-level dictionary and nothing after it; an ``info`` dictionary; and an
integer ``meta version`` when it is present.  The keys of the top-level and
the info dictionaries, which give the file its meaning, must be distinct and
sorted as raw bytes; each is compared with the key before it alone, so that
the check keeps nothing, however many keys a file holds.  Deeper
dictionaries are checked for their form only, and every byte is hashed as it
stands.

Version 1 and hybrid torrents are named by the SHA-1 of their info
dictionary; a torrent whose info dictionary has ``meta version`` 2 and no
``pieces`` (version 2 only) is named by its SHA-256.

Only regular files of at most MAX_FILE_SIZE bytes are read: a FIFO or a
device is refused without blocking, a larger file before it is read, and a
file that grows while it is read once it passes the limit.
"""

import errno
import hashlib
import os
import re
import stat

__all__ = ['TorrentDef', 'TorrentDefError', 'MAX_DEPTH', 'MAX_FILE_SIZE']

# Deepest nesting of lists and dictionaries accepted, the top-level
# dictionary counting as depth 1.
MAX_DEPTH = 500

# Largest torrent file read, in bytes.  The largest torrents in use (a few
# hundred thousand files, or terabytes in small pieces) take some tens of
# megabytes; this leaves room above them while bounding the memory and the
# time a load may take.
MAX_FILE_SIZE = 64 * 1024 * 1024

# What the reader asks of the system at a time.
_READ_SIZE = 1024 * 1024
# Read only, never blocking on a FIFO, no controlling terminal; on Windows, binary (text mode would
# change line ends and stop at the first Ctrl-Z) and not inherited.
_OPEN_FLAGS = (os.O_RDONLY | getattr(os, 'O_NONBLOCK', 0) | getattr(os, 'O_NOCTTY', 0) |
               getattr(os, 'O_BINARY', 0) | getattr(os, 'O_NOINHERIT', 0))

# Keys that the scan looks for, compared with the buffers that _read_key
# gives.
_INFO = buffer('info')
_META_VERSION = buffer('meta version')
_PIECES = buffer('pieces')


class TorrentDefError(ValueError):
    """A file that is not a valid torrent; str() is one line naming why."""


# Scanner states: what the innermost open container expects next.
_VALUE = 0      # a single value (the one being skipped), then return
_LIST = 1       # list items or the end of the list
_KEY = 2        # a dictionary key or the end of the dictionary
_DICT_VALUE = 3  # the value of the key just read

# A string head: its length (at most 18 digits, which no file reaches) and
# the colon.  Longer digit runs are left to the error path.
_STRING_HEAD = re.compile(r'(0|[1-9][0-9]{0,17}):')
_INTEGER = re.compile(r'i(?:0|-?[1-9][0-9]*)e')
_DIGITS = re.compile(r'[0-9]*')
_INTEGER_PARTS = re.compile(r'i(-?)([0-9]*)')


# The state that follows a complete value, by state.
_AFTER_VALUE = (_VALUE, _LIST, _DICT_VALUE, _KEY)


def _short_string_table():
    """Maps the first three bytes of every string shorter than 100 bytes to
    the length of the whole token (head and body)."""
    table = {}
    for length in range(10):
        head = '%d:' % length
        for byte in range(256):
            table[head + chr(byte)] = 2 + length
    for length in range(10, 100):
        table['%d:' % length] = 3 + length
    return table

_SHORT_STRINGS = _short_string_table()


def _fail(data, pos, state):
    """Raises the TorrentDefError for the token at ``pos``, which the
    scanner could not take while in ``state``."""
    size = len(data)
    if pos >= size:
        raise TorrentDefError('truncated torrent file: unexpected end of file '
                              'at byte %d' % size)
    c = data[pos]
    if state == _KEY and c in 'ild':
        raise TorrentDefError('invalid torrent file: dictionary key at byte %d '
                              'is not a byte string' % pos)
    if c == 'e':
        if state in (_VALUE, _DICT_VALUE):
            raise TorrentDefError('invalid torrent file: dictionary value '
                                  'missing at byte %d' % pos)
    elif c == 'i':
        match = _INTEGER_PARTS.match(data, pos)
        sign, digits = match.group(1), match.group(2)
        end = match.end()
        if end >= size:
            raise TorrentDefError('truncated torrent file: integer at byte %d '
                                  'is cut off by the end of the file' % pos)
        if data[end] != 'e':
            raise TorrentDefError('invalid torrent file: malformed integer '
                                  'at byte %d' % pos)
        if not digits:
            raise TorrentDefError('invalid torrent file: empty integer '
                                  'at byte %d' % pos)
        if digits == '0' and sign:
            raise TorrentDefError('invalid torrent file: negative zero in '
                                  'integer at byte %d' % pos)
        if digits[0] == '0':
            raise TorrentDefError('invalid torrent file: leading zero in '
                                  'integer at byte %d' % pos)
    elif c in 'dl':
        raise TorrentDefError('invalid torrent file: nesting deeper than %d '
                              'at byte %d' % (MAX_DEPTH, pos))
    elif c in '0123456789':
        end = _DIGITS.match(data, pos).end()
        digits = data[pos:end]
        if end >= size:
            raise TorrentDefError('truncated torrent file: string length at '
                                  'byte %d is cut off by the end of the file'
                                  % pos)
        if data[end] != ':':
            raise TorrentDefError('invalid torrent file: malformed string '
                                  'length at byte %d' % pos)
        if len(digits) > 1 and digits[0] == '0':
            raise TorrentDefError('invalid torrent file: leading zero in '
                                  'string length at byte %d' % pos)
        if len(digits) > 20:
            # Far beyond any file; spare the quadratic conversion.
            shown = 'of %d digits' % len(digits)
        else:
            shown = digits
        raise TorrentDefError('truncated torrent file: string length %s at '
                              'byte %d runs past the end of the file '
                              '(%d bytes)' % (shown, pos, size))
    raise TorrentDefError('invalid torrent file: unexpected byte %r at byte %d'
                          % (c, pos))


def _skip(data, pos, depth):
    """Checks the one value that starts at ``pos`` and returns the offset
    just after it.  ``depth`` is the nesting depth of the container holding
    the value.

    This loop runs once per token of the file, so it is written for speed:
    the states are plain integer literals (0 value, 1 list, 2 key, 3 dict
    value, as named above), names are bound to locals, and anything unusual
    goes to _fail, which works out the message."""
    size = len(data)
    short_string = _SHORT_STRINGS.get
    string_head = _STRING_HEAD.match
    integer = _INTEGER.match
    stack = []
    push = stack.append
    pop = stack.pop
    room = MAX_DEPTH - depth
    after_value = _AFTER_VALUE
    state = 0
    while True:
        n = short_string(data[pos:pos + 3])
        if n is None:
            c = data[pos:pos + 1]
            if c == 'e':
                if state == 1 or state == 2:
                    state = pop()
                    pos += 1
                    if not state:
                        return pos
                    continue
                _fail(data, pos, state)
            elif c == 'd' or c == 'l':
                if state == 2 or len(stack) >= room:
                    _fail(data, pos, state)
                push(after_value[state])
                if c == 'd':
                    state = 2
                else:
                    state = 1
                pos += 1
                continue
            elif c == 'i':
                m = integer(data, pos)
                if m is None or state == 2:
                    _fail(data, pos, state)
                pos = m.end()
                state = after_value[state]
                if not state:
                    return pos
                continue
            m = string_head(data, pos)
            if m is None:
                _fail(data, pos, state)
            n = m.end() - pos + int(m.group(1))
        pos += n
        if pos > size:
            _fail(data, pos - n, state)
        state = after_value[state]
        if not state:
            return pos


def _read_key(data, pos, previous):
    """Reads the dictionary key at ``pos``, which must sort after
    ``previous``, the key before it in its dictionary (None for the first).
    Returns the key, a buffer over the file's bytes, with the offset of its
    value."""
    m = _STRING_HEAD.match(data, pos)
    if m is None:
        _fail(data, pos, _KEY)
    start = m.end()
    end = start + int(m.group(1))
    if end > len(data):
        _fail(data, pos, _KEY)
    key = buffer(data, start, end - start)
    if previous is not None and key <= previous:
        if key == previous:
            raise TorrentDefError('invalid torrent file: duplicate dictionary '
                                  'key %r at byte %d' % (key[:40], pos))
        raise TorrentDefError('invalid torrent file: dictionary key %r at '
                              'byte %d is out of order' % (key[:40], pos))
    return key, end


def _scan_info(data, pos):
    """Checks the info dictionary at ``pos``.  Returns the offset after it,
    whether ``meta version`` is 2 and whether it has ``pieces``."""
    key = None
    meta_v2 = False
    has_pieces = False
    pos += 1
    while data[pos:pos + 1] != 'e':
        key, pos = _read_key(data, pos, key)
        start = pos
        pos = _skip(data, pos, 2)
        if key == _META_VERSION:
            if data[start] != 'i':
                raise TorrentDefError('invalid torrent file: meta version is '
                                      'not an integer')
            meta_v2 = pos - start == 3 and data[start + 1] == '2'
        elif key == _PIECES:
            has_pieces = True
    return pos + 1, meta_v2, has_pieces


def _scan(data):
    """Checks a whole metainfo file.  Returns (start, end, v2_only) of the
    info dictionary."""
    if not data:
        raise TorrentDefError('not a torrent file: the file is empty')
    if data[0] != 'd':
        raise TorrentDefError('not a torrent file: expected a dictionary '
                              'at byte 0')
    size = len(data)
    key = None
    info = None
    pos = 1
    while data[pos:pos + 1] != 'e':
        key, pos = _read_key(data, pos, key)
        if key == _INFO:
            if data[pos:pos + 1] == 'd':
                start = pos
                pos, meta_v2, has_pieces = _scan_info(data, pos)
                info = (start, pos, meta_v2 and not has_pieces)
                continue
            pos = _skip(data, pos, 1)
            raise TorrentDefError('invalid torrent file: info is not a '
                                  'dictionary')
        pos = _skip(data, pos, 1)
    pos += 1
    if pos < size:
        raise TorrentDefError('invalid torrent file: trailing data at byte %d '
                              'after the top-level dictionary' % pos)
    if info is None:
        raise TorrentDefError('invalid torrent file: no info dictionary')
    return info


_KINDS = ((stat.S_ISFIFO, 'a FIFO'), (stat.S_ISCHR, 'a character device'),
          (stat.S_ISBLK, 'a block device'), (stat.S_ISSOCK, 'a socket'))


def _refuse_irregular(path, mode):
    """Raises for anything at ``path`` but a regular file: for a directory
    the error that opening it gives, else TorrentDefError naming its
    kind."""
    if stat.S_ISREG(mode):
        return
    if stat.S_ISDIR(mode):
        raise IOError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    kind = 'not a regular file'
    for is_kind, name in _KINDS:
        if is_kind(mode):
            kind = name
            break
    raise TorrentDefError('not a torrent file: %r is %s' % (path, kind))


def _too_large(size):
    return TorrentDefError('torrent file too large: %d bytes (limit %d)'
                           % (size, MAX_FILE_SIZE))


def _read_torrent_file(path):
    """The contents of the regular file at ``path``, of at most
    MAX_FILE_SIZE bytes.  What is no regular file is refused before it is
    opened, so that opening a device has no effect, and again after, should
    the path have changed in between; a FIFO is opened without blocking."""
    try:
        _refuse_irregular(path, os.stat(path).st_mode)
        fd = os.open(path, _OPEN_FLAGS)
    except OSError as e:
        raise IOError(e.errno, e.strerror, path)
    try:
        status = os.fstat(fd)
        _refuse_irregular(path, status.st_mode)
        if status.st_size > MAX_FILE_SIZE:
            raise _too_large(status.st_size)
        chunks = []
        total = 0
        # One read takes a file that does not change; the one byte more
        # shows its end.
        wanted = status.st_size + 1
        while total <= MAX_FILE_SIZE:
            chunk = os.read(fd, min(wanted, MAX_FILE_SIZE + 1 - total))
            if not chunk:
                break
            chunks.append(chunk)
            total += len(chunk)
            wanted = _READ_SIZE
        if total > MAX_FILE_SIZE:
            raise _too_large(max(os.fstat(fd).st_size, total))
        return ''.join(chunks)
    finally:
        os.close(fd)


def _text_of(exception):
    """Whether str(exception) has text; one whose str() fails counts as
    having text, for the caller reports such failures itself."""
    try:
        return bool(str(exception).strip())
    except Exception:
        return True


def _named(exception):
    """An exception like ``exception`` whose text is its class name."""
    name = type(exception).__name__
    try:
        named = type(exception)(name)
        if _text_of(named):
            return named
    except Exception:
        pass
    return TorrentDefError(name)


def _digest(algorithm, data, start, end):
    """The digest of data[start:end], hashed in place where hashlib takes a
    buffer."""
    try:
        return hashlib.new(algorithm, buffer(data, start, end - start)).digest()
    except TypeError:
        return hashlib.new(algorithm, data[start:end]).digest()


class TorrentDef(object):
    """What the launcher knows of a torrent: its infohash."""

    def __init__(self, infohash, info_span, hash_algorithm):
        self._infohash = infohash
        self._info_span = info_span
        self._hash_algorithm = hash_algorithm

    @classmethod
    def load(cls, path):
        """Reads the metainfo file at ``path``.  A file that cannot be opened
        raises the interpreter's IOError; one that is no regular file, is
        larger than MAX_FILE_SIZE or is not a valid torrent raises
        TorrentDefError.  No exception it raises has an empty text: one
        without text is raised again with its class name as its text."""
        try:
            return cls.load_from_string(_read_torrent_file(path))
        except Exception as e:
            if _text_of(e):
                raise
            raise _named(e)

    @classmethod
    def load_from_string(cls, data):
        """Like load, for the contents of a metainfo file."""
        if not isinstance(data, str):
            raise TypeError('metainfo must be a byte string, not %s'
                            % type(data).__name__)
        start, end, v2_only = _scan(data)
        if v2_only:
            algorithm = 'sha256'
        else:
            algorithm = 'sha1'
        return cls(_digest(algorithm, data, start, end), (start, end),
                   algorithm)

    def get_infohash(self):
        """The raw digest of the info dictionary's bytes."""
        return self._infohash

    def get_info_span(self):
        """Offsets (start, end) of the info dictionary in the file."""
        return self._info_span

    def get_hash_algorithm(self):
        """'sha1' for version 1 and hybrid torrents, 'sha256' for version 2
        only ones."""
        return self._hash_algorithm

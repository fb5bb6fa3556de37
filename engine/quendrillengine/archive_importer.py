"""The engine archive importer, behind quendrillengine.pycompat.compat.

The launcher puts ``compat`` first in ``sys.path_hooks`` and the path of
pycompat27.pyd in the program directory first in ``sys.path``.  The import
machinery then calls ``compat`` with every path entry it has not met yet.
``compat`` claims the archive's entry and every entry inside it (the folders
of its packages); any other entry gets ImportError, and the next hook its
turn.  So no other importer, the interpreter's own zip importer above all,
ever serves the archive: when it cannot be served, every import through its
entry fails with one line naming the archive and the reason.

The archive is a zip file written by quendrilltools.engine_archive:
compiled modules, deflated, after an index of the directory, and as the
archive comment a seal, the CRC-32 of the end record and the index's
directory entry.  A start
checks the seal and the index alone, so a member that is never imported
costs it no more than the bytes of its directory entry, read in one piece
with the others.  A directory entry is checked against the CRC-32 that the
index records for it when a look-up meets it.  A member is read when it is
imported, and checked before its
bytecode reaches the interpreter: its local header must repeat its directory
entry, its compressed size must be one that the size the directory gives can
have (so that inflating cannot run far past that size), its data must
inflate to exactly that size and match the CRC-32, and the bytecode must be
this interpreter's.  Members are inflated by zlib.decompress: the methods of
a decompression object share one lock across the interpreter, which a fork
while another thread inflates would leave held in the child for good.
zipfile is not used: importing it costs more than the whole launch.

A module's __file__ and a package's __path__ name the package's folder under
lib/engine/ in the distribution (<dist>/lib/engine/P/Q/m.pyc for P.Q.m), where
the package's data files and extension modules lie on disk; the modules
themselves exist only in the archive, and ``compat`` claims that folder for
the archive it serves.  A member named like an extension module
(``NAME.so``) stands for the module itself, which lies in that folder and is
loaded from there, by its dotted name, as from a folder.

The process holds the archive by one descriptor, opened once, that it never
reads, seeks or closes: each read opens the held file anew
(/proc/self/fd/N), reads at its offset through that new descriptor of its
own and closes it.  So no file offset, lock or descriptor is shared between
reads: a fork, a thread, a signal handler that raises mid-read cannot mix
two reads or leave anything held, and no read touches an engine's file.
Before each read the held descriptor's device and inode are compared with
those the archive was opened with: when an engine closed it, or its number
now names another file, the archive is opened by its path again if the file
there is still the one the process started with, and otherwise the import
fails and says so.  An archive replaced or renamed while the engine runs
does not change what a later import reads.  The standard-library and
third-party archives of the distribution's lib/ folder, which the
interpreter's own zip importer would open by their paths at every import,
are held the same way from the moment the launcher imports the hook
(pin_library_archives).  A start reads no more of an archive than it uses,
and nothing is mapped: a file cut short in place gives a damaged member's
ImportError, not a signal.

The single-file program carries the archive inside itself and hands its
bytes (sliced from its mapped payload) to serve_from_memory before the first import: that archive is never
read from a file, and nothing beside the program, under lib/engine/ or
elsewhere, is read in its stead.

The distribution ships this module compiled only, so
that no start spends time compiling it.
"""

import errno
import imp
import marshal
import os
import stat
import struct
import sys
import types
import zipimport
import zlib

ARCHIVE_NAME = 'pycompat27.pyd'

__all__ = ['compat', 'sealed', 'index', 'serve_from_memory',
           'pin_library_archives', 'compiled_module', 'ARCHIVE_NAME',
           'COMPILED_HEADER', 'END_RECORD_SIZE', 'ENGINE_FOLDER', 'INDEX_NAME',
           'SEAL_LENGTH']

_END_RECORD = struct.Struct('<4s4H2LH')
# Of a directory entry: the signature, the lengths of the name, the extra
# field and the comment, and the offset of the local header.
_CENTRAL_ENTRY = struct.Struct('<4s24x3H8xL')
_LOCAL_HEADER = struct.Struct('<4s5H3L2H')
_END_SIGNATURE = 'PK\x05\x06'
_CENTRAL_SIGNATURE = 'PK\x01\x02'
_LOCAL_SIGNATURE = 'PK\x03\x04'
# The fields a local header shares with its directory entry, in the same
# order in both: version needed, flags, method, time, date, CRC-32, sizes
# and name length.
_LOCAL_SHARED_START, _LOCAL_SHARED_END = 4, 28
# The compressed and the full size in a directory entry.
_PACKED_SIZE = struct.Struct('<20xL')
_SIZE = struct.Struct('<24xL')
_CENTRAL_SHARED_START, _CENTRAL_SHARED_END = 6, 30
_STORED = 0
_DEFLATED = 8

# os.O_CLOEXEC is Python 3's; the flag has this value on every Linux.
_CLOSE_ON_EXEC = 0o2000000 if sys.platform.startswith('linux') else 0
# The archive's descriptor: read only, never blocking on a FIFO or a device, no
# controlling terminal, not inherited by programs the engine starts; on
# Windows, binary and not inherited.
_OPEN_FLAGS = (os.O_RDONLY | getattr(os, 'O_NONBLOCK', 0) |
               getattr(os, 'O_NOCTTY', 0) | getattr(os, 'O_BINARY', 0) |
               getattr(os, 'O_NOINHERIT', 0) | _CLOSE_ON_EXEC)
# The member that names an extension module of a package: the module itself
# lies in the distribution, under ENGINE_FOLDER, at the member's path.
_EXTENSION_SUFFIX = '.pyd' if sys.platform == 'win32' else '.so'
# Beside the archive: the folders of the engine's packages, which hold their
# data files and extension modules, and which __file__ and __path__ name.
ENGINE_FOLDER = ('lib', 'engine')
# A compiled module: the interpreter's magic number, the modification time
# of its source (zero: no source lies beside it, and the same source gives
# the same bytes), then the marshalled code.
COMPILED_HEADER = struct.Struct('<4sL')

# The index: the archive's first member, a hash table of the directory, so
# that a start finds the members it imports without reading every entry.
# A header (magic, directory entries, buckets: a power of two), then per
# bucket the CRC-32 of a member's name, the offset of its entry in the
# directory, or _EMPTY, and the CRC-32 of that entry as the directory holds
# it; a name goes to the bucket its CRC-32 selects, or the next free one.
INDEX_NAME = '.index'
_INDEX_HEADER = struct.Struct('<4sLL')
_INDEX_MAGIC = 'QIX2'
_BUCKET = struct.Struct('<LLL')
_EMPTY = 0xffffffff
# The index's own directory entry: no extra field, no comment.
_INDEX_ENTRY_SIZE = _CENTRAL_ENTRY.size + len(INDEX_NAME)
# Where the index's CRC-32 lies in its local header and its directory entry.
_LOCAL_CRC, _CENTRAL_CRC = 14, 16

END_RECORD_SIZE = _END_RECORD.size
# The seal covers what a start trusts before it reads a member: the end
# record, which locates the directory, and the index's entry, which gives
# the index's CRC-32.  Each other entry is vouched for by the index.
_SEAL_PREFIX = 'engine archive, index entry crc32 '
SEAL_LENGTH = len(_SEAL_PREFIX) + 8


def compiled_module(code):
    """The bytes of the compiled module of ``code``."""
    return COMPILED_HEADER.pack(imp.get_magic(), 0) + marshal.dumps(code)


def _crc(data):
    return zlib.crc32(data) & 0xffffffff


def _seal(index_entry, end_record):
    return _SEAL_PREFIX + '%08x' % _crc(index_entry + end_record)


def _located(archive):
    """(end record, offset of the directory, offset of the seal) of
    ``archive``, the bytes of a zip archive whose comment has the seal's
    length; for the writer's halves below."""
    tail = len(archive) - SEAL_LENGTH
    end_record = archive[tail - END_RECORD_SIZE:tail]
    fields = _END_RECORD.unpack(end_record)
    if fields[0] != _END_SIGNATURE or fields[7] != SEAL_LENGTH:
        raise ValueError('the archive has no room for the seal')
    return end_record, fields[6], tail


def sealed(archive):
    """``archive`` with its seal as its comment: the writer's half of the
    seal."""
    end_record, directory_offset, tail = _located(archive)
    return archive[:tail] + _seal(
        archive[directory_offset:directory_offset + _INDEX_ENTRY_SIZE],
        end_record)


def index_space(names):
    """Zeros of the size of the index of an archive of ``names``: the
    stored first member that indexed() fills in."""
    buckets = 2
    # At most two thirds full, so that a name not there is soon found out.
    while 2 * buckets < 3 * len(names):
        buckets *= 2
    return '\0' * (_INDEX_HEADER.size + _BUCKET.size * buckets)


def indexed(archive):
    """``archive``, whose first member is the stored index_space of the
    names after it, with that member's index and CRC-32 filled in: the
    writer's half of the index."""
    end_record, directory_offset, tail = _located(archive)
    directory = archive[directory_offset:tail - END_RECORD_SIZE]
    entries = []
    position = 0
    while position < len(directory):
        (signature, name_length, extra_length, comment_length,
         local) = _CENTRAL_ENTRY.unpack_from(directory, position)
        end = (position + _CENTRAL_ENTRY.size + name_length + extra_length +
               comment_length)
        entries.append((position, end, directory[
            position + _CENTRAL_ENTRY.size:
            position + _CENTRAL_ENTRY.size + name_length], local))
        position = end
    if entries[0][2] != INDEX_NAME:
        raise ValueError('the archive does not start with the index')
    index_local = entries[0][3]
    local_fields = _LOCAL_HEADER.unpack_from(archive, index_local)
    if local_fields[3] != _STORED:
        raise ValueError('the index is not stored')
    index_size, name_length, extra_length = local_fields[8:11]
    index_start = (index_local + _LOCAL_HEADER.size + name_length +
                   extra_length)
    buckets = (index_size - _INDEX_HEADER.size) // _BUCKET.size
    table = [(0, _EMPTY, 0)] * buckets
    for start, end, name, local in entries[1:]:
        crc = _crc(name)
        position = crc & (buckets - 1)
        while table[position][1] != _EMPTY:
            position = (position + 1) & (buckets - 1)
        table[position] = (crc, start, _crc(directory[start:end]))
    index = (_INDEX_HEADER.pack(_INDEX_MAGIC, len(entries), buckets) +
             ''.join([_BUCKET.pack(*bucket) for bucket in table]))
    if len(index) != index_size:
        raise ValueError('the index member is not index_space of the names')
    crc = struct.pack('<L', _crc(index))
    central_crc = directory_offset + _CENTRAL_CRC
    return (archive[:index_local + _LOCAL_CRC] + crc +
            archive[index_local + _LOCAL_CRC + 4:index_start] + index +
            archive[index_start + index_size:central_crc] + crc +
            archive[central_crc + 4:])


def compat(path):
    """PEP 302 path hook.  Returns an importer for the engine archive, a file
    named ARCHIVE_NAME, and for the folders inside it; for the folders of its
    packages under lib/engine/ beside an archive it serves; raises
    ImportError for every other entry."""
    parts = isinstance(path, basestring) and path.split(os.sep)
    if not parts:
        raise ImportError('not the engine archive: %r' % (path,))
    for end in xrange(len(parts), 1, -1):
        if tuple(parts[end - 2:end]) != ENGINE_FOLDER:
            continue
        archive = os.sep.join(parts[:end - 2] + [ARCHIVE_NAME])
        served = _archives.get(archive) or _archives.get(
            os.path.normpath(archive))
        # Only the folder of an archive that already serves: a folder named
        # lib/engine elsewhere is not the engine's.
        if served is not None:
            return _Importer(served, _prefix(parts[end:]))
    if ARCHIVE_NAME not in parts:
        raise ImportError('not the engine archive: %r' % (path,))
    # The last such component: the distribution may lie in a folder that
    # happens to carry the archive's name.
    end = len(parts) - parts[::-1].index(ARCHIVE_NAME)
    return _Importer(_archive(os.sep.join(parts[:end])), _prefix(parts[end:]))


def _prefix(parts):
    """The member prefix of a folder of the archive, from its path's
    ``parts`` below the archive: '' for the top, else ending with '/'."""
    return ''.join([part + '/' for part in parts if part])


class _Refusal(Exception):
    """Why an archive or a member cannot be served; str() is what follows
    the archive's name in the message."""


def _damaged(reason):
    return _Refusal('is damaged: %s' % reason)


def _member_damaged(name, reason):
    return _damaged('member %r: %s' % (name, reason))


def _identity(status):
    return status.st_dev, status.st_ino


def _open_regular(path):
    """A descriptor of the regular file at ``path`` and its fstat, opened
    without blocking on a FIFO or a device, which are refused like anything
    that is not a regular file, and not inherited by programs the engine
    starts."""
    try:
        fd = os.open(path, _OPEN_FLAGS)
    except OSError as e:
        raise _Refusal('cannot be read: %s' % e.strerror)
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise _Refusal('is not a regular file')
        return fd, status
    except EnvironmentError as e:
        os.close(fd)
        raise _Refusal('cannot be read: %s' % e.strerror)
    except:
        os.close(fd)
        raise


class _Source(object):
    """An archive's bytes: the file at ``path``, held open and read at
    offsets, each read through a descriptor of its own (see the module's
    description), or ``in_memory``, the bytes themselves.  ``size`` is the
    size when opened."""

    def __init__(self, path, in_memory=None):
        self.path = path
        self._in_memory = in_memory
        self._held = None
        if in_memory is not None:
            self.size = len(in_memory)
            return
        self._held, status = _open_regular(path)
        self._identity = _identity(status)
        self.size = status.st_size
        self._reopen_path = '/proc/self/fd/%d' % self._held

    def _reading_descriptor(self):
        """A new descriptor of the file this process opened."""
        try:
            # The number is checked first: what an engine may have put there
            # is never opened.
            if _identity(os.fstat(self._held)) == self._identity:
                fd = os.open(self._reopen_path, _OPEN_FLAGS)
                if _identity(os.fstat(fd)) == self._identity:
                    return fd
                os.close(fd)
        except OSError:
            pass
        # The held descriptor is gone, or no /proc reaches it: the path
        # serves only while it names the same file.
        fd, status = _open_regular(self.path)
        if _identity(status) == self._identity:
            return fd
        os.close(fd)
        raise _Refusal('cannot be read: the file at its path was replaced '
                       'after this process opened it, and the descriptor '
                       'that held the file it opened was closed')

    def read(self, offset, size, opening=False):
        """At most ``size`` bytes at ``offset``, fewer only at the end.
        ``opening``: while the archive is opened, through the held
        descriptor itself, whose offset no later read uses."""
        if self._in_memory is not None:
            return self._in_memory[offset:offset + size]
        fd = self._held if opening else self._reading_descriptor()
        try:
            os.lseek(fd, offset, os.SEEK_SET)
            chunks = []
            while size > 0:
                try:
                    chunk = os.read(fd, size)
                except OSError as e:
                    if e.errno == errno.EINTR:
                        continue
                    raise
                if not chunk:
                    break
                chunks.append(chunk)
                size -= len(chunk)
            return ''.join(chunks)
        except EnvironmentError as e:
            raise _Refusal('cannot be read: %s' % e.strerror)
        finally:
            if not opening:
                os.close(fd)

    def close(self):
        """Lets go of the archive, which is not served.  A descriptor that
        no longer holds it is not this process's to close."""
        self._in_memory = None
        try:
            if (self._held is not None and
                    _identity(os.fstat(self._held)) == self._identity):
                os.close(self._held)
        except OSError:
            pass


_archives = {}


def serve_from_memory(path, data):
    """Serves the archive at ``path`` from ``data``, its bytes, or an object
    that has their length and gives them as slices, and never reads the file,
    nor any file beside it."""
    _archives[path] = _Archive(path, data)


def _archive(path):
    """The archive at ``path``, read once per process and shared by the
    importers of its entries."""
    archive = _archives.get(path)
    if archive is None:
        archive = _archives[path] = _Archive(path)
    return archive


class _Archive(object):
    """One engine archive: its directory and its index; or else the reason
    it is refused.

    Every member is a slice of the archive's bytes, read once from the file
    or carried by the single file.  A slice is taken whole under the
    interpreter lock, so no read shares any state with another, in this
    process or in a forked one."""

    def __init__(self, path, in_memory=None):
        """``in_memory``: the archive's bytes, for serve_from_memory."""
        self.path = path
        self.refusal = None
        self.on_disk = in_memory is None
        self.engine_folder = os.path.join(os.path.dirname(path),
                                          *ENGINE_FOLDER)
        self._file = None
        self._found = {}
        self._names = None
        try:
            self._file = _Source(path, in_memory)
            (self.directory, self.directory_offset,
             entries) = _read_directory(self._file)
            self._index = self._read_member(INDEX_NAME, 0, opening=True)
            self._buckets = _checked_index(self._index, entries)
        except _Refusal as e:
            self.refusal = e
            # A refused archive serves nothing, and holds nothing.
            if self._file is not None:
                self._file.close()
            self._file = None

    def find(self, name):
        """The offset of the directory entry of member ``name``, or None.
        A damaged entry met on the way refuses the whole archive."""
        if self.refusal is not None:
            return None
        if name not in self._found:
            try:
                self._found[name] = self._lookup(name)
            except _Refusal as e:
                self.refusal = e
                return None
        return self._found[name]

    def _lookup(self, name):
        crc = _crc(name)
        position = crc & (self._buckets - 1)
        for probe in xrange(self._buckets):
            bucket_crc, entry, entry_crc = _BUCKET.unpack_from(
                self._index, _INDEX_HEADER.size + _BUCKET.size * position)
            if entry == _EMPTY:
                return None
            # Two names may share a CRC-32: the entry's name decides.
            if (bucket_crc == crc and
                    _entry_name(self.directory, entry, entry_crc) == name):
                return entry
            position = (position + 1) & (self._buckets - 1)
        return None

    def names(self):
        """The names of the archive's members, each vouched for by the
        index."""
        if self._names is None:
            names = []
            # The index's own entry comes first; the seal vouches for it.
            position = _INDEX_ENTRY_SIZE
            while position < len(self.directory):
                if position + _CENTRAL_ENTRY.size > len(self.directory):
                    raise self.error(_damaged(
                        'directory entry at byte %d cut short' % position))
                (signature, name_length, extra_length, comment_length,
                 local) = _CENTRAL_ENTRY.unpack_from(self.directory, position)
                start = position + _CENTRAL_ENTRY.size
                name = self.directory[start:start + name_length]
                if self.find(name) != position:
                    self.check_usable()
                    raise self.error(_damaged(
                        'bad directory entry at byte %d' % position))
                names.append(name)
                position = (start + name_length + extra_length +
                            comment_length)
            self._names = names
        return self._names

    def error(self, refusal):
        return ImportError('engine archive %r %s' % (self.path, refusal))

    def check_usable(self):
        if self.refusal is not None:
            raise self.error(self.refusal)

    def read(self, name):
        """The checked contents of member ``name``."""
        try:
            return self._read_member(name, self.find(name))
        except _Refusal as e:
            raise self.error(e)

    def code(self, name):
        """The code object of the compiled module in member ``name``."""
        data = self.read(name)
        try:
            return _code(name, data)
        except _Refusal as e:
            raise self.error(e)

    def file_path(self, name):
        """Where member ``name`` lies in its package's folder: the path that
        __file__ gives, and the file of an extension module."""
        return os.path.join(self.engine_folder, name.replace('/', os.sep))

    def extension_path(self, name):
        """The file of the extension module that member ``name`` names."""
        if not self.on_disk:
            # Nothing beside the program is loaded in its stead.
            raise self.error(_Refusal('is served from memory, without the '
                                      'extension module %r' % name))
        return self.file_path(name)

    def member_at(self, pathname):
        """(member name, whether ``pathname`` lies in a package's folder on
        disk) of a path inside the archive or under its packages' folders;
        None for any other path."""
        for folder, in_folder in ((self.path, False),
                                  (self.engine_folder, True)):
            inside = folder + os.sep
            if pathname.startswith(inside):
                return pathname[len(inside):].replace(os.sep, '/'), in_folder
        return None

    def _read_member(self, name, entry, opening=False):
        offset = _CENTRAL_ENTRY.unpack_from(self.directory, entry)[4]
        shared = self.directory[entry + _CENTRAL_SHARED_START:
                                entry + _CENTRAL_SHARED_END]
        packed_size = _PACKED_SIZE.unpack_from(self.directory, entry)[0]
        start = offset + _LOCAL_HEADER.size + len(name)
        if start + packed_size > self.directory_offset:
            raise _member_damaged(name, 'data runs into the directory')
        if not _fits(packed_size, _SIZE.unpack_from(self.directory,
                                                    entry)[0]):
            raise _member_damaged(name, 'size differs from the directory')
        # One read, for a local header without an extra field, as the
        # archive's writer makes them.
        data = self._file.read(offset, start - offset + packed_size, opening)
        header = data[:start - offset]
        if (header[:4] != _LOCAL_SIGNATURE or
                header[_LOCAL_SHARED_START:_LOCAL_SHARED_END] != shared or
                header[_LOCAL_HEADER.size:] != name):
            raise _member_damaged(name, 'local header does not match the '
                                  'directory')
        (signature, version, flags, method, time, date, crc, packed_size,
         size, name_length, extra_length) = _LOCAL_HEADER.unpack(
             header[:_LOCAL_HEADER.size])
        if start + extra_length + packed_size > self.directory_offset:
            raise _member_damaged(name, 'data runs into the directory')
        if extra_length:
            data = self._file.read(start + extra_length, packed_size,
                                   opening)
        else:
            data = data[start - offset:]
        if method == _DEFLATED:
            try:
                data = zlib.decompress(data, -zlib.MAX_WBITS, size or 1)
            except zlib.error as e:
                raise _member_damaged(name, 'cannot inflate: %s' % e)
        elif method != _STORED:
            raise _member_damaged(name, 'unknown compression method %d'
                                  % method)
        if len(data) != size:
            raise _member_damaged(name, 'size differs from the directory')
        if _crc(data) != crc:
            raise _member_damaged(name, 'CRC-32 mismatch')
        return data


def _fits(packed_size, size):
    """Whether deflated data of ``packed_size`` bytes can hold ``size``
    bytes: no deflate stream is longer than zlib's compressBound of what it
    holds, and none inflates to more than 1032 times its length."""
    return packed_size <= (size + (size >> 12) + (size >> 14) +
                           (size >> 25) + 13)


def _code(name, data):
    """The code object in ``data``, the compiled module of member ``name``."""
    if not data.startswith(imp.get_magic()):
        raise _Refusal('holds bytecode of another interpreter version: '
                       'member %r' % name)
    try:
        code = marshal.loads(data[COMPILED_HEADER.size:])
    except (EOFError, ValueError, TypeError):
        code = None
    if not isinstance(code, types.CodeType):
        raise _member_damaged(name, 'bad bytecode')
    return code


def _read_directory(archive):
    """Reads the directory of ``archive``, a _Source being opened, and
    checks its seal.  Returns the directory, its offset, and the number of
    its entries."""
    size = archive.size
    tail_size = END_RECORD_SIZE + SEAL_LENGTH
    if size < tail_size:
        raise _damaged('too short (%d bytes)' % size)
    end = size - tail_size
    tail = archive.read(end, tail_size, True)
    if len(tail) != tail_size:
        raise _damaged('cut short since it was opened')
    (signature, disk, directory_disk, disk_entries, entries, directory_size,
     directory_offset, comment_length) = _END_RECORD.unpack(
         tail[:END_RECORD_SIZE])
    if signature != _END_SIGNATURE:
        raise _damaged('no sealed end record at its end')
    if directory_offset + directory_size != end:
        raise _damaged('the end record does not locate the directory')
    directory = archive.read(directory_offset, directory_size, True)
    if tail[END_RECORD_SIZE:] != _seal(directory[:_INDEX_ENTRY_SIZE],
                                       tail[:END_RECORD_SIZE]):
        raise _damaged('seal mismatch')
    # The seal vouches for the bytes; what follows refuses an archive that
    # was sealed malformed.  The other entries are checked when the index
    # leads to them, so that a start checks no more of the directory than
    # it uses.
    if (disk, directory_disk, disk_entries) != (0, 0, entries):
        raise _damaged('spans several disks')
    if (len(directory) < _INDEX_ENTRY_SIZE or
            _CENTRAL_ENTRY.unpack_from(directory)[:4] !=
            (_CENTRAL_SIGNATURE, len(INDEX_NAME), 0, 0) or
            directory[_CENTRAL_ENTRY.size:_INDEX_ENTRY_SIZE] != INDEX_NAME):
        raise _damaged('the directory does not start with the index')
    return directory, directory_offset, entries


def _entry_name(directory, position, entry_crc):
    """The name in the directory entry at ``position``, checked against
    ``entry_crc``, the CRC-32 of the whole entry."""
    name_start = position + _CENTRAL_ENTRY.size
    if name_start > len(directory):
        raise _damaged('directory entry at byte %d cut short' % position)
    (signature, name_length, extra_length, comment_length,
     local_offset) = _CENTRAL_ENTRY.unpack_from(directory, position)
    end = name_start + name_length + extra_length + comment_length
    if end > len(directory):
        raise _damaged('directory entry at byte %d cut short' % position)
    if (signature != _CENTRAL_SIGNATURE or
            _crc(directory[position:end]) != entry_crc):
        raise _damaged('bad directory entry at byte %d' % position)
    return directory[name_start:name_start + name_length]


def _checked_index(data, entries):
    """The number of buckets of the index ``data``, checked against the
    directory's ``entries``."""
    if len(data) < _INDEX_HEADER.size:
        raise _damaged('the index is cut short')
    magic, indexed, buckets = _INDEX_HEADER.unpack_from(data)
    if magic != _INDEX_MAGIC or buckets & (buckets - 1) or not buckets or \
            len(data) != _INDEX_HEADER.size + _BUCKET.size * buckets:
        raise _damaged('bad index')
    if indexed != entries:
        raise _damaged('the directory does not hold the %d entries the '
                       'end record gives' % entries)
    return buckets


def _modules_in(names, prefix, package_init, suffixes):
    """(name, is_package) of each module in the folder ``prefix`` of an
    archive holding the members ``names``, sorted by name.  A package is a
    folder holding ``package_init``; a module a member ending in one of
    ``suffixes``."""
    found = {}
    for name in names:
        if not name.startswith(prefix):
            continue
        rest = name[len(prefix):]
        package, slash, inner = rest.partition('/')
        if slash:
            if inner == package_init and package:
                found[package] = True
            continue
        for suffix in suffixes:
            module = rest[:-len(suffix)]
            # The folder's own __init__ is the package, not a module in it.
            if rest.endswith(suffix) and module and module != '__init__':
                found.setdefault(module, False)
    return sorted(found.items())


def _cache_importer(path, importer):
    """Puts ``importer()`` in sys.path_importer_cache for the folder
    ``path`` of a package being loaded, unless an importer is there.  The
    import machinery then never asks a hook for it: while it asks, it holds
    None there, and keeps that None for good if the hook raises anything but
    ImportError, as a signal handler's exception can make any Python hook
    do."""
    cache = sys.path_importer_cache
    if cache.get(path) is None:
        cache[path] = importer()


def _run_module(fullname, code, loader, file_path, package_folder,
                folder_importer):
    """Runs ``code`` as module ``fullname`` and returns the module, as the
    interpreter's own import does; ``package_folder``, the folder of a
    package, or a false value.  The module is whole (file, loader, path)
    before it enters sys.modules, and it leaves again when its code fails:
    an exception raised anywhere, a signal handler's too, leaves no module
    behind that lacks its path."""
    module = sys.modules.get(fullname)
    created = module is None
    if created:
        module = imp.new_module(fullname)
    module.__file__ = file_path
    module.__loader__ = loader
    if package_folder:
        module.__path__ = [package_folder]
        _cache_importer(package_folder, folder_importer)
    try:
        if created:
            sys.modules[fullname] = module
        exec code in module.__dict__
    except:
        if created and sys.modules.get(fullname) is module:
            del sys.modules[fullname]
        raise
    return sys.modules[fullname]


class _Importer(object):
    """PEP 302 importer and loader for the modules of one folder of the
    archive, ``prefix`` ('' for the top, else ending with '/').  A module's
    __file__ and a package's __path__ name its package's folder under
    lib/engine/ beside the archive."""

    def __init__(self, archive, prefix):
        self._archive = archive
        self.archive = archive.path
        self.prefix = prefix

    def _member(self, fullname):
        """(member name, whether it is a package) of module ``fullname`` in
        this folder, or None."""
        base = self.prefix + fullname.rpartition('.')[2]
        for name, is_package in ((base + '/__init__.pyc', True),
                                 (base + '.pyc', False),
                                 (base + _EXTENSION_SUFFIX, False)):
            if self._archive.find(name) is not None:
                return name, is_package
        return None

    def _found(self, fullname):
        self._archive.check_usable()
        found = self._member(fullname)
        self._archive.check_usable()
        if found is None:
            raise ImportError('engine archive %r has no module %r'
                              % (self.archive, fullname))
        return found

    def find_module(self, fullname, path=None):
        # The import machinery takes an ImportError from here for "not
        # here" and goes on, so a refused archive claims every name and
        # load_module gives the reason.
        if (self._member(fullname) is not None or
                self._archive.refusal is not None):
            return self
        return None

    def load_module(self, fullname):
        name, is_package = self._found(fullname)
        if name.endswith(_EXTENSION_SUFFIX):
            # The interpreter loads it from its file, as from a folder.
            self._archive.read(name)
            return imp.load_dynamic(fullname,
                                    self._archive.extension_path(name))
        code = self._archive.code(name)
        folder = name.rpartition('/')[0]
        return _run_module(fullname, code, self, self._archive.file_path(name),
                           is_package and self._archive.file_path(folder),
                           lambda: _Importer(self._archive, folder + '/'))

    def is_package(self, fullname):
        return self._found(fullname)[1]

    def get_code(self, fullname):
        """The module's code object; None for an extension module."""
        name = self._found(fullname)[0]
        if name.endswith(_EXTENSION_SUFFIX):
            return None
        return self._archive.code(name)

    def get_source(self, fullname):
        """None: the archive holds no sources."""
        self._found(fullname)
        return None

    def get_filename(self, fullname):
        name = self._found(fullname)[0]
        if name.endswith(_EXTENSION_SUFFIX):
            return self._archive.extension_path(name)
        return self._archive.file_path(name)

    def get_data(self, pathname):
        """The contents of the file at ``pathname`` in a package's folder
        under lib/engine/, as the folder form holds it on disk, else of the
        archive's member at that path (or at a path inside the archive)."""
        self._archive.check_usable()
        member = self._archive.member_at(pathname)
        if member is not None and member[1] and self._archive.on_disk:
            try:
                f = open(pathname, 'rb')
            except IOError as e:
                if e.errno not in (errno.ENOENT, errno.ENOTDIR):
                    raise
            else:
                try:
                    return f.read()
                finally:
                    f.close()
        found = (member is not None and
                 self._archive.find(member[0]) is not None)
        self._archive.check_usable()
        if not found:
            raise IOError(errno.ENOENT, 'not in the engine archive', pathname)
        return self._archive.read(member[0])

    def iter_modules(self, prefix=''):
        """(``prefix`` + name, is_package) of every module of this folder of
        the archive, as pkgutil.iter_modules asks an importer for them."""
        self._archive.check_usable()
        for name, is_package in _modules_in(
                self._archive.names(), self.prefix, '__init__.pyc',
                ('.pyc', _EXTENSION_SUFFIX)):
            yield prefix + name, is_package


# --- the distribution's library archives -----------------------------------

# Of a standard zip archive: the local header's signature, and where it gives
# the lengths of the name and of the extra field.
_LOCAL_NAME_LENGTHS = struct.Struct('<4s22xHH')
_MAX_END_COMMENT = 0xffff
# What a folder of a library archive may hold, in the interpreter's zip
# importer's order: a package before a module, compiled before source.
_LIBRARY_MEMBERS = (('/__init__.pyc', True), ('/__init__.py', True),
                    ('.pyc', False), ('.py', False))


def pin_library_archives():
    """Has the zip archives of the distribution's lib/ folder on sys.path
    (the standard library's and the third-party modules') served from the
    files they are now, held open, in place of the interpreter's zip
    importer, which opens an archive by its path at every import and so
    reads whatever replaced it there.  Already imported modules of those
    archives get the new importers as __loader__.  Does nothing in an
    interpreter whose sys.path holds no such archive."""
    here = os.path.dirname(__file__)
    if not os.path.isabs(here):
        return
    lib = os.path.join(os.path.dirname(here), 'lib')
    pinned = {}
    for entry in sys.path:
        if (isinstance(entry, str) and entry.endswith('.zip') and
                os.path.dirname(entry) == lib and entry not in pinned):
            importer = _pinned_library(entry)
            if importer is not None:
                pinned[entry] = importer
    if not pinned:
        return

    def library_hook(path):
        for archive, importer in pinned.items():
            if path == archive or path.startswith(archive + os.sep):
                return importer.folder(path[len(archive) + 1:])
        raise ImportError('not a pinned library archive: %r' % (path,))

    # The zip importers in use, each with the importer taking its place.
    replacements = {}
    cache = sys.path_importer_cache
    for path, importer in cache.items():
        if type(importer) is zipimport.zipimporter:
            library = pinned.get(importer.archive)
            if library is not None:
                cache[path] = replacements[importer] = library.folder(
                    importer.prefix)
    for module in sys.modules.values():
        # Not getattr: a module without a loader would cost an
        # AttributeError each, most of what this would take.
        namespace = module is not None and getattr(module, '__dict__', None)
        loader = type(namespace) is dict and namespace.get('__loader__')
        if type(loader) is zipimport.zipimporter:
            replacement = replacements.get(loader)
            if replacement is None and loader.archive in pinned:
                replacement = pinned[loader.archive].folder(loader.prefix)
            if replacement is not None:
                module.__loader__ = replacement
    sys.path_hooks.insert(0, library_hook)


def _pinned_library(path):
    """The importer of the top of the zip archive at ``path``, held open,
    with the directory that the interpreter's zip importer read; or None
    when the archive is empty or cannot be read so: the zip importer goes
    on serving it then."""
    try:
        source = _Source(path)
    except _Refusal:
        return None
    try:
        directory = zipimport._zip_directory_cache.get(path)
        if directory is None:
            directory = zipimport._zip_directory_cache.get(
                zipimport.zipimporter(path).archive)
        # The file held must be the one whose directory the zip importer
        # read, in case it was replaced in between.
        if directory and _zip_entries(source) == len(directory):
            return _LibraryImporter(source, directory, {}, '')
    except (_Refusal, zipimport.ZipImportError):
        pass
    source.close()
    return None


def _zip_entries(archive):
    """The number of entries that the end record of the zip archive
    ``archive``, a _Source being opened, gives; or None."""
    tail_start = max(0, archive.size - END_RECORD_SIZE)
    tail = archive.read(tail_start, END_RECORD_SIZE, True)
    if not tail.startswith(_END_SIGNATURE):
        # An archive comment lies after the end record.
        tail_start = max(0, tail_start - _MAX_END_COMMENT)
        tail = archive.read(tail_start, archive.size - tail_start, True)
        end = tail.rfind(_END_SIGNATURE)
        tail = tail[end:end + END_RECORD_SIZE] if end >= 0 else ''
    if len(tail) != END_RECORD_SIZE:
        return None
    return _END_RECORD.unpack(tail)[4]


class _LibraryImporter(object):
    """PEP 302 importer and loader for one folder, ``prefix`` ('' or ending
    with os.sep), of a pinned library archive, ``source``, whose members
    ``directory`` gives as the interpreter's zip importer read it: that
    importer's search, module attributes and get_data, over the file this
    process opened.  ``folders``: the archive's importers by prefix, shared
    by them."""

    def __init__(self, source, directory, folders, prefix):
        self._source = source
        self._directory = directory
        self._folders = folders
        self.archive = source.path
        self.prefix = prefix
        folders[prefix] = self

    def folder(self, prefix):
        """The one importer of the folder ``prefix`` of this archive, in
        the zip importer's spelling or in a path's."""
        prefix = _prefix(prefix.split(os.sep)).replace('/', os.sep)
        return self._folders.get(prefix) or _LibraryImporter(
            self._source, self._directory, self._folders, prefix)

    def _error(self, name, reason):
        return ImportError('library archive %r: member %r: %s'
                           % (self.archive, name, reason))

    def _read(self, name):
        """The contents of member ``name`` (a key of the directory)."""
        (path, method, packed_size, size, offset, time, date,
         crc) = self._directory[name]
        member = name.replace(os.sep, '/')
        start = _LOCAL_NAME_LENGTHS.size + len(member)
        try:
            # One read, for a local header without an extra field.
            data = self._source.read(offset, start + packed_size)
            if len(data) < start:
                raise self._error(name, 'cut short')
            signature, name_length, extra_length = (
                _LOCAL_NAME_LENGTHS.unpack(data[:_LOCAL_NAME_LENGTHS.size]))
            if (signature != _LOCAL_SIGNATURE or
                    data[_LOCAL_NAME_LENGTHS.size:start] != member):
                raise self._error(name, 'bad local file header')
            if extra_length:
                data = self._source.read(offset + start + extra_length,
                                         packed_size)
            else:
                data = data[start:]
        except _Refusal as e:
            raise ImportError('library archive %r %s' % (self.archive, e))
        try:
            if method == _DEFLATED:
                if not _fits(packed_size, size):
                    raise self._error(name, 'size differs from the directory')
                data = zlib.decompress(data, -zlib.MAX_WBITS, size or 1)
            elif method != _STORED:
                raise self._error(name, 'unknown compression method %d'
                                  % method)
        except zlib.error as e:
            raise self._error(name, 'cannot inflate: %s' % e)
        if len(data) != size:
            raise self._error(name, 'size differs from the directory')
        return data

    def _member(self, fullname):
        base = self.prefix + fullname.rpartition('.')[2]
        for suffix, is_package in _LIBRARY_MEMBERS:
            name = base + suffix.replace('/', os.sep)
            if name in self._directory:
                return name, is_package
        return None

    def _found(self, fullname):
        found = self._member(fullname)
        if found is None:
            raise ImportError('library archive %r has no module %r'
                              % (self.archive, fullname))
        return found

    def _path(self, name):
        return self.archive + os.sep + name

    def _code(self, name):
        data = self._read(name)
        if name.endswith('.py'):
            return compile(data.replace('\r\n', '\n') + '\n',
                           self._path(name), 'exec')
        if not data.startswith(imp.get_magic()):
            raise self._error(name, 'bytecode of another interpreter '
                              'version')
        try:
            return marshal.loads(data[COMPILED_HEADER.size:])
        except (EOFError, ValueError, TypeError):
            raise self._error(name, 'bad bytecode')

    def find_module(self, fullname, path=None):
        if self._member(fullname) is not None:
            return self
        return None

    def load_module(self, fullname):
        name, is_package = self._found(fullname)
        code = self._code(name)
        folder = name.rpartition(os.sep)[0]
        return _run_module(fullname, code, self, self._path(name),
                           is_package and self._path(folder),
                           lambda: self.folder(folder + os.sep))

    def is_package(self, fullname):
        return self._found(fullname)[1]

    def get_code(self, fullname):
        return self._code(self._found(fullname)[0])

    def get_source(self, fullname):
        name = self._found(fullname)[0]
        if name.endswith('.pyc'):
            name = name[:-1]
            if name not in self._directory:
                return None
        return self._read(name)

    def get_filename(self, fullname):
        return self._path(self._found(fullname)[0])

    def get_data(self, pathname):
        inside = self.archive + os.sep
        name = pathname[len(inside):]
        if not pathname.startswith(inside) or name not in self._directory:
            raise IOError(errno.ENOENT, 'not in the library archive',
                          pathname)
        return self._read(name)

    def iter_modules(self, prefix=''):
        """(``prefix`` + name, is_package) of every module of this folder,
        as pkgutil.iter_modules asks an importer for them."""
        names = [name.replace(os.sep, '/') for name in self._directory]
        for name, is_package in _modules_in(
                names, self.prefix.replace(os.sep, '/'), '__init__.pyc',
                ('.pyc', '.py')):
            yield prefix + name, is_package

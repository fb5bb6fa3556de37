"""The engine archive importer, behind quendrillengine.pycompat.compat.

The launcher puts ``compat`` first in ``sys.path_hooks`` and the path of
pycompat27.pyd in the program directory first in ``sys.path``.  The import
machinery then calls ``compat`` with every path entry it has not met yet.
``compat`` claims the archive's entry and every entry inside it (the folders
of its packages); any other entry gets ImportError, and the next hook its
turn.  So no other importer, the interpreter's own zip importer above all,
ever serves the archive: when it cannot be served, every import through its
entry fails with one line naming the archive and the reason.

The archive is a zip file written by make_pycompat.py: compiled modules,
deflated, after an index of the directory, and as the archive comment a
seal, the CRC-32 of the end record and the index's directory entry.  A start
checks the seal and the index alone, so a member that is never imported
costs it no more than the bytes of its directory entry, read in one piece
with the others.  A directory entry is checked against the CRC-32 that the
index records for it when a look-up meets it.  A member is read when it is
imported, and checked before its
bytecode reaches the interpreter: its local header must repeat its directory
entry, its data must inflate, never to more than one byte over the size the
directory gives, to exactly that size and match the CRC-32, and the bytecode
must be this interpreter's.  zipfile is not used: importing it costs more
than the whole launch.

The archive is opened once, and that descriptor serves the process for its
whole life: an archive replaced or renamed while the engine runs does not
change what a later import reads.  A member named like an extension module
(``NAME.so``) stands for the module itself, which lies in the distribution
under lib/engine/ at the member's path and is loaded from there, by its
dotted name, as from a folder.

The single-file program carries the archive inside itself and hands its
bytes to serve_from_memory before the first import: that archive is never
read from a file, and has no extension modules beside it.

The distribution ships this module compiled only (by compile_module.py), so
that no start spends time compiling it.
"""

import errno
import imp
import marshal
import os
import stat
import struct
import sys
import thread
import types
import zlib

ARCHIVE_NAME = 'pycompat27.pyd'

__all__ = ['compat', 'sealed', 'index', 'serve_from_memory', 'ARCHIVE_NAME',
           'END_RECORD_SIZE', 'INDEX_NAME', 'SEAL_LENGTH']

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
_CENTRAL_SHARED_START, _CENTRAL_SHARED_END = 6, 30
_STORED = 0
_DEFLATED = 8

# os.O_CLOEXEC is Python 3's; the flag has this value on every Linux.
_CLOSE_ON_EXEC = 0o2000000 if sys.platform.startswith('linux') else 0
# The archive's descriptor: read only, never blocking on a FIFO or a device, no controlling
# terminal, not inherited by programs the engine starts; on Windows, binary and not inherited.
_OPEN_FLAGS = (os.O_RDONLY | getattr(os, 'O_NONBLOCK', 0) | getattr(os, 'O_NOCTTY', 0) |
               getattr(os, 'O_BINARY', 0) | getattr(os, 'O_NOINHERIT', 0) | _CLOSE_ON_EXEC)
# The member that names an extension module of a package: the module itself
# lies in the distribution, under _EXTENSIONS_FOLDER, at the member's path.
_EXTENSION_SUFFIX = '.pyd' if sys.platform == 'win32' else '.so'
_EXTENSIONS_FOLDER = os.path.join('lib', 'engine')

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
    seal, for make_pycompat.py."""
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
    writer's half of the index, for make_pycompat.py."""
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
    named ARCHIVE_NAME, and for the folders inside it; raises ImportError
    for every other entry."""
    parts = isinstance(path, basestring) and path.split(os.sep)
    if not parts or ARCHIVE_NAME not in parts:
        raise ImportError('not the engine archive: %r' % (path,))
    # The last such component: the distribution may lie in a folder that
    # happens to carry the archive's name.
    end = len(parts) - parts[::-1].index(ARCHIVE_NAME)
    prefix = ''.join([part + '/' for part in parts[end:] if part])
    return _Importer(_archive(os.sep.join(parts[:end])), prefix)


class _Refusal(Exception):
    """Why an archive or a member cannot be served; str() is what follows
    the archive's name in the message."""


def _damaged(reason):
    return _Refusal('is damaged: %s' % reason)


def _member_damaged(name, reason):
    return _damaged('member %r: %s' % (name, reason))


def _open(path):
    """The archive at ``path``, open for reading, without blocking on a FIFO
    or a device, which are refused like anything that is not a regular file.
    The descriptor is not inherited by programs the engine starts."""
    try:
        fd = os.open(path, _OPEN_FLAGS)
    except OSError as e:
        raise _Refusal('cannot be read: %s' % e.strerror)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise _Refusal('is not a regular file')
        return os.fdopen(fd, 'rb')
    except EnvironmentError as e:
        os.close(fd)
        raise _Refusal('cannot be read: %s' % e.strerror)
    except:
        os.close(fd)
        raise


_archives = {}


def serve_from_memory(path, data):
    """Serves the archive at ``path`` from ``data``, its bytes, and never
    reads the file."""
    import cStringIO
    _archives[path] = _Archive(path, cStringIO.StringIO(data))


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

    The archive stays open for the life of the process, and every member is
    read through that descriptor: an archive replaced or renamed while the
    engine runs goes on serving the modules it was opened with."""

    def __init__(self, path, in_memory=None):
        """``in_memory``: the archive's bytes as a file, for serve_from_memory."""
        self.path = path
        self.refusal = None
        self._file = None
        self._extensions = None
        if in_memory is None:
            self._extensions = os.path.join(os.path.dirname(path),
                                            _EXTENSIONS_FOLDER)
        self._found = {}
        # get_data may be called outside the import lock, from any thread.
        self._lock = thread.allocate_lock()
        try:
            self._file = _open(path) if in_memory is None else in_memory
            (self.directory, self.directory_offset,
             entries) = self._reading(_read_directory)
            self._index = self._reading(
                lambda f: self._read_member(f, INDEX_NAME, 0))
            self._buckets = _checked_index(self._index, entries)
        except _Refusal as e:
            self.refusal = e
            # A refused archive serves nothing: its descriptor is not kept.
            if self._file is not None:
                self._file.close()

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

    def _reading(self, read):
        self._lock.acquire()
        try:
            return read(self._file)
        except EnvironmentError as e:
            raise _Refusal('cannot be read: %s' % e.strerror)
        finally:
            self._lock.release()

    def error(self, refusal):
        return ImportError('engine archive %r %s' % (self.path, refusal))

    def check_usable(self):
        if self.refusal is not None:
            raise self.error(self.refusal)

    def read(self, name):
        """The checked contents of member ``name``."""
        try:
            return self._reading(
                lambda f: self._read_member(f, name, self.find(name)))
        except _Refusal as e:
            raise self.error(e)

    def code(self, name):
        """The code object of the compiled module in member ``name``."""
        data = self.read(name)
        try:
            return _code(name, data)
        except _Refusal as e:
            raise self.error(e)

    def extension_path(self, name):
        """The file of the extension module that member ``name`` names."""
        if self._extensions is None:
            # Nothing beside the program is loaded in its stead.
            raise self.error(_Refusal('is served from memory, without the '
                                      'extension module %r' % name))
        return os.path.join(self._extensions, name.replace('/', os.sep))

    def _read_member(self, f, name, entry):
        offset = _CENTRAL_ENTRY.unpack_from(self.directory, entry)[4]
        shared = self.directory[entry + _CENTRAL_SHARED_START:
                                entry + _CENTRAL_SHARED_END]
        f.seek(offset)
        header = f.read(_LOCAL_HEADER.size + len(name))
        if (header[:4] != _LOCAL_SIGNATURE or
                header[_LOCAL_SHARED_START:_LOCAL_SHARED_END] != shared or
                header[_LOCAL_HEADER.size:] != name):
            raise _member_damaged(name, 'local header does not match the '
                                  'directory')
        (signature, version, flags, method, time, date, crc, packed_size,
         size, name_length, extra_length) = _LOCAL_HEADER.unpack(
             header[:_LOCAL_HEADER.size])
        start = offset + len(header) + extra_length
        if start + packed_size > self.directory_offset:
            raise _member_damaged(name, 'data runs into the directory')
        f.seek(start)
        data = f.read(packed_size)
        if method == _DEFLATED:
            try:
                # Never more than one byte over the size the directory gives.
                data = zlib.decompressobj(-zlib.MAX_WBITS).decompress(
                    data, size + 1)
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


def _code(name, data):
    """The code object in ``data``, the compiled module of member ``name``."""
    if data[:4] != imp.get_magic():
        raise _Refusal('holds bytecode of another interpreter version: '
                       'member %r' % name)
    try:
        code = marshal.loads(data[8:])
    except (EOFError, ValueError, TypeError):
        code = None
    if not isinstance(code, types.CodeType):
        raise _member_damaged(name, 'bad bytecode')
    return code


def _read_directory(f):
    """Reads the directory of the archive open in ``f`` and checks its seal.
    Returns the directory, its offset, and the number of its entries."""
    f.seek(0, 2)
    size = f.tell()
    tail_size = END_RECORD_SIZE + SEAL_LENGTH
    if size < tail_size:
        raise _damaged('too short (%d bytes)' % size)
    end = size - tail_size
    f.seek(end)
    tail = f.read(tail_size)
    (signature, disk, directory_disk, disk_entries, entries, directory_size,
     directory_offset, comment_length) = _END_RECORD.unpack(
         tail[:END_RECORD_SIZE])
    if signature != _END_SIGNATURE:
        raise _damaged('no sealed end record at its end')
    if directory_offset + directory_size != end:
        raise _damaged('the end record does not locate the directory')
    f.seek(directory_offset)
    directory = f.read(directory_size)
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


class _Importer(object):
    """PEP 302 importer and loader for the modules of one folder of the
    archive, ``prefix`` ('' for the top, else ending with '/').  Modules get
    the attributes that the interpreter's zip importer gives them."""

    def __init__(self, archive, prefix):
        self._archive = archive
        self.archive = archive.path
        self.prefix = prefix

    def _path(self, name):
        return os.path.join(self.archive, name.replace('/', os.sep))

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
        module = sys.modules.get(fullname)
        created = module is None
        if created:
            module = sys.modules[fullname] = imp.new_module(fullname)
        module.__file__ = self._path(name)
        module.__loader__ = self
        if is_package:
            module.__path__ = [self._path(name.rpartition('/')[0])]
        try:
            exec code in module.__dict__
        except:
            if created:
                del sys.modules[fullname]
            raise
        return sys.modules[fullname]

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
        return self._path(name)

    def get_data(self, pathname):
        """The checked contents of the member at ``pathname``, a path inside
        the archive."""
        self._archive.check_usable()
        inside = self.archive + os.sep
        name = pathname[len(inside):].replace(os.sep, '/')
        found = (pathname.startswith(inside) and
                 self._archive.find(name) is not None)
        self._archive.check_usable()
        if not found:
            raise IOError(errno.ENOENT, 'not in the engine archive', pathname)
        return self._archive.read(name)

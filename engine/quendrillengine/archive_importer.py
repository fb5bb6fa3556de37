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
deflated, and as the archive comment a seal, the CRC-32 of the central
directory and the end record.  A start reads and checks the directory alone,
so a member that is never imported costs it no more than its directory
entry.  A member is read when it is imported, and checked before its
bytecode reaches the interpreter: its local header must repeat its directory
entry, its data must inflate, never to more than one byte over the size the
directory gives, to exactly that size and match the CRC-32, and the bytecode
must be this interpreter's.  zipfile is not used: importing it costs more
than the whole launch.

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
import types
import zlib

ARCHIVE_NAME = 'pycompat27.pyd'

__all__ = ['compat', 'sealed', 'serve_from_memory', 'ARCHIVE_NAME',
           'END_RECORD_SIZE', 'SEAL_LENGTH']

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
_DEFLATED = 8

END_RECORD_SIZE = _END_RECORD.size
_SEAL_PREFIX = 'engine archive, directory crc32 '
SEAL_LENGTH = len(_SEAL_PREFIX) + 8


def _directory_seal(directory):
    """The archive comment that seals ``directory``: the central directory
    and the end record, as they stand in the file."""
    return _SEAL_PREFIX + '%08x' % (zlib.crc32(directory) & 0xffffffff)


def sealed(archive):
    """``archive``, the bytes of a zip archive whose comment has the seal's
    length, with its seal as that comment: the writer's half of the seal,
    for make_pycompat.py."""
    tail = len(archive) - SEAL_LENGTH
    end_record = archive[tail - END_RECORD_SIZE:tail]
    fields = _END_RECORD.unpack(end_record)
    if fields[0] != _END_SIGNATURE or fields[7] != SEAL_LENGTH:
        raise ValueError('the archive has no room for the seal')
    directory_offset, directory_size = fields[6], fields[5]
    return archive[:tail] + _directory_seal(
        archive[directory_offset:directory_offset + directory_size] +
        end_record)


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


def _reading(path, read):
    """read(f) on the archive at ``path``, opened without blocking on a FIFO
    or a device, which are refused like anything that is not a regular
    file."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError as e:
        raise _Refusal('cannot be read: %s' % e.strerror)
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise _Refusal('is not a regular file')
    f = os.fdopen(fd, 'rb')
    try:
        return read(f)
    except EnvironmentError as e:
        raise _Refusal('cannot be read: %s' % e.strerror)
    finally:
        f.close()


_archives = {}


def serve_from_memory(path, data):
    """Serves the archive at ``path`` from ``data``, its bytes, and never
    reads the file: for the single-file program, which carries the archive
    inside itself."""
    _archives[path] = _Archive(path, data)


def _archive(path):
    """The archive at ``path``, read once per process and shared by the
    importers of its entries."""
    archive = _archives.get(path)
    if archive is None:
        archive = _archives[path] = _Archive(path)
    return archive


class _Archive(object):
    """One engine archive: its directory, and in ``members`` the offset of
    each member's entry in it; or else the reason it is refused."""

    def __init__(self, path, data=None):
        self.path = path
        self.data = data
        self.members = {}
        self.refusal = None
        try:
            (self.directory, self.directory_offset,
             self.members) = self._reading(_read_directory)
        except _Refusal as e:
            self.refusal = e

    def _reading(self, read):
        if self.data is None:
            return _reading(self.path, read)
        import cStringIO
        return read(cStringIO.StringIO(self.data))

    def error(self, refusal):
        return ImportError('engine archive %r %s' % (self.path, refusal))

    def check_usable(self):
        if self.refusal is not None:
            raise self.error(self.refusal)

    def read(self, name):
        """The checked contents of member ``name``."""
        try:
            return self._reading(lambda f: self._read_member(f, name))
        except _Refusal as e:
            raise self.error(e)

    def code(self, name):
        """The code object of the compiled module in member ``name``."""
        data = self.read(name)
        try:
            return _code(name, data)
        except _Refusal as e:
            raise self.error(e)

    def _read_member(self, f, name):
        entry = self.members[name]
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
        if method != _DEFLATED:
            raise _member_damaged(name, 'unknown compression method %d'
                                  % method)
        try:
            # Never more than one byte over the size the directory gives.
            data = zlib.decompressobj(-zlib.MAX_WBITS).decompress(data,
                                                                  size + 1)
        except zlib.error as e:
            raise _member_damaged(name, 'cannot inflate: %s' % e)
        if len(data) != size:
            raise _member_damaged(name, 'size differs from the directory')
        if zlib.crc32(data) & 0xffffffff != crc:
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
    """Reads and checks the directory of the archive open in ``f``.  Returns
    the directory, its offset, and {member name: the offset of its entry in
    the directory}."""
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
    seal = _directory_seal(directory + tail[:END_RECORD_SIZE])
    if tail[END_RECORD_SIZE:] != seal:
        raise _damaged('directory checksum mismatch')
    # The seal vouches for the bytes; what follows refuses a directory that
    # was sealed malformed.
    if (disk, directory_disk, disk_entries) != (0, 0, entries):
        raise _damaged('spans several disks')
    members = {}
    position = 0
    unpack = _CENTRAL_ENTRY.unpack_from
    while position < directory_size and len(members) < entries:
        name_start = position + _CENTRAL_ENTRY.size
        if name_start > directory_size:
            raise _damaged('directory entry at byte %d cut short' % position)
        (signature, name_length, extra_length, comment_length,
         local_offset) = unpack(directory, position)
        name_end = name_start + name_length
        name = directory[name_start:name_end]
        if signature != _CENTRAL_SIGNATURE or name in members:
            raise _damaged('bad directory entry at byte %d' % position)
        members[name] = position
        position = name_end + extra_length + comment_length
    if position != directory_size or len(members) != entries:
        raise _damaged('the directory does not hold the %d entries the end '
                       'record gives' % entries)
    return directory, directory_offset, members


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
                                 (base + '.pyc', False)):
            if name in self._archive.members:
                return name, is_package
        return None

    def _found(self, fullname):
        self._archive.check_usable()
        found = self._member(fullname)
        if found is None:
            raise ImportError('engine archive %r has no module %r'
                              % (self.archive, fullname))
        return found

    def find_module(self, fullname, path=None):
        # The import machinery takes an ImportError from here for "not
        # here" and goes on, so a refused archive claims every name and
        # load_module gives the reason.
        if (self._archive.refusal is not None or
                self._member(fullname) is not None):
            return self
        return None

    def load_module(self, fullname):
        name, is_package = self._found(fullname)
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
        return self._archive.code(self._found(fullname)[0])

    def get_source(self, fullname):
        """None: the archive holds no sources."""
        self._found(fullname)
        return None

    def get_filename(self, fullname):
        return self._path(self._found(fullname)[0])

    def get_data(self, pathname):
        """The checked contents of the member at ``pathname``, a path inside
        the archive."""
        self._archive.check_usable()
        inside = self.archive + os.sep
        name = pathname[len(inside):].replace(os.sep, '/')
        if not (pathname.startswith(inside) and
                name in self._archive.members):
            raise IOError(errno.ENOENT, 'not in the engine archive', pathname)
        return self._archive.read(name)

"""Lays the interpreter and every module the engine reaches into a distribution folder, so that the
launcher needs no Python installed.

    python2 -E -S -m quendrilltools.bundle --library LIBPYTHON --engine ENGINE_DIR \\
        --compat QUENDRILLENGINE_DIR --modes MODES.py --output DIST/lib \\
        [--engine-path DIR]... [--module NAME]... [--program-name NAME] \\
        [--left-out PATTERN]... [--data PACKAGE=PATH]... [--library-cache FILE] [--debian-doc DIR]

Run it with the interpreter the launcher is built for.  It writes OUTPUT, the folder that
quendrilltools.layout names LIB:

    libpython2.X.so.1.0          the interpreter library
    python2X.zip                 the standard-library modules needed, compiled
    python2.X/lib-dynload/       the interpreter's extension modules among them
    python2.X/LICENSE.txt        the interpreter's licence
    licences/                    the notices of the third-party code that the copied shared
                                 objects carry (quendrilltools.notices), when they carry any
    site-packages.zip            the pure modules found in the --engine-path folders, compiled
    site-packages/               their extension modules, and the packages that hold some or
                                 have data files (their modules compiled, their data as it is)
    engine/                      the extension modules and the data files of the engine's
                                 packages, under their package folders (the engine archive names
                                 the extension modules; its importer loads them from here)
    manifest.txt                 every file and module of the distribution and where it came
                                 from, and every file left out

The engine's files are those of common.engine_files: build inputs and the --left-out patterns
are left out, each --data file or folder is added to its package.  The modules are those that
the standard library's modulefinder reaches, along ENGINE_DIR and the --engine-path folders, from
every module of the engine's packages (the folders in ENGINE_DIR holding __init__.py), from the
compatibility package, from the names the launcher imports by name (MODES.py, the mode table's Python module), from
the whole encodings package (the interpreter looks codecs up by name at start-up), from each
--module and from the rows of HIDDEN_IMPORTS whose parents it reached.  The modules it reports
missing, but for those EXPLAINED_MISSING explains, are named in one warning.  A shared library
that a copied extension module links is copied beside it, and the module gets the run path
$ORIGIN, unless a Debian package provides it: the package then depends on that package
(dpkg-shlibdeps).  What ldd and dpkg answer is kept in the --library-cache file between builds.

Other files in OUTPUT are left alone.  The copied libraries lose their run paths (the entries and
the strings they name, see erase_run_path_strings), debug sections and symbols that linking does
not need; what the interpreter's own build compiled into their data (its install prefix, which the
launcher never reads since it always names the interpreter's home itself) stays, since no byte of
compiled data can be changed safely.  The folder is written aside and moved into place, and its
archive entries carry a fixed date, so that the same inputs give the same bytes.
"""

import imp
import modulefinder
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
from distutils import sysconfig

from quendrilltools import common, layout, notices
from quendrilltools.common import ENTRY_DATE, ToolError, compiled, read_source

TOOL = 'quendrilltools.bundle'
# What CMake builds beside what this tool lays out, the program aside; the manifest names them too.
PROGRAM_FILES = [(layout.MODULE, 'launcher module'), (layout.HOST_LIBRARY, 'host library')]
# The standard library holds these folders, but what lies in them is not its own.
THIRD_PARTY_FOLDER_NAMES = ('site-packages', 'dist-packages')

# Imports that no statement shows: (parent, the modules it imports), with why in a comment.  Whenever the parent is bundled, those of its modules that this interpreter has are too.
HIDDEN_IMPORTS = [
    # time.strptime imports _strptime from C, at the first call.
    ('time', ('_strptime',)),
    # datetime.strptime imports _strptime from C, and time with it.
    ('datetime', ('_strptime', 'time')),
    # email's old capitalised names (email.Utils, email.MIMEText, ...) import the modules named
    # below when first used, through a lazy importer given strings.
    ('email', ('email.base64mime', 'email.charset', 'email.encoders', 'email.errors',
               'email.feedparser', 'email.generator', 'email.header', 'email.iterators',
               'email.message', 'email.mime.application', 'email.mime.audio', 'email.mime.base',
               'email.mime.image', 'email.mime.message', 'email.mime.multipart',
               'email.mime.nonmultipart', 'email.mime.text', 'email.parser',
               'email.quoprimime', 'email.utils')),
    # anydbm opens a database with the back end whichdb names, imported by a computed name.
    ('anydbm', ('dbhash', 'gdbm', 'dbm', 'dumbdbm', 'whichdb')),
    # cPickle imports copy_reg from C, for reductions.
    ('cPickle', ('copy_reg',)),
    # _elementtree runs bootstrap code, given as a string, that imports these.
    ('_elementtree', ('copy', 'xml.etree.ElementPath', 'xml.etree.ElementTree')),
    # _multiprocessing imports these from C as it starts: pickle for its connections' objects,
    # and multiprocessing for its BufferTooShort.
    ('_multiprocessing', ('cPickle', 'multiprocessing')),
    # _io keeps os from its start and imports locale from C for a text file's default encoding.
    ('_io', ('os', 'locale')),
    # _json imports json.decoder from C to word a decoding error.
    ('_json', ('json.decoder',)),
    # _curses imports curses from C to set LINES and COLS when the terminal is resized.
    ('_curses', ('curses',)),
    # _ctypes imports ctypes from C for a callback's failure.
    ('_ctypes', ('ctypes',)),
    # parser registers its reduction of syntax trees with copy_reg, from C.
    ('parser', ('copy_reg',)),
    # A codec is looked up by name; encodings imports its module by a computed name (the whole
    # package is bundled anyway, see find_modules); idna needs stringprep and unicodedata.
    ('encodings.idna', ('stringprep', 'unicodedata')),
    # The C part of warnings formats a warning's line with linecache, imported from C.
    ('warnings', ('linecache',)),
    # ctypes.util finds libraries by running tools through these, imported inside functions.
    ('ctypes.util', ('tempfile', 'subprocess')),
    # logging.config.listen and fileConfig reach these inside functions.
    ('logging.config', ('ConfigParser', 'SocketServer', 'struct')),
]

# Modules the standard library imports only on other platforms or interpreters, or as optional
# back ends: the build does not warn that they are missing.  (name, why they are not needed).
EXPLAINED_MISSING = [
    ('_emx_link', 'OS/2 EMX only (os)'),
    ('_hashlib', 'the OpenSSL back end of hashlib; without it hashlib uses _md5, _sha and _sha2'),
    ('_scproxy', 'Mac OS X only (urllib)'),
    ('_subprocess', 'Windows only (subprocess)'),
    ('_winreg', 'Windows only (mimetypes, urllib, platform)'),
    ('_xmlplus', 'the optional PyXML package, which xml looks for first'),
    ('ce', 'Windows CE only (os)'),
    ('EasyDialogs', 'Mac OS only (getpass, webbrowser)'),
    ('gestalt', 'Mac OS only (platform)'),
    ('ic', 'Mac OS only (urllib, webbrowser)'),
    ('java', 'Jython only (platform)'),
    ('java.lang', 'Jython only (platform)'),
    ('mac', 'Mac OS 9 only (os)'),
    ('MacOS', 'Mac OS only (platform, webbrowser)'),
    ('msvcrt', 'Windows only (getpass, subprocess, uuid)'),
    ('nt', 'Windows only (os, ntpath)'),
    ('org.python.core', 'Jython only (copy, pickle)'),
    ('os.path', 'not a module of its own: os sets it to posixpath as it is imported'),
    ('os2', 'OS/2 only (os)'),
    ('riscos', 'RISC OS only (os)'),
    ('riscosenviron', 'RISC OS only (os)'),
    ('riscospath', 'RISC OS only (os)'),
    ('rourl2path', 'RISC OS only (urllib)'),
    ('SOCKS', 'an optional SOCKS wrapper of ftplib'),
    ('vms_lib', 'OpenVMS only (platform)'),
    ('win32api', 'Windows only, pywin32 (platform)'),
    ('win32con', 'Windows only, pywin32 (platform)'),
    ('win32pipe', 'Windows only, pywin32 (platform)'),
    ('winreg', 'Windows only, Python 3 name (platform)'),
]

def launcher_imports(modes):
    """The modules the launcher imports by name, as the mode table's Python module ``modes``
    names them."""
    return list(imp.load_source('quendrill_modes', modes).MODULES_IMPORTED_BY_NAME)


def standard_library_path():
    """The interpreter's own module folders, without site-packages."""
    stdlib = os.path.realpath(sysconfig.get_python_lib(standard_lib=True))
    folders = []
    for entry in sys.path:
        real = os.path.realpath(entry) if entry else ''
        if is_within(real, stdlib) and not third_party_part(real):
            folders.append(real)
    return stdlib, folders


def is_within(path, folder):
    return path == folder or path.startswith(folder + os.sep)


def third_party_part(path):
    return [name for name in path.split(os.sep) if name in THIRD_PARTY_FOLDER_NAMES]


class Origins(object):
    """The roots modules come from: the engine folder, each engine path folder and the standard
    library, with the name each has in the manifest."""

    def __init__(self, engine_dir, compat_dir, engine_path, added=()):
        self.engine = os.path.realpath(engine_dir)
        self.compat = os.path.realpath(compat_dir)
        self.engine_path = [os.path.realpath(folder) for folder in engine_path]
        self.stdlib = standard_library_path()[0]
        # The engine folder and the folders holding what each --data item adds, as
        # common.engine_files names their files.
        self.engine_files = os.path.abspath(engine_dir)
        self.added = [os.path.dirname(os.path.abspath(item.partition('=')[2]).rstrip(os.sep))
                      for item in added]

    def of_engine_file(self, path):
        """The origin of a file that common.engine_files gives: 'engine:' and its path in
        the engine folder, or 'data[N]:' and its path in the folder of the Nth --data item."""
        if is_within(path, self.engine_files):
            return 'engine:' + os.path.relpath(path, self.engine_files)
        for index, folder in enumerate(self.added):
            if is_within(path, folder):
                return 'data[%d]:%s' % (index, os.path.relpath(path, folder))
        raise ToolError('%s lies in no folder of the engine' % path)

    def of(self, path):
        """(origin, the folder it names, path relative to it) of a module file, or None."""
        real = os.path.realpath(path)
        if is_within(real, self.compat):
            return None
        for index, folder in enumerate(self.engine_path):
            if is_within(real, folder):
                return 'engine-path[%d]' % index, folder, os.path.relpath(real, folder)
        if is_within(real, self.engine):
            return 'engine', self.engine, os.path.relpath(real, self.engine)
        if is_within(real, self.stdlib) and not third_party_part(os.path.relpath(real, self.stdlib)):
            return 'stdlib', self.stdlib, os.path.relpath(real, self.stdlib)
        return None


def add_hidden_imports(finder):
    """Imports the modules of HIDDEN_IMPORTS whose parents ``finder`` holds, until no row adds
    one; a module this interpreter does not have is left out, without a warning."""
    tried = set()
    while True:
        wanted = [name for parent, modules in HIDDEN_IMPORTS if parent in finder.modules
                  for name in modules if name not in finder.modules and name not in tried]
        if not wanted:
            return
        for name in wanted:
            tried.add(name)
            try:
                finder.import_hook(name)
            except ImportError:
                pass


def unexplained(missing):
    """The names of ``missing`` that EXPLAINED_MISSING does not explain."""
    explained = set(name for name, reason in EXPLAINED_MISSING)
    return [name for name in missing if name not in explained]


class TargetModuleFinder(modulefinder.ModuleFinder):
    """modulefinder's search, but for the target system's extension modules
    (common.EXTENSION_SUFFIX): the tools may run on another system than the distribution.  In
    each folder, as the target's interpreter looks: a package first, then an extension module,
    then a module in source or compiled; an extension module of this system alone is none."""

    def find_module(self, name, path, parent=None):
        if path is None and name in sys.builtin_module_names:
            return modulefinder.ModuleFinder.find_module(self, name, path, parent)
        for folder in self.path if path is None else path:
            try:
                found = imp.find_module(name, [folder])
            except ImportError:
                found = None
            kind = found and found[2][2]
            extension = os.path.join(folder, name + common.EXTENSION_SUFFIX)
            of_target = kind in (imp.PY_SOURCE, imp.PY_COMPILED) or (
                kind == imp.C_EXTENSION and found[1].endswith(common.EXTENSION_SUFFIX))
            if kind == imp.PKG_DIRECTORY or (of_target and not os.path.isfile(extension)):
                return found
            if found and found[0]:
                found[0].close()
            if os.path.isfile(extension):
                return None, extension, (common.EXTENSION_SUFFIX, 'rb', imp.C_EXTENSION)
        raise ImportError(name)


def find_modules(engine_dir, compat_dir, engine_path, roots, extra_modules, origins):
    """{dotted name: (origin, root folder, relative file, is a package)} of the modules the roots
    reach, and the sorted names modulefinder reports missing."""
    stdlib, folders = standard_library_path()
    # The compatibility package is the project's own, whatever the engine folder holds.
    compat_parent = tempfile.mkdtemp(prefix='bundle-compat-')
    try:
        os.symlink(os.path.realpath(compat_dir),
                   os.path.join(compat_parent, layout.COMPAT_PACKAGE))
        finder = TargetModuleFinder(
            path=[compat_parent, os.path.realpath(engine_dir)] +
            [os.path.realpath(folder) for folder in engine_path] + folders)
        for name in roots + list(extra_modules):
            try:
                finder.import_hook(name)
            except ImportError:
                if name in extra_modules:
                    raise ToolError('module %s not found' % name)
        finder.import_hook('encodings', None, ['*'])
        add_hidden_imports(finder)
    finally:
        shutil.rmtree(compat_parent)
    found = {}
    for name, module in finder.modules.items():
        origin = module.__file__ and origins.of(module.__file__)
        if origin:
            found[name] = origin + (module.__path__ is not None,)
    return found, sorted(finder.any_missing_maybe()[0])


def archive_entries(modules):
    """(archive name of the .pyc, dotted name, (origin, folder, relative)) of the source modules."""
    entries = []
    for name, (origin, folder, relative, is_package) in modules.items():
        if relative.endswith('.py'):
            entries.append((common.source_name(name, is_package) + 'c', name, (origin, folder, relative)))
    return sorted(entries)


def write_archive(entries, output):
    """Writes the source modules, compiled, under the names they are imported by."""
    archive = zipfile.ZipFile(output, 'w', zipfile.ZIP_STORED)
    try:
        for archive_name, name, (origin, folder, relative) in entries:
            entry = zipfile.ZipInfo(archive_name, ENTRY_DATE)
            entry.external_attr = 0644 << 16
            archive.writestr(entry, compiled(read_source(os.path.join(folder, relative)),
                                             archive_name[:-1]))
    finally:
        archive.close()


def run(command):
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = process.communicate()[0]
    if process.returncode != 0:
        raise ToolError('%s failed: %s' % (' '.join(command), output.strip()))
    return output


def copy_libraries(copies):
    """Copies each shared object ``source`` of the (source, target) pairs ``copies`` to its
    ``target`` as a distribution carries it: without its run path, its debug sections and the
    symbols that linking does not need. One patchelf and one strip serve them all: a process
    start costs more than either tool's work on a library."""
    if not copies:
        return
    for source, target in copies:
        folder = os.path.dirname(target)
        if not os.path.isdir(folder):
            os.makedirs(folder)
        shutil.copyfile(source, target)
        os.chmod(target, 0755)
        erase_run_path_strings(target)
    targets = [target for source, target in copies]
    run(['patchelf', '--remove-rpath'] + targets)
    run(['strip', '--strip-unneeded', '--remove-section=.comment'] + targets)


def copy_library(source, target):
    """Copies one shared object as copy_libraries does."""
    copy_libraries([(source, target)])


# ELF: section types whose entries name strings of the dynamic string table, and the dynamic
# entries whose value is such a string.
SHT_DYNAMIC, SHT_DYNSYM, SHT_GNU_VERDEF, SHT_GNU_VERNEED = 6, 11, 0x6ffffffd, 0x6ffffffe
DT_RPATH, DT_RUNPATH = 15, 29
DT_STRING_TAGS = (1, 14, DT_RPATH, DT_RUNPATH, 0x6ffffefa, 0x6ffffefb, 0x6ffffefc, 0x7ffffffd,
                  0x7fffffff)


def erase_run_path_strings(path):
    """Overwrites with zeros the bytes of the run path strings of the ELF file ``path`` that no
    other name of its dynamic string table shares (the linker shares string tails). patchelf
    --remove-rpath drops the dynamic entries alone, and the strings name a folder of the machine
    that built the file."""
    handle = open(path, 'r+b')
    try:
        data = bytearray(handle.read())
        erased = run_path_erased(data, path)
        if erased is not None:
            handle.seek(0)
            handle.write(erased)
    finally:
        handle.close()


def run_path_erased(data, path):
    """``data``, an ELF file's bytes (a bytearray), with its run path strings erased; None if it
    has none."""
    if data[:4] != bytearray('\x7fELF') or data[4] not in (1, 2) or data[5] != 1:
        raise ToolError('%s is not a little-endian ELF file' % path)
    raw = str(data)
    wide = data[4] == 2
    shoff, = struct.unpack_from('<Q' if wide else '<I', raw, 0x28 if wide else 0x20)
    shentsize, shnum = struct.unpack_from('<HH', raw, 0x3A if wide else 0x2E)
    header = struct.Struct('<IIQQQQIIQQ' if wide else '<IIIIIIIIII')
    # (type, offset, size, link, info) of each section
    sections = [fields[1:2] + fields[4:8] for fields in
                [header.unpack_from(raw, shoff + number * shentsize) for number in range(shnum)]]
    dynamic = [fields for fields in sections if fields[0] == SHT_DYNAMIC]
    if not dynamic:
        return None
    strings = dynamic[0][3]
    table_offset, table_size = sections[strings][1], sections[strings][2]
    entry = struct.Struct('<qQ' if wide else '<iI')
    symbol_size = 24 if wide else 16
    run_paths = []
    names = []
    for kind, offset, size, link, info in sections:
        if link != strings:
            continue
        if kind == SHT_DYNAMIC:
            for position in range(offset, offset + size - entry.size + 1, entry.size):
                tag, value = entry.unpack_from(raw, position)
                if tag == 0:
                    break
                if tag in (DT_RPATH, DT_RUNPATH):
                    run_paths.append(value)
                elif tag in DT_STRING_TAGS:
                    names.append(value)
        elif kind == SHT_DYNSYM:
            names.extend(struct.unpack_from('<I', raw, position)[0]
                         for position in range(offset, offset + size, symbol_size))
        elif kind == SHT_GNU_VERDEF:
            position = offset
            for _ in range(info):
                count, aux, following = struct.unpack_from('<6xH4xII', raw, position)
                for _ in range(count):
                    name, aux_next = struct.unpack_from('<II', raw, position + aux)
                    names.append(name)
                    aux += aux_next
                position += following
        elif kind == SHT_GNU_VERNEED:
            position = offset
            for _ in range(info):
                count, file_name, aux, following = struct.unpack_from('<2xHIII', raw, position)
                names.append(file_name)
                for _ in range(count):
                    name, aux_next = struct.unpack_from('<8xII', raw, position + aux)
                    names.append(name)
                    aux += aux_next
                position += following
        else:
            raise ToolError('%s: a section of type %#x names dynamic strings, which this build '
                            'does not know' % (path, kind))
    if not run_paths:
        return None

    def extent(start):
        if start >= table_size:
            raise ToolError('%s: a dynamic name lies outside its string table' % path)
        return table_offset + start, raw.index('\0', table_offset + start)
    kept = set()
    for name in names:
        start, end = extent(name)
        kept.update(range(start, end))
    for run_path in run_paths:
        start, end = extent(run_path)
        for position in range(start, end):
            if position not in kept:
                data[position] = 0
    return data


class LibraryCache(object):
    """What ldd and dpkg said of the libraries of earlier builds, kept in a file between builds:
    each look-up costs a process, and dpkg's a read of its whole database.  What ldd said of a
    file holds while the file's size and time stamp do; what dpkg said, while its database does."""

    DATABASE = '/var/lib/dpkg/status'
    FORMAT = 'library look-ups 1'

    def __init__(self, path):
        self.path = path
        self.entries = {}
        self.changed = False
        self.database = self.stamp(self.DATABASE)
        if path and os.path.isfile(path):
            lines = common.read_source(path).splitlines()
            if lines[:2] == [self.FORMAT, self.database]:
                for line in lines[2:]:
                    key, value = line.split('\t', 1)
                    self.entries[key] = value

    @staticmethod
    def stamp(path):
        try:
            status = os.stat(path)
        except OSError:
            return '-'
        return '%d %d' % (status.st_size, status.st_mtime)

    def key(self, kind, path):
        return '%s %s %s' % (kind, self.stamp(path), path)

    def look_up(self, kind, path, work):
        """The cached answer of ``work()`` for (kind, path); the answer is a string."""
        key = self.key(kind, path)
        if key not in self.entries:
            self.entries[key] = work()
            self.changed = True
        return self.entries[key]

    def look_up_all(self, kind, paths, work):
        """Caches for each of ``paths`` not cached yet its answer in {path: answer} that
        ``work(paths not cached)`` returns, all in one run."""
        missing = sorted(set(path for path in paths if self.key(kind, path) not in self.entries))
        if missing:
            for path, answer in work(missing).items():
                self.entries[self.key(kind, path)] = answer
            self.changed = True

    def save(self):
        if self.path and self.changed:
            lines = [self.FORMAT, self.database] + ['%s\t%s' % item
                                                     for item in sorted(self.entries.items())]
            common.write_if_changed(self.path, '\n'.join(lines) + '\n')


def ldd_listings(paths):
    """{path: its ldd listing, as linked_libraries caches it} of one ldd run over ``paths``."""
    listings = {}
    # ldd heads each file's lines with its name when it is given more than one.
    current = paths[0] if len(paths) == 1 else None
    for line in run(['ldd'] + list(paths)).splitlines():
        if len(paths) > 1 and not line[:1].isspace() and line.endswith(':'):
            current = line[:-1]
            listings[current] = []
            continue
        match = re.match(r'\s*(\S+) => (not found|\S+)', line)
        if match:
            listings.setdefault(current, []).append(
                '%s=%s' % (match.group(1), '-' if match.group(2) == 'not found' else match.group(2)))
    return dict((path, ' '.join(listings.get(path, []))) for path in paths)


def linked_libraries(path, cache):
    """{soname: resolved path or None} of the shared libraries ``path`` needs, as the dynamic
    loader finds them on this machine."""
    found = {}
    listing = cache.look_up('ldd', path, lambda: ldd_listings([path])[path])
    for item in listing.split():
        soname, resolved = item.split('=', 1)
        found[soname] = None if resolved == '-' else resolved
    return found


def look_up_libraries(paths, cache):
    """Caches what linked_libraries and from_debian_package answer for the shared objects
    ``paths`` and the libraries they need: one ldd run and one dpkg run for them all."""
    cache.look_up_all('ldd', paths, ldd_listings)
    needed = set()
    for path in paths:
        needed.update(resolved for resolved in linked_libraries(path, cache).values() if resolved)
    cache.look_up_all('dpkg', needed, lambda libraries: dict(
        (library, 'yes' if provided else 'no')
        for library, provided in dpkg_provides(libraries).items()))


def from_debian_package(path, cache):
    """Whether a Debian package installed on this machine provides the library at ``path``."""
    return cache.look_up('dpkg', path, lambda: 'yes' if dpkg_provides([path])[path] else 'no') == 'yes'


def dpkg_provides(paths):
    """{path: whether an installed Debian package provides it} for the libraries ``paths``, under
    any of their names (the real path, with and without /usr)."""
    candidates = {}
    for path in paths:
        names = set([path, os.path.realpath(path)])
        for name in list(names):
            if name.startswith('/usr/'):
                names.add(name[len('/usr'):])
            else:
                names.add('/usr' + name)
        candidates[path] = names
    # One dpkg run for every name: each run reads the whole database.
    try:
        process = subprocess.Popen(['dpkg', '-S'] + sorted(set().union(*candidates.values())),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError:
        return dict((path, False) for path in paths)
    output = process.communicate()[0]
    # "PACKAGE[, PACKAGE]: NAME" for each name found
    found = set(line.rsplit(': ', 1)[1] for line in output.splitlines() if ': ' in line)
    return dict((path, bool(names & found)) for path, names in candidates.items())


class Staging(object):
    """The files laid into the staging folder, and the manifest rows that say where each came
    from."""

    def __init__(self, staging, cache):
        self.staging = staging
        self.cache = cache
        self.rows = []
        self.private = {}
        # Shared objects to copy (source, target), and the copies that find their private
        # libraries beside them: laid all at once by finish_libraries.
        self.libraries = []
        self.beside_their_libraries = []
        # The extension modules laid (source, target, relative target, whether the interpreter's
        # own), whose private libraries finish_libraries finds.
        self.extensions = []
        # The shared objects copied, and the private libraries among them that the interpreter's
        # own extension modules link (quendrilltools.notices): the engine's, the team answers for.
        self.carried = []
        self.interpreters_libraries = []

    def add(self, location, kind, name, origin):
        self.rows.append((location, kind, name, origin))

    def data(self, source, relative_target, origin):
        """Copies a package's data file to where its module's __file__ points."""
        target = os.path.join(self.staging, relative_target)
        if not os.path.isdir(os.path.dirname(target)):
            os.makedirs(os.path.dirname(target))
        shutil.copyfile(source, target)
        os.chmod(target, 0644)
        self.add('%s/%s' % (layout.LIB, relative_target), 'package data', '-', origin)

    def extension(self, source, relative_target, name, origin):
        """Lays an extension module, and the private libraries it links beside it (copied by
        finish_libraries)."""
        target = os.path.join(self.staging, relative_target)
        self.library(source, target)
        self.carried.append(source)
        self.add('%s/%s' % (layout.LIB, relative_target), 'extension module', name, origin)
        self.extensions.append((source, target, relative_target, origin.startswith('stdlib:')))

    def library(self, source, target):
        """A shared object to copy (copy_libraries) when finish_libraries runs."""
        self.libraries.append((source, target))

    def finish_libraries(self):
        """Lays the shared objects: the private libraries of the extension modules found, then
        every object copied, and the run paths of those that find private libraries set."""
        look_up_libraries([extension[0] for extension in self.extensions], self.cache)
        for source, target, relative_target, of_interpreter in self.extensions:
            self.private_libraries(source, target, relative_target, of_interpreter)
        copy_libraries(self.libraries)
        if self.beside_their_libraries:
            run(['patchelf', '--set-rpath', '$ORIGIN'] + self.beside_their_libraries)

    def private_libraries(self, source, target, relative_target, of_interpreter):
        private = []
        for soname, path in sorted(linked_libraries(source, self.cache).items()):
            if soname.startswith('libpython'):
                continue
            if path is None:
                raise ToolError('%s needs %s, which is not found' % (source, soname))
            if from_debian_package(path, self.cache):
                continue
            private.append((soname, path))
        if not private:
            return
        folder = os.path.dirname(relative_target)
        self.beside_their_libraries.append(target)
        for soname, path in private:
            relative = os.path.join(folder, soname)
            if relative in self.private:
                continue
            self.private[relative] = path
            copied = os.path.join(self.staging, relative)
            self.library(path, copied)
            self.carried.append(path)
            if of_interpreter:
                self.interpreters_libraries.append(path)
            self.add('%s/%s' % (layout.LIB, relative), 'shared library', soname,
                     'private library of %s' % os.path.basename(relative_target))
            self.private_libraries(path, copied, relative, of_interpreter)

    def module_archive(self, name, entries):
        """Writes the archive ``name`` (a name of the layout) of the source modules of
        ``entries`` (archive_entries), compiled."""
        write_archive(entries, os.path.join(self.staging, layout.inside_lib(name)))
        self.add(name, 'module archive', '-', 'built')
        for archive_name, module, (origin, folder, relative) in entries:
            self.add('%s/%s' % (name, archive_name), 'module', module,
                     '%s:%s' % (origin, relative))

    FOLDER_HEADER = ('Every file of this distribution and every module in its archives: where it\n'
                     'lies, what it is, its module name, where it came from (a folder of the build\n'
                     'and the path inside it). Tab-separated, sorted by where it lies.')

    def write_manifest(self, path, header=FOLDER_HEADER):
        lines = ['# %s\n' % line for line in header.splitlines()] + ['# location\tkind\tname\torigin\n']
        for row in sorted(self.rows):
            lines.append('\t'.join(row) + '\n')
        handle = open(path, 'w')
        try:
            handle.writelines(lines)
        finally:
            handle.close()


def reached_modules(engine_dir, compat_dir, engine_path, modes, extra_modules, tool,
                    left_out=(), added=(), carried_otherwise=()):
    """(the files of the engine's packages (common.engine_files, with ``left_out`` and
    ``added``), the Origins, and the modules found (find_modules)) of a distribution of the
    engine in ``engine_dir``; the modules not found that EXPLAINED_MISSING does not explain and
    the caller does not carry otherwise (``carried_otherwise``) are named in one warning line
    from ``tool``.  The single file (quendrilltools.onefile) carries what
    this finds, as the distribution folder does."""
    engine_dir = os.path.abspath(engine_dir)
    files = common.engine_files(engine_dir, left_out, added)[0]
    if not files:
        raise ToolError('%s holds no engine package' % engine_dir)
    origins = Origins(engine_dir, compat_dir, engine_path, added)
    roots = ([common.module_name(name) for name, path, kind in files if kind != 'data'] +
             [name for name, file_name in common.compat_modules(compat_dir)] +
             launcher_imports(modes))
    modules, missing = find_modules(engine_dir, compat_dir, engine_path, roots, extra_modules,
                                    origins)
    missing = [name for name in unexplained(missing) if name not in carried_otherwise]
    if missing:
        sys.stderr.write('%s: warning: modules not found, not bundled: %s\n'
                         % (tool, ', '.join(missing)))
    return files, origins, modules


def third_party_data(modules, left_out):
    """{top-level package: [(relative path, path)]} of the data files of the third-party
    packages among ``modules``: every file under the package's folder that is not a module, an
    extension module or a build leftover, and that no pattern of ``left_out`` (with
    common.DEFAULT_LEFT_OUT) leaves out."""
    found = {}
    patterns = list(common.DEFAULT_LEFT_OUT) + list(left_out)
    for name, (origin, folder, relative, is_package) in sorted(modules.items()):
        if origin.startswith('engine-path') and is_package and '.' not in name:
            files = common.walk_package(os.path.join(folder, name), name, patterns)[0]
            data = [(archive_name, path) for archive_name, path, kind in files if kind == 'data']
            if data:
                found[name] = data
    return found


def bundle(library, engine_dir, compat_dir, engine_path, modes, extra_modules, output,
           program_name='quendrill', left_out=(), added=(), cache_path=None,
           debian_doc=notices.DEBIAN_DOC):
    files, origins, modules = reached_modules(engine_dir, compat_dir, engine_path, modes,
                                              extra_modules, TOOL, left_out, added)
    staging = os.path.join(output, '.bundle.tmp')
    if os.path.exists(staging):
        shutil.rmtree(staging)
    os.makedirs(staging)
    cache = LibraryCache(cache_path)
    staged = Staging(staging, cache)
    for location, kind in [(program_name, 'program')] + PROGRAM_FILES:
        staged.add(location, kind, '-', 'built')
    staged.add(layout.MANIFEST, 'manifest', '-', 'built')
    lay_engine(staged, files, origins, compat_dir,
               common.engine_files(engine_dir, left_out, added)[1])
    lay_standard_library(staged, library, origins.stdlib,
                         dict((n, m) for n, m in modules.items() if m[0] == 'stdlib'))
    lay_third_party(staged, left_out,
                    dict((n, m) for n, m in modules.items() if m[0].startswith('engine-path')))
    staged.finish_libraries()
    found = notices.Notices(notices.FOLDER, {}, debian_doc)
    found.add_carried(staged.carried, staged.interpreters_libraries)
    staged.rows += found.lay(os.path.join(staging, layout.inside_lib(layout.NOTICE_FOLDER)),
                             layout.NOTICE_FOLDER)
    staged.write_manifest(os.path.join(staging, layout.inside_lib(layout.MANIFEST)))
    cache.save()
    # (an earlier build's notices go when this one has none)
    notice_folder = os.path.join(output, layout.inside_lib(layout.NOTICE_FOLDER))
    if os.path.isdir(notice_folder):
        shutil.rmtree(notice_folder)
    for name in os.listdir(staging):
        replace(os.path.join(staging, name), os.path.join(output, name))
    os.rmdir(staging)


def lay_engine(staged, files, origins, compat_dir, left_out_files):
    """The engine: its archive (which CMake builds), its extension modules beside it, and its data
    files where its modules' __file__ points (the archive carries them too, for the loader's
    get_data); the files left out, and the compatibility package (which CMake compiles)."""
    archive = layout.ENGINE_ARCHIVE
    engine_folder = layout.inside_lib(layout.ENGINE_FOLDER)
    staged.add(archive, 'engine archive', '-', 'built')
    has_version = False
    for name, path, kind in files:
        origin = origins.of_engine_file(path)
        if kind == 'module':
            staged.add('%s/%sc' % (archive, name), 'module', common.module_name(name), origin)
            has_version = has_version or name == 'Quendrill/version.py'
        elif kind == 'data':
            staged.add('%s/%s' % (archive, name), 'package data', '-', origin)
            staged.data(path, os.path.join(engine_folder, name), origin)
        else:
            staged.add('%s/%s' % (archive, name), 'extension module entry',
                       common.module_name(name), '%s/%s' % (layout.ENGINE_FOLDER, name))
            staged.extension(path, os.path.join(engine_folder, name), common.module_name(name),
                             origin)
    for name, path, pattern in left_out_files:
        staged.add('-', 'left out', pattern, origins.of_engine_file(path))
    if not has_version:
        staged.add(archive + '/Quendrill/version.pyc', 'module', 'Quendrill.version',
                   'generated')
    for name, file_name in common.compat_modules(compat_dir):
        staged.add('%s/%sc' % (layout.COMPAT_PACKAGE, file_name), 'module', name,
                   'compat:%s/%s' % (layout.COMPAT_PACKAGE, file_name))


def lay_standard_library(staged, library, stdlib, modules):
    """The interpreter library, the standard library's ``modules``: those in source compiled into
    one archive, the extension modules in their folder; and the interpreter's licence."""
    library = os.path.realpath(library)
    library_name = os.path.basename(library)
    staged.library(library, os.path.join(staged.staging, library_name))
    staged.add('%s/%s' % (layout.LIB, library_name), 'shared library', 'interpreter library',
               'interpreter:' + library_name)
    dynload = layout.inside_lib(layout.extension_folder())
    os.makedirs(os.path.join(staged.staging, dynload))
    for name, (origin, folder, relative, is_package) in sorted(modules.items()):
        if relative.endswith(common.EXTENSION_SUFFIX):
            staged.extension(os.path.join(folder, relative),
                             os.path.join(dynload, os.path.basename(relative)), name,
                                   'stdlib:' + relative)
    staged.module_archive(layout.standard_library_archive(), archive_entries(modules))
    licence = layout.interpreter_folder() + '/LICENSE.txt'
    shutil.copyfile(os.path.join(stdlib, 'LICENSE.txt'),
                    os.path.join(staged.staging, layout.inside_lib(licence)))
    staged.add(licence, 'licence', '-', 'stdlib:LICENSE.txt')


def lay_third_party(staged, left_out, modules):
    """The third-party ``modules``.  A package that holds an extension module ships as a folder,
    since a module inside a zip archive cannot be a package for a module outside it; so does one
    with data files, which its modules find beside their __file__.  The rest are compiled into
    one archive."""
    folder_name = layout.inside_lib(layout.THIRD_PARTY_FOLDER)
    as_folder = set(name.split('.')[0] for name, module in modules.items()
                    if module[2].endswith(common.EXTENSION_SUFFIX))
    package_data = third_party_data(modules, left_out)
    as_folder.update(package_data)
    for package, data in sorted(package_data.items()):
        origin = modules[package][0]
        for relative, path in data:
            staged.data(path, os.path.join(folder_name, relative),
                        '%s:%s' % (origin, relative))
    zipped = []
    for name, (origin, folder, relative, is_package) in sorted(modules.items()):
        source = os.path.join(folder, relative)
        target = os.path.join(folder_name, relative)
        if relative.endswith(common.EXTENSION_SUFFIX):
            staged.extension(source, target, name, '%s:%s' % (origin, relative))
        elif name.split('.')[0] in as_folder:
            common.write_if_changed(os.path.join(staged.staging, target + 'c'),
                                    compiled(read_source(source), relative))
            staged.add('%s/%sc' % (layout.LIB, target), 'module', name,
                       '%s:%s' % (origin, relative))
        else:
            zipped.append((name, (origin, folder, relative, is_package)))
    staged.module_archive(layout.THIRD_PARTY_ARCHIVE, archive_entries(dict(zipped)))


def replace(source, target):
    """Moves source over target; the folder also holds files built by others."""
    if os.path.isdir(target) and not os.path.islink(target):
        shutil.rmtree(target)
    os.rename(source, target)


def main(argv=None):
    options = common.parse_options(
        TOOL, argv, '%prog --library LIBPYTHON --engine DIR --compat DIR --modes FILE '
                    '--output DIR [--engine-path DIR]... [--module NAME]... [--program-name NAME] '
                    '[--left-out PATTERN]... [--data PACKAGE=PATH]... [--library-cache FILE] '
                    '[--debian-doc DIR]',
        'Lay the interpreter and the modules the engine reaches into a distribution.',
        [('library', dict(help='the interpreter library the launcher links')),
         ('output', dict(help='the folder to write (DIST/lib)')),
         ('program-name', dict(default='quendrill', help="the program's file name")),
         common.LIBRARY_CACHE_OPTION, notices.DEBIAN_DOC_OPTION] + common.ENGINE_OPTIONS +
        common.ENGINE_FILE_OPTIONS,
        ('library', 'engine', 'compat', 'modes', 'output'))
    return common.run_tool(TOOL, lambda: bundle(
        options.library, options.engine, options.compat, options.engine_path, options.modes,
        options.module, options.output, options.program_name, options.left_out, options.data,
        options.library_cache, options.debian_doc))


if __name__ == '__main__':
    sys.exit(main())

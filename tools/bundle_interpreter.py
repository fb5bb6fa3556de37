"""Lays the interpreter and every module the engine reaches into a distribution folder, so that the
launcher needs no Python installed.

    python2 -E -S bundle_interpreter.py --library LIBPYTHON --engine ENGINE_DIR \\
        --compat QUENDRILLENGINE_DIR --modes-header core/modes.h --output DIST/lib \\
        [--engine-path DIR]... [--module NAME]... [--program-name NAME] \\
        [--left-out PATTERN]... [--data PACKAGE=PATH]... [--library-cache FILE]

Run it with the interpreter the launcher is built for.  It writes OUTPUT:

    libpython2.X.so.1.0          the interpreter library
    python2X.zip                 the standard-library modules needed, compiled
    python2.X/lib-dynload/       the interpreter's extension modules among them
    python2.X/LICENSE.txt        the interpreter's licence
    site-packages.zip            the pure modules found in the --engine-path folders, compiled
    site-packages/               their extension modules, and the packages that hold some or
                                 have data files (their modules compiled, their data as it is)
    engine/                      the extension modules and the data files of the engine's
                                 packages, under their package folders (the engine archive names
                                 the extension modules; its importer loads them from here)
    manifest.txt                 every file and module of the distribution and where it came
                                 from, and every file left out

The engine's files are those of buildtools.engine_files: build inputs and the --left-out patterns
are left out, each --data file or folder is added to its package.  The modules are those that
the standard library's modulefinder reaches, along ENGINE_DIR and the --engine-path folders, from
every module of the engine's packages (the folders in ENGINE_DIR holding __init__.py), from the
compatibility package, from the names the launcher imports by name (read from core/modes.h), from
the whole encodings package (the interpreter looks codecs up by name at start-up), from each
--module and from the rows of HIDDEN_IMPORTS whose parents it reached.  The modules it reports
missing, but for those EXPLAINED_MISSING explains, are named in one warning.  A shared library
that a copied extension module links is copied beside it, and the module gets the run path
$ORIGIN, unless a Debian package provides it: the package then depends on that package
(dpkg-shlibdeps).  What ldd and dpkg answer is kept in the --library-cache file between builds.

Other files in OUTPUT are left alone.  The copied libraries lose their run paths, debug sections
and symbols that linking does not need; what the interpreter's own build compiled into their data
(its install prefix, which the launcher never reads since it always names the interpreter's home
itself) stays, since the linker shares string tails and no byte of it can be changed safely.  The
folder is written aside and moved into place, and its archive entries carry a fixed date, so that
the same inputs give the same bytes.
"""

import modulefinder
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from distutils import sysconfig

import buildtools
from buildtools import ENTRY_DATE, ToolError, compiled, read_source

ARCHIVE_NAME = 'pycompat27.pyd'
THIRD_PARTY_ARCHIVE = 'site-packages.zip'
THIRD_PARTY_FOLDER = 'site-packages'
ENGINE_EXTENSIONS = 'engine'
MANIFEST = 'manifest.txt'
# What CMake builds beside what this tool lays out, the program aside; the manifest names them too.
PROGRAM_FILES = [('core.so', 'launcher module'), ('lib/libquendrill-host.so', 'host library')]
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

BundleError = ToolError


def launcher_imports(modes_header):
    """The modules the launcher imports by name: the string literals of the line
    ``modules_imported_by_name[] = {...};`` of core/modes.h."""
    text = read_source(modes_header)
    line = re.search(r'modules_imported_by_name\[\]\s*=\s*\{([^}]*)\};', text)
    if line is None:
        raise BundleError('%s names no modules_imported_by_name' % modes_header)
    return re.findall(r'"([A-Za-z0-9_.]+)"', line.group(1))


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
        # buildtools.engine_files names their files.
        self.engine_files = os.path.abspath(engine_dir)
        self.added = [os.path.dirname(os.path.abspath(item.partition('=')[2]).rstrip(os.sep))
                      for item in added]

    def of_engine_file(self, path):
        """The origin of a file that buildtools.engine_files gives: 'engine:' and its path in
        the engine folder, or 'data[N]:' and its path in the folder of the Nth --data item."""
        if is_within(path, self.engine_files):
            return 'engine:' + os.path.relpath(path, self.engine_files)
        for index, folder in enumerate(self.added):
            if is_within(path, folder):
                return 'data[%d]:%s' % (index, os.path.relpath(path, folder))
        raise BundleError('%s lies in no folder of the engine' % path)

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


def find_modules(engine_dir, compat_dir, engine_path, roots, extra_modules, origins):
    """{dotted name: (origin, root folder, relative file, is a package)} of the modules the roots
    reach, and the sorted names modulefinder reports missing."""
    stdlib, folders = standard_library_path()
    # The compatibility package is the project's own, whatever the engine folder holds.
    compat_parent = tempfile.mkdtemp(prefix='bundle-compat-')
    try:
        os.symlink(os.path.realpath(compat_dir),
                   os.path.join(compat_parent, buildtools.COMPAT_PACKAGE))
        finder = modulefinder.ModuleFinder(
            path=[compat_parent, os.path.realpath(engine_dir)] +
            [os.path.realpath(folder) for folder in engine_path] + folders)
        for name in roots + list(extra_modules):
            try:
                finder.import_hook(name)
            except ImportError:
                if name in extra_modules:
                    raise BundleError('module %s not found' % name)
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
            entries.append((buildtools.source_name(name, is_package) + 'c', name, (origin, folder, relative)))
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
        raise BundleError('%s failed: %s' % (' '.join(command), output.strip()))
    return output


def copy_library(source, target):
    folder = os.path.dirname(target)
    if not os.path.isdir(folder):
        os.makedirs(folder)
    shutil.copyfile(source, target)
    os.chmod(target, 0755)
    run(['patchelf', '--remove-rpath', target])
    run(['strip', '--strip-unneeded', '--remove-section=.comment', target])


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
            lines = buildtools.read_source(path).splitlines()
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

    def look_up(self, kind, path, work):
        """The cached answer of ``work()`` for (kind, path); the answer is a string."""
        key = '%s %s %s' % (kind, self.stamp(path), path)
        if key not in self.entries:
            self.entries[key] = work()
            self.changed = True
        return self.entries[key]

    def save(self):
        if self.path and self.changed:
            lines = [self.FORMAT, self.database] + ['%s\t%s' % item
                                                     for item in sorted(self.entries.items())]
            buildtools.write_if_changed(self.path, '\n'.join(lines) + '\n')


def linked_libraries(path, cache):
    """{soname: resolved path or None} of the shared libraries ``path`` needs, as the dynamic
    loader finds them on this machine."""
    found = {}
    listing = cache.look_up('ldd', path, lambda: ' '.join(
        '%s=%s' % (match.group(1), '-' if match.group(2) == 'not found' else match.group(2))
        for match in [re.match(r'\s*(\S+) => (not found|\S+)', line)
                      for line in run(['ldd', path]).splitlines()] if match))
    for item in listing.split():
        soname, resolved = item.split('=', 1)
        found[soname] = None if resolved == '-' else resolved
    return found


def from_debian_package(path, cache):
    """Whether a Debian package installed on this machine provides the library at ``path``."""
    return cache.look_up('dpkg', path, lambda: 'yes' if dpkg_provides(path) else 'no') == 'yes'


def dpkg_provides(path):
    candidates = set([path, os.path.realpath(path)])
    for candidate in list(candidates):
        if candidate.startswith('/usr/'):
            candidates.add(candidate[len('/usr'):])
        else:
            candidates.add('/usr' + candidate)
    # One dpkg run for every name: each run reads the whole database.
    try:
        process = subprocess.Popen(['dpkg', '-S'] + sorted(candidates), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
    except OSError:
        return False
    output = process.communicate()[0]
    return any(': ' in line for line in output.splitlines())


class Layout(object):
    """The files laid into the staging folder, and the manifest rows that say where each came
    from."""

    def __init__(self, staging, cache):
        self.staging = staging
        self.cache = cache
        self.rows = []
        self.private = {}

    def add(self, location, kind, name, origin):
        self.rows.append((location, kind, name, origin))

    def data(self, source, relative_target, origin):
        """Copies a package's data file to where its module's __file__ points."""
        target = os.path.join(self.staging, relative_target)
        if not os.path.isdir(os.path.dirname(target)):
            os.makedirs(os.path.dirname(target))
        shutil.copyfile(source, target)
        os.chmod(target, 0644)
        self.add('lib/' + relative_target, 'package data', '-', origin)

    def extension(self, source, relative_target, name, origin):
        """Copies an extension module, and the private libraries it links beside it."""
        target = os.path.join(self.staging, relative_target)
        copy_library(source, target)
        self.add('lib/' + relative_target, 'extension module', name, origin)
        self.private_libraries(source, target, relative_target)

    def private_libraries(self, source, target, relative_target):
        private = []
        for soname, path in sorted(linked_libraries(source, self.cache).items()):
            if soname.startswith('libpython'):
                continue
            if path is None:
                raise BundleError('%s needs %s, which is not found' % (source, soname))
            if from_debian_package(path, self.cache):
                continue
            private.append((soname, path))
        if not private:
            return
        folder = os.path.dirname(relative_target)
        run(['patchelf', '--set-rpath', '$ORIGIN', target])
        for soname, path in private:
            relative = os.path.join(folder, soname)
            if relative in self.private:
                continue
            self.private[relative] = path
            copied = os.path.join(self.staging, relative)
            copy_library(path, copied)
            self.add('lib/' + relative, 'shared library', soname,
                     'private library of %s' % os.path.basename(relative_target))
            self.private_libraries(path, copied, relative)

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


def reached_modules(engine_dir, compat_dir, engine_path, modes_header, extra_modules, tool,
                    left_out=(), added=(), carried_otherwise=()):
    """(the files of the engine's packages (buildtools.engine_files, with ``left_out`` and
    ``added``), the Origins, and the modules found (find_modules)) of a distribution of the
    engine in ``engine_dir``; the modules not found that EXPLAINED_MISSING does not explain and
    the caller does not carry otherwise (``carried_otherwise``) are named in one warning line
    from ``tool``.  The single file (tools/make_onefile.py) carries what
    this finds, as the distribution folder does."""
    engine_dir = os.path.abspath(engine_dir)
    files = buildtools.engine_files(engine_dir, left_out, added)[0]
    if not files:
        raise BundleError('%s holds no engine package' % engine_dir)
    origins = Origins(engine_dir, compat_dir, engine_path, added)
    compat_modules = ['%s.%s' % (buildtools.COMPAT_PACKAGE, name[:-3])
                      for name in sorted(os.listdir(compat_dir)) if name.endswith('.py')]
    roots = ([buildtools.module_name(name) for name, path, kind in files if kind != 'data'] +
             compat_modules + launcher_imports(modes_header))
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
    buildtools.DEFAULT_LEFT_OUT) leaves out."""
    found = {}
    patterns = list(buildtools.DEFAULT_LEFT_OUT) + list(left_out)
    for name, (origin, folder, relative, is_package) in sorted(modules.items()):
        if origin.startswith('engine-path') and is_package and '.' not in name:
            files = buildtools.walk_package(os.path.join(folder, name), name, patterns)[0]
            data = [(archive_name, path) for archive_name, path, kind in files if kind == 'data']
            if data:
                found[name] = data
    return found


def bundle(library, engine_dir, compat_dir, engine_path, modes_header, extra_modules, output,
           program_name='quendrill', left_out=(), added=(), cache_path=None):
    files, origins, modules = reached_modules(engine_dir, compat_dir, engine_path, modes_header,
                                              extra_modules, 'bundle_interpreter.py', left_out,
                                              added)

    version = '%d.%d' % sys.version_info[:2]
    staging = os.path.join(output, '.bundle.tmp')
    if os.path.exists(staging):
        shutil.rmtree(staging)
    dynload = os.path.join('python' + version, 'lib-dynload')
    os.makedirs(os.path.join(staging, dynload))
    cache = LibraryCache(cache_path)
    layout = Layout(staging, cache)
    library = os.path.realpath(library)
    copy_library(library, os.path.join(staging, os.path.basename(library)))
    layout.add('lib/' + os.path.basename(library), 'shared library', 'interpreter library',
               'interpreter:' + os.path.basename(library))
    for location, kind in [(program_name, 'program')] + PROGRAM_FILES:
        layout.add(location, kind, '-', 'built')
    layout.add('lib/' + MANIFEST, 'manifest', '-', 'built')
    layout.add(ARCHIVE_NAME, 'engine archive', '-', 'built')

    # The engine: its archive, its extension modules beside it, and its data files where its
    # modules' __file__ points (the archive carries them too, for the loader's get_data).
    has_version = False
    for name, path, kind in files:
        origin = origins.of_engine_file(path)
        if kind == 'module':
            layout.add('%s/%sc' % (ARCHIVE_NAME, name), 'module', buildtools.module_name(name),
                       origin)
            has_version = has_version or name == 'Quendrill/version.py'
        elif kind == 'data':
            layout.add('%s/%s' % (ARCHIVE_NAME, name), 'package data', '-', origin)
            layout.data(path, os.path.join(ENGINE_EXTENSIONS, name), origin)
        else:
            layout.add('%s/%s' % (ARCHIVE_NAME, name), 'extension module entry',
                       buildtools.module_name(name), 'lib/%s/%s' % (ENGINE_EXTENSIONS, name))
            layout.extension(path, os.path.join(ENGINE_EXTENSIONS, name),
                             buildtools.module_name(name), origin)
    for name, path, pattern in buildtools.engine_files(engine_dir, left_out, added)[1]:
        layout.add('-', 'left out', pattern, origins.of_engine_file(path))
    if not has_version:
        layout.add(ARCHIVE_NAME + '/Quendrill/version.pyc', 'module', 'Quendrill.version',
                   'generated')
    for name in sorted(os.listdir(compat_dir)):
        if name.endswith('.py'):
            # engine/CMakeLists.txt ships every module of it compiled only.
            layout.add('%s/%sc' % (buildtools.COMPAT_PACKAGE, name), 'module',
                       '%s.%s' % (buildtools.COMPAT_PACKAGE, name[:-3]),
                       'compat:%s/%s' % (buildtools.COMPAT_PACKAGE, name))

    # The standard library and the third-party modules.
    stdlib = dict((n, m) for n, m in modules.items() if m[0] == 'stdlib')
    third_party = dict((n, m) for n, m in modules.items() if m[0].startswith('engine-path'))
    for name, (origin, folder, relative, is_package) in sorted(stdlib.items()):
        if relative.endswith(buildtools.EXTENSION_SUFFIX):
            layout.extension(os.path.join(folder, relative),
                             os.path.join(dynload, os.path.basename(relative)), name,
                             'stdlib:' + relative)
    stdlib_archive = 'python%d%d.zip' % sys.version_info[:2]
    entries = archive_entries(stdlib)
    write_archive(entries, os.path.join(staging, stdlib_archive))
    layout.add('lib/' + stdlib_archive, 'module archive', '-', 'built')
    for archive_name, name, (origin, folder, relative) in entries:
        layout.add('lib/%s/%s' % (stdlib_archive, archive_name), 'module', name,
                   '%s:%s' % (origin, relative))

    # A third-party package that holds an extension module ships as a folder, since a module
    # inside a zip archive cannot be a package for a module outside it; so does one with data
    # files, which its modules find beside their __file__.
    as_folder = set(name.split('.')[0] for name, module in third_party.items()
                    if module[2].endswith(buildtools.EXTENSION_SUFFIX))
    package_data = third_party_data(third_party, left_out)
    as_folder.update(package_data)
    for package, data in sorted(package_data.items()):
        origin = third_party[package][0]
        for relative, path in data:
            layout.data(path, os.path.join(THIRD_PARTY_FOLDER, relative),
                        '%s:%s' % (origin, relative))
    zipped = []
    for name, (origin, folder, relative, is_package) in sorted(third_party.items()):
        source = os.path.join(folder, relative)
        target = os.path.join(THIRD_PARTY_FOLDER, relative)
        if relative.endswith(buildtools.EXTENSION_SUFFIX):
            layout.extension(source, target, name, '%s:%s' % (origin, relative))
        elif name.split('.')[0] in as_folder:
            buildtools.write_if_changed(os.path.join(staging, target + 'c'),
                                        compiled(read_source(source), relative))
            layout.add('lib/%sc' % target, 'module', name, '%s:%s' % (origin, relative))
        else:
            zipped.append((name, (origin, folder, relative, is_package)))
    entries = archive_entries(dict(zipped))
    write_archive(entries, os.path.join(staging, THIRD_PARTY_ARCHIVE))
    layout.add('lib/' + THIRD_PARTY_ARCHIVE, 'module archive', '-', 'built')
    for archive_name, name, (origin, folder, relative) in entries:
        layout.add('lib/%s/%s' % (THIRD_PARTY_ARCHIVE, archive_name), 'module', name,
                   '%s:%s' % (origin, relative))

    shutil.copyfile(os.path.join(origins.stdlib, 'LICENSE.txt'),
                    os.path.join(staging, 'python' + version, 'LICENSE.txt'))
    layout.add('lib/python%s/LICENSE.txt' % version, 'licence', '-', 'stdlib:LICENSE.txt')
    layout.write_manifest(os.path.join(staging, MANIFEST))
    cache.save()
    for name in os.listdir(staging):
        replace(os.path.join(staging, name), os.path.join(output, name))
    os.rmdir(staging)


def replace(source, target):
    """Moves source over target; the folder also holds files built by others."""
    if os.path.isdir(target) and not os.path.islink(target):
        shutil.rmtree(target)
    os.rename(source, target)


def main(argv=None):
    options = buildtools.parse_options(
        argv, '%prog --library LIBPYTHON --engine DIR --compat DIR --modes-header FILE '
              '--output DIR [--engine-path DIR]... [--module NAME]... [--program-name NAME] '
              '[--left-out PATTERN]... [--data PACKAGE=PATH]... [--library-cache FILE]',
        'Lay the interpreter and the modules the engine reaches into a distribution.',
        [('library', dict(help='the interpreter library the launcher links')),
         ('engine', dict(help="the folder holding the engine's packages")),
         ('compat', dict(help='the compatibility package folder (quendrillengine)')),
         ('engine-path', dict(action='append', default=[],
                              help='a folder of third-party modules the engine imports')),
         ('modes-header', dict(help='core/modes.h, which names the modules imported by name')),
         ('output', dict(help='the folder to write (DIST/lib)')),
         ('module', dict(action='append', default=[],
                         help='one more module the engine needs')),
         ('program-name', dict(default='quendrill', help="the program's file name")),
         ('left-out', dict(action='append', default=[],
                           help='a pattern of package files not to ship')),
         ('data', dict(action='append', default=[],
                       help='PACKAGE=PATH: a file or folder to ship in a package')),
         ('library-cache', dict(help='the file keeping library look-ups between builds'))],
        ('library', 'engine', 'compat', 'modes-header', 'output'))
    return buildtools.run_tool('bundle_interpreter.py', lambda: bundle(
        options.library, options.engine, options.compat, options.engine_path,
        options.modes_header, options.module, options.output, options.program_name,
        options.left_out, options.data, options.library_cache))


if __name__ == '__main__':
    sys.exit(main())

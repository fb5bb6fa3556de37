"""What the build tools share: compiled-module bytes, writing only what changed, their command
lines, the compatibility package and the files of the engine's packages.  It runs on Python 2.6
and 2.7.
"""

import fnmatch
import imp
import marshal
import optparse
import os
import subprocess
import sys
import tempfile

# The earliest date a zip entry can carry.
ENTRY_DATE = (1980, 1, 1, 0, 0, 0)
# The compatibility package is always the project's own, whatever an engine folder holds.
COMPAT_PACKAGE = 'quendrillengine'
COMPAT_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__)))), 'engine', COMPAT_PACKAGE)
# The suffix of an extension module on the target system (the Windows build's tools make it .pyd),
# and files that are build leftovers, never shipped.
EXTENSION_SUFFIX = '.so'
LEFTOVER_SUFFIXES = ('.pyc', '.pyo', '~', '.swp', '.swo', '.bak', '.orig', '.rej')
LEFTOVER_FOLDERS = ('__pycache__', 'CVS')
# What builds a package's extension modules, not what it runs with: left out unless a team ships it
# (see left_out_by for the patterns).
DEFAULT_LEFT_OUT = ('*.c', '*.h', '*.o', '*.pyx', 'Makefile', '/setup.py')


class ToolError(Exception):
    """A failure a tool reports in one line and status 1."""


class CompileError(ToolError):
    pass


def read_bytes(path):
    handle = open(path, 'rb')
    try:
        return handle.read()
    finally:
        handle.close()


def read_source(path):
    f = open(path, 'rU')
    try:
        return f.read()
    finally:
        f.close()


def source_name(module, is_package):
    """The file name, relative to the top of the module search, of the source of ``module``: the
    name the distribution compiles it under, and, with a 'c' added, the name of its .pyc."""
    return module.replace('.', '/') + ('/__init__.py' if is_package else '.py')


def compat_module(name):
    """The module ``name`` of the compatibility package, which defines the formats its importer
    reads: the one this process imported already, or else the project's own."""
    full_name = COMPAT_PACKAGE + '.' + name
    if COMPAT_PACKAGE not in sys.modules:
        imp.load_module(COMPAT_PACKAGE, None, COMPAT_DIR, ('', '', imp.PKG_DIRECTORY))
    __import__(full_name)
    return sys.modules[full_name]


def compat_modules(compat_dir):
    """(dotted name, file name) of every module of the compatibility package in ``compat_dir``,
    sorted by file name: the package ships each of them."""
    return [(COMPAT_PACKAGE if name == '__init__.py' else '%s.%s' % (COMPAT_PACKAGE, name[:-3]),
             name) for name in sorted(os.listdir(compat_dir)) if name.endswith('.py')]


def code_object(source, name):
    """The code of the module whose text is ``source``; tracebacks name it ``name``."""
    if not source.endswith('\n'):
        source += '\n'
    try:
        return compile(source, name, 'exec')
    except (SyntaxError, TypeError), e:
        raise CompileError('cannot compile %s: %s: %s' % (name, type(e).__name__, e))


def marshalled(source, name):
    """The marshalled code of the module whose text is ``source``, without a compiled file's
    header; tracebacks name it ``name``."""
    return marshal.dumps(code_object(source, name))


def compiled(source, name):
    """The bytes of the compiled file of the module whose text is ``source``; tracebacks name it
    ``name``."""
    return compat_module('archive_importer').compiled_module(code_object(source, name))


def write_if_changed(path, data):
    """Writes ``data`` to ``path`` unless the file holds it already; through a temporary file
    renamed over ``path``, so a reader never sees half of it."""
    try:
        f = open(path, 'rb')
        try:
            if f.read() == data:
                return
        finally:
            f.close()
    except IOError:
        pass
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        os.makedirs(folder)
    handle, temporary = tempfile.mkstemp(prefix='.' + os.path.basename(path) + '.', suffix='.tmp',
                                         dir=folder)
    try:
        f = os.fdopen(handle, 'wb')
        try:
            f.write(data)
        finally:
            f.close()
        # mkstemp makes the file private; give it the usual permissions.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0666 & ~umask)
        os.rename(temporary, path)
    except:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise


def dynamic_symbols(paths, which):
    """{path: the names of the dynamic symbols that the ELF file defines (``which`` 'defined') or
    needs ('undefined')} of ``paths``, from one nm run: a process start costs more than nm's work
    on a file."""
    paths = sorted(set(paths))
    if not paths:
        return {}
    process = subprocess.Popen(['nm', '-D', '--print-file-name', '--%s-only' % which, '--'] + paths,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    output, errors = process.communicate()
    if process.returncode != 0:
        raise ToolError('nm cannot read %s: %s' % (', '.join(paths), errors.strip()))
    symbols = dict((path, set()) for path in paths)
    # Each line is "path:value type name"; the longest path first, as one may begin another.
    by_length = sorted(paths, key=len, reverse=True)
    for line in output.splitlines():
        named = [path for path in by_length if line.startswith(path + ':')]
        if not named:
            raise ToolError('nm printed a line that names none of %s: %s' % (', '.join(paths), line))
        fields = line[len(named[0]) + 1:].split()
        if fields:
            symbols[named[0]].add(fields[-1].split('@')[0])
    return symbols


def parse_options(tool, argv, usage, description, options, required, check=None):
    """The options of the command line of ``tool``.  ``options`` holds (name, optparse keywords)
    pairs; each name in ``required`` must be given; ``check``, given the options, returns what is
    wrong with them or None.  Usage errors end the process with status 2."""
    parser = optparse.OptionParser(prog=tool, usage=usage, description=description)
    for name, keywords in options:
        parser.add_option('--' + name, **keywords)
    values, arguments = parser.parse_args(argv)
    if arguments:
        parser.error('unexpected arguments: %s' % ' '.join(arguments))
    for name in required:
        if getattr(values, name.replace('-', '_')) in (None, ''):
            parser.error('--%s is required' % name)
    problem = check and check(values)
    if problem:
        parser.error(problem)
    return values


# The options of every tool that finds the modules an engine reaches (parse_options pairs).
ENGINE_OPTIONS = [
    ('engine', dict(help="the folder holding the engine's packages")),
    ('compat', dict(help='the compatibility package folder (quendrillengine)')),
    ('engine-path', dict(action='append', default=[],
                         help='a folder of third-party modules the engine imports')),
    ('modes', dict(help="the mode table's Python module, which names the modules imported by name")),
    ('module', dict(action='append', default=[], help='one more module the engine needs')),
]
# The options of every tool that lays the engine's package files out (parse_options pairs).
ENGINE_FILE_OPTIONS = [
    ('left-out', dict(action='append', default=[], help='a pattern of package files not to ship')),
    ('data', dict(action='append', default=[],
                  help='PACKAGE=PATH: a file or folder to ship in a package')),
]
# The option of every tool that asks ldd and dpkg about shared libraries (bundle.LibraryCache).
LIBRARY_CACHE_OPTION = ('library-cache', dict(help='the file keeping library look-ups between builds'))


def run_tool(tool, work):
    """Calls ``work`` and returns its status (0 when it returns None); a ToolError or an
    environment error is reported as ``TOOL: error: REASON`` on standard error, with status 1."""
    try:
        return work() or 0
    except (ToolError, EnvironmentError), e:
        sys.stderr.write('%s: error: %s\n' % (tool, e))
        return 1


def is_leftover(name):
    return name.startswith('.') or name.endswith(LEFTOVER_SUFFIXES) or \
        (name.startswith('#') and name.endswith('#'))


def engine_packages(engine_dir):
    """The top-level packages in ``engine_dir``, sorted: folders holding __init__.py, the
    compatibility package left out."""
    if not os.path.isdir(engine_dir):
        raise ToolError('%s is not a folder' % engine_dir)
    return [name for name in sorted(os.listdir(engine_dir))
            if name != COMPAT_PACKAGE and not is_leftover(name) and
            os.path.isfile(os.path.join(engine_dir, name, '__init__.py'))]


def left_out_by(archive_name, patterns):
    """The first of ``patterns`` that leaves out the file at ``archive_name`` (its '/'-separated
    path from the engine folder, its top-level package first), or None.  A pattern starting with
    '/' is matched against the path inside the top-level package (so '/setup.py' is only the
    package root's), any other pattern holding '/' against the whole path, any other against the
    file's name."""
    inside = archive_name.split('/', 1)[1]
    name = archive_name.rsplit('/', 1)[1]
    for pattern in patterns:
        if pattern.startswith('/'):
            subject, match = inside, pattern[1:]
        elif '/' in pattern:
            subject, match = archive_name, pattern
        else:
            subject, match = name, pattern
        if fnmatch.fnmatchcase(subject, match):
            return pattern
    return None


def walk_package(root, archive_root, patterns):
    """(files, left out) of the package folder ``root``, as engine_files gives them, with archive
    names starting with ``archive_root``."""
    found = []
    left_out = []
    for directory, subdirs, files in os.walk(root):
        subdirs[:] = sorted(name for name in subdirs
                            if not is_leftover(name) and name not in LEFTOVER_FOLDERS)
        in_package = os.path.isfile(os.path.join(directory, '__init__.py'))
        for name in sorted(files):
            if is_leftover(name):
                continue
            path = os.path.join(directory, name)
            relative = '/'.join(os.path.relpath(path, root).split(os.sep))
            archive_name = archive_root + '/' + relative
            pattern = left_out_by(archive_name, patterns)
            if pattern is not None:
                left_out.append((archive_name, path, pattern))
            elif name.endswith('.py'):
                if in_package:
                    found.append((archive_name, path, 'module'))
            elif name.endswith(EXTENSION_SUFFIX) and in_package:
                found.append((archive_name, path, 'extension'))
            else:
                found.append((archive_name, path, 'data'))
    return found, left_out


def added_data(added):
    """(archive name, path, 'data') of the files that ``added`` adds to packages: each item is
    'PACKAGE=PATH' (a dotted package name and a file or folder, which goes into the package's folder
    under its own name, subfolders included)."""
    found = []
    for item in added:
        package, separator, source = item.partition('=')
        if not separator or not package or not source:
            raise ToolError('data to add must be PACKAGE=PATH, not %r' % item)
        source = os.path.abspath(source)
        target = package.replace('.', '/') + '/' + os.path.basename(source.rstrip(os.sep))
        if os.path.isfile(source):
            found.append((target, source, 'data'))
        elif os.path.isdir(source):
            for directory, subdirs, files in os.walk(source):
                subdirs[:] = sorted(name for name in subdirs if not is_leftover(name))
                for name in sorted(files):
                    if not is_leftover(name):
                        path = os.path.join(directory, name)
                        found.append((target + '/' + '/'.join(
                            os.path.relpath(path, source).split(os.sep)), path, 'data'))
        else:
            raise ToolError('data to add %s is neither a file nor a folder' % source)
    return found


def engine_files(engine_dir, left_out_patterns=(), added=()):
    """(files, left out) of the engine's packages.  files are (archive name, path, kind) of every
    file they ship, sorted by archive name; kind is 'module' (Python source in a package folder),
    'extension' (an extension module) or 'data' (any other file under a package folder,
    subfolders included, and the files ``added`` adds, see added_data).  Build leftovers, hidden
    files and Python source outside package folders are never shipped; left out are (archive name,
    path, pattern) of the files that DEFAULT_LEFT_OUT or ``left_out_patterns`` leave out."""
    patterns = list(DEFAULT_LEFT_OUT) + list(left_out_patterns)
    found = []
    left_out = []
    for package in engine_packages(engine_dir):
        package_found, package_left_out = walk_package(os.path.join(engine_dir, package), package,
                                                       patterns)
        found.extend(package_found)
        left_out.extend(package_left_out)
    found.extend(added_data(added))
    names = [name for name, path, kind in found]
    if len(set(names)) != len(names):
        raise ToolError('added data names a file the engine ships already: %s' % ', '.join(
            sorted(set(name for name in names if names.count(name) > 1))))
    return sorted(found), sorted(left_out)


def module_name(archive_name):
    """The dotted name of the module in ``archive_name`` (a .py or extension file)."""
    stem = archive_name.rsplit('.', 1)[0]
    if stem.endswith('/__init__'):
        stem = stem[:-len('/__init__')]
    return stem.replace('/', '.')

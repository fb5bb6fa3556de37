"""Lays the interpreter into a distribution folder, so that the launcher needs no Python installed.

    python2 -E -S bundle_interpreter.py --library LIBPYTHON --engine ENGINE_DIR \\
        --output DIST/lib [--module NAME]...

Run it with the interpreter the launcher is built for.  It writes OUTPUT:

    libpython2.X.so.1.0          the interpreter library
    python2X.zip                 the standard-library modules needed, compiled
    python2.X/lib-dynload/       the interpreter's extension modules among them
    python2.X/LICENSE.txt        the interpreter's licence

The modules are those that the standard library's modulefinder reaches from the engine's packages
(every module under ENGINE_DIR), from the names the launcher imports by name, from the whole
encodings package (the interpreter looks codecs up by name at start-up) and from each --module.

Other files in OUTPUT are left alone.  The copied libraries lose their run
paths, debug sections and symbols that linking does not need; what the interpreter's own build
compiled into their data (its install prefix, which the launcher never reads since it always names
the interpreter's home itself) stays, since the linker shares string tails and no byte of it can be
changed safely.  The folder is written aside and moved into place, and its archive entries carry
a fixed date, so that the same inputs give the same bytes.
"""

import imp
import marshal
import modulefinder
import optparse
import os
import shutil
import struct
import subprocess
import sys
import zipfile
from distutils import sysconfig

# Imported by name by the launcher module, the host and the engine's compatibility hook.
LAUNCHER_IMPORTS = ['os', 'sys', 'traceback', 'binascii', 'encodings']
# The earliest date a zip entry can carry.
ENTRY_DATE = (1980, 1, 1, 0, 0, 0)


class BundleError(Exception):
    pass


def engine_modules(engine_dir):
    """The dotted names of every module in the packages under engine_dir."""
    names = []
    for directory, subdirs, files in os.walk(engine_dir):
        subdirs[:] = sorted(d for d in subdirs
                            if os.path.isfile(os.path.join(directory, d, '__init__.py')))
        if directory != engine_dir and not os.path.isfile(os.path.join(directory, '__init__.py')):
            continue
        package = os.path.relpath(directory, engine_dir).replace(os.sep, '.')
        for name in sorted(files):
            if not name.endswith('.py') or directory == engine_dir:
                continue
            stem = name[:-3]
            names.append(package if stem == '__init__' else package + '.' + stem)
    return names


def standard_library_path():
    """The interpreter's own module folders, without site-packages."""
    stdlib = os.path.realpath(sysconfig.get_python_lib(standard_lib=True))
    folders = []
    for entry in sys.path:
        real = os.path.realpath(entry) if entry else ''
        if real.startswith(stdlib) and 'site-packages' not in real.split(os.sep):
            folders.append(real)
    return stdlib, folders


def find_modules(engine_dir, extra_modules):
    """{dotted name: (file, is a package)} of the standard-library modules that the roots
    reach."""
    stdlib, folders = standard_library_path()
    finder = modulefinder.ModuleFinder(path=[engine_dir] + folders)
    for name in engine_modules(engine_dir) + LAUNCHER_IMPORTS + list(extra_modules):
        try:
            finder.import_hook(name)
        except ImportError:
            if name in extra_modules:
                raise BundleError('module %s not found' % name)
    finder.import_hook('encodings', None, ['*'])
    found = {}
    for name, module in finder.modules.items():
        path = module.__file__
        if path and os.path.realpath(path).startswith(stdlib + os.sep):
            found[name] = (os.path.realpath(path), module.__path__ is not None)
    return found


def compiled(path, archive_name):
    """The .pyc bytes of a source file; tracebacks name it by its archive name."""
    handle = open(path, 'U')
    try:
        source = handle.read()
    finally:
        handle.close()
    if not source.endswith('\n'):
        source += '\n'
    code = compile(source, archive_name, 'exec')
    return imp.get_magic() + struct.pack('<I', 0) + marshal.dumps(code)


def write_archive(modules, output):
    """Writes the source modules, compiled, under the names they are imported by."""
    entries = []
    for name, (path, is_package) in modules.items():
        if path.endswith('.py'):
            relative = name.replace('.', '/') + ('/__init__.py' if is_package else '.py')
            entries.append((relative, path))
    archive = zipfile.ZipFile(output, 'w', zipfile.ZIP_STORED)
    try:
        for relative, path in sorted(entries):
            entry = zipfile.ZipInfo(relative + 'c', ENTRY_DATE)
            entry.external_attr = 0o644 << 16
            archive.writestr(entry, compiled(path, relative))
    finally:
        archive.close()


def run(command):
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = process.communicate()[0]
    if process.returncode != 0:
        raise BundleError('%s failed: %s' % (' '.join(command), output.strip()))


def copy_library(source, target):
    shutil.copyfile(source, target)
    os.chmod(target, 0o755)
    run(['patchelf', '--remove-rpath', target])
    run(['strip', '--strip-unneeded', '--remove-section=.comment', target])


def bundle(library, engine_dir, extra_modules, output):
    modules = find_modules(os.path.abspath(engine_dir), extra_modules)
    stdlib = standard_library_path()[0]
    version = '%d.%d' % sys.version_info[:2]
    staging = os.path.join(output, '.bundle.tmp')
    if os.path.exists(staging):
        shutil.rmtree(staging)
    dynload = os.path.join(staging, 'python' + version, 'lib-dynload')
    os.makedirs(dynload)
    library = os.path.realpath(library)
    copy_library(library, os.path.join(staging, os.path.basename(library)))
    for path, is_package in sorted(modules.values()):
        if path.endswith('.so'):
            copy_library(path, os.path.join(dynload, os.path.basename(path)))
    write_archive(modules,
                  os.path.join(staging, 'python%d%d.zip' % sys.version_info[:2]))
    shutil.copyfile(os.path.join(stdlib, 'LICENSE.txt'),
                    os.path.join(staging, 'python' + version, 'LICENSE.txt'))
    for name in os.listdir(staging):
        replace(os.path.join(staging, name), os.path.join(output, name))
    os.rmdir(staging)


def replace(source, target):
    """Moves source over target; the folder also holds files built by others."""
    if os.path.isdir(target) and not os.path.islink(target):
        shutil.rmtree(target)
    os.rename(source, target)


def main(argv=None):
    parser = optparse.OptionParser(
        usage='%prog --library LIBPYTHON --engine DIR --output DIR [--module NAME]...')
    parser.add_option('--library', help='the interpreter library the launcher links')
    parser.add_option('--engine', help='the folder holding the engine packages')
    parser.add_option('--output', help='the folder to write (DIST/lib)')
    parser.add_option('--module', action='append', default=[],
                      help='one more standard-library module the engine needs')
    options, arguments = parser.parse_args(argv)
    if arguments:
        parser.error('unexpected arguments: %s' % ' '.join(arguments))
    for name in ('library', 'engine', 'output'):
        if not getattr(options, name):
            parser.error('--%s is required' % name)
    try:
        bundle(options.library, options.engine, options.module, options.output)
    except (BundleError, EnvironmentError) as e:
        sys.stderr.write('bundle_interpreter.py: error: %s\n' % e)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())

"""Lays the Windows interpreter and every module the engine reaches into the Windows distribution
folder, as quendrilltools.bundle does for Linux, with the modules found the same way but in
the Windows interpreter's own standard library.

    python2 -E -S -m quendrilltools.windows_bundle --stdlib LIB --dll python27.dll \\
        --engine ENGINE_DIR --compat QUENDRILLENGINE_DIR --modes MODES.py --output DIST \\
        [--engine-path DIR]... [--module NAME]... [--extension NAME.pyd]... \\
        [--left-out PATTERN]... [--data PACKAGE=PATH]... [--link-map NAME.map]... \\
        [--notice-source NAME=FOLDER]... [--debian-doc DIR]

It writes into OUTPUT:

    python27.dll                 the interpreter
    lib/python27.zip             the standard-library modules needed, compiled
    lib/NAME.pyd                 the interpreter's extension modules (each --extension)
    lib/LICENSE.txt              the interpreter's licence
    lib/licences/                the notices of the third-party code that the binaries whose
                                 link maps are given link in (quendrilltools.notices)
    lib/site-packages.zip        the pure modules found in the --engine-path folders, compiled
    lib/site-packages/           their extension modules (NAME.pyd) with the private DLLs they
                                 import, and the packages that hold some or have data files, as
                                 quendrilltools.bundle lays them out on Linux
    lib/engine/P/Q/...           the engine packages' extension modules (NAME.pyd) and data files,
                                 where their modules' __file__ points, as on Linux
    lib/manifest.txt             every file and module of the distribution and where it came from

Run it with a Python 2.7 interpreter: the modules are compiled for 2.7, whose compiled form is the
same on every system.
"""

import os
import re
import shutil
import struct
import sys

from quendrilltools import bundle as bundler, common, layout, notices
from quendrilltools.common import ToolError
from quendrilltools.onefile import pe_imported_libraries

TOOL = 'quendrilltools.windows_bundle'

PROGRAM_FILES = [('quendrill.exe', 'program'), ('quendrill-host.dll', 'host library'),
                 ('core.pyd', 'launcher module'), ('python27.dll', 'interpreter library')]
# The Windows interpreter is 2.7's.
STDLIB_ARCHIVE = layout.standard_library_archive((2, 7))


def built_in_modules(config_source):
    """The names of the modules built into the interpreter: the entries of the table in PC/config.c."""
    return re.findall(r'\{"([A-Za-z0-9_]+)", *init', common.read_source(config_source))


def search_windows_library(stdlib, extensions):
    """Makes quendrilltools.bundle look for modules in the Windows standard library ``stdlib``,
    not the running one's, with those that the interpreter has built in or as one of its extension
    modules ``extensions`` (paths or names) not missing, and extension modules by their Windows
    suffix."""
    stdlib = os.path.realpath(stdlib)
    common.EXTENSION_SUFFIX = '.pyd'
    bundler.standard_library_path = lambda: (stdlib, [stdlib])
    present = set(built_in_modules(os.path.join(os.path.dirname(stdlib), 'PC', 'config.c')))
    present.update(os.path.splitext(os.path.basename(extension))[0] for extension in extensions)
    find_modules = bundler.find_modules

    def find_modules_of_windows(*args):
        found, missing = find_modules(*args)
        return found, [name for name in missing if name not in present]
    bundler.find_modules = find_modules_of_windows
    add_hidden_imports = bundler.add_hidden_imports

    def add_hidden_imports_of_windows(finder):
        # The search finds no .pyd: those of the interpreter that it reached count as found, so
        # that what they import from C is bundled too.
        reached = [name for name in present if name in finder.badmodules and name not in finder.modules]
        for name in reached:
            finder.modules[name] = None
        try:
            add_hidden_imports(finder)
        finally:
            for name in reached:
                del finder.modules[name]
    bundler.add_hidden_imports = add_hidden_imports_of_windows
    return stdlib


class WindowsStaging(bundler.Staging):
    """Staged files of the Windows folder: an extension module is copied as it was built, with
    the private DLLs it imports, those that lie beside it where it came from, again beside it.
    The interpreter loads an extension module by its full path with the altered search order
    (LoadLibraryEx with LOAD_WITH_ALTERED_SEARCH_PATH, Python/dynload_win.c), so the loader
    looks for the DLLs it imports in its own folder first; the others are Windows' own or the
    interpreter's, which the process has loaded already.  A DLL inside a package's folder is
    already laid out there with the package's data files."""

    def __init__(self, staging):
        bundler.Staging.__init__(self, staging, None)

    def extension(self, source, relative_target, name, origin):
        self.copy(source, relative_target)
        self.add('%s/%s' % (layout.LIB, relative_target), 'extension module', name, origin)
        self.private_libraries(source, relative_target)

    def copy(self, source, relative_target):
        target = os.path.join(self.staging, relative_target)
        if not os.path.isdir(os.path.dirname(target)):
            os.makedirs(os.path.dirname(target))
        shutil.copyfile(source, target)

    def private_libraries(self, source, relative_target):
        folder = os.path.dirname(source)
        beside = dict((name.lower(), name) for name in os.listdir(folder))
        try:
            imported_libraries = pe_imported_libraries(common.read_bytes(source))
        except (ToolError, struct.error, ValueError):
            raise ToolError('%s is not a Windows x64 extension module' % source)
        for imported in imported_libraries:
            file_name = beside.get(imported.lower())
            relative = os.path.join(os.path.dirname(relative_target), file_name or '')
            if (file_name is None or imported.lower().startswith('python') or
                    relative in self.private or
                    os.path.exists(os.path.join(self.staging, relative))):
                continue
            self.private[relative] = os.path.join(folder, file_name)
            self.copy(self.private[relative], relative)
            self.add('%s/%s' % (layout.LIB, relative), 'shared library', file_name,
                     'private library of %s' % os.path.basename(relative_target))
            self.private_libraries(self.private[relative], relative)


def bundle(stdlib, dll, extensions, engine_dir, compat_dir, engine_path, modes,
           extra_modules, output, left_out=(), added=(), found_notices=None):
    stdlib = search_windows_library(stdlib, extensions)
    files, origins, modules = bundler.reached_modules(
        engine_dir, compat_dir, engine_path, modes, extra_modules, TOOL, left_out, added)
    lib = os.path.join(output, 'lib')
    staging = os.path.join(output, '.bundle.tmp')
    if os.path.exists(staging):
        shutil.rmtree(staging)
    os.makedirs(staging)
    rows = []
    for location, kind in PROGRAM_FILES:
        rows.append((location, kind, '-', 'built'))
    rows.append((layout.MANIFEST, 'manifest', '-', 'built'))
    rows.append((layout.ENGINE_ARCHIVE, 'engine archive', '-', 'built'))
    for name, path, kind in files:
        if kind == 'module':
            rows.append(('%s/%sc' % (layout.ENGINE_ARCHIVE, name), 'module',
                         common.module_name(name), 'engine:' + name))
        elif kind == 'data':
            rows.append(('%s/%s' % (layout.ENGINE_ARCHIVE, name), 'package data', '-',
                         'engine:' + name))
            rows.append(('%s/%s' % (layout.ENGINE_FOLDER, name), 'package data', '-',
                         origins.of_engine_file(path)))
        else:
            rows.append(('%s/%s' % (layout.ENGINE_ARCHIVE, name), 'extension module entry',
                         common.module_name(name), '%s/%s' % (layout.ENGINE_FOLDER, name)))
            rows.append(('%s/%s' % (layout.ENGINE_FOLDER, name), 'extension module',
                         common.module_name(name), origins.of_engine_file(path)))
        if kind != 'module':
            target = os.path.join(staging, layout.inside_lib(layout.ENGINE_FOLDER), *name.split('/'))
            if not os.path.isdir(os.path.dirname(target)):
                os.makedirs(os.path.dirname(target))
            shutil.copyfile(path, target)

    stdlib_modules = dict((n, m) for n, m in modules.items() if m[0] == 'stdlib')
    entries = bundler.archive_entries(stdlib_modules)
    bundler.write_archive(entries, os.path.join(staging, layout.inside_lib(STDLIB_ARCHIVE)))
    rows.append((STDLIB_ARCHIVE, 'module archive', '-', 'built'))
    for archive_name, name, (origin, folder, relative) in entries:
        rows.append(('%s/%s' % (STDLIB_ARCHIVE, archive_name), 'module', name,
                     '%s:%s' % (origin, relative)))

    third_party = WindowsStaging(staging)
    bundler.lay_third_party(third_party, left_out, dict(
        (n, m) for n, m in modules.items() if m[0].startswith('engine-path')))
    rows.extend(third_party.rows)

    for extension in sorted(extensions):
        name = os.path.basename(extension)
        common.write_if_changed(os.path.join(staging, name), common.read_bytes(extension))
        rows.append(('%s/%s' % (layout.LIB, name), 'extension module', name[:-len('.pyd')], 'interpreter:' + name))
    shutil.copyfile(os.path.join(os.path.dirname(stdlib), 'LICENSE'),
                    os.path.join(staging, 'LICENSE.txt'))
    rows.append(('%s/LICENSE.txt' % layout.LIB, 'licence', '-', 'interpreter:LICENSE'))
    if found_notices:
        rows.extend(found_notices.lay(
            os.path.join(staging, layout.inside_lib(layout.NOTICE_FOLDER)), layout.NOTICE_FOLDER))
    lines = ['# Every file of this distribution and every module in its archives: where it\n',
             '# lies, what it is, its module name, where it came from. Tab-separated, sorted by\n',
             '# where it lies.\n',
             '# location\tkind\tname\torigin\n']
    lines.extend('\t'.join(row) + '\n' for row in sorted(rows))
    common.write_if_changed(os.path.join(staging, layout.inside_lib(layout.MANIFEST)), ''.join(lines))

    laid = set()
    for directory, subdirs, names in os.walk(staging):
        for name in names:
            relative = os.path.relpath(os.path.join(directory, name), staging)
            common.write_if_changed(os.path.join(lib, relative),
                                    common.read_bytes(os.path.join(staging, relative)))
            laid.add(relative)
    shutil.rmtree(staging)
    # What an earlier build laid out for the engine, the third-party modules or as notices, and
    # this one does not is gone.
    for folder in (layout.ENGINE_FOLDER, layout.THIRD_PARTY_FOLDER, layout.NOTICE_FOLDER):
        for directory, subdirs, names in os.walk(os.path.join(output, folder), topdown=False):
            for name in names:
                if os.path.relpath(os.path.join(directory, name), lib) not in laid:
                    os.remove(os.path.join(directory, name))
            if not os.listdir(directory):
                os.rmdir(directory)
    common.write_if_changed(os.path.join(output, 'python27.dll'), common.read_bytes(dll))


def main(argv=None):
    options = common.parse_options(
        TOOL, argv, '%prog --stdlib LIB --dll python27.dll --engine DIR --compat DIR --modes FILE '
              '--output DIST [--engine-path DIR]... [--module NAME]... [--extension NAME.pyd]... '
              '[--link-map NAME.map]... [--notice-source NAME=FOLDER]... [--debian-doc DIR]',
        'Lay the Windows interpreter and the modules the engine reaches into a distribution.',
        [('stdlib', dict(help="the Windows interpreter's Lib folder")),
         ('dll', dict(help='python27.dll')),
         ('output', dict(help='the distribution folder')),
         ('extension', dict(action='append', default=[],
                            help="one of the interpreter's extension modules"))] +
        common.ENGINE_OPTIONS + common.ENGINE_FILE_OPTIONS + notices.NOTICE_OPTIONS,
        ('stdlib', 'dll', 'engine', 'compat', 'modes', 'output'))
    return common.run_tool(TOOL, lambda: bundle(
        options.stdlib, options.dll, options.extension, options.engine, options.compat,
        options.engine_path, options.modes, options.module, options.output,
        options.left_out, options.data, notices.from_options(notices.WINDOWS, options)))


if __name__ == '__main__':
    sys.exit(main())

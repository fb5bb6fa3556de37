"""Lays the Windows interpreter and every module the engine reaches into the Windows distribution
folder, as tools/bundle_interpreter.py does for Linux, with the modules found the same way but in
the Windows interpreter's own standard library.

    python2 -E -S bundle_interpreter.py --stdlib LIB --dll python27.dll --engine ENGINE_DIR \\
        --compat QUENDRILLENGINE_DIR --modes-header core/modes.h --output DIST \\
        [--engine-path DIR]... [--module NAME]... [--extension NAME.pyd]... [--left-out PATTERN]...
        [--data PACKAGE=PATH]...

It writes into OUTPUT:

    python27.dll                 the interpreter
    lib/python27.zip             the standard-library modules needed, compiled
    lib/NAME.pyd                 the interpreter's extension modules (each --extension)
    lib/LICENSE.txt              the interpreter's licence
    lib/site-packages.zip        the pure modules found in the --engine-path folders, compiled
    lib/engine/P/Q/...           the engine packages' extension modules (NAME.pyd) and data files,
                                 where their modules' __file__ points, as on Linux
    lib/manifest.txt             every file and module of the distribution and where it came from

Run it with a Python 2.7 interpreter: the modules are compiled for 2.7, whose compiled form is the
same on every system.
"""

import os
import re
import shutil
import sys

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, 'tools')
sys.path.insert(0, TOOLS)

import buildtools  # noqa: E402
import bundle_interpreter  # noqa: E402

PROGRAM_FILES = [('quendrill.exe', 'program'), ('quendrill-host.dll', 'host library'),
                 ('core.pyd', 'launcher module'), ('python27.dll', 'interpreter library')]
STDLIB_ARCHIVE = 'python27.zip'
ENGINE_FOLDER = bundle_interpreter.ENGINE_EXTENSIONS


def built_in_modules(config_source):
    """The names of the modules built into the interpreter: the entries of the table in PC/config.c."""
    return re.findall(r'\{"([A-Za-z0-9_]+)", *init', buildtools.read_source(config_source))


def search_windows_library(stdlib, extensions):
    """Makes tools/bundle_interpreter.py look for modules in the Windows standard library ``stdlib``,
    not the running one's, with those that the interpreter has built in or as one of its extension
    modules ``extensions`` (paths or names) not missing, and take the engine's extension modules
    by their Windows suffix."""
    stdlib = os.path.realpath(stdlib)
    buildtools.EXTENSION_SUFFIX = '.pyd'
    bundle_interpreter.standard_library_path = lambda: (stdlib, [stdlib])
    present = set(built_in_modules(os.path.join(os.path.dirname(stdlib), 'PC', 'config.c')))
    present.update(os.path.splitext(os.path.basename(extension))[0] for extension in extensions)
    find_modules = bundle_interpreter.find_modules

    def find_modules_of_windows(engine_dir, compat_dir, engine_path, *args):
        found, missing = find_modules(engine_dir, compat_dir, engine_path, *args)
        # The running interpreter's module search knows no .pyd: the engine's own are shipped.
        folders = [engine_dir] + list(engine_path)
        return found, [name for name in missing if name not in present and not [
            folder for folder in folders
            if os.path.isfile(os.path.join(folder, *name.split('.')) + '.pyd')]]
    bundle_interpreter.find_modules = find_modules_of_windows
    add_hidden_imports = bundle_interpreter.add_hidden_imports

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
    bundle_interpreter.add_hidden_imports = add_hidden_imports_of_windows
    return stdlib


def bundle(stdlib, dll, extensions, engine_dir, compat_dir, engine_path, modes_header,
           extra_modules, output, left_out=(), added=()):
    stdlib = search_windows_library(stdlib, extensions)
    files, origins, modules = bundle_interpreter.reached_modules(
        engine_dir, compat_dir, engine_path, modes_header, extra_modules,
        'windows/bundle_interpreter.py', left_out, added)
    lib = os.path.join(output, 'lib')
    staging = os.path.join(output, '.bundle.tmp')
    if os.path.exists(staging):
        shutil.rmtree(staging)
    os.makedirs(staging)
    rows = []
    for location, kind in PROGRAM_FILES:
        rows.append((location, kind, '-', 'built'))
    rows.append(('lib/manifest.txt', 'manifest', '-', 'built'))
    rows.append((bundle_interpreter.ARCHIVE_NAME, 'engine archive', '-', 'built'))
    for name, path, kind in files:
        if kind == 'module':
            rows.append(('%s/%sc' % (bundle_interpreter.ARCHIVE_NAME, name), 'module',
                         buildtools.module_name(name), 'engine:' + name))
        elif kind == 'data':
            rows.append(('%s/%s' % (bundle_interpreter.ARCHIVE_NAME, name), 'package data', '-',
                         'engine:' + name))
            rows.append(('lib/%s/%s' % (ENGINE_FOLDER, name), 'package data', '-',
                         origins.of_engine_file(path)))
        else:
            rows.append(('%s/%s' % (bundle_interpreter.ARCHIVE_NAME, name), 'extension module entry',
                         buildtools.module_name(name), 'lib/%s/%s' % (ENGINE_FOLDER, name)))
            rows.append(('lib/%s/%s' % (ENGINE_FOLDER, name), 'extension module',
                         buildtools.module_name(name), origins.of_engine_file(path)))
        if kind != 'module':
            target = os.path.join(staging, ENGINE_FOLDER, *name.split('/'))
            if not os.path.isdir(os.path.dirname(target)):
                os.makedirs(os.path.dirname(target))
            shutil.copyfile(path, target)

    stdlib_modules = dict((n, m) for n, m in modules.items() if m[0] == 'stdlib')
    entries = bundle_interpreter.archive_entries(stdlib_modules)
    bundle_interpreter.write_archive(entries, os.path.join(staging, STDLIB_ARCHIVE))
    rows.append(('lib/' + STDLIB_ARCHIVE, 'module archive', '-', 'built'))
    for archive_name, name, (origin, folder, relative) in entries:
        rows.append(('lib/%s/%s' % (STDLIB_ARCHIVE, archive_name), 'module', name,
                     '%s:%s' % (origin, relative)))

    third_party = dict((n, m) for n, m in modules.items() if m[0].startswith('engine-path'))
    entries = bundle_interpreter.archive_entries(third_party)
    bundle_interpreter.write_archive(entries, os.path.join(staging, 'site-packages.zip'))
    rows.append(('lib/site-packages.zip', 'module archive', '-', 'built'))
    for archive_name, name, (origin, folder, relative) in entries:
        rows.append(('lib/site-packages.zip/%s' % archive_name, 'module', name,
                     '%s:%s' % (origin, relative)))

    for extension in sorted(extensions):
        name = os.path.basename(extension)
        buildtools.write_if_changed(os.path.join(staging, name), buildtools.read_bytes(extension))
        rows.append(('lib/' + name, 'extension module', name[:-len('.pyd')], 'interpreter:' + name))
    shutil.copyfile(os.path.join(os.path.dirname(stdlib), 'LICENSE'),
                    os.path.join(staging, 'LICENSE.txt'))
    rows.append(('lib/LICENSE.txt', 'licence', '-', 'interpreter:LICENSE'))
    lines = ['# Every file of this distribution and every module in its archives: where it\n',
             '# lies, what it is, its module name, where it came from. Tab-separated, sorted by\n',
             '# where it lies.\n',
             '# location\tkind\tname\torigin\n']
    lines.extend('\t'.join(row) + '\n' for row in sorted(rows))
    buildtools.write_if_changed(os.path.join(staging, 'manifest.txt'), ''.join(lines))

    laid = set()
    for directory, subdirs, names in os.walk(staging):
        for name in names:
            relative = os.path.relpath(os.path.join(directory, name), staging)
            buildtools.write_if_changed(os.path.join(lib, relative),
                                        buildtools.read_bytes(os.path.join(staging, relative)))
            laid.add(relative)
    shutil.rmtree(staging)
    # What an earlier build laid out for the engine and this one does not is gone.
    for directory, subdirs, names in os.walk(os.path.join(lib, ENGINE_FOLDER), topdown=False):
        for name in names:
            if os.path.relpath(os.path.join(directory, name), lib) not in laid:
                os.remove(os.path.join(directory, name))
        if not os.listdir(directory):
            os.rmdir(directory)
    buildtools.write_if_changed(os.path.join(output, 'python27.dll'), buildtools.read_bytes(dll))


def main(argv=None):
    options = buildtools.parse_options(
        argv, '%prog --stdlib LIB --dll python27.dll --engine DIR --compat DIR --modes-header FILE '
              '--output DIST [--engine-path DIR]... [--module NAME]... [--extension NAME.pyd]...',
        'Lay the Windows interpreter and the modules the engine reaches into a distribution.',
        [('stdlib', dict(help="the Windows interpreter's Lib folder")),
         ('dll', dict(help='python27.dll')),
         ('engine', dict(help="the folder holding the engine's packages")),
         ('compat', dict(help='the compatibility package folder (quendrillengine)')),
         ('engine-path', dict(action='append', default=[],
                              help='a folder of third-party modules the engine imports')),
         ('modes-header', dict(help='core/modes.h, which names the modules imported by name')),
         ('output', dict(help='the distribution folder')),
         ('module', dict(action='append', default=[],
                         help='one more module the engine needs')),
         ('extension', dict(action='append', default=[],
                            help="one of the interpreter's extension modules")),
         ('left-out', dict(action='append', default=[],
                           help='a pattern of package files not to ship')),
         ('data', dict(action='append', default=[],
                       help='PACKAGE=PATH: a file or folder to ship in a package'))],
        ('stdlib', 'dll', 'engine', 'compat', 'modes-header', 'output'))
    return buildtools.run_tool('windows/bundle_interpreter.py', lambda: bundle(
        options.stdlib, options.dll, options.extension, options.engine, options.compat,
        options.engine_path, options.modes_header, options.module, options.output,
        options.left_out, options.data))


if __name__ == '__main__':
    sys.exit(main())

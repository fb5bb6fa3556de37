"""The distribution folder's layout: the names of its files and folders, relative to the folder,
as the bundler lays them out and the program, the host and the module find them.  The engine
archive's name and the folder of the engine's packages are those its importer reads
(quendrillengine.archive_importer).  The C++ code gets this definition as a header, written at
build time:

    python -m quendrilltools.layout --output FILE.h
"""

import sys

from quendrilltools import common

_archive_importer = common.compat_module('archive_importer')

COMPAT_PACKAGE = common.COMPAT_PACKAGE
ENGINE_ARCHIVE = _archive_importer.ARCHIVE_NAME
LIB = 'lib'
ENGINE_FOLDER = '/'.join(_archive_importer.ENGINE_FOLDER)
HOST_LIBRARY = LIB + '/libquendrill-host.so'
MODULE = 'core.so'
THIRD_PARTY_ARCHIVE = LIB + '/site-packages.zip'
THIRD_PARTY_FOLDER = LIB + '/site-packages'
MANIFEST = LIB + '/manifest.txt'
# Formats of the interpreter's major and minor version.
STANDARD_LIBRARY_ARCHIVE = LIB + '/python%d%d.zip'
INTERPRETER_FOLDER = LIB + '/python%d.%d'
EXTENSION_FOLDER = INTERPRETER_FOLDER + '/lib-dynload'
# On Windows the interpreter's extension modules lie in lib\ beside the archives.
WINDOWS_EXTENSION_FOLDER = LIB


def standard_library_archive(version_info=sys.version_info):
    return STANDARD_LIBRARY_ARCHIVE % tuple(version_info[:2])


def interpreter_folder(version_info=sys.version_info):
    return INTERPRETER_FOLDER % tuple(version_info[:2])


def extension_folder(version_info=sys.version_info):
    return EXTENSION_FOLDER % tuple(version_info[:2])


def inside_lib(name):
    """The path of ``name``, a name of this layout below LIB, relative to LIB."""
    if not name.startswith(LIB + '/'):
        raise ValueError('%s is not in %s' % (name, LIB))
    return name[len(LIB) + 1:]


# What the header names: (macro, name), the names with '/' between their parts.
_HEADER_NAMES = [
    ('COMPAT_PACKAGE', COMPAT_PACKAGE),
    ('ENGINE_ARCHIVE', ENGINE_ARCHIVE),
    ('LIB', LIB),
    ('ENGINE_FOLDER', ENGINE_FOLDER),
    ('THIRD_PARTY_ARCHIVE', THIRD_PARTY_ARCHIVE),
    ('THIRD_PARTY_FOLDER', THIRD_PARTY_FOLDER),
    ('STANDARD_LIBRARY_ARCHIVE', STANDARD_LIBRARY_ARCHIVE),
]


def c_header():
    def defines(separator, names):
        return ['#define QUENDRILL_LAYOUT_%s "%s"' % (macro, name.replace('/', separator))
                for macro, name in _HEADER_NAMES + names]
    lines = ['// Written by quendrilltools.layout: the names of the distribution folder\'s files,',
             '// relative to the folder; those with %d take the interpreter\'s major and minor '
             'version.', '#pragma once', '', '#ifdef _WIN32']
    lines += defines('\\\\', [('EXTENSION_FOLDER', WINDOWS_EXTENSION_FOLDER)])
    lines.append('#else')
    lines += defines('/', [('EXTENSION_FOLDER', EXTENSION_FOLDER), ('HOST_LIBRARY', HOST_LIBRARY)])
    lines.append('#endif')
    return '\n'.join(lines) + '\n'


TOOL = 'quendrilltools.layout'


def main(argv=None):
    options = common.parse_options(
        TOOL, argv, '%prog --output FILE.h',
        "Write the C++ header of the distribution folder's layout.",
        [('output', dict(help='the header to write'))], ('output',))
    return common.run_tool(TOOL, lambda: common.write_if_changed(options.output, c_header()))


if __name__ == '__main__':
    sys.exit(main())

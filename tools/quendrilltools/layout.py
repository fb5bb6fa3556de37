"""The distribution folder's layout: the names of its files and folders, relative to the folder,
as the bundler lays them out and the program, the host and the module find them.  The engine
archive's name and the folder of the engine's packages are those its importer reads
(quendrillengine.archive_importer).  The C++ code gets this definition as a header, written at
build time, and CMake as a file of variables for the interpreter version X.Y, written as it
configures:

    python -m quendrilltools.layout --header FILE.h
    python -m quendrilltools.layout --cmake FILE.cmake --python-version X.Y
"""

import sys

from quendrilltools import common
from quendrilltools.common import ToolError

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
# The notices of the third-party code a release holds (quendrilltools.notices): this folder in the
# distribution folder, a folder of this name beside the single file in its package.
NOTICE_FOLDER_NAME = 'licences'
NOTICE_FOLDER = LIB + '/' + NOTICE_FOLDER_NAME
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


# The names without a version: (macro, name), with '/' between the parts of a name.
_NAMES = [
    ('COMPAT_PACKAGE', COMPAT_PACKAGE),
    ('ENGINE_ARCHIVE', ENGINE_ARCHIVE),
    ('LIB', LIB),
    ('ENGINE_FOLDER', ENGINE_FOLDER),
    ('THIRD_PARTY_ARCHIVE', THIRD_PARTY_ARCHIVE),
    ('THIRD_PARTY_FOLDER', THIRD_PARTY_FOLDER),
]


def c_header():
    def defines(separator, names):
        return ['#define QUENDRILL_LAYOUT_%s "%s"' % (macro, name.replace('/', separator))
                for macro, name in _NAMES + [('STANDARD_LIBRARY_ARCHIVE', STANDARD_LIBRARY_ARCHIVE)] +
                names]
    lines = ['// Written by quendrilltools.layout: the names of the distribution folder\'s files,',
             '// relative to the folder; those with %d take the interpreter\'s major and minor '
             'version.', '#pragma once', '', '#ifdef _WIN32']
    lines += defines('\\\\', [('EXTENSION_FOLDER', WINDOWS_EXTENSION_FOLDER)])
    lines.append('#else')
    lines += defines('/', [('EXTENSION_FOLDER', EXTENSION_FOLDER), ('HOST_LIBRARY', HOST_LIBRARY)])
    lines.append('#endif')
    return '\n'.join(lines) + '\n'


def cmake_file(version_info):
    names = _NAMES + [('HOST_LIBRARY', HOST_LIBRARY), ('NOTICE_FOLDER_NAME', NOTICE_FOLDER_NAME),
                             ('STANDARD_LIBRARY_ARCHIVE', standard_library_archive(version_info)),
                             ('EXTENSION_FOLDER', extension_folder(version_info))]
    return ''.join(['# Written by quendrilltools.layout: the names of the distribution folder\'s '
                    'files, relative to\n# the folder, for the interpreter %d.%d.\n'
                    % tuple(version_info)] +
                   ['set(QUENDRILL_LAYOUT_%s "%s")\n' % (macro, name) for macro, name in names])


TOOL = 'quendrilltools.layout'


def write(options):
    if options.header:
        common.write_if_changed(options.header, c_header())
    if options.cmake:
        version = options.python_version.split('.')
        if len(version) != 2 or not version[0].isdigit() or not version[1].isdigit():
            raise ToolError('--python-version must be MAJOR.MINOR, not %r' % options.python_version)
        common.write_if_changed(options.cmake, cmake_file((int(version[0]), int(version[1]))))


def main(argv=None):
    options = common.parse_options(
        TOOL, argv, '%prog [--header FILE.h] [--cmake FILE.cmake --python-version X.Y]',
        "Write the distribution folder's layout as a C++ header or a CMake file.",
        [('header', dict(help='the header to write')),
         ('cmake', dict(help='the CMake file to write')),
         ('python-version', dict(default='%d.%d' % sys.version_info[:2],
                                 help="the interpreter's version for the CMake file (default: "
                                      "this one's)"))], ())
    return common.run_tool(TOOL, lambda: write(options))


if __name__ == '__main__':
    sys.exit(main())

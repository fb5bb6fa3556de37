"""The notices of the third-party code that a release links in or carries: which components each
form of the release holds, and where the text of each one's copyright and licence comes from.

Each form carries, beside the interpreter's licence, a folder licences/ with one file per component
it holds, NAME.txt: a line saying what the component is and where its text was taken from, then the
text as the build machine has it, either the copyright file of the Debian package that provides
the component (/usr/share/doc/PACKAGE/copyright) or a file of the source the build compiled it
from. No text is kept in this project.

What a form holds is read from the build, not listed by hand:

    the static libraries that the link maps of its binaries (ld -Map) show members taken from;
    the shared objects it carries (extension modules and the libraries copied with them), by a
        symbol that a library built into them defines.

A static library that no row of COMPONENTS or NOT_THIRD_PARTY recognises fails the build, naming it;
so do a library that the interpreter's extension modules link and that the release would copy (no
Debian package provides it), and a notice whose file is missing. A row whose library is not linked
or carried gives no notice. The private libraries of the engine's own and third-party extension
modules are the engine's: their notices are the team's to ship, as package data.
"""

import collections
import os
import re
import subprocess

from quendrilltools import common
from quendrilltools.common import ToolError

# The forms of the release: the Linux distribution folder (and its packages), the Linux single file
# (and its package), and every Windows form (the folder, its .zip and .msi, the single file).
FOLDER, ONEFILE, WINDOWS = 'folder', 'onefile', 'windows'
FORMS = (FOLDER, ONEFILE, WINDOWS)

# Where a notice comes from: the Debian package that provides the linked library itself, as dpkg
# says (PROVIDER), a Debian package named, or a file of a source tree that the build names.
PROVIDER = ('debian', None)


def debian(package):
    return ('debian', package)


def source(tree, path):
    return ('source', tree, path)


# name: the notice's file name; what: what it is, for its reader; forms: where the row applies;
# archive: a pattern of the path of a static library it is linked from; symbol: a dynamic symbol
# that a carried shared object defines when it has the component built in.
Component = collections.namedtuple('Component', 'name what forms archive symbol notice')

COMPONENTS = [
    # The libraries that the static interpreter's built-in extension modules link: Debian's static
    # libraries (tools/build-python2 --static, cmake/BuildStaticPython.cmake).
    Component('zlib', 'zlib, the compression library', (ONEFILE,), r'/libz\.a$', None, PROVIDER),
    Component('bzip2', 'libbzip2, the compression library', (ONEFILE,), r'/libbz2\.a$', None,
              PROVIDER),
    Component('libffi', 'libffi, the foreign function interface library (ctypes)', (ONEFILE,),
              r'/libffi\.a$', None, PROVIDER),
    Component('sqlite', 'SQLite, the database engine (sqlite3)', (ONEFILE,), r'/libsqlite3\.a$',
              None, PROVIDER),
    Component('expat', 'Expat, the XML parser (pyexpat)', (ONEFILE,), r'/libexpat\.a$', None,
              PROVIDER),
    Component('ncurses', 'ncurses, the terminal library (curses, readline)', (ONEFILE,),
              r'/lib(ncursesw?|panelw?|tinfo)\.a$', None, PROVIDER),
    Component('libxcrypt', 'libxcrypt, the password hashing library (crypt)', (ONEFILE,),
              r'/libcrypt\.a$', None, PROVIDER),
    Component('openssl', 'OpenSSL, the TLS and cryptography library (ssl, hashlib)', (ONEFILE,),
              r'/lib(ssl|crypto)\.a$', None, PROVIDER),
    # GCC's runtime, linked statically into the single file and into every Windows binary (the
    # GCC Runtime Library Exception asks no notice; it is carried so that the list is whole).
    Component('gcc-runtime', "GCC's runtime libraries (libgcc, libstdc++)", (ONEFILE, WINDOWS),
              r'/lib(gcc|gcc_eh|stdc\+\+|supc\+\+)\.a$', None, PROVIDER),
    # MinGW-w64's threads library, then the rest of its C runtime start-up and import libraries,
    # which every Windows binary links.
    Component('winpthreads', "MinGW-w64's POSIX threads library", (WINDOWS,),
              r'/libwinpthread\.a$', None, PROVIDER),
    Component('mingw-w64-runtime', "MinGW-w64's C runtime and Windows import libraries",
              (WINDOWS,), r'/x86_64-w64-mingw32/lib/[^/]+\.a$', None, PROVIDER),
    # The libraries of the Windows interpreter (windows/python), built from the sources named.
    Component('zlib', 'zlib, the compression library, as the interpreter\'s source carries it',
              (WINDOWS,), r'/libzlib_library\.a$', None, source('python', 'Modules/zlib/README')),
    Component('expat', 'Expat, the XML parser (pyexpat), as the interpreter\'s source carries it',
              (WINDOWS,), r'/libexpat_library\.a$', None, source('python', 'Modules/expat/COPYING')),
    Component('libffi', 'libffi, the foreign function interface library (ctypes), as the '
              'interpreter\'s source carries it', (WINDOWS,), r'/libffi\.a$', None,
              source('python', 'Modules/_ctypes/libffi/LICENSE')),
    Component('bzip2', 'libbzip2, the compression library, from Debian\'s source package',
              (WINDOWS,), r'/libbz2_library\.a$', None, source('bzip2', 'LICENSE')),
    Component('sqlite', 'SQLite, the database engine (sqlite3), from Debian\'s source package',
              (WINDOWS,), r'/libsqlite3_library\.a$', None, source('sqlite', 'debian/copyright')),
    # Libraries that the interpreter's own source carries and builds into its extension modules
    # (pyexpat, _elementtree, _ctypes) unless it was configured with the system's: the same
    # upstream code, whose notice the Debian package of that library gives.
    Component('expat', 'Expat, the XML parser, built into pyexpat', (FOLDER, ONEFILE), None,
              'PyExpat_XML_ParserCreate', debian('libexpat1')),
    Component('libffi', 'libffi, the foreign function interface library, built into _ctypes',
              (FOLDER, ONEFILE), None, 'ffi_prep_cif', debian('libffi8')),
]

# Static libraries that a form links and that need no notice of their own: (pattern, why).
NOT_THIRD_PARTY = [
    (r'/libpython[0-9.]+(_static)?(\.dll)?\.a$', "the interpreter, whose licence every form carries"),
    (r'/libc_nonshared\.a$', "the C library's own, of the system the program runs on"),
    (r'/CMakeFiles/[^/]+\.dir/objects\.a$', "the binary's own objects, which CMake links for "
     "MinGW through an archive"),
]

DEBIAN_DOC = '/usr/share/doc'
HEADER = '%s.\nIts copyright and licence follow, %s.\n\n'


def linked_archives(link_map):
    """The static libraries that the linker took members from, as its map ``link_map`` names them
    (normalised paths)."""
    found = set()
    section = False
    for line in common.read_source(link_map).splitlines():
        if line.startswith('Archive member included'):
            section = True
        elif section and line and not line[0].isspace():
            match = re.match(r'(.+?\.a)\(', line)
            if match:
                found.add(os.path.normpath(match.group(1)))
            elif not line.startswith('Archive member'):
                break
    return found


def debian_providers(paths):
    """{path: the Debian package that installed it} of ``paths``, those that dpkg knows."""
    names = {}
    for path in paths:
        real = os.path.realpath(path)
        for candidate in (path, real, re.sub('^/usr/', '/', real), '/usr' + real):
            names[candidate] = path
    found = {}
    if names:
        process = subprocess.Popen(['dpkg', '-S'] + sorted(names), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        for line in process.communicate()[0].splitlines():
            match = re.match(r'([^\s:,]+)(:[^\s:,]+)?: (/.*)$', line)
            if match and match.group(3) in names:
                found[names[match.group(3)]] = match.group(1)
    return found


class Notices(object):
    """The components of one form, and the texts of their notices."""

    def __init__(self, form, sources, debian_doc=DEBIAN_DOC):
        if form not in FORMS:
            raise ToolError('no form %s' % form)
        self.rows = [row for row in COMPONENTS if form in row.forms]
        self.sources = sources
        self.debian_doc = debian_doc
        self.found = {}  # name: {origin: (the notice's header, text)}

    def add_link_maps(self, link_maps, binary_names):
        """Adds the components of the static libraries that the link maps show linked; each
        binary is named by ``binary_names`` (link map: name) in errors."""
        by_archive = {}
        for link_map in link_maps:
            for archive in linked_archives(link_map):
                by_archive.setdefault(archive, []).append(binary_names.get(link_map, link_map))
        providers = debian_providers(
            [archive for archive in by_archive if os.path.isabs(archive)])
        for archive, users in sorted(by_archive.items()):
            path = archive if os.path.isabs(archive) else os.sep + archive
            if any(re.search(pattern, path) for pattern, reason in NOT_THIRD_PARTY):
                continue
            rows = [row for row in self.rows if row.archive and re.search(row.archive, path)]
            if not rows:
                raise ToolError('%s links %s, a library for which no notice is known: add it to '
                                'quendrilltools.notices.COMPONENTS'
                                % (', '.join(sorted(set(users))), os.path.basename(archive)))
            self.add(rows[0], providers.get(archive), archive)

    def add_carried(self, carried, interpreters_libraries=()):
        """Adds the components built into the shared objects of ``carried``.
        ``interpreters_libraries`` names the carried libraries that the interpreter's extension
        modules link and no Debian package provides, which no row knows. (Those that the engine's
        extension modules link are the engine's: their notices are the team's to ship.)"""
        if interpreters_libraries:
            raise ToolError('the interpreter\'s extension modules link %s, which the release would '
                            'carry and for which no notice is known'
                            % ', '.join(sorted(set(interpreters_libraries))))
        defined = common.dynamic_symbols(carried, 'defined')
        for path in carried:
            for row in self.rows:
                if row.symbol and row.symbol in defined[path]:
                    self.add(row, None, path)

    def add(self, row, provider, linked):
        if row.notice[0] == 'debian':
            package = row.notice[1] or provider
            if not package:
                raise ToolError('no Debian package provides %s (%s), so its notice is unknown'
                                % (linked, row.name))
            path = os.path.join(self.debian_doc, package, 'copyright')
            origin = 'debian:%s' % package
            where = "from Debian's package %s (%s/%s/copyright)" % (package, DEBIAN_DOC, package)
        else:
            tree, relative = row.notice[1:]
            if tree not in self.sources:
                raise ToolError('the notice of %s lies in the source %s, which the build does not '
                                'name (--notice-source %s=FOLDER)' % (row.name, tree, tree))
            path = os.path.join(self.sources[tree], relative)
            origin = 'source:%s:%s' % (tree, relative)
            where = 'from %s in the source it is built from' % relative
        if not os.path.isfile(path):
            raise ToolError('the notice of %s, which this release carries, is missing: no %s'
                            % (row.name, path))
        self.found.setdefault(row.name, {})[origin] = (HEADER % (row.what, where),
                                                        common.read_bytes(path))

    def texts(self):
        """{name: (text of NAME.txt, origins)}; a component found through several rows holds each
        of their texts once."""
        result = {}
        for name, notices in self.found.items():
            parts = []
            seen = set()
            for origin, (header, text) in sorted(notices.items()):
                if text not in seen:
                    seen.add(text)
                    parts.append(header + text.rstrip('\n') + '\n')
            result[name] = ('\n\n'.join(parts), ' '.join(sorted(notices)))
        return result

    def lay(self, folder, location):
        """Writes the notices into ``folder`` (which lies at ``location`` in the form), removing
        any other file from it, and returns the manifest's rows of them."""
        texts = self.texts()
        if os.path.isdir(folder):
            for name in set(os.listdir(folder)) - set(name + '.txt' for name in texts):
                os.remove(os.path.join(folder, name))
        rows = []
        for name, (text, origins) in sorted(texts.items()):
            common.write_if_changed(os.path.join(folder, name + '.txt'), text)
            rows.append(('%s/%s.txt' % (location, name), 'licence', name, origins))
        if os.path.isdir(folder) and not os.listdir(folder):
            os.rmdir(folder)
        return rows


# The options of every tool that lays notices out (common.parse_options pairs): DEBIAN_DOC_OPTION
# alone where the form links nothing in, NOTICE_OPTIONS where it does.
DEBIAN_DOC_OPTION = ('debian-doc', dict(default=DEBIAN_DOC,
                                        help="the folder of the Debian packages' copyright files"))
NOTICE_OPTIONS = [
    ('link-map', dict(action='append', default=[],
                      help="the linker's map of a binary the release holds (NAME.map)")),
    ('notice-source', dict(action='append', default=[],
                           help='NAME=FOLDER: a source tree where notices lie')),
    DEBIAN_DOC_OPTION,
]


def from_options(form, options):
    """The Notices of ``form`` with the tool's options, the link maps added."""
    sources = {}
    for item in getattr(options, 'notice_source', ()):
        name, _, folder = item.partition('=')
        sources[name] = folder
    notices = Notices(form, sources, options.debian_doc)
    link_maps = getattr(options, 'link_map', ())
    notices.add_link_maps(link_maps, dict(
        (path, os.path.basename(path)[:-len('.map')]) for path in link_maps))
    return notices

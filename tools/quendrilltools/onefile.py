"""Makes the single-file program: the program image with its payload sealed behind it, and its
manifest.

    python2 -E -S -m quendrilltools.onefile --image IMAGE --engine ENGINE_DIR \\
        --compat QUENDRILLENGINE_DIR --modes MODES.py --archive PYCOMPAT --output FILE \\
        [--manifest FILE] [--engine-path DIR]... [--module NAME]... [--folder-extensions DIR] \\
        [--left-out PATTERN]... [--data PACKAGE=PATH]... [--left-out-module NAME]... \\
        [--library-cache FILE] [--licences DIR [--link-map NAME.map]... \\
        [--notice-source NAME=FOLDER]... [--debian-doc DIR]]

Run it with the static interpreter that IMAGE carries: the modules are compiled to its bytecode.
The payload holds, uncompressed, what the program imports besides its built-in modules, which is
what the distribution folder carries (quendrilltools.bundle finds the same modules):

    the standard-library modules the engine reaches, compiled
    the pure third-party modules it reaches in the --engine-path folders, compiled
    the compatibility package from QUENDRILLENGINE_DIR, compiled
    the extension modules the interpreter does not have built in: the engine's own, the
        third-party ones, and the standard library's that the distribution folder carries
        (--folder-extensions, its lib-dynload); with the private shared libraries they link
    the engine archive PYCOMPAT (pycompat27.pyd, made from ENGINE_DIR), as it is

IMAGE is an ELF image or, for the Windows single file (quendrilltools.windows_onefile), a stripped
PE image. The payload and its seal are those of quendrilltools.payload_format. The program checks the seal
and the index as it starts, and a chunk of the data when a start first uses it, so a start reads
and checks only the modules it imports and the parts of the archive it reads. The build ID binds
the payload to the image it was made for: a payload sealed for another build is refused. The same
inputs give the same bytes.

The program loads the extension modules and their private libraries from anonymous memory files,
never from a file system. Each carried file is prepared as the distribution folder's copy is
(bundle.copy_library), loses its need of the interpreter library (the program exports the
interpreter's functions itself), and a private library gets as its soname the name its users need
it by, since that is how the dynamic loader recognises a loaded library. Libraries that a Debian
package provides are not carried: the dynamic loader takes them from the system as the module is
imported. An extension module that cannot be carried fails the build, naming the module and why,
unless --left-out-module names it.

The manifest (--manifest) names what the payload carries, where the program says it lies, and what
was left out, in the distribution folder's format (bundle.Staging).

--licences names the folder to write the notices of the third-party code into that the image links
in (its --link-map) and the payload carries (quendrilltools.notices), which the single file's
package carries beside it as licences/; the manifest names them there.
"""

import os
import re
import shutil
import struct
import sys
import tempfile
import zlib

from quendrilltools import bundle, common, layout, notices
from quendrilltools.common import ToolError, marshalled, read_source
from quendrilltools.payload_format import (BUILD_ID_FIELD, CHUNK, EXTENSION, INDEX_HEADER, LIBRARY,
                                           MODULE_ENTRY, PACKAGE, PAYLOAD_MAGIC, SEAL_CRC,
                                           SEAL_MAGIC, SEALED_FIELDS, THIRD_PARTY, crc32c,
                                           data_start, image_end)

PT_NOTE = 4
NT_GNU_BUILD_ID = 3
PE32_PLUS = 0x20B
PE_IMPORT_DIRECTORY = 1
PE_DEBUG_DIRECTORY = 6
PE_DEBUG_CODEVIEW = 2
TOOL = 'quendrilltools.onefile'
MANIFEST_HEADER = (
    'Everything the single file carries, where the program says it lies (below its own folder;\n'
    'nothing lies there on disk), what it is, its module name and where it came from (a folder of\n'
    'the build and the path inside it); what it does not carry; and the notices its package\n'
    'carries beside it. Tab-separated, sorted by where it lies.')
# The interpreter's functions and data, which the program exports to the extension modules it loads.
INTERPRETER_SYMBOL = re.compile(r'_?Py')


def source_modules(modules):
    """[(dotted name, flags, code, manifest row)] of the standard-library and third-party source
    modules among ``modules`` (bundle.find_modules); the engine's own are in its archive. Where
    the program says each lies is where the distribution folder keeps it: the program's own
    folders (host/onefile_folders.cpp), where nothing on disk is read."""
    carried = dict((name, module) for name, module in modules.items() if module[0] != 'engine')
    found = []
    for archive_name, name, (origin, folder, relative) in bundle.archive_entries(carried):
        code = marshalled(read_source(os.path.join(folder, relative)), archive_name[:-1])
        flags = (PACKAGE if carried[name][3] else 0) | (THIRD_PARTY if origin != 'stdlib' else 0)
        place = layout.THIRD_PARTY_ARCHIVE if flags & THIRD_PARTY else layout.standard_library_archive()
        found.append((name, flags, code, ('%s/%s' % (place, archive_name), 'module', name,
                                          '%s:%s' % (origin, relative))))
    return found


def compat_package_modules(compat_dir):
    """[(dotted name, flags, code, manifest row)] of the compatibility package, compiled under the
    names that quendrilltools.compile_module gives them in the distribution folder."""
    modules = []
    for name, file_name in common.compat_modules(compat_dir):
        place = layout.COMPAT_PACKAGE + '/' + file_name
        modules.append((name, PACKAGE if file_name == '__init__.py' else 0,
                        marshalled(read_source(os.path.join(compat_dir, file_name)), place),
                        (place + 'c', 'module', name, 'compat:' + place)))
    return modules


def folder_extension_modules(folder_extensions):
    """{dotted name: (file, where the program says it lies, origin)} of the standard library's
    extension modules in ``folder_extensions`` (the distribution folder's lib-dynload) that this
    interpreter does not have built in."""
    found = {}
    if folder_extensions and os.path.isdir(folder_extensions):
        for file_name in sorted(os.listdir(folder_extensions)):
            name = file_name.split('.')[0]
            if file_name.endswith(common.EXTENSION_SUFFIX) and name not in sys.builtin_module_names:
                found[name] = (os.path.join(folder_extensions, file_name),
                               '%s/%s' % (layout.standard_library_archive(), file_name),
                               'stdlib:lib-dynload/' + file_name)
    return found


def extension_modules(files, modules, origins, from_folder):
    """[(dotted name, file, where the program says it lies, origin)] of the extension modules a
    distribution folder would carry that this interpreter does not have built in: the engine's own,
    those found here (modulefinder finds a built-in one first) and ``from_folder``
    (folder_extension_modules)."""
    found = dict(from_folder)
    for name, path, kind in files:
        if kind == 'extension':
            found[common.module_name(name)] = (path, '%s/%s' % (layout.ENGINE_FOLDER, name),
                                               origins.of_engine_file(path))
    for name, (origin, folder, relative, is_package) in modules.items():
        if origin != 'engine' and relative.endswith(common.EXTENSION_SUFFIX):
            place = (layout.standard_library_archive() if origin == 'stdlib'
                     else layout.THIRD_PARTY_ARCHIVE)
            found[name] = (os.path.join(folder, relative), '%s/%s' % (place, relative),
                           '%s:%s' % (origin, relative))
    return [(name,) + found[name] for name in sorted(found)]


class NotCarried(Exception):
    """An extension module that the single file cannot carry, and why."""


class NativeCode(object):
    """Makes the extension modules and private libraries the payload carries loadable from memory,
    checking that they can be."""

    def __init__(self, image, cache, work):
        self.exported = common.dynamic_symbols([image], 'defined')[image]
        self.cache = cache
        self.work = work
        self.libraries = {}  # soname: (bytes, where it lies, what it came from)
        self.carried = []  # the files of the extension modules and libraries carried
        self.library_files = []  # those of the libraries, in the order they were added

    def prepared(self, path, soname=None):
        """The bytes of the ELF file at ``path`` as the payload carries it."""
        copy = os.path.join(self.work, 'carried.so')
        bundle.copy_library(path, copy)
        needed = bundle.run(['patchelf', '--print-needed', copy]).split()
        commands = [['patchelf', '--remove-needed', name, copy]
                    for name in needed if name.startswith('libpython')]
        if soname:
            commands.append(['patchelf', '--set-soname', soname, copy])
        for command in commands:
            bundle.run(command)
        return common.read_bytes(copy)

    def check_interpreter_symbols(self, path, what):
        try:
            needed = common.dynamic_symbols([path], 'undefined')[path]
        except ToolError:
            raise NotCarried('%s is not a shared object that this machine can load' % what)
        lacking = sorted(name for name in needed
                         if INTERPRETER_SYMBOL.match(name) and name not in self.exported)
        if lacking:
            raise NotCarried('%s needs %s, which the program\'s interpreter does not have (it was '
                             'built for another interpreter)' % (what, ', '.join(lacking)))

    def private_libraries(self, path, what, place, loaded):
        """Adds to ``loaded`` the sonames of the private libraries that the file at ``path`` needs,
        each after those it needs, carrying each once."""
        try:
            linked = bundle.linked_libraries(path, self.cache)
        except ToolError:
            raise NotCarried('%s is not a shared object that this machine can load' % what)
        for soname, library in sorted(linked.items()):
            if soname.startswith('libpython') or soname in loaded:
                continue
            if library is None:
                raise NotCarried('%s needs %s, which is not found on this machine' % (what, soname))
            if bundle.from_debian_package(library, self.cache):
                continue
            if '/' in soname:
                raise NotCarried('%s needs the library %s by its path' % (what, soname))
            self.check_interpreter_symbols(library, soname)
            self.private_libraries(library, soname, place, loaded)
            data = self.prepared(library, soname)
            if soname in self.libraries and self.libraries[soname][0] != data:
                raise NotCarried('%s needs %s, and another module needs a different library of that '
                                 'name' % (what, soname))
            if soname not in self.libraries:
                self.libraries[soname] = (data, '%s/%s' % (place, soname), what)
                self.carried.append(library)
                self.library_files.append(library)
            loaded.append(soname)

    def extension(self, path, location):
        """The payload's data for the extension module at ``path``, lying at ``location``
        (quendrilltools.payload_format)."""
        if not os.path.isfile(path):
            raise NotCarried('its file %s is missing' % path)
        self.check_interpreter_symbols(path, os.path.basename(path))
        self.carried.append(path)
        loaded = []
        self.private_libraries(path, os.path.basename(path), location.rpartition('/')[0], loaded)
        return ''.join([location, '\0'] + [soname + '\0' for soname in loaded] +
                       ['\0', self.prepared(path)])


def carried_extensions(extensions, left_out, image, cache):
    """[(name, flags, data, manifest row)] of the extension modules and their private libraries,
    the manifest's rows of those left out, the files carried and those of the libraries that the
    interpreter's extension modules (not the engine's) link; raises ToolError naming every
    module that cannot be carried and is not in ``left_out``."""
    entries = []
    rows = []
    failures = []
    interpreters_libraries = []
    work = tempfile.mkdtemp(prefix='onefile-native-')
    try:
        native = NativeCode(image, cache, work)
        for name, path, location, origin in extensions:
            if name in left_out:
                rows.append(('-', 'left out', name, origin))
                continue
            known = len(native.library_files)
            try:
                data = native.extension(path, location)
            except NotCarried, e:
                failures.append('%s (%s): %s' % (name, origin, e))
                continue
            entries.append((name, EXTENSION, data, (location, 'extension module', name, origin)))
            if origin.startswith('stdlib:'):
                interpreters_libraries += native.library_files[known:]
        for soname, (data, location, user) in sorted(native.libraries.items()):
            entries.append((soname, LIBRARY, data,
                            (location, 'shared library', soname, 'private library of ' + user)))
    finally:
        shutil.rmtree(work)
    if failures:
        raise ToolError('the single file cannot carry these extension modules, which the engine '
                        'reaches (name those to leave out on purpose in QUENDRILL_LEFT_OUT_MODULES):'
                        '\n  ' + '\n  '.join(failures))
    return entries, rows, native.carried, interpreters_libraries


def build_id(image):
    """The build ID of the program image ``image`` (its bytes), ELF or PE, as the program finds it in
    its own loaded image."""
    if image[:2] == 'MZ':
        return pe_build_id(image)
    return elf_build_id(image)


def pe_build_id(image):
    """The GUID of the CodeView record of the PE image ``image``, which the linker's --build-id
    writes."""
    file_offset = pe_file_offsets(image)
    directory, directory_size = pe_directory(image, PE_DEBUG_DIRECTORY)
    for entry in range(directory_size // 28 if directory else 0):
        kind, size, address = struct.unpack_from('<12xIII', image,
                                                 file_offset(directory) + 28 * entry)
        record = file_offset(address) if address else 0
        if kind == PE_DEBUG_CODEVIEW and size >= 20 and image[record:record + 4] == 'RSDS':
            return image[record + 4:record + 20]
    raise ToolError('the PE image has no CodeView record (link it with --build-id)')


def pe_file_offsets(image):
    """The function that gives the offset in the PE image ``image`` of an address of its image
    in memory."""
    sections = pe_sections(image)

    def file_offset(address):
        for memory_size, start, raw_size, raw_offset in sections:
            if start <= address < start + max(memory_size, raw_size):
                return raw_offset + address - start
        raise ToolError('the PE image has no section at address 0x%x' % address)
    return file_offset


def pe_directory(image, number):
    """(address, size) of the data directory ``number`` of the PE32+ image ``image``."""
    header, = struct.unpack_from('<I', image, 0x3C)
    if struct.unpack_from('<H', image, header + 24) != (PE32_PLUS,):
        raise ToolError('the PE image is not PE32+ (64-bit)')
    # The data directories follow the 112 bytes of a PE32+ optional header's fixed fields.
    return struct.unpack_from('<II', image, header + 24 + 112 + 8 * number)


def pe_imported_libraries(image):
    """The names of the DLLs that the PE32+ image ``image`` imports, as its import directory
    spells them."""
    file_offset = pe_file_offsets(image)
    directory, directory_size = pe_directory(image, PE_IMPORT_DIRECTORY)
    names = []
    # Entries of 20 bytes, the name's address at 12, up to one that is all zeros.
    position = file_offset(directory) if directory else None
    while position is not None:
        name, = struct.unpack_from('<12xI', image, position)
        if not name:
            break
        start = file_offset(name)
        names.append(image[start:image.index('\0', start)])
        position += 20
    return names


def elf_build_id(image):
    """The GNU build ID in the notes of the ELF image ``image``."""
    phoff, = struct.unpack_from('<Q', image, 0x20)
    phentsize, phnum = struct.unpack_from('<HH', image, 0x36)
    for number in range(phnum):
        kind, flags, offset, vaddr, paddr, size, memsize, align = struct.unpack_from(
            '<IIQQQQQQ', image, phoff + number * phentsize)
        if kind != PT_NOTE:
            continue
        align = max(align, 4)
        position, end = offset, offset + size
        while position + 12 <= end:
            name_size, description_size, note_type = struct.unpack_from('<III', image, position)
            name_start = position + 12
            description_start = name_start + -(-name_size // align) * align
            if (image[name_start:name_start + name_size] == 'GNU\0' and
                    note_type == NT_GNU_BUILD_ID and 0 < description_size <= BUILD_ID_FIELD):
                return image[description_start:description_start + description_size]
            position = description_start + -(-description_size // align) * align
    raise ToolError('the program image has no build ID of at most %d bytes (link it with '
                    '--build-id)' % BUILD_ID_FIELD)


def pe_header(image):
    """(section count, symbol table offset, optional header size) of the PE image ``image``."""
    header, = struct.unpack_from('<I', image, 0x3C)
    if image[header:header + 4] != 'PE\0\0':
        raise ToolError('the program image is neither ELF nor PE')
    return struct.unpack_from('<2xH4xI4xH', image, header + 4)


def pe_symbol_table(image):
    return pe_header(image)[1]


def pe_sections(image):
    """[(size in memory, address, size in the file, offset in the file)] of the sections of the PE
    image ``image``."""
    section_count, symbol_table, optional_size = pe_header(image)
    header, = struct.unpack_from('<I', image, 0x3C)
    table = header + 24 + optional_size
    return [struct.unpack_from('<8xIIII', image, table + 40 * number)
            for number in range(section_count)]


def payload_parts(modules, archive):
    """The data and the index of ``modules``, sorted [(name, flags, data, ...)], and ``archive``."""
    codes = []
    entries = []
    offset = 0
    for name, flags, code in [module[:3] for module in modules]:
        entries.append(MODULE_ENTRY.pack(len(name) + 1, flags, offset, len(code)) + name + '\0')
        codes.append(code)
        offset += len(code)
    data = ''.join(codes) + archive
    chunk_crcs = [zlib.crc32(data[start:start + CHUNK]) & 0xFFFFFFFF
                  for start in range(0, len(data), CHUNK)]
    index = (INDEX_HEADER.pack(PAYLOAD_MAGIC, CHUNK, len(modules), offset, len(archive)) +
             struct.pack('<%dI' % len(chunk_crcs), *chunk_crcs) + ''.join(entries))
    return data, index


def sealed(image, modules, archive):
    """``image`` with the payload of ``modules`` and ``archive`` sealed behind it."""
    if image[:2] == 'MZ':
        # The program finds where its image ends from its sections: no symbol table after them.
        if pe_symbol_table(image) or max(raw_offset + raw_size for memory_size, address, raw_size,
                                          raw_offset in pe_sections(image)) != len(image):
            raise ToolError('the PE image does not end with its last section (strip it)')
    elif image_end(image) != len(image):
        raise ToolError('the program image does not end with its section header table')
    data, index = payload_parts(modules, archive)
    return ''.join([image, '\0' * (data_start(len(image)) - len(image)), data, index,
                    seal(len(data), index, build_id(image))])


def seal(data_size, index, image_id):
    """The seal of a payload of ``data_size`` bytes of data and ``index``, for the image of build
    ID ``image_id``."""
    fields = SEALED_FIELDS.pack(data_size, len(index), len(image_id), image_id, crc32c(index))
    return fields + SEAL_CRC.pack(crc32c(fields)) + SEAL_MAGIC


def data_rows(files, origins, modules, left_out):
    """The manifest's rows of the package data: the engine's, which its archive carries for
    get_data, and the third-party packages', which the single file does not carry. Code that opens
    either through a path made from __file__ finds nothing: the program's own folders name no
    file on disk."""
    rows = []
    for name, path, kind in files:
        if kind == 'data':
            rows.append(('%s/%s' % (layout.ENGINE_ARCHIVE, name),
                         'package data, through get_data only', '-', origins.of_engine_file(path)))
    third_party = dict((n, m) for n, m in modules.items() if m[0].startswith('engine-path'))
    for package, data in sorted(bundle.third_party_data(third_party, left_out).items()):
        for relative, path in data:
            rows.append(('-', 'left out', 'package data read only through __file__',
                         '%s:%s' % (third_party[package][0], relative)))
    return rows


def write_manifest(options, files, origins, found, modules, other_rows):
    manifest = bundle.Staging(None, None)
    manifest.rows = [module[3] for module in modules] + other_rows
    manifest.add(os.path.basename(options.output), 'program', '-', 'built')
    manifest.add(layout.ENGINE_ARCHIVE, 'engine archive', '-', 'built')
    for name, path, kind in files:
        if kind == 'module':
            manifest.add('%s/%sc' % (layout.ENGINE_ARCHIVE, name), 'module',
                         common.module_name(name), origins.of_engine_file(path))
    for name, path, pattern in common.engine_files(options.engine, options.left_out,
                                                   options.data)[1]:
        manifest.add('-', 'left out', pattern, origins.of_engine_file(path))
    manifest.rows += data_rows(files, origins, found, options.left_out)
    manifest.write_manifest(options.manifest, MANIFEST_HEADER)


def build(options, tool=TOOL):
    from_folder = folder_extension_modules(options.folder_extensions)
    files, origins, found = bundle.reached_modules(
        options.engine, options.compat, options.engine_path, options.modes, options.module, tool,
        options.left_out, options.data, from_folder)
    modules = source_modules(found) + compat_package_modules(options.compat)
    image = common.read_bytes(options.image)
    reached = extension_modules(files, found, origins, from_folder)
    left_out_rows = []
    carried, interpreters_libraries, notice_rows = [], [], []
    if image[:2] == 'MZ':
        # A Windows program loads no module from memory: its interpreter has every extension
        # module of the Windows build built in, so what is left is the engine's own and the
        # third-party ones.
        if reached:
            sys.stderr.write('%s: warning: extension modules not built into the interpreter cannot '
                             'be imported in the single file: %s\n'
                             % (tool, ' '.join(extension[0] for extension in reached)))
    else:
        cache = bundle.LibraryCache(options.library_cache)
        extensions, left_out_rows, carried, interpreters_libraries = carried_extensions(
            reached, set(options.left_out_module), options.image, cache)
        cache.save()
        modules += extensions
    names = [module[0] for module in modules]
    if len(set(names)) != len(names):
        raise ToolError('a module of %s shadows a module the engine reaches'
                        % common.COMPAT_PACKAGE)
    if options.licences:
        found_notices = notices.from_options(notices.WINDOWS if image[:2] == 'MZ' else notices.ONEFILE,
                                             options)
        found_notices.add_carried(carried, interpreters_libraries)
        notice_rows = found_notices.lay(options.licences, layout.NOTICE_FOLDER_NAME)
    data = sealed(image, sorted(modules), common.read_bytes(options.archive))
    common.write_if_changed(options.output, data)
    os.chmod(options.output, 0o755)
    if options.manifest:
        write_manifest(options, files, origins, found, modules, left_out_rows + notice_rows)


USAGE = ('--image IMAGE --engine DIR --compat DIR --modes FILE --archive FILE --output FILE '
         '[--manifest FILE] [--engine-path DIR]... [--module NAME]... [--folder-extensions DIR] '
         '[--left-out PATTERN]... [--data PACKAGE=PATH]... [--left-out-module NAME]... '
         '[--library-cache FILE] [--licences DIR [--link-map NAME.map]... '
         '[--notice-source NAME=FOLDER]... [--debian-doc DIR]]')
OPTIONS = [('image', dict(help='the program image, with the interpreter built in')),
           ('archive', dict(help='the engine archive to carry')),
           ('output', dict(help='the single file to write')),
           ('manifest', dict(help='the manifest of the single file to write')),
           ('folder-extensions', dict(help="the lib-dynload folder of the distribution folder: "
                                           "the standard library's extension modules it carries")),
           ('left-out-module', dict(action='append', default=[],
                                    help='an extension module not to carry, on purpose')),
           ('licences', dict(help='the folder to write the notices into')),
           common.LIBRARY_CACHE_OPTION] + common.ENGINE_OPTIONS + common.ENGINE_FILE_OPTIONS + \
    notices.NOTICE_OPTIONS
REQUIRED = ('image', 'engine', 'compat', 'modes', 'archive', 'output')


def main(argv=None):
    options = common.parse_options(
        TOOL, argv, '%prog ' + USAGE,
        'Make the single-file program: the program image with its payload sealed behind it.',
        OPTIONS, REQUIRED)
    return common.run_tool(TOOL, lambda: build(options))


if __name__ == '__main__':
    sys.exit(main())

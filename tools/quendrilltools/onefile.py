"""Makes the single-file program: the program image with its payload sealed behind it.

    python2 -E -S -m quendrilltools.onefile --image IMAGE --engine ENGINE_DIR \\
        --compat QUENDRILLENGINE_DIR --modes MODES.py --archive PYCOMPAT --output FILE \\
        [--engine-path DIR]... [--module NAME]... [--folder-extensions DIR]

Run it with the static interpreter that IMAGE carries: the modules are compiled to its bytecode.
The payload holds, uncompressed, what the program imports besides its built-in modules, which is
what the distribution folder carries (quendrilltools.bundle finds the same modules):

    the standard-library modules the engine reaches, compiled
    the pure third-party modules it reaches in the --engine-path folders, compiled
    the compatibility package from QUENDRILLENGINE_DIR, compiled
    the engine archive PYCOMPAT (pycompat27.pyd, made from ENGINE_DIR), as it is

IMAGE is an ELF image or, for the Windows single file (quendrilltools.windows_onefile), a stripped
PE image. The payload and its seal are those of quendrilltools.payload_format. The program checks the seal
and the index as it starts, and a chunk of the data when a start first uses it, so a start reads
and checks only the modules it imports and the parts of the archive it reads. The build ID binds
the payload to the image it was made for: a payload sealed for another build is refused. The same
inputs give the same bytes.

Extension modules cannot be loaded from memory: those the distribution folder would carry (the
standard library's that this interpreter does not have built in, among them those the distribution
folder's interpreter has in --folder-extensions, its lib-dynload; the third-party ones; the
engine's own) are named in one warning line; their imports fail in the single file.
"""

import os
import struct
import sys
import zlib

from quendrilltools import bundle, common, layout
from quendrilltools.common import ToolError, marshalled, read_source
from quendrilltools.payload_format import (BUILD_ID_FIELD, CHUNK, INDEX_HEADER, MODULE_ENTRY,
                                           PACKAGE, PAYLOAD_MAGIC, SEAL_CRC, SEAL_MAGIC,
                                           SEALED_FIELDS, THIRD_PARTY, crc32c, data_start,
                                           image_end)

PT_NOTE = 4
NT_GNU_BUILD_ID = 3
PE_DEBUG_DIRECTORY = 6
PE_DEBUG_CODEVIEW = 2
TOOL = 'quendrilltools.onefile'


def reached_modules(modules):
    """[(dotted name, is a package, code, is third-party)] of the standard-library and third-party
    source modules among ``modules`` (bundle.find_modules); the engine's own are in its
    archive."""
    carried = dict((name, module) for name, module in modules.items() if module[0] != 'engine')
    return [(name, carried[name][3], marshalled(read_source(os.path.join(folder, relative)),
                                                archive_name[:-1]), origin != 'stdlib')
            for archive_name, name, (origin, folder, relative) in bundle.archive_entries(carried)]


def compat_package_modules(compat_dir):
    """[(dotted name, is a package, code, False)] of the compatibility package, compiled under the
    names that quendrilltools.compile_module gives them in the distribution folder."""
    return [(name, file_name == '__init__.py',
             marshalled(read_source(os.path.join(compat_dir, file_name)),
                        layout.COMPAT_PACKAGE + '/' + file_name), False)
            for name, file_name in common.compat_modules(compat_dir)]


def extension_modules(files, modules, folder_extensions):
    """Dotted names of the extension modules a distribution folder would carry that this
    interpreter does not have built in: the engine's own, those found here (modulefinder finds a
    built-in one first) and those of the folder's lib-dynload, ``folder_extensions``."""
    names = set(common.module_name(name) for name, path, kind in files if kind == 'extension')
    names.update(name for name, (origin, folder, relative, is_package) in modules.items()
                 if origin != 'engine' and relative.endswith(common.EXTENSION_SUFFIX))
    if folder_extensions and os.path.isdir(folder_extensions):
        names.update(name.split('.')[0] for name in os.listdir(folder_extensions)
                     if name.endswith(common.EXTENSION_SUFFIX) and
                     name.split('.')[0] not in sys.builtin_module_names)
    return sorted(names)


def build_id(image):
    """The build ID of the program image ``image`` (its bytes), ELF or PE, as the program finds it in
    its own loaded image."""
    if image[:2] == 'MZ':
        return pe_build_id(image)
    return elf_build_id(image)


def pe_build_id(image):
    """The GUID of the CodeView record of the PE image ``image``, which the linker's --build-id
    writes."""
    sections = pe_sections(image)
    header, = struct.unpack_from('<I', image, 0x3C)
    optional = header + 24

    def file_offset(address):
        for memory_size, start, raw_size, raw_offset in sections:
            if start <= address < start + max(memory_size, raw_size):
                return raw_offset + address - start
        raise ToolError('the PE image has no section at address 0x%x' % address)
    # The data directories follow the 112 bytes of a PE32+ optional header's fixed fields.
    directory, directory_size = struct.unpack_from('<II', image,
                                                   optional + 112 + 8 * PE_DEBUG_DIRECTORY)
    for entry in range(directory_size // 28 if directory else 0):
        kind, size, address = struct.unpack_from('<12xIII', image,
                                                 file_offset(directory) + 28 * entry)
        record = file_offset(address) if address else 0
        if kind == PE_DEBUG_CODEVIEW and size >= 20 and image[record:record + 4] == 'RSDS':
            return image[record + 4:record + 20]
    raise ToolError('the PE image has no CodeView record (link it with --build-id)')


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
    """The data and the index of ``modules``, sorted [(name, is a package, code, is third-party)],
    and ``archive``."""
    codes = []
    entries = []
    offset = 0
    for name, is_package, code, third_party in modules:
        flags = (PACKAGE if is_package else 0) | (THIRD_PARTY if third_party else 0)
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


def build(options, tool=TOOL):
    files, origins, found = bundle.reached_modules(
        options.engine, options.compat, options.engine_path, options.modes, options.module, tool)
    modules = reached_modules(found) + compat_package_modules(options.compat)
    names = [module[0] for module in modules]
    if len(set(names)) != len(names):
        raise ToolError('a module of %s shadows a module the engine reaches'
                        % common.COMPAT_PACKAGE)
    missing = extension_modules(files, found, options.folder_extensions)
    if missing:
        sys.stderr.write('%s: warning: extension modules not built into the interpreter cannot be '
                         'imported in the single file: %s\n' % (tool, ' '.join(missing)))
    data = sealed(common.read_bytes(options.image), sorted(modules),
                  common.read_bytes(options.archive))
    common.write_if_changed(options.output, data)
    os.chmod(options.output, 0o755)


USAGE = ('--image IMAGE --engine DIR --compat DIR --modes FILE --archive FILE --output FILE '
         '[--engine-path DIR]... [--module NAME]... [--folder-extensions DIR]')
OPTIONS = [('image', dict(help='the program image, with the interpreter built in')),
           ('archive', dict(help='the engine archive to carry')),
           ('output', dict(help='the single file to write')),
           ('folder-extensions', dict(help='the lib-dynload folder of the distribution folder, '
                                           'for the warning'))] + common.ENGINE_OPTIONS
REQUIRED = ('image', 'engine', 'compat', 'modes', 'archive', 'output')


def main(argv=None):
    options = common.parse_options(
        TOOL, argv, '%prog ' + USAGE,
        'Make the single-file program: the program image with its payload sealed behind it.',
        OPTIONS, REQUIRED)
    return common.run_tool(TOOL, lambda: build(options))


if __name__ == '__main__':
    sys.exit(main())

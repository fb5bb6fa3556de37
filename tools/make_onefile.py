"""Makes the single-file program: the program image with its payload sealed behind it.

    python2 -E -S make_onefile.py --image IMAGE --engine ENGINE_DIR --compat QUENDRILLENGINE_DIR \\
        --modes-header core/modes.h --archive PYCOMPAT --output FILE \\
        [--engine-path DIR]... [--module NAME]... [--folder-extensions DIR]

Run it with the static interpreter that IMAGE carries: the modules are compiled to its bytecode.
The payload holds, uncompressed, what the program imports besides its built-in modules, which is
what the distribution folder carries (tools/bundle_interpreter.py finds the same modules):

    the standard-library modules the engine reaches, compiled
    the pure third-party modules it reaches in the --engine-path folders, compiled
    the compatibility package from QUENDRILLENGINE_DIR, compiled
    the engine archive PYCOMPAT (pycompat27.pyd, made from ENGINE_DIR), as it is

Layout, little-endian, after the last byte of IMAGE:

    padding   zeros up to the next multiple of PAGE, so that the data's chunks are whole pages
    data      the marshalled code objects of the modules, then the archive
    index     "QPAYLOAD", the chunk size (u32), the module count (u32), the archive's offset in the
              data and its length (u64 each), the CRC-32 of every chunk of the data (u32 each, the
              last chunk may be shorter), then per module, sorted by name: the name's length with its
              NUL (u32), the flags (u8: 1 a package, 2 a third-party module), the code's offset in the
              data (u64) and length (u32), the name and its NUL
    seal      the data's length (u64), the index's length (u32), the length of IMAGE's build ID
              (u32) and the ID (an ELF image's GNU build-ID note, a PE image's CodeView GUID), padded with zeros to BUILD_ID_FIELD bytes, the CRC-32C of the
              index (u32), the CRC-32C of the seal up to here (u32), and SEAL_MAGIC

The program checks the seal and the index as it starts, and a chunk of the data when a start first
uses it, so a start reads and checks only the modules it imports and the parts of the archive it
reads. A chunk of CHUNK bytes is within the length up to which CRC-32 detects every error of up to
three flipped bits, and the index within CRC-32C's; both detect every burst of up to 32 bits. The
build ID binds the payload to the image it was made for: a payload sealed for another build is
refused. The same inputs give the same bytes.

Extension modules cannot be loaded from memory: those the distribution folder would carry (the
standard library's that this interpreter does not have built in, among them those the distribution
folder's interpreter has in --folder-extensions, its lib-dynload; the third-party ones; the
engine's own) are named in one warning line; their imports fail in the single file.
"""

import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import buildtools  # noqa: E402
import bundle_interpreter  # noqa: E402
from buildtools import ToolError, compiled, read_source  # noqa: E402

PAYLOAD_MAGIC = 'QPAYLOAD'
SEAL_MAGIC = 'quendrill-seal\x00\x03'
PAGE = 4096
CHUNK = 2 * PAGE
BUILD_ID_FIELD = 32
PT_NOTE = 4
NT_GNU_BUILD_ID = 3
PE_DEBUG_DIRECTORY = 6
PE_DEBUG_CODEVIEW = 2
TOOL = 'make_onefile.py'


def reached_modules(modules):
    """[(dotted name, is a package, code, is third-party)] of the standard-library and third-party
    source modules among ``modules`` (bundle_interpreter.find_modules); the engine's own are in its
    archive."""
    carried = dict((name, module) for name, module in modules.items() if module[0] != 'engine')
    return [(name, carried[name][3], compiled(read_source(os.path.join(folder, relative)),
                                              archive_name[:-1])[8:], origin != 'stdlib')
            for archive_name, name, (origin, folder, relative)
            in bundle_interpreter.archive_entries(carried)]


def compat_package_modules(compat_dir):
    """[(dotted name, is a package, code, False)] of the compatibility package, compiled under the names
    that compile_module.py gives them in the distribution folder."""
    package = buildtools.COMPAT_PACKAGE
    modules = []
    for file_name in sorted(os.listdir(compat_dir)):
        if not file_name.endswith('.py'):
            continue
        stem = file_name[:-3]
        is_package = stem == '__init__'
        name = package if is_package else package + '.' + stem
        code = compiled(read_source(os.path.join(compat_dir, file_name)),
                        package + '/' + file_name)[8:]
        modules.append((name, is_package, code, False))
    return modules


def extension_modules(files, modules, folder_extensions):
    """Dotted names of the extension modules a distribution folder would carry that this
    interpreter does not have built in: the engine's own, those found here (modulefinder finds a
    built-in one first) and those of the folder's lib-dynload, ``folder_extensions``."""
    names = set(buildtools.module_name(name) for name, path, kind in files if kind == 'extension')
    names.update(name for name, (origin, folder, relative, is_package) in modules.items()
                 if origin != 'engine' and relative.endswith(buildtools.EXTENSION_SUFFIX))
    if folder_extensions and os.path.isdir(folder_extensions):
        names.update(name.split('.')[0] for name in os.listdir(folder_extensions)
                     if name.endswith(buildtools.EXTENSION_SUFFIX) and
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
    writes. The program finds where its image ends from its sections, so the image must end with
    them: no symbol table (strip it) and nothing after."""
    header, = struct.unpack_from('<I', image, 0x3C)
    if image[header:header + 4] != 'PE\0\0':
        raise ToolError('the program image is neither ELF nor PE')
    section_count, symbol_table, optional_size = struct.unpack_from('<2xH4xI4xH', image, header + 4)
    optional = header + 24
    sections = [struct.unpack_from('<8xIIII', image, optional + optional_size + 40 * number)
                for number in range(section_count)]
    end = max(raw_offset + raw_size for memory_size, address, raw_size, raw_offset in sections)
    if symbol_table or end != len(image):
        raise ToolError('the PE image does not end with its last section (strip it)')

    def file_offset(address):
        for memory_size, start, raw_size, raw_offset in sections:
            if start <= address < start + max(memory_size, raw_size):
                return raw_offset + address - start
        raise ToolError('the PE image has no section at address 0x%x' % address)
    # The data directories follow the 112 bytes of a PE32+ optional header's fixed fields.
    directory, directory_size = struct.unpack_from('<II', image, optional + 112 + 8 * PE_DEBUG_DIRECTORY)
    for entry in range(directory_size // 28 if directory else 0):
        kind, size, address = struct.unpack_from('<12xIII', image, file_offset(directory) + 28 * entry)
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


def _crc32c_table():
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
        table.append(crc)
    return table


_CRC32C_TABLE = _crc32c_table()


def crc32c(data):
    """CRC-32C (Castagnoli), as the processor's crc32 instruction computes it."""
    crc = 0xFFFFFFFF
    table = _CRC32C_TABLE
    for byte in bytearray(data):
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def payload_parts(modules, archive):
    """The data and the index of ``modules``, sorted [(name, is a package, code, is third-party)], and
    ``archive``."""
    codes = []
    entries = []
    offset = 0
    for name, is_package, code, third_party in modules:
        flags = (1 if is_package else 0) | (2 if third_party else 0)
        entries.append(struct.pack('<IBQI', len(name) + 1, flags, offset, len(code)) + name + '\0')
        codes.append(code)
        offset += len(code)
    data = ''.join(codes) + archive
    chunk_crcs = [zlib.crc32(data[start:start + CHUNK]) & 0xFFFFFFFF
                  for start in range(0, len(data), CHUNK)]
    index = (PAYLOAD_MAGIC + struct.pack('<IIQQ', CHUNK, len(modules), offset, len(archive)) +
             struct.pack('<%dI' % len(chunk_crcs), *chunk_crcs) + ''.join(entries))
    return data, index


def sealed(image, modules, archive):
    """``image`` with the payload of ``modules`` and ``archive`` sealed behind it (see above)."""
    data, index = payload_parts(modules, archive)
    image_id = build_id(image)
    seal = (struct.pack('<QII', len(data), len(index), len(image_id)) +
            image_id.ljust(BUILD_ID_FIELD, '\0') + struct.pack('<I', crc32c(index)))
    seal += struct.pack('<I', crc32c(seal)) + SEAL_MAGIC
    return ''.join([image, '\0' * (-len(image) % PAGE), data, index, seal])


def build(options):
    files, origins, found = bundle_interpreter.reached_modules(
        options.engine, options.compat, options.engine_path, options.modes_header, options.module,
        TOOL)
    modules = reached_modules(found) + compat_package_modules(options.compat)
    names = [module[0] for module in modules]
    if len(set(names)) != len(names):
        raise ToolError('a module of %s shadows a module the engine reaches'
                        % buildtools.COMPAT_PACKAGE)
    missing = extension_modules(files, found, options.folder_extensions)
    if missing:
        sys.stderr.write('%s: warning: extension modules not built into the interpreter cannot be '
                         'imported in the single file: %s\n' % (TOOL, ' '.join(missing)))
    data = sealed(buildtools.read_bytes(options.image), sorted(modules),
                  buildtools.read_bytes(options.archive))
    buildtools.write_if_changed(options.output, data)
    os.chmod(options.output, 0o755)


def main(argv=None):
    options = buildtools.parse_options(
        argv, '%prog --image IMAGE --engine DIR --compat DIR --modes-header FILE --archive FILE '
              '--output FILE [--engine-path DIR]... [--module NAME]... [--folder-extensions DIR]',
        'Make the single-file program: the program image with its payload sealed behind it.',
        [('image', dict(help='the program image, with the interpreter built in')),
         ('engine', dict(help="the folder holding the engine's packages")),
         ('compat', dict(help='the compatibility package folder (quendrillengine)')),
         ('engine-path', dict(action='append', default=[],
                              help='a folder of third-party modules the engine imports')),
         ('modes-header', dict(help='core/modes.h, which names the modules imported by name')),
         ('archive', dict(help='the engine archive (pycompat27.pyd) to carry')),
         ('output', dict(help='the single file to write')),
         ('module', dict(action='append', default=[],
                         help='one more module the engine needs')),
         ('folder-extensions', dict(help='the lib-dynload folder of the distribution folder, '
                                         'for the warning'))],
        ('image', 'engine', 'compat', 'modes-header', 'archive', 'output'))
    return buildtools.run_tool(TOOL, lambda: build(options))


if __name__ == '__main__':
    sys.exit(main())

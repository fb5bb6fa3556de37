"""The single file's payload and seal: how quendrilltools.onefile writes them behind the program
image and how the program (host/onefile_payload.cpp) reads them.  The program gets this definition
as a C++ header, written at build time:

    python -m quendrilltools.payload_format --header FILE.h

Layout, little-endian, after the last byte of the image (the end of an ELF image's section header
table, of a PE image's last section):

    padding   zeros up to the next multiple of PAGE, so that the data's chunks are whole pages
    data      the marshalled code objects of the modules, the extension modules and shared
              libraries, then the engine archive
    index     INDEX_HEADER, the CRC-32 of every chunk of the data (u32 each, the last chunk may be
              shorter), then per entry, sorted by name: MODULE_ENTRY (its flags PACKAGE,
              THIRD_PARTY, EXTENSION, LIBRARY), the name and its NUL
    seal      SEALED_FIELDS (the build ID, an ELF image's GNU build-ID note or a PE image's
              CodeView GUID, padded with zeros to BUILD_ID_FIELD bytes), the CRC-32C
              of those fields (u32), and SEAL_MAGIC

An extension module's entry (EXTENSION) is named by its dotted name; its data is where the program
says the module lies (its __file__, relative to the program's folder) and a NUL, the sonames of the
private libraries to load before it (each after those it needs) each with a NUL, one more NUL, then
its ELF file. A private library's entry (LIBRARY) is named by its soname and holds its ELF file.

A chunk of CHUNK bytes is within the length up to which CRC-32 detects every error of up to three
flipped bits, and the index within CRC-32C's; both detect every burst of up to 32 bits.
"""

import struct
import sys

from quendrilltools import common

PAYLOAD_MAGIC = 'QPAYLOAD'
SEAL_MAGIC = 'quendrill-seal\x00\x03'
PAGE = 4096
CHUNK = 2 * PAGE
BUILD_ID_FIELD = 32
# The flags of an entry.
PACKAGE = 1
THIRD_PARTY = 2
EXTENSION = 4
LIBRARY = 8

# Each record: its fields in order, (name, struct code).
INDEX_HEADER_FIELDS = [('magic', '%ds' % len(PAYLOAD_MAGIC)), ('chunk_size', 'I'),
                       ('module_count', 'I'), ('archive_offset', 'Q'), ('archive_size', 'Q')]
MODULE_ENTRY_FIELDS = [('name_size', 'I'), ('flags', 'B'), ('code_offset', 'Q'), ('code_size', 'I')]
SEALED_FIELDS_FIELDS = [('data_size', 'Q'), ('index_size', 'I'), ('build_id_size', 'I'),
                        ('build_id', '%ds' % BUILD_ID_FIELD), ('index_crc', 'I')]


def record(fields):
    return struct.Struct('<' + ''.join(code for name, code in fields))


INDEX_HEADER = record(INDEX_HEADER_FIELDS)
MODULE_ENTRY = record(MODULE_ENTRY_FIELDS)
SEALED_FIELDS = record(SEALED_FIELDS_FIELDS)
SEAL_CRC = struct.Struct('<I')
SEAL_SIZE = SEALED_FIELDS.size + SEAL_CRC.size + len(SEAL_MAGIC)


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


def image_end(image):
    """Where the ELF image ``image`` (the bytes of a file that starts with one) ends, as the
    program finds it: its section header table comes last."""
    shoff, = struct.unpack_from('<Q', image, 0x28)
    shentsize, shnum = struct.unpack_from('<HH', image, 0x3A)
    return shoff + shentsize * shnum


def data_start(image_size):
    """Where the data begins behind an image of ``image_size`` bytes."""
    return -(-image_size // PAGE) * PAGE


def c_string(text):
    return '"%s"' % ''.join(char if 32 <= ord(char) < 127 and char not in '\\"?' else
                            '\\%03o' % ord(char) for char in text)


def c_record(name, fields):
    """A namespace of the offset and size of each field of a record, and its size."""
    lines = ['namespace %s {' % name]
    offset = 0
    for field, code in fields:
        size = struct.calcsize('<' + code)
        lines.append('constexpr Field %s{%d, %d};' % (field, offset, size))
        offset += size
    lines.append('constexpr size_t size = %d;' % offset)
    lines.append('}  // namespace %s' % name)
    return lines


def c_header():
    lines = ['// Written by quendrilltools.payload_format: the single file\'s payload and seal.',
             '#pragma once', '', '#include <cstddef>', '#include <cstdint>', '',
             'namespace host::payload_format {', '',
             '// Where a field lies in its record, and its length in bytes.',
             'struct Field {', '    size_t offset;', '    size_t size;', '};', '',
             'constexpr char payload_magic[] = %s;' % c_string(PAYLOAD_MAGIC),
             'constexpr size_t payload_magic_size = %d;' % len(PAYLOAD_MAGIC),
             'constexpr char seal_magic[] = %s;' % c_string(SEAL_MAGIC),
             'constexpr size_t seal_magic_size = %d;' % len(SEAL_MAGIC),
             'constexpr size_t page_size = %d;' % PAGE,
             'constexpr size_t build_id_field = %d;' % BUILD_ID_FIELD,
             'constexpr uint8_t package_flag = %d;' % PACKAGE,
             'constexpr uint8_t third_party_flag = %d;' % THIRD_PARTY,
             'constexpr uint8_t extension_flag = %d;' % EXTENSION,
             'constexpr uint8_t library_flag = %d;' % LIBRARY,
             'constexpr size_t seal_size = %d;' % SEAL_SIZE, '']
    lines += c_record('index_header', INDEX_HEADER_FIELDS) + ['']
    lines += c_record('module_entry', MODULE_ENTRY_FIELDS) + ['']
    lines += c_record('sealed_fields', SEALED_FIELDS_FIELDS) + ['']
    lines.append('}  // namespace host::payload_format')
    return '\n'.join(lines) + '\n'


TOOL = 'quendrilltools.payload_format'


def main(argv=None):
    options = common.parse_options(
        TOOL, argv, '%prog --header FILE.h',
        "Write the C++ header of the single file's payload format.",
        [('header', dict(help='the header to write'))], ('header',))
    return common.run_tool(TOOL, lambda: common.write_if_changed(options.header, c_header()))


if __name__ == '__main__':
    sys.exit(main())

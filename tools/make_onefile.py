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

    payload   "QPAYLOAD", module count (u32), per module: name length with its NUL (u32), code
              length (u32), flags (u8: 1 a package, 2 a third-party module), the name and its
              NUL, the marshalled code object;
              then the archive's length (u32) and the archive
    seal      the payload's length (u64), its checksum (8 x u64) and SEAL_MAGIC

The checksum is Fletcher's in four 64-bit lanes, over the payload padded with zeros to whole
blocks of four words and then the block (length, 0, 0, 0): word i of the input is added to sum
a[i % 4], and each a[lane] after its addition to b[lane], modulo 2**64; the seal holds a[0..3] and
b[0..3]. Every flipped bit changes it, and the program checks it at a fraction of an instruction a
byte, where a CRC-32 would cost it more than the rest of its start.

The program serves the modules as frozen modules and the archive from memory; it reads the
payload with the seal checked before any use, so a file that lost its end, got bytes appended or
a flipped bit refuses to start. The same inputs give the same bytes.

Extension modules cannot be loaded from memory: those the distribution folder would carry (the
standard library's that this interpreter does not have built in, among them those the distribution
folder's interpreter has in --folder-extensions, its lib-dynload; the third-party ones; the
engine's own) are named in one warning line; their imports fail in the single file.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import buildtools  # noqa: E402
import bundle_interpreter  # noqa: E402
from buildtools import ToolError, compiled, read_source  # noqa: E402

PAYLOAD_MAGIC = 'QPAYLOAD'
SEAL_MAGIC = 'quendrill-seal\x00\x02'
LANES = 4
WORD_MASK = (1 << 64) - 1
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


def payload_bytes(modules, archive):
    parts = [PAYLOAD_MAGIC, struct.pack('<I', len(modules))]
    for name, is_package, code, third_party in modules:
        parts.append(struct.pack('<IIB', len(name) + 1, len(code),
                                 (1 if is_package else 0) | (2 if third_party else 0)))
        parts.extend([name, '\0', code])
    parts.extend([struct.pack('<I', len(archive)), archive])
    return ''.join(parts)


def checksum(payload):
    """The eight sums of the seal (see above)."""
    block = 8 * LANES
    data = payload + '\0' * (-len(payload) % block) + struct.pack('<4Q', len(payload), 0, 0, 0)
    words = struct.unpack('<%dQ' % (len(data) // 8), data)
    sums = []
    for lane in range(LANES):
        a = b = 0
        for word in words[lane::LANES]:
            a = (a + word) & WORD_MASK
            b = (b + a) & WORD_MASK
        sums.append((a, b))
    return [a for a, b in sums] + [b for a, b in sums]


def sealed(payload):
    return (payload + struct.pack('<Q', len(payload)) + struct.pack('<8Q', *checksum(payload)) +
            SEAL_MAGIC)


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
    data = buildtools.read_bytes(options.image) + sealed(payload_bytes(sorted(modules),
                                                           buildtools.read_bytes(options.archive)))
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

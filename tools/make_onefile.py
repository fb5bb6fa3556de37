"""Makes the single-file program: the program image with its payload sealed behind it.

    python2 -E -S make_onefile.py --image IMAGE --engine ENGINE_DIR --archive PYCOMPAT \\
        --output FILE [--module NAME]... [--folder-extensions DIR]

Run it with the static interpreter that IMAGE carries: the modules are compiled to its bytecode.
The payload holds, uncompressed, what the program imports besides its built-in modules:

    the standard-library modules the engine needs (found as tools/bundle_interpreter.py finds
    them for the distribution folder), compiled
    the compatibility package quendrillengine from ENGINE_DIR, compiled
    the engine archive PYCOMPAT (pycompat27.pyd), as it is

Layout, little-endian, after the last byte of IMAGE:

    payload   "QPAYLOAD", module count (u32), per module: name length with its NUL (u32), code
              length (u32), package flag (u8), the name and its NUL, the marshalled code object;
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

Extension modules cannot be loaded from memory: those the distribution folder carries
(--folder-extensions, its lib-dynload) or the engine ships that the interpreter does not have
built in are named in one warning line; their imports fail in the single file.
"""

import optparse
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                'engine', 'tools'))
import bundle_interpreter  # noqa: E402
import compile_module  # noqa: E402

PAYLOAD_MAGIC = 'QPAYLOAD'
SEAL_MAGIC = 'quendrill-seal\x00\x02'
LANES = 4
WORD_MASK = (1 << 64) - 1
ENGINE_PACKAGE = 'quendrillengine'


class OnefileError(Exception):
    pass


def standard_library_modules(engine_dir, extra_modules):
    """[(dotted name, is a package, code)] of the standard-library modules the engine needs."""
    try:
        found = bundle_interpreter.find_modules(os.path.abspath(engine_dir), extra_modules)
    except bundle_interpreter.BundleError as e:
        raise OnefileError(str(e))
    modules = []
    for name, (path, is_package) in sorted(found.items()):
        if not path.endswith('.py'):
            continue
        relative = name.replace('.', '/') + ('/__init__.py' if is_package else '.py')
        modules.append((name, is_package, bundle_interpreter.compiled(path, relative)[8:]))
    return modules


def engine_package_modules(engine_dir):
    """[(dotted name, is a package, code)] of the compatibility package, compiled as
    compile_module.py compiles it for the distribution folder."""
    folder = os.path.join(engine_dir, ENGINE_PACKAGE)
    modules = []
    for file_name in sorted(os.listdir(folder)):
        if not file_name.endswith('.py'):
            continue
        stem = file_name[:-3]
        is_package = stem == '__init__'
        name = ENGINE_PACKAGE if is_package else ENGINE_PACKAGE + '.' + stem
        source = compile_module.read_source(os.path.join(folder, file_name))
        code = compile_module.compiled(source, ENGINE_PACKAGE + '/' + file_name)[8:]
        modules.append((name, is_package, code))
    return modules


def payload_bytes(modules, archive):
    parts = [PAYLOAD_MAGIC, struct.pack('<I', len(modules))]
    for name, is_package, code in modules:
        parts.append(struct.pack('<IIB', len(name) + 1, len(code), 1 if is_package else 0))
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


def not_built_in(folder_extensions, engine_dir):
    """Names of the extension modules that the folder carries or the engine ships and the
    interpreter does not have built in."""
    names = set()
    if folder_extensions and os.path.isdir(folder_extensions):
        names.update(name.split('.')[0] for name in os.listdir(folder_extensions)
                     if name.endswith('.so'))
    for directory, subdirs, files in os.walk(engine_dir):
        subdirs.sort()
        package = os.path.relpath(directory, engine_dir).replace(os.sep, '.')
        for name in files:
            if name.endswith('.so'):
                stem = name.split('.')[0]
                names.add(stem if package == '.' else package + '.' + stem)
    return sorted(names - set(sys.builtin_module_names))


def read_file(path):
    handle = open(path, 'rb')
    try:
        return handle.read()
    finally:
        handle.close()


def build(image, engine_dir, archive, output, extra_modules, folder_extensions):
    modules = standard_library_modules(engine_dir, extra_modules) + engine_package_modules(engine_dir)
    names = [name for name, is_package, code in modules]
    if len(set(names)) != len(names):
        raise OnefileError('a module of %s shadows a standard-library module' % ENGINE_PACKAGE)
    missing = not_built_in(folder_extensions, engine_dir)
    if missing:
        sys.stderr.write('make_onefile.py: warning: extension modules not built into the '
                         'interpreter cannot be imported in the single file: %s\n'
                         % ' '.join(missing))
    data = read_file(image) + sealed(payload_bytes(sorted(modules), read_file(archive)))
    compile_module.write_if_changed(output, data)
    os.chmod(output, 0o755)


def main(argv=None):
    parser = optparse.OptionParser(
        usage='%prog --image IMAGE --engine DIR --archive FILE --output FILE [--module NAME]...')
    parser.add_option('--image', help='the program image, with the interpreter built in')
    parser.add_option('--engine', help='the folder holding the engine packages')
    parser.add_option('--archive', help='the engine archive (pycompat27.pyd) to carry')
    parser.add_option('--output', help='the single file to write')
    parser.add_option('--module', action='append', default=[],
                      help='one more standard-library module the engine needs')
    parser.add_option('--folder-extensions',
                      help='the lib-dynload folder of the distribution folder, for the warning')
    options, arguments = parser.parse_args(argv)
    if arguments:
        parser.error('unexpected arguments: %s' % ' '.join(arguments))
    for name in ('image', 'engine', 'archive', 'output'):
        if not getattr(options, name):
            parser.error('--%s is required' % name)
    try:
        build(options.image, options.engine, options.archive, options.output, options.module,
              options.folder_extensions)
    except (OnefileError, compile_module.CompileError, EnvironmentError) as e:
        sys.stderr.write('make_onefile.py: error: %s\n' % e)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())

"""Writes a generated engine of a large application's size, and builds the project with it.

    write_engine(FOLDER, modules, ...)       the engine's packages in FOLDER/engine, its third-party
                                             folder in FOLDER/site
    build_extensions(FOLDER, PYTHON)         its extension modules, compiled
    build(BUILD_DIR, ENGINE_DIR, SITE, ...)  the project with that engine (QUENDRILL_ENGINE_DIR,
                                             QUENDRILL_ENGINE_PATH)

The engine is the stand-in's packages plus generated packages under Quendrill.  Those packages
come in pairs, a package and a subpackage of it (Quendrill.Net, Quendrill.Net.Detail, ...).  The
first ``imported`` generated modules, spread over the packages, are the start's: the console
entry point imports the packages, each package's __init__ imports its first start module, and each
start module imports the next one of its package (an implicit relative import or an explicit one,
alternately) and now and then a start module of a later package (explicit relative:
``from .Detail import``, ``from ..Policy import``, ``from ...Policy import``), so the start imports
them all and no import goes round in a circle.  The other modules
no start imports.  Each module holds ``functions`` generated functions and a class, and imports a
few standard-library modules, as application code does.

The packages carry ``data_bytes`` of package data that no start reads
(``Quendrill/Media/tables/*.bin``) and, with a start, the two text files that it reads: one through
pkgutil.get_data, one through its module's __file__ (through pkgutil.get_data where no file lies
there, as in the single file).  With ``extensions``, the start imports two extension modules in C that build_extensions
compiles: ``Quendrill.Core._speedups`` inside the engine and the third-party ``fastcodec`` in the
site folder (QUENDRILL_ENGINE_PATH).  The start prints one line that sums up what it did (modules
imported, data read, the extensions' answers), then the stand-in's announcement.
"""
import hashlib
import os
import random
import shutil
import subprocess
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
STAND_IN = os.path.join(SOURCE_DIR, 'engine')

# The generated packages, in import order: a start module imports only from its own package or a
# later one.
PACKAGES = ['Quendrill.%s%s' % (name, sub) for name in
            ('Net', 'Media', 'Store', 'Transport', 'Policy', 'Codec', 'Ui', 'Util')
            for sub in ('', '.Detail')]
STDLIB_POOL = ['os', 'sys', 'struct', 'binascii', 'zlib', 'threading', 'socket', 'hashlib', 'time',
               'random', 'json', 'logging', 're', 'errno', 'collections', 'bisect', 'heapq',
               'weakref', 'base64', 'string']
WORDS = ('peer piece chunk stream tracker torrent buffer segment channel swarm block offer ticket '
         'window credit quota cache table index route relay frame codec packet bitrate session '
         'handshake choke interest bitfield request cancel manifest playlist player source').split()
# The data that every start reads: (package, path inside it, bytes, read through).
START_DATA = [('Quendrill.Ui', 'strings/en.txt', 96 * 1024, '__file__'),
              ('Quendrill.Media', 'profiles/default.json', 48 * 1024, 'pkgutil')]
DATA_TABLES = 'Quendrill/Media/tables'
PACKAGE_EXTENSION = ('Quendrill.Core._speedups', 'speedups.c')
SITE_EXTENSION = ('fastcodec', 'fastcodec.c')
EXTENSION_SOURCES = {
    'speedups.c': '''
        #include <Python.h>

        /* Adler-32 of a byte string, as the engine checks a piece. */
        static PyObject* adler(PyObject* self, PyObject* args) {
            const unsigned char* bytes;
            int length;
            unsigned long low = 1, high = 0;
            int index;
            (void)self;
            if (!PyArg_ParseTuple(args, "s#", &bytes, &length))
                return NULL;
            for (index = 0; index < length; ++index) {
                low = (low + bytes[index]) % 65521;
                high = (high + low) % 65521;
            }
            return PyInt_FromLong((long)((high << 16) | low));
        }

        static PyMethodDef methods[] = {{"adler", adler, METH_VARARGS, NULL}, {NULL, NULL, 0, NULL}};

        PyMODINIT_FUNC init_speedups(void) { Py_InitModule("_speedups", methods); }
        ''',
    'fastcodec.c': '''
        #include <Python.h>

        /* The bytes, each XORed with the key: the engine's frame obfuscation. */
        static PyObject* scramble(PyObject* self, PyObject* args) {
            const unsigned char* bytes;
            int length, key, index;
            PyObject* result;
            char* out;
            (void)self;
            if (!PyArg_ParseTuple(args, "s#i", &bytes, &length, &key))
                return NULL;
            result = PyString_FromStringAndSize(NULL, length);
            if (result == NULL)
                return NULL;
            out = PyString_AS_STRING(result);
            for (index = 0; index < length; ++index)
                out[index] = (char)(bytes[index] ^ key);
            return result;
        }

        static PyMethodDef methods[] = {{"scramble", scramble, METH_VARARGS, NULL}, {NULL, NULL, 0, NULL}};

        PyMODINIT_FUNC initfastcodec(void) { Py_InitModule("fastcodec", methods); }
        ''',
}


# The end of every generated module: a class whose method calls the module's first functions (one
# line each in %(calls)s), and what the start calls.
HANDLER_CLASS = textwrap.dedent('''

    class %(cls)s(object):
        """The %(what)s of a %(who)s."""

        def __init__(self, size=%(size)d):
            self.size = size
            self.seen = []

        def handle(self, message):
            total = 0
            %(calls)s
            self.seen.append(total)
            return total


    def setup():
        """What the start calls: the module's name and a figure of its table."""
        return NAME, len(TABLE)
    ''')


def module_name(index):
    return 'module_%05d' % index


def write_file(path, text):
    if not os.path.isdir(os.path.dirname(path)):
        os.makedirs(os.path.dirname(path))
    handle = open(path, 'wb')
    try:
        handle.write(text)
    finally:
        handle.close()


def package_path(engine, package):
    return os.path.join(engine, *package.split('.'))


def relative_from(importer, package):
    """The leading part of ``from PART import name`` in package ``importer`` for a module of
    ``package``, relative."""
    mine, theirs = importer.split('.'), package.split('.')
    common = 0
    while common < min(len(mine), len(theirs)) and mine[common] == theirs[common]:
        common += 1
    return '.' * (len(mine) - common + 1) + '.'.join(theirs[common:])


def words(chooser, count):
    return ' '.join(chooser.choice(WORDS) for _ in range(count))


def function_source(chooser, name, index):
    return textwrap.dedent('''
        def %(name)s(message, peers=None, limit=%(limit)d):
            """Handles %(what)s messages from %(who)s peers."""
            total = 0
            for position, value in enumerate(message):
                if position %% %(modulus)d == %(remainder)d:
                    total += value * %(factor)d
                elif value > %(threshold)d:
                    total -= %(step)d
                else:
                    total ^= position
                if total > limit:
                    break
            if peers:
                total += len([peer for peer in peers if peer.get(%(key)r) == %(wanted)r])
            key = '%(module)s.%(name)s:%%d' %% total
            return TABLE.get(key, (total, %(text)r, %(more)r))
        ''') % {'name': name, 'limit': chooser.randint(1000, 100000), 'what': words(chooser, 2),
                'who': words(chooser, 2), 'modulus': chooser.randint(2, 9),
                'remainder': chooser.randint(0, 1), 'factor': chooser.randint(2, 99),
                'threshold': chooser.randint(10, 250), 'step': chooser.randint(1, 17),
                'key': chooser.choice(WORDS), 'wanted': words(chooser, 1), 'module': index,
                'text': words(chooser, 8), 'more': words(chooser, 6)}


def module_source(chooser, package, index, functions, imports):
    """A generated module: its imports (lines), a table, ``functions`` functions and a class
    that calls some of them."""
    stdlib = sorted(set(chooser.sample(STDLIB_POOL, 3)))
    names = ['%s_%s_%d' % (chooser.choice(WORDS), chooser.choice(WORDS), number)
             for number in range(functions)]
    table = dict(('%s.%s:%d' % (module_name(index), name, chooser.randint(0, 99)),
                  (chooser.randint(0, 10 ** 6), words(chooser, 3))) for name in names[:12])
    parts = ['"""Generated module %d of %s: %s."""\n' % (index, package, words(chooser, 6))]
    parts.extend('import %s\n' % name for name in stdlib)
    parts.extend(line + '\n' for line in imports)
    parts.append('\nNAME = %r\nTABLE = %r\nUSES = (%s,)\n'
                 % ('%s.%s' % (package, module_name(index)), table, ', '.join(stdlib)))
    parts.extend(function_source(chooser, name, index) for name in names)
    parts.append(HANDLER_CLASS % {
        'cls': 'Handler%d' % index, 'what': words(chooser, 2), 'who': words(chooser, 1),
        'size': chooser.randint(1, 1 << 20),
        'calls': '\n        '.join('total += %s(message)[0]' % name for name in names[:6])})
    return ''.join(parts)


def layout(modules, imported):
    """{package: [module index, ...]} and {package: [start module index, ...]}: modules dealt to the
    packages in turn, the first ``imported`` of them the start's."""
    members = dict((package, []) for package in PACKAGES)
    start = dict((package, []) for package in PACKAGES)
    for index in range(modules):
        package = PACKAGES[index % len(PACKAGES)]
        members[package].append(index)
        if index < imported:
            start[package].append(index)
    return members, start


def start_imports(chooser, package, position, start):
    """The import lines of the start module at ``position`` of ``package``'s start modules."""
    own = start[package]
    lines = []
    if position + 1 < len(own):
        following = module_name(own[position + 1])
        # Implicit (Python 2 looks in the package first) and explicit relative imports in turn.
        lines.append('import %s' % following if position % 2 else 'from . import %s' % following)
    later = [other for other in PACKAGES[PACKAGES.index(package) + 1:] if start[other]]
    if later and chooser.random() < 0.4:
        other = chooser.choice(later)
        lines.append('from %s import %s' % (relative_from(package, other),
                                             module_name(chooser.choice(start[other]))))
    return lines


def pseudo_random_bytes(seed, size):
    """``size`` bytes that do not compress, the same for the same seed."""
    blocks = []
    counter = 0
    while counter * 64 < size:
        blocks.append(hashlib.sha512('%s:%d' % (seed, counter)).digest())
        counter += 1
    return ''.join(blocks)[:size]


def text_bytes(chooser, size):
    lines = []
    length = 0
    while length < size:
        line = '%s = %s\n' % ('_'.join(chooser.sample(WORDS, 3)), words(chooser, 10))
        lines.append(line)
        length += len(line)
    return ''.join(lines)[:size]


def console_source(start, extensions):
    """Quendrill.Plugin.EngineConsole: imports the generated packages (and so every start
    module), the extensions, reads the start's data, prints the summary and the announcement."""
    data_lines = []
    for package, path, _, through in START_DATA:
        module = '%s.%s' % (package, module_name(start[package][0]))
        if through == 'pkgutil':
            data_lines.append('    read.append(pkgutil.get_data(%r, %r))' % (package, path))
        else:
            data_lines.append('    read.append(beside(%s, %r, %r))' % (module, package, path))
    packages = [package for package in PACKAGES if start[package]]
    return '\n'.join(
        ['"""Entry point of the generated engine with its Console front end."""',
         'import os', 'import pkgutil', 'import sys', '']
        + ['import %s' % package for package in packages]
        + (['import %s as speedups' % PACKAGE_EXTENSION[0], 'import %s' % SITE_EXTENSION[0]]
           if extensions else [])
        + ['from Quendrill.startup import announce', '', '',
           'def beside(module, package, path):',
           '    """A data file beside a module, found through its __file__ as a plain install',
           '    finds it; through the loader where no such file lies (the single file)."""',
           '    try:',
           '        handle = open(os.path.join(os.path.dirname(module.__file__), path), "rb")',
           '    except IOError:',
           '        return pkgutil.get_data(package, path)',
           '    try:',
           '        return handle.read()',
           '    finally:',
           '        handle.close()', '', '',
           'def start(apptype, program_dir):',
           '    generated = sorted(name for name in sys.modules',
           '                       if name.rsplit(".", 1)[-1].startswith("module_") and sys.modules[name])',
           '    tables = sum(sys.modules[name].setup()[1] for name in generated)',
           '    read = []']
        + data_lines
        + ['    data = "".join(read)',
           '    native = (speedups.adler(data), len(fastcodec.scramble(data, 90)))' if extensions
           else '    native = None',
           '    sys.stdout.write("generated modules %d, table entries %d, data %d bytes, '
           'extensions %r\\n" % (len(generated), tables, len(data), native))',
           "    announce(__name__, [('apptype', apptype), ('program_dir', program_dir)])", ''])


def write_engine(folder, modules, imported=0, functions=1, data_bytes=0, extensions=False,
                 seed=2026):
    """Writes the engine into FOLDER/engine (and its third-party folder FOLDER/site, which holds
    the third-party extension's source); returns the engine folder.  Extension modules are
    compiled by build_extensions."""
    chooser = random.Random(seed)
    engine = os.path.join(folder, 'engine')
    site = os.path.join(folder, 'site')
    for path in (engine, site):
        if os.path.isdir(path):
            shutil.rmtree(path)
    os.makedirs(site)
    shutil.copytree(os.path.join(STAND_IN, 'Quendrill'), os.path.join(engine, 'Quendrill'),
                    ignore=shutil.ignore_patterns('*.pyc', '*.pyo', 'version.py'))
    members, start = layout(modules, imported)
    for package in PACKAGES:
        first = start[package]
        write_file(os.path.join(package_path(engine, package), '__init__.py'),
                   '"""Generated package %s."""\n%s' % (
                       package, 'from . import %s\n' % module_name(first[0]) if first else ''))
        for index in members[package]:
            position = first.index(index) if index in first else None
            imports = [] if position is None else start_imports(chooser, package, position, start)
            write_file(os.path.join(package_path(engine, package), module_name(index) + '.py'),
                       module_source(chooser, package, index, functions, imports))
    if imported:
        for package, path, size, _ in START_DATA:
            write_file(os.path.join(package_path(engine, package), path), text_bytes(chooser, size))
    table_size = 256 * 1024
    for number in range((data_bytes + table_size - 1) // table_size):
        write_file(os.path.join(engine, DATA_TABLES, 'table_%03d.bin' % number),
                   pseudo_random_bytes('%d:%d' % (seed, number), table_size))
    if imported:
        write_file(os.path.join(engine, 'Quendrill', 'Plugin', 'EngineConsole.py'),
                   console_source(start, extensions))
    if extensions:
        package, source = PACKAGE_EXTENSION
        write_file(os.path.join(package_path(engine, package.rsplit('.', 1)[0]), source),
                   textwrap.dedent(EXTENSION_SOURCES[source]).lstrip())
        write_file(os.path.join(site, SITE_EXTENSION[1]),
                   textwrap.dedent(EXTENSION_SOURCES[SITE_EXTENSION[1]]).lstrip())
    return engine


def build_extensions(folder, python):
    """Compiles the two extension modules beside their sources, against ``python``'s headers."""
    include = subprocess.Popen([python, '-c', 'from distutils import sysconfig; '
                                'print sysconfig.get_python_inc()'],
                               stdout=subprocess.PIPE).communicate()[0].strip()
    built = []
    for (name, source), where in ((PACKAGE_EXTENSION, 'engine'), (SITE_EXTENSION, 'site')):
        parts = name.split('.')
        directory = os.path.join(folder, where, *parts[:-1])
        output = os.path.join(directory, parts[-1] + '.so')
        subprocess.check_call(['cc', '-shared', '-fPIC', '-O2', '-I', include, '-o', output,
                               os.path.join(directory, source)])
        built.append(output)
    return built


def build(build_dir, engine_dir, engine_path=None, options=(), python_root=None, jobs=2):
    """Configures and builds the project with the engine; returns the build folder and the build's
    output.  Stops with the tail of the output when a step fails."""
    configure = ['cmake', '-S', SOURCE_DIR, '-B', build_dir, '-DCMAKE_BUILD_TYPE=Release',
                 '-DQUENDRILL_BUILD_TESTS=OFF', '-DPython2_USE_STATIC_LIBS=OFF',
                 '-DQUENDRILL_ENGINE_DIR=' + engine_dir] + list(options)
    if engine_path:
        configure.append('-DQUENDRILL_ENGINE_PATH=' + engine_path)
    if python_root:
        configure.append('-DPython2_ROOT_DIR=' + python_root)
    outputs = []
    for command in (configure, ['cmake', '--build', build_dir, '-j%d' % jobs]):
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = process.communicate()[0]
        if process.returncode != 0:
            raise SystemExit('%s failed:\n%s' % (' '.join(command), output[-4000:]))
        outputs.append(output)
    return build_dir, '\n'.join(outputs)

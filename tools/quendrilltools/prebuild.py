"""Writes the code objects of the modules every start imports as C data, so that the host serves
them without unmarshalling them.

    python2 -E -S -B -m quendrilltools.prebuild --modes MODES.py --compat QUENDRILLENGINE_DIR \\
        [--in-folder] --output FILE.c

Run it with the interpreter the host embeds: the layouts of its objects are that interpreter's.
The modules are those that importing the launcher's modules (named in MODES.py, the mode table's
Python module) and the
compatibility hook imports, beyond what the interpreter imports as it starts; this interpreter
imports them once, in a child process, to find out.  Each is compiled from its source under the
file name the distribution compiles it with, so its code is the code the distribution carries.  A
module gets the __file__, __path__ and __loader__ that importing it from the distribution folder
(--in-folder) or as a frozen module of the single file gives.  The distribution folder's
compatibility package is left out: what the folder holds there is what core finds, or not.

Every object of a code object becomes a static object whose type, and whose references to the
interpreter's shared objects (None, small ints, interned strings, the empty string and tuple), are
filled in when the module is first imported; floats, longs, complex numbers and
unicode strings are unmarshalled then.  A module holding anything else is left to the usual
import, and named in one line.  The same inputs give the same bytes.
"""

import os
import struct
import subprocess
import sys

from quendrilltools import bundle, common, layout
from quendrilltools.common import ToolError, marshalled, read_source

TOOL = 'quendrilltools.prebuild'
COMPAT_ROOT = layout.COMPAT_PACKAGE + '.pycompat'
# A string whose hash the host compares with its own interpreter's before it takes the built-in
# hashes of interned strings.
HASH_PROBE = 'quendrill'
# Codecs the interpreter looks up as it starts in the common locales besides C (ASCII).
LOCALE_CODECS = ('encodings.utf_8', 'encodings.latin_1')
# Far from zero and from overflow: a static object is never released.
STATIC_REFERENCES = 1 << 28


def start_modules(modes, compat_parent, with_interpreter_start):
    """[(name, file)] of the source modules that importing the launcher's modules and the
    compatibility hook imports, in the order they are first imported; those the interpreter
    imports as it starts (its codec registry and the locale's codec) come first when asked for,
    else they are left out.  The child runs in the C locale, so that the codec it finds is the
    same on every machine; the codecs of the other common locales are added."""
    roots = bundle.launcher_imports(modes) + [COMPAT_ROOT]
    if with_interpreter_start:
        roots = list(LOCALE_CODECS) + roots
    script = '\n'.join([
        'import sys',
        'sys.path.insert(0, %r)' % compat_parent,
        'order = %s' % ('sorted(sys.modules)' if with_interpreter_start else '[]'),
        'left_out = %s' % ('set()' if with_interpreter_start else 'set(sys.modules)'),
        'class Recorder(object):',
        '    def find_module(self, name, path=None):',
        '        order.append(name)',
        'sys.meta_path.insert(0, Recorder())',
        'for root in %r: __import__(root)' % roots,
        'seen = set()',
        'for name in order:',
        '    path = getattr(sys.modules.get(name), "__file__", None) or ""',
        '    if name in left_out or name in seen or not path.endswith((".py", ".pyc")): continue',
        '    seen.add(name)',
        '    print name, path',
    ])
    environment = dict(os.environ, LC_ALL='C')
    child = subprocess.Popen([sys.executable, '-E', '-S', '-B', '-c', script], stdout=subprocess.PIPE,
                             env=environment)
    output = child.communicate()[0]
    if child.returncode != 0:
        raise ToolError('importing %s failed' % ', '.join(roots))
    return [tuple(line.split(' ', 1)) for line in output.splitlines()]


class Unsupported(Exception):
    pass


class Reader(object):
    """Reads marshalled code into (kind, ...) tuples, keeping what the interpreter would share."""

    def __init__(self, data):
        self.data = data
        self.at = 0
        self.interned = []

    def take(self, size):
        chunk = self.data[self.at:self.at + size]
        if len(chunk) != size:
            raise Unsupported('truncated')
        self.at += size
        return chunk

    def int32(self):
        return struct.unpack('<i', self.take(4))[0]

    def read(self):
        start = self.at
        code = self.take(1)
        if code in 'NTF.':
            return ('singleton', code)
        if code == 'i':
            return ('int', self.int32())
        if code == 'I':
            return ('int', struct.unpack('<q', self.take(8))[0])
        if code in 'sut':
            text = self.take(self.int32())
            if code == 'u':
                return ('marshalled', self.data[start:self.at])
            value = ('string', text, code == 't')
            if code == 't':
                self.interned.append(value)
            return value
        if code == 'R':
            return self.interned[self.int32()]
        if code in 'gy':
            self.take(8 if code == 'g' else 16)
            return ('marshalled', self.data[start:self.at])
        if code in 'fx':
            for part in range(1 if code == 'f' else 2):
                self.take(ord(self.take(1)))
            return ('marshalled', self.data[start:self.at])
        if code == 'l':
            self.take(2 * abs(self.int32()))
            return ('marshalled', self.data[start:self.at])
        if code == '(':
            return ('tuple', [self.read() for i in range(self.int32())])
        if code == 'c':
            head = [self.int32() for i in range(4)]
            parts = [self.read() for i in range(8)]
            return ('code', head, parts, self.int32(), self.read())
        raise Unsupported('marshal type %r' % code)


def c_bytes(text):
    """A C string literal of ``text``, byte for byte."""
    out = []
    for char in text:
        byte = ord(char)
        if char in '\\"?':
            out.append('\\' + char)
        elif 32 <= byte < 127:
            out.append(char)
        else:
            out.append('\\%03o' % byte)
    return '"%s"' % ''.join(out)


class Emitter(object):
    """C declarations for the objects of one module; ``patches`` fill in what is not static."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.declarations = []
        # (slot, kind, value, marshalled bytes or None) of each patch
        self.type_patches = []
        self.patches = []
        self.interned = []
        self.interned_index = {}
        self.names = {}
        self.declared = set()

    def name(self, value):
        key = id(value)
        if key not in self.names:
            self.names[key] = (value, '%s_%d' % (self.prefix, len(self.names)))
        return self.names[key][1]

    def slot(self, value, slot):
        """Points ``slot`` (a C lvalue) at ``value``: the object's address, or null and a patch."""
        kind = value[0]
        if kind == 'singleton':
            self.patches.append((slot, 'QP_SINGLETON', 'NTF.'.index(value[1]), None))
        elif kind == 'int':
            self.patches.append((slot, 'QP_INT', value[1], None))
        elif kind == 'marshalled':
            self.patches.append((slot, 'QP_MARSHALLED', len(value[1]), value[1]))
        elif kind == 'string' and value[2]:
            if id(value) not in self.interned_index:
                self.interned_index[id(value)] = len(self.interned)
                self.interned.append(value)
                self.string(value)
            self.patches.append((slot, 'QP_INTERNED', self.interned_index[id(value)], None))
        elif kind == 'string' and not value[1]:
            self.patches.append((slot, 'QP_EMPTY_STRING', 0, None))
        elif kind == 'tuple' and not value[1]:
            self.patches.append((slot, 'QP_EMPTY_TUPLE', 0, None))
        else:
            return '(PyObject*)&%s' % self.emit(value)
        return '0'

    def emit(self, value):
        """Declares ``value``; returns the C expression of the object (not yet cast)."""
        kind = value[0]
        if kind == 'string':
            return self.string(value)
        if kind == 'tuple':
            return self.tuple(value)
        return self.code(value)

    def header(self, name, type_slot):
        self.type_patches.append(('%s.ob_type' % name, type_slot, 0, None))
        return '_PyObject_EXTRA_INIT %d, 0' % STATIC_REFERENCES

    def string(self, value):
        name = self.name(value)
        if name in self.declared:
            return name
        self.declared.add(name)
        text = value[1]
        # An interned string is hashed as soon as the interpreter takes it: its hash is this
        # interpreter's, which the host checks (quendrill_prebuilt_hash_probe).
        self.declarations.append(
            'static struct { PyObject_VAR_HEAD long ob_shash; int ob_sstate; char ob_sval[%d]; } %s = '
            '{%s, %d, %dL, SSTATE_NOT_INTERNED, %s};'
            % (len(text) + 1, name, self.header(name, 'QP_TYPE_STRING'), len(text),
               hash(text) if value[2] else -1, c_bytes(text)))
        return name

    def tuple(self, value):
        name = self.name(value)
        items = value[1]
        head = self.header(name + '.object', 'QP_TYPE_TUPLE')
        slots = [self.slot(item, '%s.object.ob_item[%d]' % (name, i)) for i, item in enumerate(items)]
        self.declarations.append(
            'static struct { PyGC_Head gc; struct { PyObject_VAR_HEAD PyObject* ob_item[%d]; } object; } %s = '
            '{{{0, 0, _PyGC_REFS_UNTRACKED}}, {%s, %d, {%s}}};'
            % (len(items), name, head, len(items), ', '.join(slots)))
        return name + '.object'

    def code(self, value):
        name = self.name(value)
        (argcount, nlocals, stacksize, flags), parts, firstlineno, lnotab = value[1:]
        head = self.header(name, 'QP_TYPE_CODE')
        fields = ['co_code', 'co_consts', 'co_names', 'co_varnames', 'co_freevars', 'co_cellvars',
                  'co_filename', 'co_name']
        slots = ['.%s = %s' % (field, self.slot(part, '%s.%s' % (name, field)))
                 for field, part in zip(fields, parts)]
        slots.append('.co_lnotab = %s' % self.slot(lnotab, '%s.co_lnotab' % name))
        self.declarations.append(
            'static PyCodeObject %s = {%s, .co_argcount = %d, .co_nlocals = %d, .co_stacksize = %d, '
            '.co_flags = %d, %s, .co_firstlineno = %d};'
            % (name, head, argcount, nlocals, stacksize, flags, ', '.join(slots), firstlineno))
        return name


def module_source(index, name, is_package, code_bytes, file_name, package_path, loader_path):
    """The C text of one module, and its table row."""
    reader = Reader(code_bytes)
    top = reader.read()
    if top[0] != 'code' or reader.at != len(code_bytes):
        raise Unsupported('not one code object')
    emitter = Emitter('m%d' % index)
    code = emitter.emit(top)
    prefix = 'm%d' % index
    lines = ['/* %s */' % name] + emitter.declarations
    patches = emitter.type_patches + emitter.patches
    # The slots are the only pointers: every pointer is a relocation, and every page that the
    # loader relocates is written before the program runs, one fault each.
    lines.append('static void* const %s_slots[] = {\n  %s};'
                 % (prefix, ',\n  '.join('&%s' % slot for slot, _, _, _ in patches)))
    marshalled = []
    rows = []
    for _, kind, value, data in patches:
        offset = sum(len(part) for part in marshalled)
        if data is not None:
            marshalled.append(data)
        rows.append('{%dL, %d, %s}' % (value, offset if data is not None else 0, kind))
    lines.append('static const struct quendrill_patch %s_patches[] = {\n  %s};' % (prefix, ',\n  '.join(rows)))
    lines.append('static const char %s_marshalled[] = %s;' % (prefix, c_bytes(''.join(marshalled))))
    interned = ['(PyObject*)&%s' % emitter.string(value) for value in emitter.interned] or ['0']
    lines.append('static PyObject* %s_interned[] = {%s};' % (prefix, ', '.join(interned)))

    def text(value):
        return c_bytes(value) if value is not None else '0'
    row = ('{%s, %d, %s, %s, %s, (PyObject*)&%s, %s_slots, %s_patches, %s_marshalled, %d, %s_interned, %d, 0}'
           % (c_bytes(name), is_package, text(file_name), text(package_path), text(loader_path), code,
              prefix, prefix, prefix, len(patches), prefix, len(emitter.interned)))
    return '\n'.join(lines), row


def c_source(modules):
    parts = ['/* Written by %s: the code objects of the modules every start imports. */' % TOOL,
             '#include "host/prebuilt_modules.h"', '']
    rows = []
    skipped = []
    for name, is_package, code_bytes, file_name, package_path, loader_path in modules:
        try:
            text, row = module_source(len(rows), name, is_package, code_bytes, file_name, package_path,
                                      loader_path)
        except Unsupported, reason:
            skipped.append('%s (%s)' % (name, reason))
            continue
        parts.append(text)
        rows.append(row)
    if skipped:
        sys.stderr.write('%s: left to the usual import: %s\n' % (TOOL, ', '.join(skipped)))
    parts.append('struct quendrill_prebuilt_module quendrill_prebuilt_modules[] = {\n  %s};'
                 % ',\n  '.join(rows + ['{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}']))
    parts.append('const struct quendrill_hash_probe quendrill_prebuilt_hash_probe = {%s, %dL};'
                 % (c_bytes(HASH_PROBE), hash(HASH_PROBE)))
    return '\n'.join(parts) + '\n'


def start_code(found):
    """[(name, is package, code)]: each module compiled from its source as the distribution compiles
    it, under the same file name."""
    modules = []
    for name, path in found:
        is_package = os.path.basename(path) in ('__init__.py', '__init__.pyc')
        source = path[:-1] if path.endswith('.pyc') else path
        modules.append((name, is_package,
                        marshalled(read_source(source), common.source_name(name, is_package))))
    return modules


def folder_location(name, is_package):
    """__file__, __path__ entry (a list of it is the __path__) and __loader__'s archive of a
    standard-library module imported from the distribution folder's standard-library archive, relative to
    the folder."""
    member = common.source_name(name, is_package) + 'c'
    archive = layout.standard_library_archive()
    package_entry = archive + '/' + name.replace('.', '/') if is_package else None
    return archive + '/' + member, package_entry, archive


def frozen_location(name, is_package):
    """None of them for a frozen module of the single file: the frozen import sets them."""
    return None, None, None


def build(options):
    # The single file's frozen import serves from the table every module, those the interpreter
    # imports as it starts included; the folder's importer is in place only while core is imported.
    found = start_modules(options.modes, os.path.dirname(os.path.abspath(options.compat)),
                          not options.in_folder)
    if options.in_folder:
        # The folder's compatibility package is whatever lies there, or nothing: core's probe
        # tells the two apart, so the package is imported from the folder.
        found = [(name, path) for name, path in found
                 if name.split('.')[0] != layout.COMPAT_PACKAGE]
    location = folder_location if options.in_folder else frozen_location
    modules = [(name, is_package, code) + location(name, is_package)
               for name, is_package, code in start_code(found)]
    common.write_if_changed(options.output, c_source(modules))


def main(argv=None):
    options = common.parse_options(
        TOOL, argv, '%prog --modes FILE --compat DIR [--in-folder] --output FILE.c',
        'Write the code objects of the modules every start imports as C data.',
        [('modes', dict(help="the mode table's Python module, which names the modules imported "
                             "by name")),
         ('compat', dict(help='the compatibility package folder (quendrillengine)')),
         ('in-folder', dict(action='store_true', default=False,
                            help='the modules are those of the distribution folder, not frozen')),
         ('output', dict(help='the C file to write'))],
        ('modes', 'compat', 'output'))
    return common.run_tool(TOOL, lambda: build(options))


if __name__ == '__main__':
    sys.exit(main())

"""quendrillengine.pycompat.compat, the path hook that serves pycompat27.pyd:
which entries it claims, what it refuses and why, what it checks when a
member is loaded, and how the import machinery meets it."""

import errno
import imp
import json
import marshal
import os
import socket
import StringIO
import struct
import sys
import unittest
import zipfile
import zipimport
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import archive_bitflips
import enginetest

ARCHIVE = enginetest.archive_path()
DIST = enginetest.dist_dir()
ENGINE_FOLDER = enginetest.engine_folder()
NAME = enginetest.ARCHIVE_NAME
HOOK = enginetest.archive_importer()
from quendrillengine import pycompat
build_tools = enginetest.tool('common')
engine_archive = enginetest.tool('engine_archive')

SOUND = enginetest.read_file(ARCHIVE)
PROBE_SOURCES = [
    ('Probe/__init__.py', 'LOADED = []\n'),
    ('Probe/module.py', 'import Probe\nProbe.LOADED.append(__name__)\n'
                        'VALUE = 42\n'),
    ('Probe/raising.py', 'raise ValueError("raised while loading")\n'),
    ('Probe/sub/__init__.py', ''),
]


def probe_members(sources=PROBE_SOURCES):
    return [(name + 'c', build_tools.compiled(source, name))
            for name, source in sources]


def probe_archive(members=None):
    """A sealed archive of the package Probe, made as the build makes it
    makes archives."""
    return engine_archive.archive_bytes(members or probe_members())


def patched(data, *changes):
    """``data`` with each (offset, bytes) of ``changes`` written over it."""
    for offset, new in changes:
        data = data[:offset] + new + data[offset + len(new):]
    return data


def resealed(data):
    """``data``, changed after it was made, indexed and sealed anew: the
    index vouches for its directory entries as they now stand."""
    return HOOK.sealed(HOOK.indexed(data))


def with_deflated_members(data):
    """The sealed archive ``data`` with every member but the index deflated,
    as the importer still serves them, indexed and sealed anew."""
    source = zipfile.ZipFile(StringIO.StringIO(data))
    stream = StringIO.StringIO()
    target = zipfile.ZipFile(stream, 'w')
    try:
        target.comment = ' ' * HOOK.SEAL_LENGTH
        for entry in source.infolist():
            member = source.read(entry.filename)
            if entry.filename != HOOK.INDEX_NAME:
                entry.compress_type = zipfile.ZIP_DEFLATED
            target.writestr(entry, member)
    finally:
        target.close()
    return resealed(stream.getvalue())


def plain_zip(data):
    """The members of the archive ``data`` in a zip archive without a seal,
    which the interpreter's own zip importer serves."""
    path = os.path.join(enginetest.temp_dir(), 'plain.zip')
    enginetest.write_file(path, data)
    source = zipfile.ZipFile(path)
    target = zipfile.ZipFile(path + '.new', 'w', zipfile.ZIP_DEFLATED)
    try:
        for name in source.namelist():
            target.writestr(name, source.read(name))
    finally:
        target.close()
        source.close()
    return enginetest.read_file(path + '.new')


def in_folder(data, name=NAME):
    """Writes ``data`` as ``name`` in a folder of its own; returns the
    path."""
    return enginetest.write_file(os.path.join(enginetest.temp_dir(), name),
                                 data)


def refusal_of(importer, fullname='Quendrill'):
    """The text of the ImportError that load_module raises."""
    try:
        importer.load_module(fullname)
    except ImportError as e:
        return str(e)
    raise AssertionError('%s loaded from %r' % (fullname, importer.archive))


class Entries(unittest.TestCase):

    def test_serves_the_archive(self):
        importer = pycompat.compat(ARCHIVE)
        self.assertEqual((importer.archive, importer.prefix), (ARCHIVE, ''))
        self.assertTrue(importer.find_module('Quendrill') is importer)
        self.assertTrue(importer.find_module('os') is None)
        self.assertTrue(importer.find_module('Plugin') is None)
        self.assertTrue(importer.is_package('Quendrill'))
        self.assertEqual(importer.get_filename('Quendrill'),
                         os.path.join(ENGINE_FOLDER, 'Quendrill',
                                      '__init__.pyc'))
        self.assertTrue(importer.get_source('Quendrill') is None)
        archive = zipfile.ZipFile(ARCHIVE)
        try:
            init = archive.read('Quendrill/__init__.pyc')
            version = archive.read('Quendrill/version.pyc')
        finally:
            archive.close()
        self.assertEqual(importer.get_code('Quendrill').co_filename,
                         'Quendrill/__init__.py')
        self.assertEqual(importer.get_code('Quendrill'),
                         marshal.loads(init[8:]))
        self.assertEqual(importer.get_data(
            os.path.join(ARCHIVE, 'Quendrill', 'version.pyc')), version)
        for missing in (os.path.join(ARCHIVE, 'Quendrill', 'absent.pyc'),
                        os.path.join(DIST, 'core.so')):
            try:
                importer.get_data(missing)
            except IOError as e:
                self.assertEqual(e.errno, errno.ENOENT)
            else:
                self.fail('get_data served %s' % missing)
        for method in ('is_package', 'get_code', 'get_source',
                       'get_filename', 'load_module'):
            self.assertRaises(ImportError, getattr(importer, method),
                              'Absent')

    def test_claims_the_folders_inside_the_archive(self):
        nested = os.path.join(enginetest.temp_dir(), NAME, 'dist')
        os.makedirs(nested)
        nested_archive = enginetest.write_file(os.path.join(nested, NAME),
                                               SOUND)
        cases = [
            (os.path.join(ARCHIVE, 'Quendrill'), ARCHIVE, 'Quendrill/'),
            (os.path.join(ARCHIVE, 'Quendrill', 'Plugin'), ARCHIVE,
             'Quendrill/Plugin/'),
            (ARCHIVE + os.sep, ARCHIVE, ''),
            (ARCHIVE + os.sep + os.sep + 'Quendrill' + os.sep, ARCHIVE,
             'Quendrill/'),
            # A folder that carries the archive's name holds a distribution.
            (nested_archive, nested_archive, ''),
            (os.path.join(nested_archive, 'Quendrill'), nested_archive,
             'Quendrill/'),
        ]
        for entry, archive, prefix in cases:
            importer = pycompat.compat(entry)
            self.assertEqual((importer.archive, importer.prefix),
                             (archive, prefix), entry)
        plugin = pycompat.compat(os.path.join(ARCHIVE, 'Quendrill', 'Plugin'))
        self.assertTrue(plugin.find_module('Quendrill.Plugin.EngineWx')
                        is plugin)
        self.assertFalse(plugin.is_package('Quendrill.Plugin.EngineWx'))
        self.assertTrue(plugin.find_module('Quendrill.Plugin.sys') is None)

    def test_leaves_every_other_entry_to_the_next_hook(self):
        cases = [
            ('the distribution folder', DIST),
            ('the current folder', ''),
            ('another zip archive', in_folder(SOUND, 'other.zip')),
            ('a longer name', in_folder(SOUND, NAME + '.bak')),
            ('a prefixed name', in_folder(SOUND, 'x' + NAME)),
            ('another case', in_folder(SOUND, NAME.upper())),
            ('a file inside a folder of a longer name',
             os.path.join(DIST, NAME + 'x', 'Quendrill')),
            # Package folders only of an archive the hook serves.
            ('lib/engine beside no archive',
             os.path.join(enginetest.temp_dir(), 'lib', 'engine',
                          'Quendrill')),
            ('lib/engine beside an archive not served',
             os.path.join(os.path.dirname(in_folder(SOUND)), 'lib', 'engine',
                          'Quendrill')),
            ('not a string', None),
        ]
        for description, entry in cases:
            try:
                pycompat.compat(entry)
            except ImportError:
                pass
            else:
                self.fail('compat claimed %s: %r' % (description, entry))


class Refusals(unittest.TestCase):
    """An archive the hook cannot serve gets an importer that claims every
    name and fails to load it, giving the reason."""

    def assert_refused(self, path, reason, first=None):
        """``first``: a member whose look-up meets the damage, which a start
        does not read."""
        for entry in (path, os.path.join(path, 'Quendrill')):
            importer = pycompat.compat(entry)
            if first is not None:
                self.assertRaises(ImportError, importer.get_data,
                                  os.path.join(path, first))
            expected = 'engine archive %r %s' % (path, reason)
            for name in ('Quendrill', 'os', 'anything'):
                self.assertTrue(importer.find_module(name) is importer)
                self.assertEqual(refusal_of(importer, name), expected)
            for method, argument in (('is_package', 'Quendrill'),
                                     ('get_code', 'Quendrill'),
                                     ('get_source', 'Quendrill'),
                                     ('get_filename', 'Quendrill'),
                                     ('get_data', os.path.join(
                                         path, 'Quendrill', 'version.pyc'))):
                try:
                    getattr(importer, method)(argument)
                except ImportError as e:
                    self.assertEqual(str(e), expected, method)
                else:
                    self.fail('%s answered for %r' % (method, path))

    def test_archives_that_cannot_be_read(self):
        work = enginetest.temp_dir()
        folder = os.path.join(work, 'folder', NAME)
        os.makedirs(os.path.join(folder, 'Quendrill'))
        enginetest.write_file(os.path.join(folder, 'Quendrill',
                                           '__init__.py'), '')
        fifo = os.path.join(work, 'fifo', NAME)
        os.mkdir(os.path.dirname(fifo))
        os.mkfifo(fifo)
        server = socket.socket(socket.AF_UNIX)
        named_socket = os.path.join(work, 'socket', NAME)
        os.mkdir(os.path.dirname(named_socket))
        server.bind(named_socket)
        links = {}
        for kind, target in (('loop', None), ('dangling', 'nowhere'),
                             ('device', '/dev/zero')):
            links[kind] = os.path.join(work, kind, NAME)
            os.mkdir(os.path.dirname(links[kind]))
            os.symlink(target or links[kind], links[kind])
        cases = [
            (os.path.join(work, 'missing', NAME),
             'cannot be read: No such file or directory'),
            (links['dangling'], 'cannot be read: No such file or directory'),
            (links['loop'], 'cannot be read: Too many levels of symbolic '
                            'links'),
            (folder, 'is not a regular file'),
            (fifo, 'is not a regular file'),
            (named_socket, 'cannot be read: No such device or address'),
            (links['device'], 'is not a regular file'),
        ]
        try:
            for path, reason in cases:
                self.assert_refused(path, reason)
        finally:
            server.close()

    def test_archives_damaged_or_not_sealed(self):
        layout = archive_bitflips.Layout(SOUND)
        end = layout.end_record
        first = layout.members()[0]
        entries, = struct.unpack('<H', SOUND[end + 10:end + 12])
        junk = '\x00' * 10
        size, = struct.unpack('<L', SOUND[end + 12:end + 16])
        cut_short = (SOUND[:end] + junk +
                     patched(SOUND[end:],
                             (8, struct.pack('<HHL', entries + 1, entries + 1,
                                             size + len(junk)))))
        cases = [
            ('', 'is damaged: too short (0 bytes)'),
            ('not an archive\n', 'is damaged: too short (15 bytes)'),
            (os.urandom(4096), 'is damaged: no sealed end record at its end'),
            (SOUND[:len(SOUND) // 2],
             'is damaged: no sealed end record at its end'),
            (SOUND[:-10], 'is damaged: no sealed end record at its end'),
            (SOUND + '\n', 'is damaged: no sealed end record at its end'),
            (plain_zip(SOUND), 'is damaged: no sealed end record at its end'),
            (patched(SOUND, (end + 16, struct.pack('<L', layout.directory +
                                                   1))),
             'is damaged: the end record does not locate the directory'),
            (archive_bitflips.flipped(SOUND, layout.directory_entry[first] *
                                      8 + 46 * 8),
             'is damaged: seal mismatch'),
            (archive_bitflips.flipped(SOUND, (len(SOUND) - 1) * 8),
             'is damaged: seal mismatch'),
            # Sealed, but no directory the build writes.
            (resealed(patched(SOUND, (end + 4, '\x01\x00'))),
             'is damaged: spans several disks'),
            (HOOK.sealed(patched(SOUND, (layout.directory, 'PK\x01\x03'))),
             'is damaged: the directory does not start with the index'),
            (resealed(patched(SOUND, (end + 8, struct.pack(
                '<HH', entries - 1, entries - 1)))),
             'is damaged: the directory does not hold the %d entries the '
             'end record gives' % (entries - 1)),
            # The index counts the entries a sealed directory holds.
            (HOOK.sealed(cut_short),
             'is damaged: the directory does not hold the %d entries the '
             'end record gives' % (entries + 1)),
        ]
        for data, reason in cases:
            self.assert_refused(in_folder(data), reason)

    def test_a_directory_naming_a_member_twice(self):
        data = probe_archive([('Probe/a.pyc', 'a'), ('Probe/b.pyc', 'b')])
        layout = archive_bitflips.Layout(data)
        second = layout.directory_entry['Probe/b.pyc']
        path = in_folder(HOOK.sealed(patched(data, (second + 46, 'Probe/a'))))
        # The entry no longer matches what the index records for it: found
        # out when the index leads to it, and from then on the whole archive
        # is refused.  Until then the sound entries serve.
        self.assertEqual(pycompat.compat(path).get_data(
            os.path.join(path, 'Probe', 'a.pyc')), 'a')
        self.assert_refused(path, 'is damaged: bad directory entry at byte %d'
                            % (second - layout.directory), 'Probe/b.pyc')


class Members(unittest.TestCase):
    """Each member is checked when it is loaded."""

    def test_sound_members_are_served(self):
        importer = pycompat.compat(in_folder(probe_archive()))
        for name, data in probe_members():
            self.assertEqual(importer.get_data(os.path.join(importer.archive,
                                                            name)), data)
        self.assertEqual(importer.get_code('Probe'),
                         marshal.loads(probe_members()[0][1][8:]))

    def test_damaged_members_are_refused_when_loaded(self):
        data = probe_archive()
        member = 'Probe/module.pyc'

        def layout_of(data):
            """(local header, directory entry, body region) of member."""
            layout = archive_bitflips.Layout(data)
            return (layout.local_header[member],
                    layout.directory_entry[member],
                    [region for region in layout.regions
                     if region.member == member and
                     region.kind == 'compressed data'][0])
        local, entry, body = layout_of(data)
        deflated = with_deflated_members(data)
        deflated_body = layout_of(deflated)[2]
        size, = struct.unpack('<L', data[local + 22:local + 26])

        def both(local_field, entry_field, value):
            return resealed(patched(data, (local + local_field, value),
                                    (entry + entry_field, value)))

        damaged = 'is damaged: member %r: ' % member
        cases = [
            (both(14, 16, struct.pack('<L', zlib.crc32('x') & 0xffffffff)),
             damaged + 'CRC-32 mismatch'),
            (both(22, 24, struct.pack('<L', size - 1)),
             damaged + 'size differs from the directory'),
            (both(22, 24, struct.pack('<L', size + 1)),
             damaged + 'size differs from the directory'),
            (both(8, 10, struct.pack('<H', 12)),
             damaged + 'unknown compression method 12'),
            (patched(data, (local + 10, '\x01\x00')),
             damaged + 'local header does not match the directory'),
            (patched(data, (local, 'PK\x03\x05')),
             damaged + 'local header does not match the directory'),
            (patched(data, (local + 30, 'X')),
             damaged + 'local header does not match the directory'),
            (patched(data, (local + 28, '\xff\xff')),
             damaged + 'data runs into the directory'),
            (patched(data, (body.start, '\xff' * (body.end - body.start))),
             damaged + 'CRC-32 mismatch'),
            (patched(deflated, (deflated_body.start, '\xff' *
                                (deflated_body.end - deflated_body.start))),
             damaged + 'cannot inflate: Error -3 while decompressing data: '
                       'invalid block type'),
        ]
        members = probe_members()
        other_magic = chr(ord(imp.get_magic()[0]) ^ 1) + imp.get_magic()[1:]
        for replacement, reason in (
                (other_magic + members[1][1][4:],
                 'holds bytecode of another interpreter version: member %r'
                 % member),
                (imp.get_magic() + '\0\0\0\0' + marshal.dumps(42),
                 damaged + 'bad bytecode'),
                (imp.get_magic() + '\0\0\0\0' + members[1][1][8:-5],
                 damaged + 'bad bytecode')):
            cases.append((probe_archive(members[:1] + [(member, replacement)] +
                                        members[2:]), reason))
        for archive, reason in cases:
            path = in_folder(archive)
            # Only the damaged member is refused.
            self.assertEqual(pycompat.compat(path).get_code('Probe'),
                             marshal.loads(members[0][1][8:]))
            importer = pycompat.compat(os.path.join(path, 'Probe'))
            for method in ('get_code', 'load_module'):
                try:
                    getattr(importer, method)('Probe.module')
                except ImportError as e:
                    self.assertEqual(str(e), 'engine archive %r %s'
                                     % (path, reason))
                else:
                    self.fail('%s served %r' % (method, reason))
            self.assertFalse('Probe.module' in sys.modules)

    def test_inflating_stops_at_the_size_the_directory_gives(self):
        # A member that inflates to 1 GiB of zeros while its directory entry
        # says 100 bytes, loaded with the interpreter's memory held to
        # 256 MiB, which the whole gibibyte would not fit in.
        member = 'Probe/zeros.pyc'
        data = enginetest.read_file(enginetest.with_zeros_member(
            probe_archive(), member, 1 << 30))
        layout = archive_bitflips.Layout(data)
        small = struct.pack('<L', 100)
        path = in_folder(resealed(patched(
            data, (layout.local_header[member] + 22, small),
            (layout.directory_entry[member] + 24, small))))
        script = r'''
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))
sys.path.insert(0, sys.argv[1])
from quendrillengine import pycompat
try:
    pycompat.compat(sys.argv[2] + '/Probe').get_code('Probe.zeros')
except ImportError as e:
    print e
'''
        status, out, err = enginetest.run(enginetest.python_snippet(script) +
                                          [DIST, path])
        self.assertEqual((status, err), (0, ''))
        self.assertEqual(out, 'engine archive %r is damaged: member %r: size '
                         'differs from the directory\n' % (path, member))


# Run in a fresh interpreter: imports the engine the way the launcher sets
# it up and reports what the import machinery did.
LAUNCHER_SCRIPT = r'''
import json, os, sys, zipimport
dist, archive = sys.argv[1:3]
sys.path.insert(0, dist)
from quendrillengine import pycompat
sys.path_hooks.insert(0, pycompat.compat)
sys.path.insert(0, archive)
import Quendrill
import Quendrill.version
import Quendrill.Core.TorrentDef
import Quendrill.Tools.createnode
import Quendrill.Plugin.EngineWx
modules = [Quendrill, Quendrill.version, Quendrill.Core.TorrentDef,
           Quendrill.Tools.createnode, Quendrill.Plugin.EngineWx]
engine_folder = os.path.join(dist, 'lib', 'engine')
cached = [(path, type(importer).__name__)
          for path, importer in sys.path_importer_cache.items()
          if path.startswith((archive, engine_folder))]
print json.dumps({
    'cached_is_loader': sys.path_importer_cache.get(archive) is
                        Quendrill.__loader__,
    'loaders': [type(m.__loader__).__name__ for m in modules],
    'loader_archives': [m.__loader__.archive for m in modules],
    'files': [m.__file__ for m in modules],
    'paths': [getattr(m, '__path__', None) for m in modules],
    'cached': sorted(cached),
    'reloaded': reload(Quendrill.version) is Quendrill.version,
})
'''

# A hook after compat records the entries it is offered; the stock zip
# importer comes after it.
REFUSED_SCRIPT = r'''
import json, os, sys, zipimport
dist, plain, entry, module = sys.argv[1:5]
sys.path.insert(0, dist)
from quendrillengine import pycompat
offered = []
def next_hook(path):
    offered.append(path)
    raise ImportError(path)
sys.path_hooks[0:0] = [pycompat.compat, next_hook]
sys.path[0:0] = [entry, plain]
try:
    __import__(module)
except ImportError as e:
    error = str(e)
else:
    error = None
print json.dumps({'offered': offered, 'error': error,
                  'loaded': sorted(name for name in sys.modules
                                   if name.startswith('Quendrill') or
                                   name == 'fallback_module')})
'''

PROBE_SCRIPT = r'''
import json, sys
dist, archive = sys.argv[1:3]
sys.path.insert(0, dist)
from quendrillengine import pycompat
sys.path_hooks.insert(0, pycompat.compat)
sys.path.insert(0, archive)
import Probe.module
first = Probe.module
try:
    import Probe.raising
except ValueError as e:
    raised = str(e)
import Probe.sub
print json.dumps({
    'loaded': Probe.LOADED, 'value': Probe.module.VALUE,
    'raised': raised, 'raising_kept': 'Probe.raising' in sys.modules,
    'reloaded_in_place': reload(Probe.module) is first,
    'loaded_again': Probe.LOADED,
    'sub': [Probe.sub.__path__, Probe.sub.__file__],
})
'''


class FromMemory(unittest.TestCase):
    """serve_from_memory: the single file hands the hook the archive's bytes,
    and no file at the archive's path, nor beside it, is ever read."""

    def planted_folder(self):
        """A folder with junk where the folder form keeps the archive and the
        extension modules of its packages; returns the archive's path."""
        folder = enginetest.temp_dir()
        extensions = os.path.join(folder, 'lib', 'engine', 'Probe')
        os.makedirs(extensions)
        enginetest.write_file(os.path.join(extensions, 'fast.so'), 'planted')
        return enginetest.write_file(os.path.join(folder, NAME), 'planted')

    def test_members_served_from_the_bytes(self):
        members = probe_members() + [('Probe/fast.so', '')]
        path = self.planted_folder()
        HOOK.serve_from_memory(path, probe_archive(members))
        importer = pycompat.compat(path)
        for name, data in probe_members():
            self.assertEqual(importer.get_data(os.path.join(path, name)), data)
        self.assertEqual(importer.get_code('Probe'),
                         marshal.loads(probe_members()[0][1][8:]))
        inside = pycompat.compat(os.path.join(path, 'Probe'))
        self.assertEqual(inside.get_code('Probe.module').co_filename,
                         'Probe/module.py')
        # an extension member names a module no file beside it stands for
        expected = ("engine archive %r is served from memory, without the "
                    "extension module 'Probe/fast.so'" % path)
        for method in (inside.load_module, inside.get_filename):
            try:
                method('Probe.fast')
            except ImportError as e:
                self.assertEqual(str(e), expected)
            else:
                self.fail('%s answered for Probe.fast' % method.__name__)

    def test_package_folders_name_nothing_on_disk(self):
        """The package folders under lib/engine/ beside the program are
        virtual: data files and modules planted there are never read."""
        members = probe_members() + [('Probe/data.txt', 'from the archive')]
        path = self.planted_folder()
        folder = os.path.join(os.path.dirname(path), 'lib', 'engine', 'Probe')
        enginetest.write_file(os.path.join(folder, 'data.txt'), 'planted')
        enginetest.write_file(os.path.join(folder, 'only_planted.txt'), 'x')
        enginetest.write_file(os.path.join(folder, 'planted.py'), 'X = 1\n')
        HOOK.serve_from_memory(path, probe_archive(members))
        importer = pycompat.compat(folder)
        self.assertEqual((importer.archive, importer.prefix), (path, 'Probe/'))
        self.assertEqual(importer.get_filename('Probe.module'),
                         os.path.join(folder, 'module.pyc'))
        self.assertEqual(importer.get_data(os.path.join(folder, 'data.txt')),
                         'from the archive')
        for missing in ('only_planted.txt', 'planted.py'):
            self.assertRaises(IOError, importer.get_data,
                              os.path.join(folder, missing))
        self.assertTrue(importer.find_module('Probe.planted') is None)
        self.assertEqual(list(importer.iter_modules('Probe.')),
                         [('Probe.module', False), ('Probe.raising', False),
                          ('Probe.sub', True)])
        self.assertEqual(list(pycompat.compat(path).iter_modules()),
                         [('Probe', True)])

    def test_damaged_bytes_are_refused(self):
        path = self.planted_folder()
        HOOK.serve_from_memory(path, probe_archive()[:-1])
        importer = pycompat.compat(path)
        self.assertEqual(refusal_of(importer, 'Probe'),
                         'engine archive %r is damaged: no sealed end record '
                         'at its end' % path)


class ImportMachinery(unittest.TestCase):

    def run_script(self, script, *arguments):
        status, out, err = enginetest.run(
            enginetest.python_snippet(script) + list(arguments))
        self.assertEqual((status, err), (0, ''))
        return json.loads(out)

    def test_engine_modules_come_from_the_archive(self):
        report = self.run_script(LAUNCHER_SCRIPT, DIST, ARCHIVE)
        self.assertTrue(report['cached_is_loader'])
        self.assertEqual(report['loaders'], ['_Importer'] * 5)
        self.assertEqual(report['loader_archives'], [ARCHIVE] * 5)
        self.assertEqual(report['files'], [
            os.path.join(ENGINE_FOLDER, *name.split('/')) for name in (
                'Quendrill/__init__.pyc', 'Quendrill/version.pyc',
                'Quendrill/Core/TorrentDef.pyc',
                'Quendrill/Tools/createnode.pyc',
                'Quendrill/Plugin/EngineWx.pyc')])
        self.assertEqual(report['paths'],
                         [[os.path.join(ENGINE_FOLDER, 'Quendrill')], None,
                          None, None, None])
        # The package folders are entries of their own, all served by the
        # hook: none reached the interpreter's zip importer, nor the
        # interpreter's import from folders.
        self.assertEqual(report['cached'], sorted([
            [ARCHIVE, '_Importer'],
            [os.path.join(ENGINE_FOLDER, 'Quendrill'), '_Importer'],
            [os.path.join(ENGINE_FOLDER, 'Quendrill', 'Core'), '_Importer'],
            [os.path.join(ENGINE_FOLDER, 'Quendrill', 'Plugin'),
             '_Importer'],
            [os.path.join(ENGINE_FOLDER, 'Quendrill', 'Tools'),
             '_Importer']]))
        self.assertTrue(report['reloaded'])

    def test_refused_entries_are_served_by_no_other_importer(self):
        work = enginetest.temp_dir()
        plain = os.path.join(work, 'plain')
        os.mkdir(plain)
        enginetest.write_file(os.path.join(plain, 'fallback_module.py'),
                              'X = 1\n')
        # The interpreter's own zip importer would serve this archive.
        unsealed = in_folder(plain_zip(SOUND))
        self.assertTrue(zipimport.zipimporter(unsealed).find_module(
            'Quendrill') is not None)
        missing = os.path.join(work, 'missing', NAME)
        reason = {unsealed: 'is damaged: no sealed end record at its end',
                  missing: 'cannot be read: No such file or directory'}
        for archive in (unsealed, missing):
            for entry, module in (
                    (archive, 'Quendrill.version'),
                    (archive, 'fallback_module'),
                    (os.path.join(archive, 'Quendrill'), 'version')):
                report = self.run_script(REFUSED_SCRIPT, DIST, plain, entry,
                                         module)
                # The import ends at the refused entry, which claims every
                # name: no later hook or entry is asked.
                self.assertEqual(report, {
                    'offered': [], 'loaded': [],
                    'error': 'engine archive %r %s' % (archive,
                                                       reason[archive])},
                    '%s, %s: %r' % (entry, module, report))

    def test_a_damaged_member_fails_its_own_import(self):
        layout = archive_bitflips.Layout(SOUND)
        member = 'Quendrill/Plugin/EngineConsole.pyc'
        damaged = SOUND
        for offset in layout.crc_offsets(member):
            damaged = patched(damaged, (offset, chr(ord(SOUND[offset]) ^ 1)))
        path = in_folder(resealed(damaged))
        script = LAUNCHER_SCRIPT.replace(
            'import Quendrill.Plugin.EngineWx\n', 'try:\n'
            '    import Quendrill.Plugin.EngineConsole\n'
            'except ImportError as e:\n    print e\n'
            'print "Quendrill.Plugin.EngineConsole" in sys.modules\n'
            'import Quendrill.Plugin.EngineWx\n')
        status, out, err = enginetest.run(
            enginetest.python_snippet(script) + [DIST, path])
        self.assertEqual((status, err), (0, ''))
        lines = out.splitlines()
        self.assertEqual(lines[:2], [
            'engine archive %r is damaged: member %r: CRC-32 mismatch'
            % (path, member), 'False'])
        self.assertEqual(json.loads(lines[2])['loaders'], ['_Importer'] * 5)

    def test_loading_follows_the_import_protocol(self):
        report = self.run_script(PROBE_SCRIPT, DIST,
                                 in_folder(probe_archive()))
        path = report.pop('sub')
        self.assertEqual(report, {
            'loaded': ['Probe.module', 'Probe.module'], 'value': 42,
            'raised': 'raised while loading', 'raising_kept': False,
            'reloaded_in_place': True,
            'loaded_again': ['Probe.module', 'Probe.module']})
        self.assertEqual(os.path.basename(os.path.dirname(path[0][0])),
                         'Probe')


if __name__ == '__main__':
    unittest.main()

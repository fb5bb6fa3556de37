"""quendrillengine.pycompat.compat, the path hook that serves pycompat27.pyd."""

import json
import os
import shutil
import sys
import unittest
import zipfile
import zipimport

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enginetest

ARCHIVE = enginetest.archive_path()
DIST = enginetest.dist_dir()
sys.path.insert(0, DIST)
from quendrillengine import pycompat


def write(path, data):
    f = open(path, 'wb')
    try:
        f.write(data)
    finally:
        f.close()
    return path


def read(path):
    f = open(path, 'rb')
    try:
        return f.read()
    finally:
        f.close()


def damaged_member(work):
    """A copy of the archive whose directory is intact but one of whose
    members has a corrupted body."""
    folder = os.path.join(work, 'damaged-member')
    os.mkdir(folder)
    data = read(ARCHIVE)
    archive = zipfile.ZipFile(ARCHIVE)
    try:
        entry = max(archive.infolist(), key=lambda e: e.compress_size)
    finally:
        archive.close()
    # The body follows the 30-byte local header, the name and the extra field.
    name_length = len(entry.filename)
    extra_length = ord(data[entry.header_offset + 28]) + \
        256 * ord(data[entry.header_offset + 29])
    body = entry.header_offset + 30 + name_length + extra_length
    middle = body + entry.compress_size // 2
    corrupted = data[:middle] + chr(ord(data[middle]) ^ 0xff) + data[middle + 1:]
    return write(os.path.join(folder, pycompat.ARCHIVE_NAME), corrupted)


class Hook(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = enginetest.temp_dir()

    def in_folder(self, folder, name, data):
        path = os.path.join(self.work, folder)
        os.mkdir(path)
        return write(os.path.join(path, name), data)

    def test_serves_the_archive(self):
        importer = pycompat.compat(ARCHIVE)
        self.assertTrue(isinstance(importer, zipimport.zipimporter))
        self.assertEqual(importer.archive, ARCHIVE)
        self.assertEqual(importer.prefix, '')
        self.assertTrue(importer.find_module('Quendrill') is importer)
        self.assertTrue(importer.is_package('Quendrill'))

    def test_refuses_every_other_entry(self):
        archive = read(ARCHIVE)
        name = pycompat.ARCHIVE_NAME
        plain_dir = os.path.join(self.work, 'dir-named-like-the-archive', name)
        os.makedirs(os.path.join(plain_dir, 'Quendrill'))
        write(os.path.join(plain_dir, 'Quendrill', '__init__.py'), '')
        member = damaged_member(self.work)
        # The stock importer would take this one: only its members are bad.
        zipimport.zipimporter(member)
        cases = [
            ('the distribution folder', DIST),
            ('the current folder', ''),
            ('another zip archive', self.in_folder('other', 'other.zip',
                                                  archive)),
            ('a longer name', self.in_folder('longer', name + '.bak',
                                             archive)),
            ('a prefixed name', self.in_folder('prefixed', 'x' + name,
                                               archive)),
            ('another case', self.in_folder('case', name.upper(), archive)),
            ('a folder inside the archive', os.path.join(ARCHIVE,
                                                         'Quendrill')),
            ('a trailing separator', ARCHIVE + os.sep),
            ('a missing archive', os.path.join(self.work, 'missing', name)),
            ('a folder of that name', plain_dir),
            ('a text file', self.in_folder('text', name, 'not a zip\n')),
            ('an empty file', self.in_folder('empty', name, '')),
            ('the first half of the archive',
             self.in_folder('half', name, archive[:len(archive) // 2])),
            ('the archive without its last bytes',
             self.in_folder('cut', name, archive[:-10])),
            ('a damaged member', member),
        ]
        for description, path in cases:
            try:
                pycompat.compat(path)
            except ImportError:
                pass
            else:
                self.fail('compat served %s: %r' % (description, path))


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
print json.dumps({
    'cached_is_loader': sys.path_importer_cache.get(archive) is
                        Quendrill.__loader__,
    'loaders': [type(m.__loader__).__name__ for m in modules],
    'loader_archives': [m.__loader__.archive for m in modules],
    'files': [m.__file__ for m in modules],
})
'''

FALL_THROUGH_SCRIPT = r'''
import json, os, sys
dist, plain, entries = sys.argv[1], sys.argv[2], sys.argv[3:]
sys.path.insert(0, dist)
from quendrillengine import pycompat
offered = []
def next_hook(path):
    offered.append(path)
    raise ImportError(path)
sys.path_hooks.insert(0, next_hook)
sys.path_hooks.insert(0, pycompat.compat)
sys.path[0:0] = entries + [plain]
import fallback_module
print json.dumps({'offered': offered, 'module': fallback_module.__file__})
'''


class ImportMachinery(unittest.TestCase):

    def run_script(self, script, *arguments):
        status, out, err = enginetest.run(
            enginetest.python_snippet(script) + list(arguments))
        self.assertEqual(status, 0, err)
        return json.loads(out)

    def test_engine_modules_come_from_the_archive(self):
        report = self.run_script(LAUNCHER_SCRIPT, DIST, ARCHIVE)
        self.assertTrue(report['cached_is_loader'])
        self.assertEqual(report['loaders'], ['zipimporter'] * 5)
        self.assertEqual(report['loader_archives'], [ARCHIVE] * 5)
        for path in report['files']:
            self.assertTrue(path.startswith(ARCHIVE + os.sep), path)
            self.assertTrue(path.endswith('.pyc'), path)

    def test_refused_entries_go_on_to_the_next_hook(self):
        work = enginetest.temp_dir()
        plain = os.path.join(work, 'plain')
        os.mkdir(plain)
        write(os.path.join(plain, 'fallback_module.py'), 'X = 1\n')
        name = pycompat.ARCHIVE_NAME
        refused = [os.path.join(work, 'missing', name),
                   damaged_member(work)]
        os.mkdir(os.path.join(work, 'text'))
        refused.append(write(os.path.join(work, 'text', name), 'text\n'))
        report = self.run_script(FALL_THROUGH_SCRIPT, DIST, plain, *refused)
        for path in refused:
            self.assertIn(path, report['offered'])
        self.assertEqual(os.path.dirname(report['module']), plain)


if __name__ == '__main__':
    unittest.main()

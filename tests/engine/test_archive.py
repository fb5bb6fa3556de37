"""The engine archive pycompat27.pyd in the distribution, and the tool that
builds it, quendrilltools.engine_archive."""

import imp
import marshal
import os
import re
import shutil
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enginetest

SOURCE = os.path.join(enginetest.ENGINE_DIR, 'Quendrill')


def archive_names(path):
    archive = zipfile.ZipFile(path)
    try:
        return archive.namelist()
    finally:
        archive.close()


def version_values(path):
    """(VERSION, VERSION_REV) of the archive at path, read without
    importing it."""
    archive = zipfile.ZipFile(path)
    try:
        compiled = archive.read('Quendrill/version.pyc')
    finally:
        archive.close()
    namespace = {}
    exec marshal.loads(compiled[8:]) in namespace
    return namespace['VERSION'], namespace['VERSION_REV']


def git(cwd, *arguments):
    return enginetest.run(['git', '-c', 'user.name=Test',
                           '-c', 'user.email=test@example.invalid'] +
                          list(arguments), cwd=cwd)


def git_revision(path):
    status, out, err = git(path, 'rev-parse', '--short', 'HEAD')
    if status != 0 or not out.strip():
        return 'unknown'
    return out.strip()


def source_modules(root):
    """Archive names of the compiled forms of the modules under root."""
    names = set()
    for directory, subdirs, files in os.walk(root):
        for name in files:
            if name.endswith('.py'):
                relative = os.path.relpath(os.path.join(directory, name), root)
                names.add('Quendrill/' + relative.replace(os.sep, '/') + 'c')
    return names


class Distribution(unittest.TestCase):

    def test_archive_holds_exactly_the_compiled_package(self):
        names = archive_names(enginetest.archive_path())
        self.assertEqual(len(names), len(set(names)))
        expected = source_modules(SOURCE) | set(['Quendrill/version.pyc',
                                                 '.index'])
        self.assertEqual(set(names), expected)
        for module in ('Core/TorrentDef', 'Tools/createlivestream',
                       'Tools/createnode', 'Tools/create_multi_torrent',
                       'Tools/createtracker', 'Plugin/EngineConsole',
                       'Plugin/EngineGtk', 'Plugin/EngineWx'):
            self.assertTrue('Quendrill/%s.pyc' % module in names, module)

    def test_compiled_for_this_interpreter(self):
        archive = zipfile.ZipFile(enginetest.archive_path())
        try:
            for name in archive.namelist():
                if name.endswith('.pyc'):
                    self.assertEqual(archive.read(name)[:4], imp.get_magic(),
                                     name)
        finally:
            archive.close()

    def test_version_module(self):
        version, revision = version_values(enginetest.archive_path())
        expected = os.environ.get('QUENDRILL_VERSION')
        if expected:
            self.assertEqual(version, expected)
        self.assertEqual(revision, git_revision(SOURCE))
        # The same values through the import machinery.
        enginetest.install_engine()
        from Quendrill.version import VERSION, VERSION_REV
        self.assertEqual((VERSION, VERSION_REV), (version, revision))

    def test_quendrill_only_inside_the_archive(self):
        dist = enginetest.dist_dir()
        for directory, subdirs, files in os.walk(dist):
            self.assertFalse('Quendrill' in subdirs + files, directory)

    def test_the_hook_package(self):
        # Every module compiled only, from its source, so that no start has
        # to compile one: the package that every start imports included.
        source = os.path.join(enginetest.ENGINE_DIR, 'quendrillengine')
        shipped = os.path.join(enginetest.dist_dir(), 'quendrillengine')
        modules = sorted(name for name in os.listdir(source)
                         if name.endswith('.py'))
        self.assertEqual(modules, ['__init__.py', 'archive_importer.py',
                                   'pycompat.py'])
        for name in modules:
            self.assertFalse(os.path.exists(os.path.join(shipped, name)))
            compiled = enginetest.read_file(os.path.join(shipped, name + 'c'))
            self.assertEqual(compiled[:8], imp.get_magic() + '\0\0\0\0')
            code = compile(enginetest.read_file(os.path.join(source, name)),
                           'quendrillengine/' + name, 'exec')
            self.assertEqual(marshal.loads(compiled[8:]), code)


class MakePycompat(unittest.TestCase):

    def setUp(self):
        self.work = enginetest.temp_dir()

    def copy_source(self, name='src'):
        target = os.path.join(self.work, name, 'Quendrill')
        shutil.copytree(SOURCE, target,
                        ignore=shutil.ignore_patterns('*.pyc', '*.pyo'))
        return target

    def build(self, source=None, **options):
        """Builds from the engine folder holding the package ``source``."""
        output = os.path.join(self.work, 'out', 'pycompat27.pyd')
        status, out, err = enginetest.build_archive(
            output, engine=source and os.path.dirname(source), **options)
        return status, err, output

    def test_given_version_and_revision(self):
        status, err, output = self.build(version='9.8.7-rc1',
                                         revision='r1234')
        self.assertEqual(status, 0, err)
        self.assertEqual(version_values(output), ('9.8.7-rc1', 'r1234'))

    def test_revision_from_git(self):
        source = self.copy_source()
        repository = os.path.dirname(source)
        for arguments in (('init', '-q'), ('add', '.'),
                          ('commit', '-q', '-m', 'engine')):
            status, out, err = git(repository, *arguments)
            self.assertEqual(status, 0, err)
        status, out, err = git(repository, 'rev-parse', '--short', 'HEAD')
        status, err, output = self.build(source=source, version='1.0')
        self.assertEqual(status, 0, err)
        self.assertEqual(version_values(output), ('1.0', out.strip()))

    def test_unknown_revision_outside_a_repository(self):
        source = self.copy_source()
        # No repository is looked for above the copy.
        env = dict(os.environ,
                   GIT_CEILING_DIRECTORIES=os.path.dirname(source))
        status, out, err = enginetest.run(
            enginetest.tool_command('engine_archive') + [
                '--engine', os.path.dirname(source), '--version', '1.0',
                '--output', os.path.join(self.work, 'out', 'pycompat27.pyd')],
            cwd=enginetest.TOOLS_DIR, env=env)
        output = os.path.join(self.work, 'out', 'pycompat27.pyd')
        self.assertEqual(status, 0, err)
        self.assertEqual(version_values(output), ('1.0', 'unknown'))

    def test_unknown_revision_without_git(self):
        empty = os.path.join(self.work, 'empty-path')
        os.mkdir(empty)
        output = os.path.join(self.work, 'out', 'pycompat27.pyd')
        env = dict(os.environ, PATH=empty)
        status, out, err = enginetest.run(
            enginetest.tool_command('engine_archive') + [
                '--engine', enginetest.ENGINE_DIR, '--version', '1.0',
                '--output', output],
            cwd=enginetest.TOOLS_DIR, env=env)
        self.assertEqual(status, 0, err)
        self.assertEqual(version_values(output), ('1.0', 'unknown'))

    def test_package_files_are_packed_and_leftovers_left_out(self):
        source = self.copy_source()
        modules = source_modules(source)
        write = lambda path, data: open(path, 'wb').write(data)
        data_files = {'Quendrill/README.txt': 'notes\n',
                      'Quendrill/Core/table.json': '{}\n',
                      'Quendrill/Core/images/logo.png': '\x89PNG\0\1'}
        os.mkdir(os.path.join(source, 'Core', 'images'))
        for name, data in data_files.items():
            write(os.path.join(os.path.dirname(source), name), data)
        write(os.path.join(source, 'stale.pyc'), 'old bytecode')
        write(os.path.join(source, 'Core', 'TorrentDef.py~'), 'backup')
        write(os.path.join(source, 'Core', '.TorrentDef.py.swp'), 'swap')
        os.mkdir(os.path.join(source, '__pycache__'))
        write(os.path.join(source, '__pycache__', 'x.py'), 'X = 1\n')
        os.mkdir(os.path.join(source, '.hidden'))
        write(os.path.join(source, '.hidden', 'y.py'), 'Y = 1\n')
        # The engine's own version module is kept.
        write(os.path.join(source, 'version.py'),
              'VERSION = "own"\nVERSION_REV = "own-rev"\n')
        status, err, output = self.build(source=source, version='2.0',
                                         revision='r')
        self.assertEqual(status, 0, err)
        self.assertEqual(set(archive_names(output)),
                         modules | set(data_files) |
                         set(['Quendrill/version.pyc', '.index']))
        archive = zipfile.ZipFile(output)
        try:
            for name, data in data_files.items():
                self.assertEqual(archive.read(name), data)
        finally:
            archive.close()
        self.assertEqual(version_values(output), ('own', 'own-rev'))

    def test_failed_build_leaves_the_old_archive(self):
        status, err, output = self.build(revision='first')
        self.assertEqual(status, 0, err)
        before = open(output, 'rb').read()
        source = self.copy_source()
        open(os.path.join(source, 'Core', 'broken.py'), 'w').write(
            'def broken(:\n')
        status, err, output = self.build(source=source, revision='second')
        self.assertEqual(status, 1)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        self.assertTrue('broken.py' in err, err)
        self.assertEqual(open(output, 'rb').read(), before)
        self.assertEqual(os.listdir(os.path.dirname(output)),
                         ['pycompat27.pyd'])

    def test_rebuild_replaces_the_archive(self):
        for revision in ('one', 'two'):
            status, err, output = self.build(revision=revision)
            self.assertEqual(status, 0, err)
            self.assertEqual(version_values(output)[1], revision)
        self.assertEqual(os.listdir(os.path.dirname(output)),
                         ['pycompat27.pyd'])

    def test_same_sources_give_the_same_archive_left_alone(self):
        status, err, output = self.build(revision='r')
        self.assertEqual(status, 0, err)
        first = enginetest.read_file(output)
        os.utime(output, (1000000000, 1000000000))
        source = self.copy_source()
        status, err, output = self.build(source=source, revision='r')
        self.assertEqual(status, 0, err)
        self.assertEqual(enginetest.read_file(output), first)
        self.assertEqual(os.stat(output).st_mtime, 1000000000)

    def test_the_seal_is_the_archive_comment(self):
        status, err, output = self.build(revision='r')
        self.assertEqual(status, 0, err)
        data = enginetest.read_file(output)
        self.assertEqual(enginetest.archive_importer().sealed(data), data)
        archive = zipfile.ZipFile(output)
        try:
            self.assertTrue(archive.comment.startswith('engine archive, '
                                                       'index entry crc32 '),
                            archive.comment)
            self.assertEqual(archive.testzip(), None)
        finally:
            archive.close()

    def test_usage_errors(self):
        output = os.path.join(self.work, 'out', 'pycompat27.pyd')
        not_a_package = os.path.join(self.work, 'plain')
        os.mkdir(not_a_package)
        cases = [
            (['--version', '1', '--output', output], 2, '--engine'),
            (['--engine', enginetest.ENGINE_DIR, '--output', output], 2,
             '--version'),
            (['--engine', enginetest.ENGINE_DIR, '--version', '1'], 2,
             '--output'),
            (['--engine', not_a_package, '--version', '1', '--output',
              output], 1, 'not a package'),
            (['--engine', os.path.join(self.work, 'missing'), '--version',
              '1', '--output', output], 1, 'not a folder'),
        ]
        for arguments, code, word in cases:
            status, out, err = enginetest.run(
                enginetest.tool_command('engine_archive') + arguments,
                cwd=enginetest.TOOLS_DIR)
            self.assertEqual(status, code, err)
            self.assertTrue(word in err, err)
            self.assertFalse(os.path.exists(output))


class CompileModule(unittest.TestCase):
    """quendrilltools.compile_module, which compiles the modules of the
    compatibility package, shipped compiled only."""

    def setUp(self):
        self.work = enginetest.temp_dir()

    def compile(self, source_text, name='pkg/module.py'):
        source = enginetest.write_file(os.path.join(self.work, 'module.py'),
                                       source_text)
        output = os.path.join(self.work, 'out', 'module.pyc')
        status, out, err = enginetest.run(
            enginetest.tool_command('compile_module') + [
                '--source', source, '--name', name, '--output', output],
            cwd=enginetest.TOOLS_DIR)
        return status, out + err, output

    def test_bytecode_without_a_time(self):
        status, messages, output = self.compile('X = 1\n')
        self.assertEqual((status, messages), (0, ''))
        data = enginetest.read_file(output)
        self.assertEqual(data[:8], imp.get_magic() + '\0\0\0\0')
        code = marshal.loads(data[8:])
        self.assertEqual(code.co_filename, 'pkg/module.py')
        namespace = {}
        exec code in namespace
        self.assertEqual(namespace['X'], 1)
        # The same source again: the output is left as it was.
        os.utime(output, (1000000000, 1000000000))
        status, messages, output = self.compile('X = 1\n')
        self.assertEqual((status, os.stat(output).st_mtime),
                         (0, 1000000000))

    def test_errors(self):
        status, messages, output = self.compile('def broken(:\n')
        self.assertEqual(status, 1)
        self.assertTrue(re.match(r'quendrilltools\.compile_module: error: cannot compile '
                                 r'pkg/module\.py: SyntaxError: .*\n\Z',
                                 messages), messages)
        self.assertFalse(os.path.exists(output))
        for missing in ('--source', '--name', '--output'):
            arguments = ['--source', 'x', '--name', 'y', '--output', 'z']
            index = arguments.index(missing)
            del arguments[index:index + 2]
            status, out, err = enginetest.run(
                enginetest.tool_command('compile_module') + arguments,
                cwd=enginetest.TOOLS_DIR)
            self.assertEqual(status, 2, err)
            self.assertTrue(missing in err, err)


if __name__ == '__main__':
    unittest.main()

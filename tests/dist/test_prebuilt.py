"""The modules every start imports are served from code objects built into the program: they must
be the very code the distribution carries (lib/python27.zip, or the single file's frozen modules),
with the attributes importing them from there gives, and the importer gone once the engine runs."""
import imp
import marshal
import os
import shutil
import sys
import tempfile
import zipfile

import disttest
from disttest import harness

# Compares, in the running program, every function of every module that came from the standard
# library's archive or the frozen modules with the code the archive or the frozen table holds.
PREBUILT_PROBE = dict(disttest.PROBE_ENGINE)
PREBUILT_PROBE.update({
    'Quendrill/Plugin/EngineConsole.py': '''
        import imp, marshal, os, sys, types, zipimport

        def nested(code):
            yield code
            for constant in code.co_consts:
                if isinstance(constant, types.CodeType):
                    for inner in nested(constant):
                        yield inner

        def functions(module):
            for value in vars(module).values():
                if isinstance(value, types.FunctionType) and value.func_globals is vars(module):
                    yield value
                elif isinstance(value, (type, types.ClassType)) and value.__module__ == module.__name__:
                    for member in vars(value).values():
                        member = getattr(member, '__func__', member)
                        if isinstance(member, types.FunctionType):
                            yield member

        def importer_folder(module):
            """The path entry whose importer imported a module from the archive."""
            folder = os.path.dirname(module.__file__)
            return os.path.dirname(folder) if hasattr(module, '__path__') else folder

        def reference(module):
            if imp.is_frozen(module.__name__):
                return imp.get_frozen_object(module.__name__)
            return zipimport.zipimporter(importer_folder(module)).get_code(module.__name__.rpartition('.')[2])

        def start(apptype, program_dir):
            compared, mismatched, not_interned, loaders = [], [], [], []
            for name, module in sorted(sys.modules.items()):
                path = getattr(module, '__file__', None) or ''
                frozen = imp.is_frozen(name)
                if not frozen and '.zip/' not in path:
                    continue
                expected = dict(((code.co_name, code.co_firstlineno), marshal.dumps(code))
                                for code in nested(reference(module)))
                for function in functions(module):
                    code = function.func_code
                    key = (code.co_name, code.co_firstlineno)
                    if key not in expected:
                        continue
                    compared.append(name)
                    if marshal.dumps(code) != expected[key]:
                        mismatched.append('%s.%s' % (name, code.co_name))
                    for word in code.co_names + code.co_varnames:
                        if intern(word) is not word:
                            not_interned.append('%s.%s: %s' % (name, code.co_name, word))
                # a frozen package's folder is that of its file, as in the archive
                if frozen and hasattr(module, '__path__') and module.__path__ != [os.path.dirname(path)]:
                    loaders.append(name + ' __path__ ' + repr(module.__path__))
                if not frozen:
                    importer = sys.path_importer_cache.get(importer_folder(module))
                    if getattr(module, '__loader__', None) is not importer:
                        loaders.append(name)
            print 'compared', ' '.join(sorted(set(compared)))
            print 'functions', len(compared)
            print 'mismatched', repr(mismatched)
            print 'not_interned', repr(not_interned)
            print 'loaders', repr(loaders)
            print 'meta_path', repr(sys.meta_path)
            print 'small_int', int('7') is 7, int('300') is 300
            # the program's own code objects are static: they hold references that are never given back
            static = set(name for name, module in sys.modules.items() if module is not None
                         for function in functions(module) if sys.getrefcount(function.func_code) >= 1 << 28)
            print 'static', ' '.join(sorted(static))
        ''',
})


def marked(name):
    """The compiled module `name` of this interpreter's library, with MARK = 1 added."""
    source_path = __import__(name).__file__
    if source_path.endswith('.pyc'):
        source_path = source_path[:-1]
    handle = open(source_path)
    try:
        source = handle.read()
    finally:
        handle.close()
    code = compile(source + '\nMARK = 1\n', name + '.py', 'exec')
    return imp.get_magic() + '\0\0\0\0' + marshal.dumps(code)


class PrebuiltTest(harness.TestCase):

    def run_probe(self, dist, env=None):
        result = dist.run(['--mode', 'client_console'], env=env)
        self.assertEqual((result.status, result.err), (0, ''), result)
        return disttest.probe_lines(result.out)

    def test_prebuilt_modules_are_the_distributions_code(self):
        dist = disttest.probe_dist(PREBUILT_PROBE)
        try:
            lines = self.run_probe(dist, env={'LC_ALL': 'C'})
            utf8_lines = self.run_probe(dist, env={'LC_ALL': 'C.UTF-8'}) if disttest.ONEFILE else lines
        finally:
            dist.close()
        served = lines['static'].split()
        for name in ('os', 'posixpath', 'traceback', 'UserDict', '_abcoll', 'abc'):
            self.assertIn(name, served)
        if disttest.ONEFILE:
            # the modules the interpreter imports as it starts: its codecs, and the locale's codec
            for name in ('encodings', 'codecs', 'encodings.ascii', 'quendrillengine.archive_importer'):
                self.assertIn(name, served)
            self.assertIn('encodings.utf_8', utf8_lines['static'].split())
        compared = lines['compared'].split()
        for name in ('os', 'posixpath', 'traceback', 'warnings', 'UserDict', '_abcoll', 'abc', 'copy_reg'):
            self.assertIn(name, compared)
        self.assertTrue(int(lines['functions']) > 200, lines['functions'])
        self.assertEqual(lines['mismatched'], '[]')
        self.assertEqual(lines['not_interned'], '[]')
        self.assertEqual(lines['loaders'], '[]')
        self.assertEqual(lines['meta_path'], '[]')
        # the interpreter's shared small ints, as unmarshalled constants are
        self.assertEqual(lines['small_int'], 'True False')

    @harness.skip_unless(not disttest.ONEFILE, 'the single file carries no archive of its own to change')
    def test_start_serves_its_own_copy_not_the_archive_member(self):
        """A changed member of lib/python27.zip is not what the start imports: the program's own
        copy of the module is (the probe would see MARK otherwise); a module the start does not
        import still comes from the archive."""
        work = tempfile.mkdtemp(prefix='quendrill-prebuilt-')
        try:
            lib = os.path.join(work, 'lib')
            shutil.copytree(harness.INTERPRETER_DIR, lib, symlinks=False)
            archive_path = os.path.join(lib, 'python%d%d.zip' % sys.version_info[:2])
            original = zipfile.ZipFile(archive_path)
            members = [(info, original.read(info.filename)) for info in original.infolist()]
            original.close()
            changed = zipfile.ZipFile(archive_path, 'w', zipfile.ZIP_STORED)
            for info, data in members:
                if info.filename in ('stat.pyc', 'keyword.pyc'):
                    data = marked(info.filename[:-len('.pyc')])
                changed.writestr(info, data)
            changed.close()
            dist = harness.HostDist(files=dict(disttest.PROBE_ENGINE, **{
                'Quendrill/Plugin/EngineConsole.py': '''
                    import stat, keyword
                    def start(apptype, program_dir):
                        print 'marks', hasattr(stat, 'MARK'), hasattr(keyword, 'MARK')
                    '''}))
            try:
                os.remove(os.path.join(dist.root, 'lib'))
                os.symlink(lib, os.path.join(dist.root, 'lib'))
                lines = self.run_probe(dist)
            finally:
                dist.close()
        finally:
            shutil.rmtree(work)
        self.assertEqual(lines['marks'], 'False True')


if __name__ == '__main__':
    harness.run_tests()

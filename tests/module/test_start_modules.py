"""The standard-library modules the module imports by name are the ones the build's mode table
module names (MODULES_IMPORTED_BY_NAME, from core/modes.h), which the bundlers carry and every start
finds prebuilt: a module imported but not named there would be missing from the distribution."""
import imp
import os

import harness
from harness import SandboxTestCase

# Notes in imports.txt, as it happens, each module the module itself imports: runs may end the
# process before any exit function.
RECORD_CORE_IMPORTS = '''\
import __builtin__
real_import = __builtin__.__import__
def recording_import(name, globals=None, *args, **kwargs):
    if isinstance(globals, dict) and globals.get('__name__') == 'core':
        handle = open('imports.txt', 'a')
        handle.write(name + '\\n')
        handle.close()
    return real_import(name, globals, *args, **kwargs)
__builtin__.__import__ = recording_import
import core
core.run()
'''

ENGINE = {
    'Quendrill/__init__.py': '',
    'Quendrill/version.py': 'VERSION = "1"\nVERSION_REV = "2"\n',
    'Quendrill/Core/__init__.py': '',
    'Quendrill/Core/TorrentDef.py': '''\
        class TorrentDef(object):
            @staticmethod
            def load(path):
                return TorrentDef()

            def get_infohash(self):
                return 'twenty bytes of hash'
        ''',
    'Quendrill/Tools/__init__.py': '',
    'Quendrill/Tools/createnode.py': '''\
        def main(apptype, params, **keywords):
            raise ValueError('node failed')
        ''',
    'Quendrill/Plugin/__init__.py': '',
    'Quendrill/Plugin/EngineConsole.py': '''\
        def start(apptype, program_dir):
            pass
        ''',
}

# Every way a run goes: the answers the module gives itself, an entry point that returns and one
# that raises (its traceback printed), and the command lines it refuses.
COMMAND_LINES = [
    ['--version'],
    ['--get-infohash', 'a.torrent'],
    ['--mode', 'client_console'],
    ['--mode', 'node'],
    ['--mode', 'no_such_mode'],
    ['--get-infohash'],
    [],
]


class StartModulesTest(SandboxTestCase):
    def test_the_module_imports_by_name_what_the_mode_table_names(self):
        named = imp.load_source('quendrill_modes', os.environ['QUENDRILL_MODES_MODULE']).MODULES_IMPORTED_BY_NAME
        for name, text in ENGINE.items():
            self.box.write(name, text)
        open(self.box.path('a.torrent'), 'w').write('d4:infod4:name1:aee')
        imported = set()
        for args in COMMAND_LINES:
            record = self.box.path('imports.txt')
            if os.path.exists(record):
                os.remove(record)
            result = self.box.run(RECORD_CORE_IMPORTS, args=args)
            self.assertTrue(result.status in (0, 1, 2), (args, result))
            imported.update(open(record).read().split())
        standard_library = set(name for name in imported if name.split('.')[0] not in ('Quendrill', 'quendrillengine'))
        # The interpreter, not the module, looks the codecs up by name as it starts.
        self.assertEqual(sorted(standard_library), sorted(set(named) - set(['encodings'])))
        self.assertTrue('encodings' in named, named)


if __name__ == '__main__':
    harness.run_tests()

"""The seven engine entry points: each writes one line saying which component
started with which arguments, and returns None."""

import os
import StringIO
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enginetest

APPTYPE = 'quendrill'
# Arguments whose repr needs care: quotes, blanks, non-ASCII, unicode.
PARAMS = ['--port', '8621', "it's", 'two words', '\xc3\xa9', u'\u00e9t\u00e9']
PROGRAM_DIR = '/opt/quendrill dir'


def expected_line(component, arguments):
    return '%s started: %s\n' % (
        component, ' '.join('%s=%r' % pair for pair in arguments))


# (module, function, positional arguments, keyword arguments, the named
# arguments the line shows, in order)
CASES = [
    ('Quendrill.Tools.createlivestream', 'main', (APPTYPE, PARAMS), {},
     [('apptype', APPTYPE), ('params', PARAMS)]),
    ('Quendrill.Tools.createnode', 'main', (APPTYPE, PARAMS), {},
     [('apptype', APPTYPE), ('params', PARAMS), ('fake_client', False)]),
    ('Quendrill.Tools.createnode', 'main', (APPTYPE, PARAMS),
     {'fake_client': True},
     [('apptype', APPTYPE), ('params', PARAMS), ('fake_client', True)]),
    ('Quendrill.Tools.create_multi_torrent', 'main', (PARAMS,), {},
     [('params', PARAMS)]),
    ('Quendrill.Tools.createtracker', 'main', (APPTYPE, []), {},
     [('apptype', APPTYPE), ('params', [])]),
    ('Quendrill.Plugin.EngineConsole', 'start', (APPTYPE, PROGRAM_DIR), {},
     [('apptype', APPTYPE), ('program_dir', PROGRAM_DIR)]),
    ('Quendrill.Plugin.EngineGtk', 'start', (APPTYPE, PROGRAM_DIR), {},
     [('apptype', APPTYPE), ('program_dir', PROGRAM_DIR)]),
    ('Quendrill.Plugin.EngineWx', 'start', (APPTYPE, u'/home/\u00e9'), {},
     [('apptype', APPTYPE), ('program_dir', u'/home/\u00e9')]),
]


class EntryPoints(unittest.TestCase):

    def setUp(self):
        enginetest.install_engine()

    def call(self, module_name, function, args, kwargs):
        module = __import__(module_name, fromlist=[function])
        self.assertTrue(enginetest.from_the_archive(module), module.__file__)
        saved = sys.stdout
        sys.stdout = StringIO.StringIO()
        try:
            result = getattr(module, function)(*args, **kwargs)
            output = sys.stdout.getvalue()
        finally:
            sys.stdout = saved
        return result, output

    def test_one_line_naming_component_and_arguments(self):
        for module_name, function, args, kwargs, shown in CASES:
            before = list(PARAMS)
            result, output = self.call(module_name, function, args, kwargs)
            self.assertTrue(result is None, module_name)
            self.assertEqual(output, expected_line(
                module_name.split('.')[-1], shown))
            self.assertEqual(PARAMS, before)

    def test_lines_reach_the_real_standard_output(self):
        # In a fresh interpreter, through the hook, every entry point in turn;
        # the lines must come out in order and nothing on standard error.
        script = r'''
import ast, sys
dist, archive, cases = sys.argv[1], sys.argv[2], ast.literal_eval(sys.argv[3])
sys.path.insert(0, dist)
from quendrillengine import pycompat
sys.path_hooks.insert(0, pycompat.compat)
sys.path.insert(0, archive)
for module_name, function, args, kwargs in cases:
    module = __import__(module_name, fromlist=[function])
    getattr(module, function)(*args, **kwargs)
'''
        cases = [(m, f, a, k) for m, f, a, k, shown in CASES]
        status, out, err = enginetest.run(
            enginetest.python_snippet(script) +
            [enginetest.dist_dir(), enginetest.archive_path(), repr(cases)])
        self.assertEqual(status, 0, err)
        self.assertEqual(err, '')
        self.assertEqual(out, ''.join(
            expected_line(m.split('.')[-1], shown)
            for m, f, a, k, shown in CASES))


if __name__ == '__main__':
    unittest.main()

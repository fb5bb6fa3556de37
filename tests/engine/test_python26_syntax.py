"""The engine, its tools and these tests run on Python 2.6 too: their
sources must not use what only 2.7 has.  This reads their syntax trees for
the 2.7 additions a 2.7 run would not notice; on 2.6 the syntax that 2.6
lacks shows as a syntax error."""

import ast
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enginetest

# Modules and names that arrived in 2.7, among them the test case methods
# and hooks that 2.6's unittest lacks.
NEW_MODULES = set(['argparse', 'importlib', 'sysconfig'])
NEW_NAMES = set([
    'OrderedDict', 'Counter', 'check_output', 'memoryview', 'viewkeys',
    'viewvalues', 'viewitems', 'bit_length', 'total_seconds', 'WeakSet',
    'total_ordering', 'cmp_to_key', 'combinations_with_replacement',
    'make_archive',
    'assertIn', 'assertNotIn', 'assertIs', 'assertIsNot', 'assertIsNone',
    'assertIsNotNone', 'assertIsInstance', 'assertNotIsInstance',
    'assertLess', 'assertLessEqual', 'assertGreater', 'assertGreaterEqual',
    'assertRegexpMatches', 'assertNotRegexpMatches', 'assertRaisesRegexp',
    'assertItemsEqual', 'assertDictEqual', 'assertDictContainsSubset',
    'assertListEqual', 'assertTupleEqual', 'assertSetEqual',
    'assertSequenceEqual', 'assertMultiLineEqual', 'skipTest', 'skipIf',
    'skipUnless', 'expectedFailure', 'setUpClass', 'tearDownClass',
    'setUpModule', 'tearDownModule', 'addCleanup', 'doCleanups'])
# Classes that became context managers in 2.7.
NEW_CONTEXT_MANAGERS = set(['ZipFile', 'TarFile', 'assertRaises'])
# Syntax trees of 2.7's new syntax; 2.6 cannot parse it at all.
NEW_SYNTAX = tuple([getattr(ast, name) for name in ('DictComp', 'SetComp',
                                                    'Set')
                    if hasattr(ast, name)])
# Run by a Python 3 with the libtorrent bindings, not by the engine's
# interpreter.
PYTHON3_SCRIPTS = set(['lt_make_torrent.py'])


def called_name(node):
    if isinstance(node, ast.Call):
        node = node.func
    if isinstance(node, ast.Attribute):
        return node.attr
    if isinstance(node, ast.Name):
        return node.id
    return None


def findings(source, filename='<source>'):
    """(line, what) for each use of a 2.7 addition in source."""
    try:
        tree = ast.parse(source, filename)
    except SyntaxError as e:
        return [(e.lineno, 'syntax error: %s' % e.msg)]
    found = []
    for node in ast.walk(tree):
        line = getattr(node, 'lineno', 0)
        if isinstance(node, NEW_SYNTAX):
            found.append((line, 'dict or set comprehension or set literal'))
        elif isinstance(node, ast.With):
            inner = node.body[0]
            if isinstance(inner, ast.With) and inner.lineno == node.lineno:
                found.append((line, 'several context managers in one with'))
            if called_name(node.context_expr) in NEW_CONTEXT_MANAGERS:
                found.append((line, 'with %s' % called_name(node.context_expr)))
        elif isinstance(node, ast.Call):
            func = node.func
            if (isinstance(func, ast.Attribute) and func.attr == 'format' and
                    isinstance(func.value, ast.Str) and
                    ('{}' in func.value.s or '{:' in func.value.s or
                     '{!' in func.value.s)):
                found.append((line, 'auto-numbered format field'))
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split('.')[0] in NEW_MODULES:
                    found.append((line, 'import %s' % alias.name))
        elif isinstance(node, ast.ImportFrom):
            if (node.module or '').split('.')[0] in NEW_MODULES:
                found.append((line, 'import from %s' % node.module))
            for alias in node.names:
                if alias.name in NEW_NAMES:
                    found.append((line, alias.name))
        elif isinstance(node, ast.Attribute) and node.attr in NEW_NAMES:
            found.append((line, node.attr))
        elif isinstance(node, ast.Name) and node.id in NEW_NAMES:
            found.append((line, node.id))
        elif isinstance(node, ast.FunctionDef) and node.name in NEW_NAMES:
            found.append((line, 'def %s' % node.name))
    return found


def checked_sources():
    """The engine's modules, its tools and the engine tests."""
    paths = []
    for folder in (os.path.join(enginetest.ENGINE_DIR, 'Quendrill'),
                   os.path.join(enginetest.ENGINE_DIR, 'quendrillengine'),
                   enginetest.TOOLS_DIR, enginetest.HERE):
        for directory, subdirs, files in os.walk(folder):
            subdirs[:] = [name for name in subdirs if name != 'corpus']
            paths.extend(os.path.join(directory, name) for name in files
                         if name.endswith('.py') and
                         name not in PYTHON3_SCRIPTS)
    return sorted(paths)


class Python26(unittest.TestCase):

    def test_the_check_finds_each_addition(self):
        flagged = [
            'x = {k: 1 for k in y}', 'x = {k for k in y}', 'x = {1, 2}',
            'with a, b:\n    pass', 'with zipfile.ZipFile(p) as z:\n    pass',
            "'{} {}'.format(a, b)", "'{:>4}'.format(a)", "'{!r}'.format(a)",
            'import argparse', 'from importlib import import_module',
            'from collections import OrderedDict', 'collections.Counter()',
            'subprocess.check_output(x)', 'memoryview(b)',
            'self.assertIn(a, b)', 'self.assertLess(a, b)',
            'self.skipTest("why")',
            'class T(unittest.TestCase):\n'
            '    @classmethod\n    def setUpClass(cls):\n        pass\n',
            'with self.assertRaises(ValueError):\n    pass',
            '@unittest.skipIf(True, "why")\ndef f():\n    pass\n',
        ]
        for source in flagged:
            self.assertTrue(findings(source), source)
        clean = ('x = dict((k, 1) for k in y)\nx = set([1, 2])\n'
                 'with open(p) as f:\n    with g:\n        pass\n'
                 "'{0} {1}'.format(a, b)\nimport optparse\n"
                 'try:\n    pass\nexcept ValueError as e:\n    pass\n'
                 'self.assertTrue(a in b)\nself.assertRaises(E, f, x)\n')
        self.assertEqual(findings(clean), [])

    def test_sources(self):
        paths = checked_sources()
        for name in ('TorrentDef.py', 'archive_importer.py',
                     'engine_archive.py', 'enginetest.py',
                     'test_python26_syntax.py'):
            self.assertTrue([path for path in paths if path.endswith(name)],
                            name)
        for path in paths:
            self.assertEqual(findings(enginetest.read_file(path), path), [],
                             path)


if __name__ == '__main__':
    unittest.main()

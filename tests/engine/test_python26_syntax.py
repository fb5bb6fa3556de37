"""The engine runs on Python 2.6 too: its sources (and the archive builder)
must not use what only 2.7 has.  There is no 2.6 interpreter here, so this
reads their syntax trees for the 2.7 additions a 2.7 run would not notice."""

import ast
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enginetest

# Modules and names that arrived in 2.7.
NEW_MODULES = set(['argparse', 'importlib', 'sysconfig'])
NEW_NAMES = set(['OrderedDict', 'Counter', 'check_output', 'memoryview',
                 'viewkeys', 'viewvalues', 'viewitems', 'bit_length',
                 'total_seconds', 'assertIn', 'assertIsNone', 'skipTest'])
# Classes that became context managers in 2.7.
NEW_CONTEXT_MANAGERS = set(['ZipFile', 'TarFile'])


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
    found = []
    for node in ast.walk(ast.parse(source, filename)):
        line = getattr(node, 'lineno', 0)
        if isinstance(node, (ast.DictComp, ast.SetComp)):
            found.append((line, 'dict or set comprehension'))
        elif isinstance(node, ast.Set):
            found.append((line, 'set literal'))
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
    return found


def engine_sources():
    paths = [os.path.join(enginetest.ENGINE_DIR, 'tools', 'make_pycompat.py')]
    for package in ('Quendrill', 'quendrillengine'):
        for directory, subdirs, files in os.walk(
                os.path.join(enginetest.ENGINE_DIR, package)):
            paths.extend(os.path.join(directory, name) for name in files
                         if name.endswith('.py'))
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
        ]
        for source in flagged:
            self.assertTrue(findings(source), source)
        clean = ('x = dict((k, 1) for k in y)\nx = set([1, 2])\n'
                 'with open(p) as f:\n    with g:\n        pass\n'
                 "'{0} {1}'.format(a, b)\nimport optparse\n"
                 'try:\n    pass\nexcept ValueError as e:\n    pass\n')
        self.assertEqual(findings(clean), [])

    def test_engine_sources(self):
        paths = engine_sources()
        self.assertTrue(any(p.endswith('TorrentDef.py') for p in paths))
        for path in paths:
            f = open(path)
            try:
                source = f.read()
            finally:
                f.close()
            self.assertEqual(findings(source, path), [], path)


if __name__ == '__main__':
    unittest.main()

"""core built into the interpreter, as the single file registers it: the module's own tests run
against it (module-builtin.*); here, that it is the built-in one they meet, and that it behaves as
core.so does where their harness cannot look."""
import os
import unittest

import onefiletest
from onefiletest import harness

BUILTIN_PYTHON = os.environ.get('QUENDRILL_BUILTIN_PYTHON', '')


class BuiltinModuleTest(harness.TestCase):
    def test_core_is_built_in(self):
        result = harness.run_process([BUILTIN_PYTHON, '-S', '-c', 'import sys, core; '
                                      'print "core" in sys.builtin_module_names, hasattr(core, "__file__"), '
                                      'sorted(name for name in vars(core) if not name.startswith("__"))'])
        self.assertEqual((result.status, result.err), (0, ''), result)
        self.assertEqual(result.out, "not using pycompat\nTrue False ['apptype', 'os', 'print_exc', 'run', "
                                     "'sys', 'use_pycompat']\n")

    def test_single_file_misuse_as_the_module_gives_it(self):
        # what run prints for misuse comes from the built-in module inside the single file
        for args, expected in [([], (1, 'missing --mode parameter\n', '')),
                               (['--mode', 'x'], (1, 'unknown mode: x\n', '')),
                               (['--get-infohash'], (1, '', 'missing path\n'))]:
            result = harness.run_process([onefiletest.ONEFILE] + args, cwd='/')
            self.assertEqual((result.status, result.out, result.err), expected, args)


if __name__ == '__main__':
    unittest.main()

"""The distribution folder names no folder of the building machine."""
import os
import re

import disttest
from disttest import harness


class BuildPathsTest(harness.TestCase):
    # A sanitizer build's runtime names the sources in its reports by the paths the compiler was
    # given.
    @harness.skip_unless(not disttest.SANITIZER_BUILD,
                         'a sanitizer build names its source folder in its reports')
    def test_names_no_folder_of_the_building_machine(self):
        # No file names the source or build folder. The interpreter's own libraries keep the install
        # prefix its build compiled in (never read: the host names the home); nothing else has it.
        def variants(path):
            return set([path, os.path.realpath(path)])
        for name in ('SOURCE_DIR', 'BUILD_DIR', 'PYTHON_PREFIX'):
            self.assertTrue(len(getattr(disttest, name)) > 1, 'QUENDRILL_%s is not set' % name)
        everywhere = variants(disttest.SOURCE_DIR) | variants(disttest.BUILD_DIR)
        interpreter_libraries = re.compile(r'^lib/(libpython[\d.]+\.so[\d.]*|python[\d.]+/lib-dynload/.*)$')
        holding = []
        for directory, subdirs, files in os.walk(harness.DIST_DIR):
            for name in files:
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, harness.DIST_DIR)
                handle = open(path, 'rb')
                try:
                    data = handle.read()
                finally:
                    handle.close()
                folders = everywhere | variants(disttest.PYTHON_PREFIX)
                if interpreter_libraries.match(relative) and not disttest.ONEFILE:
                    # the prefix may lie inside the source folder: only what is not the prefix counts
                    for prefix in variants(disttest.PYTHON_PREFIX):
                        data = data.replace(prefix, '')
                holding.extend((relative, folder) for folder in sorted(folders) if folder in data)
        self.assertEqual(holding, [])


if __name__ == '__main__':
    harness.run_tests()

"""A shared object that the distribution copies (quendrilltools.bundle.copy_library, which the single
file's payload uses too) keeps no run path: neither the dynamic entry nor the folder it named, while
a name that the linker stored in the tail of that string stays whole, and the copy still loads."""
import ctypes
import os
import shutil
import subprocess
import sys

import disttest
from disttest import harness

SOURCE = 'int copied_answer(void) { return 42; }\n'


def dynamic_entries(path):
    output = subprocess.Popen(['readelf', '-d', '-W', path], stdout=subprocess.PIPE).communicate()[0]
    return [line.split(None, 2)[1:] for line in output.splitlines() if line.strip().startswith('0x')]


class CopiedLibrariesTest(harness.TestCase):
    longMessage = True

    def setUp(self):
        self.work = disttest.temporary_folder('quendrill-copied-libraries-')

    def tearDown(self):
        shutil.rmtree(self.work)

    def copied(self, run_path_option, run_path, copy_folder):
        source = os.path.join(self.work, 'libcopied.so')
        disttest.write_file(os.path.join(self.work, 'copied.c'), SOURCE)
        # --no-as-needed: libc is needed even where the linker would drop it
        subprocess.check_call([disttest.CXX_COMPILER, '-x', 'c', '-shared', '-fPIC', '-o', source,
                               os.path.join(self.work, 'copied.c'), '-Wl,--no-as-needed', '-lc',
                               '-Wl,%s,-rpath,%s' % (run_path_option, run_path)])
        self.assertTrue(run_path in open(source, 'rb').read())
        # a folder of its own for each copy: the loader knows a loaded library by its path
        target = os.path.join(self.work, copy_folder, 'libcopied.so')
        code = 'from quendrilltools import bundle; bundle.copy_library(%r, %r)' % (source, target)
        subprocess.check_call([sys.executable, '-E', '-S', '-B', '-c', code], cwd=disttest.TOOLS_DIR)
        return target

    def test_the_copy_names_no_run_path_and_loads(self):
        # DT_RUNPATH and the older DT_RPATH; the last run path ends with the name of a library the
        # object needs, which the linker stores once, as the tail of the run path's string
        cases = [('--enable-new-dtags', os.path.join(self.work, 'build-machine', 'lib')),
                 ('--disable-new-dtags', os.path.join(self.work, 'build-machine', 'lib')),
                 ('--enable-new-dtags', os.path.join(self.work, 'build-machine', 'libc.so.6'))]
        for number, (option, run_path) in enumerate(cases):
            target = self.copied(option, run_path, 'copy%d' % number)
            case = '%s %s' % (option, run_path)
            entries = dynamic_entries(target)
            self.assertEqual([entry for entry in entries if entry[0] in ('(RPATH)', '(RUNPATH)')], [], case)
            self.assertIn(['(NEEDED)', 'Shared library: [libc.so.6]'], entries, case)
            data = open(target, 'rb').read()
            self.assertFalse(self.work in data, '%s: the copy names the folder it was built in' % case)
            self.assertEqual(ctypes.CDLL(target).copied_answer(), 42, case)


if __name__ == '__main__':
    harness.run_tests()

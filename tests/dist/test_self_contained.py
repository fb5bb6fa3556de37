"""The distribution folder holds all it needs: a copy of it runs for any user, from anywhere, on a
machine without the interpreter it was built with (that it names no folder of the building
machine: test_build_paths.py)."""
import hashlib
import os
import re
import shutil
import subprocess

import disttest
from disttest import harness

INFO = 'd6:lengthi5e4:name5:a.txt12:piece lengthi16384e6:pieces20:%se' % ('\x01' * 20)
TORRENT = 'd8:announce18:http://t.invalid/a4:info%se' % INFO


def elf_files(folder):
    for directory, subdirs, files in os.walk(folder):
        for name in files:
            path = os.path.join(directory, name)
            handle = open(path, 'rb')
            try:
                if handle.read(4) == '\x7fELF':
                    yield path
            finally:
                handle.close()


def dynamic_section(path):
    """{'NEEDED': [...], 'RUNPATH': [...], 'RPATH': [...]} as readelf reads the file."""
    process = subprocess.Popen(['readelf', '-d', path], stdout=subprocess.PIPE)
    output = process.communicate()[0]
    found = {'NEEDED': [], 'RUNPATH': [], 'RPATH': []}
    for kind, value in re.findall(r'\((NEEDED|RUNPATH|RPATH)\)\s+[^[]*\[([^]]*)\]', output):
        found[kind].append(value)
    return found


def exported_symbols(path):
    """The names of the symbols a shared object defines for others, as the dynamic loader sees them."""
    process = subprocess.Popen(['nm', '--dynamic', '--defined-only', path], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    output, errors = process.communicate()
    if process.returncode != 0:
        raise AssertionError('nm failed on %s: %s' % (path, errors))
    return sorted(line.split()[-1] for line in output.splitlines() if line.strip())


# The C library's own libraries: what the single file may link dynamically.
C_LIBRARY = re.compile(r'^(libc|libm|libdl|libpthread|libutil|librt)\.so\.\d+$|^ld-linux[-\w.]*\.so\.\d+$')


class SelfContainedTest(harness.TestCase):
    @harness.skip_unless(disttest.ONEFILE, 'the single file alone is one executable')
    def test_single_file_links_the_c_library_alone(self):
        self.assertEqual(os.listdir(harness.DIST_DIR), ['quendrill'])
        section = dynamic_section(harness.HOST)
        self.assertEqual((section['RPATH'], section['RUNPATH']), ([], []))
        self.assertTrue(section['NEEDED'], section)
        self.assertEqual([name for name in section['NEEDED'] if not C_LIBRARY.match(name)], [])

    @harness.skip_unless(not disttest.ONEFILE, 'the single file has no run paths (see above)')
    def test_run_paths_are_relative_to_the_folder(self):
        files = dict((os.path.relpath(path, harness.DIST_DIR), dynamic_section(path))
                     for path in elf_files(harness.DIST_DIR))
        self.assertIn('quendrill', files)
        self.assertIn('lib/libquendrill-host.so', files)
        # the host library's is an RPATH, which the loader searches before LD_LIBRARY_PATH
        for name, section in sorted(files.items()):
            self.assertEqual(section['RUNPATH'], [], name)
            expected = ['$ORIGIN'] if name == 'lib/libquendrill-host.so' else []
            self.assertEqual(section['RPATH'], expected, name)
        # the program itself loads no interpreter; the host library loads the one beside it
        self.assertEqual([n for n in files['quendrill']['NEEDED'] if 'python' in n], [])
        libraries = [n for n in files['lib/libquendrill-host.so']['NEEDED'] if n.startswith('libpython')]
        self.assertEqual(len(libraries), 1)
        self.assertTrue(os.path.isfile(os.path.join(harness.DIST_DIR, 'lib', libraries[0])), libraries)

    @harness.skip_unless(not disttest.ONEFILE and not disttest.SANITIZER_BUILD,
                         'the single file links its C++ runtime in; sanitizers bring their own')
    def test_the_program_and_the_host_load_no_cxx_runtime(self):
        """Loading libstdc++ would be a good part of a start: neither the program nor the host
        library needs it."""
        for name in ('quendrill', 'lib/libquendrill-host.so'):
            needed = dynamic_section(os.path.join(harness.DIST_DIR, name))['NEEDED']
            self.assertEqual([library for library in needed if library.startswith(('libstdc++', 'libgcc_s'))], [],
                             name)

    @harness.skip_unless(not disttest.ONEFILE, 'the single file loads no library of its own')
    def test_the_module_and_the_host_library_export_their_entries_alone(self):
        for name, entry in [('core.so', 'initcore'), ('lib/libquendrill-host.so', 'quendrill_host_main')]:
            self.assertEqual(exported_symbols(os.path.join(harness.DIST_DIR, name)), [entry], name)

    def test_a_copy_runs_for_any_user_without_the_interpreter(self):
        work = disttest.temporary_folder('quendrill-copy-')
        try:
            copy = disttest.copy_distribution(work)
            torrent = disttest.write_file(os.path.join(work, 'a.torrent'), TORRENT, binary=True)
            os.chmod(torrent, 0o644)
            program = os.path.join(copy, 'quendrill')
            infohash = hashlib.sha1(INFO).hexdigest()
            rows = [
                (['-v'], 0, r'^version: \S+ revision: \S+\n$', ''),
                (['--mode', 'client_console'],
                 0, r"^EngineConsole started: apptype='quendrill' program_dir='%s'\n$" % re.escape(copy), ''),
                (['--get-infohash', torrent], 0, '^%s\n$' % infohash, ''),
                (['--mode', 'nothing'], 1, '^unknown mode: nothing\n$', ''),
            ]
            hidden = [disttest.PYTHON_PREFIX] if disttest.PYTHON_PREFIX else []
            for args, status, out, err in rows:
                command = disttest.hiding(hidden, disttest.NOBODY + [program] + args)
                result = harness.run_process(command, cwd='/')
                self.assertEqual((result.status, result.err), (status, err), (args, result))
                self.assertTrue(re.match(out, result.out), (args, result))
        finally:
            shutil.rmtree(work)


if __name__ == '__main__':
    harness.run_tests()

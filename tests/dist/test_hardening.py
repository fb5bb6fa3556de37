"""The program keeps its own interpreter library whatever LD_LIBRARY_PATH says, finds its folder when
its file was replaced while it started, and refuses to run set-user-ID or set-group-ID. The single
file, which carries its interpreter in itself, finds itself and refuses alike."""
import os
import re
import shutil
import stat
import subprocess

import disttest
from disttest import harness

REFUSAL = 'quendrill: refusing to run set-user-ID or set-group-ID\n'

# A library that says so and ends the process as soon as it is loaded.
PLANTED_LIBRARY = r'''
#include <unistd.h>
__attribute__((constructor)) static void planted(void) {
    static const char line[] = "planted interpreter library loaded\n";
    (void)!write(2, line, sizeof line - 1);
    _exit(97);
}
'''

# Entry points that import extension modules of lib-dynload and tell which interpreter libraries
# the process has mapped.
LIBRARY_PROBE = dict(disttest.PROBE_ENGINE)
LIBRARY_PROBE['Quendrill/Plugin/EngineConsole.py'] = '''
    import binascii, itertools, math, select, time, zlib
    def start(apptype, program_dir):
        mapped = set(line.split()[-1] for line in open('/proc/self/maps') if 'libpython' in line)
        print 'libraries', repr(sorted(mapped))
    '''


def interpreter_library_name():
    names = [name for name in os.listdir(os.path.join(harness.DIST_DIR, 'lib')) if name.startswith('libpython')]
    assert len(names) == 1, names
    return names[0]


class HardeningTest(harness.TestCase):
    def setUp(self):
        self.work = disttest.temporary_folder('quendrill-hardening-')

    def tearDown(self):
        shutil.rmtree(self.work)

    def plant_interpreter_library(self):
        """A folder holding a library with the interpreter library's name that ends the process
        with status 97 when loaded."""
        folder = os.path.join(self.work, 'planted')
        source = disttest.write_file(os.path.join(self.work, 'planted.c'), PLANTED_LIBRARY)
        name = interpreter_library_name()
        os.mkdir(folder)
        subprocess.check_call([disttest.CXX_COMPILER, '-x', 'c', '-shared', '-fPIC', '-Wl,-soname,' + name,
                               '-o', os.path.join(folder, name), source])
        return folder

    @harness.skip_unless(not disttest.ONEFILE,
                         'the single file loads no interpreter library (test_self_contained)')
    def test_a_planted_interpreter_library_is_not_loaded(self):
        planted = self.plant_interpreter_library()
        # loaded, it shows
        preloaded = {'LD_PRELOAD': os.path.join(planted, interpreter_library_name())}
        loaded = harness.run_process(['/bin/true'], env=preloaded)
        self.assertEqual((loaded.status, loaded.err), (97, 'planted interpreter library loaded\n'))
        dist = harness.HostDist(files=LIBRARY_PROBE)
        try:
            own = os.path.realpath(os.path.join(dist.root, 'lib', interpreter_library_name()))
            for env in ({'LD_LIBRARY_PATH': planted}, {'LD_LIBRARY_PATH': '%s:%s' % (planted, planted)}):
                result = dist.run(['--mode', 'client_console'], env=env)
                self.assertEqual((result.status, result.err), (0, ''), (env, result))
                # the extension modules took the same interpreter library as the host
                self.assertEqual(disttest.probe_lines(result.out)['libraries'], repr([own]), env)
                for args, status in ((['-v'], 0), (['--get-infohash', '/nonexistent'], 1)):
                    result = dist.run(args, env=env)
                    self.assertEqual(result.status, status, (args, env, result))
                    self.assertNotIn('planted', result.err, (args, env))
        finally:
            dist.close()

    def test_a_program_replaced_while_it_starts_finds_its_folder(self):
        # The program runs from a file that a new copy has replaced: the kernel names it
        # "PATH (deleted)", and the folder is the one at PATH.
        dist = disttest.probe_dist()
        try:
            fresh = os.path.join(dist.root, 'quendrill.new')
            shutil.copy2(dist.program, fresh)
            start_replaced = ('import os, sys\n'
                              'program, fresh = sys.argv[1:3]\n'
                              'handle = os.open(program, os.O_RDONLY)\n'
                              'os.rename(fresh, program)\n'
                              'os.execv("/proc/self/fd/%d" % handle, ["quendrill"] + sys.argv[3:])\n')
            result = harness.run_process([harness.PYTHON, '-c', start_replaced, dist.program, fresh,
                                          '--mode', 'client_console'], cwd=self.work)
            self.assertEqual((result.status, result.err), (0, ''), result)
            lines = disttest.probe_lines(result.out)
            self.assertEqual(lines['argv'], repr([dist.program, '--mode', 'client_console']))
            self.assertEqual(lines['executable'], dist.program)
            self.assertEqual(lines['program_dir'], dist.root)
        finally:
            dist.close()

    def test_set_user_or_group_id_refused(self):
        # A set-user-ID root copy run by nobody must not read root's files for it; nor a
        # set-group-ID one. Run by its owner, where the ids do not differ, the same copy works.
        copy = disttest.copy_distribution(self.work)
        program = os.path.join(copy, 'quendrill')
        secret = disttest.write_file(os.path.join(self.work, 'secret.torrent'), 'd4:infod1:ai1eee', binary=True)
        os.chmod(secret, 0o600)
        os.chown(program, 0, 0)
        modes = [('set-user-ID', stat.S_ISUID), ('set-group-ID', stat.S_ISGID),
                 ('both', stat.S_ISUID | stat.S_ISGID)]
        for description, bits in modes:
            os.chmod(program, 0o755 | bits)
            for args in (['--get-infohash', secret], ['-v'], ['--help'], ['--mode', 'client_console']):
                result = harness.run_process(disttest.NOBODY + [program] + args, cwd='/')
                self.assertEqual((result.status, result.out, result.err), (1, '', REFUSAL), (description, args))
            owner = harness.run_process([program, '-v'], cwd='/')
            self.assertEqual((owner.status, owner.err), (0, ''), (description, owner))
            self.assertTrue(owner.out.startswith('version: '), (description, owner))
        # without the bits, nobody runs it and is refused the file by the system
        os.chmod(program, 0o755)
        result = harness.run_process(disttest.NOBODY + [program, '--get-infohash', secret], cwd='/')
        self.assertEqual((result.status, result.out), (1, ''), result)
        self.assertTrue(re.search('Permission denied', result.err), result)


if __name__ == '__main__':
    harness.run_tests()

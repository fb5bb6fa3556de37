"""A start of the single file reads and checks only what it uses of its payload: 64 MB of package
data that it never reads cost it no more than 10 % in page faults and resident memory, and not one
of their pages is read from the disk; a start that reads them does read them. What it reads leaves
no pages of the payload resident, and an engine that closes every descriptor, and opens another file
under the number of the one the program reads through, still imports from its own payload."""
import os
import shutil
import subprocess
import tempfile
import unittest

import onefiletest
from onefiletest import disttest, harness

BIG_DATA = 'Quendrill/Data/big.bin'
BIG_SIZE = 64 << 20
ENGINE = {
    'Quendrill/__init__.py': '',
    'Quendrill/version.py': 'VERSION = "1.0"\nVERSION_REV = "reads"\n',
    'Quendrill/Data/__init__.py': '',
    'Quendrill/Plugin/__init__.py': '',
    'Quendrill/Plugin/EngineConsole.py': '''
        def start(apptype, program_dir):
            print 'started'
        ''',
    'Quendrill/Tools/__init__.py': '',
    'Quendrill/Tools/createtracker.py': '''
        import pkgutil

        def main(apptype, params):
            print len(pkgutil.get_data('Quendrill', 'Data/big.bin'))
        ''',
}
# Starts measured per file; the least of each figure counts, as the others only add noise. Each
# starts with the file out of the page cache: the build writes it in large pieces, which the kernel
# keeps as large folios and maps whole when one page of them is touched, so the file's own history
# would be measured, not what a start reads.
STARTS = 5
READ_AHEAD = 8 << 20


# Both import two modules late: one of the engine's, 2 MB of code that does not compress, and one of
# the standard library's. `node` first closes every descriptor and opens /dev/zero in their place;
# `stream` then prints how many kB of the payload's mapping are resident.
LATE_ENGINE = {
    'Quendrill/Data/late.py': 'VALUE = %r\n' % os.urandom(2 << 20),
    'Quendrill/Tools/createnode.py': '''
        import os

        def main(apptype, params):
            os.closerange(3, 1024)
            zeros = [open('/dev/zero') for _ in range(8)]
            from Quendrill.Data import late
            import keyword
            print len(late.VALUE), keyword.iskeyword('def')
        ''',
    'Quendrill/Tools/createlivestream.py': '''
        import os

        def main(apptype, params):
            from Quendrill.Data import late
            import keyword
            print len(late.VALUE), keyword.iskeyword('def')
            # the mapping of the program's file at the highest offset
            program = os.readlink('/proc/self/exe')
            mappings = []
            for line in open('/proc/self/smaps'):
                fields = line.split()
                if fields[0].endswith(':'):
                    if fields[0] == 'Rss:':
                        mappings[-1][2] = int(fields[1])
                else:
                    mappings.append([fields[5] if len(fields) > 5 else '', int(fields[2], 16), 0])
            print max((offset, rss) for name, offset, rss in mappings if name == program)[1]
        ''',
}
LATE_OUTPUT = '%d True\n' % (2 << 20)


def build(work, name, big_data, late=False):
    """A single file of ENGINE, with BIG_SIZE bytes of incompressible package data if `big_data`,
    and the modules of LATE_ENGINE if `late`."""
    engine = os.path.join(work, name + '-engine')
    for file_name, text in ENGINE.items() + (LATE_ENGINE.items() if late else []):
        disttest.write_file(os.path.join(engine, file_name), text)
    if big_data:
        disttest.write_file(os.path.join(engine, BIG_DATA), os.urandom(BIG_SIZE), binary=True)
    archive = os.path.join(work, name + '.pyd')
    program = os.path.join(work, name)
    for command in (disttest.make_pycompat_command(engine, '1.0', 'reads', archive),
                    disttest.make_onefile_command(engine, archive, program)):
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=disttest.TOOLS_DIR)
        out = process.communicate()[0]
        if process.returncode != 0:
            raise AssertionError('%r failed: %s' % (command, out))
    shutil.rmtree(engine)
    os.remove(archive)
    return program


def start_cost(program, args):
    """(page faults, peak resident KiB, output) of one start."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.dup2(write_end, 1)
        os.execv(program, [program] + args)
    os.close(write_end)
    output = ''
    while True:
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        output += chunk
    os.close(read_end)
    pid, status, usage = os.wait4(pid, 0)
    if status != 0:
        raise AssertionError('%s %r ended with status %d: %r' % (program, args, status, output))
    return usage.ru_minflt + usage.ru_majflt, usage.ru_maxrss, output


def resident_bytes(path):
    out = subprocess.Popen(['fincore', '--bytes', '--noheadings', '--raw', '--output', 'RES', path],
                           stdout=subprocess.PIPE).communicate()[0]
    return int(out)


def drop_from_page_cache(path):
    subprocess.check_call(['sync', path])
    subprocess.check_call(['dd', 'if=' + path, 'iflag=nocache', 'count=0', 'status=none'])


class PayloadReadsTest(harness.TestCase):
    @classmethod
    def setUpClass(cls):
        # on the build's disk: a file in memory (tmpfs) is always resident
        cls.work = tempfile.mkdtemp(prefix='quendrill-reads-', dir=disttest.BUILD_DIR or None)
        cls.small = build(cls.work, 'small', False)
        cls.big = build(cls.work, 'big', True)
        cls.late = build(cls.work, 'late', False, late=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_unread_package_data_costs_no_faults_nor_memory(self):
        self.assertTrue(os.path.getsize(self.big) > os.path.getsize(self.small) + BIG_SIZE)
        costs = {}
        for program in (self.small, self.big):
            starts = []
            for _ in range(STARTS):
                drop_from_page_cache(program)
                starts.append(start_cost(program, ['--mode', 'client_console']))
            self.assertEqual(set(output for faults, rss, output in starts), set(['started\n']))
            costs[program] = (min(faults for faults, rss, output in starts), min(rss for faults, rss, output in starts))
        (small_faults, small_rss), (big_faults, big_rss) = costs[self.small], costs[self.big]
        self.assertTrue(big_faults <= small_faults * 1.1, costs)
        self.assertTrue(big_rss <= small_rss * 1.1, costs)

    def test_unread_package_data_is_never_read(self):
        drop_from_page_cache(self.big)
        if resident_bytes(self.big) >= BIG_SIZE:
            raise unittest.SkipTest('%s stays in memory: its file system keeps no page cache' % self.work)
        self.assertEqual(start_cost(self.big, ['--mode', 'client_console'])[2], 'started\n')
        # the kernel reads ahead around what a start touches, a few MiB at most
        unread = os.path.getsize(self.big) - resident_bytes(self.big)
        self.assertTrue(unread >= BIG_SIZE - READ_AHEAD, unread)
        # read, the data are read from the file and checked, all of them
        self.assertEqual(start_cost(self.big, ['--mode', 'tracker'])[2], '%d\n' % BIG_SIZE)
        self.assertTrue(resident_bytes(self.big) >= BIG_SIZE, resident_bytes(self.big))

    def test_reads_leave_no_payload_pages_resident(self):
        out = start_cost(self.late, ['--mode', 'stream'])[2]
        self.assertTrue(out.startswith(LATE_OUTPUT), out)
        # the index is read through the mapping, and the pages around it (64 KiB at a time)
        self.assertTrue(int(out[len(LATE_OUTPUT):]) < 512, out)

    def test_late_imports_after_every_descriptor_is_closed(self):
        self.assertEqual(start_cost(self.late, ['--mode', 'node'])[2], LATE_OUTPUT)


if __name__ == '__main__':
    unittest.main()

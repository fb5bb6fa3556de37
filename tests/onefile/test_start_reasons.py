"""When the single file cannot start, it says why, truly: through the dynamic loader it finds its
own file; it cannot read itself (execute-only, run by another user); there is not enough memory
for its payload. A file that is truly named "... (deleted)" keeps its name."""
import os
import shutil
import struct
import unittest

import onefiletest
from onefiletest import disttest, harness

PT_INTERP = 3
# Address-space limits tried, in KiB, from where the loader fails up to where the payload is mapped;
# the step is well below the payload's size, so one of them lands between.
LIMIT_STEP = 256
LIMIT_CEILING = 64 * 1024
# Between the payload mapped and a sound start, memory runs out at every point of the start: limits
# this far apart land in each stretch of it, each start bounded by a time no sound start comes near.
FINE_LIMIT_STEP = 32
START_BOUND_SECONDS = 30
TIMED_OUT = 124


def outcome(result):
    return result.status, result.out, result.err


def program_interpreter(path):
    """The dynamic loader that the ELF file at `path` names."""
    data = open(path, 'rb').read(1 << 16)
    phoff, = struct.unpack_from('<Q', data, 0x20)
    phentsize, phnum = struct.unpack_from('<HH', data, 0x36)
    for number in range(phnum):
        kind, flags, offset, vaddr, paddr, size = struct.unpack_from('<IIQQQQ', data, phoff + number * phentsize)
        if kind == PT_INTERP:
            return data[offset:offset + size].rstrip('\0')
    raise AssertionError('%s names no dynamic loader' % path)


class StartReasonsTest(harness.TestCase):
    def setUp(self):
        self.work = disttest.temporary_folder('quendrill-reasons-')
        self.program = os.path.join(self.work, 'quendrill')
        shutil.copy2(onefiletest.ONEFILE, self.program)
        self.sound = harness.run_process([self.program, '-v'], cwd='/')
        self.assertEqual((self.sound.status, self.sound.err), (0, ''), self.sound)

    def tearDown(self):
        shutil.rmtree(self.work)

    def test_through_the_dynamic_loader(self):
        loader = program_interpreter(self.program)
        for args in (['-v'], ['--mode', 'client_console']):
            direct = harness.run_process([self.program] + args, cwd=self.work)
            # by its path, and by a path relative to the working directory
            for program in (self.program, './quendrill'):
                result = harness.run_process([loader, program] + args, cwd=self.work)
                self.assertEqual(outcome(result), outcome(direct), (program, args))
            self.assertEqual((direct.status, direct.err), (0, ''), direct)

    @harness.skip_unless(os.geteuid() == 0, 'needs root to run the file as another user')
    def test_execute_only_run_by_another_user(self):
        os.chmod(self.program, 0o711)
        result = harness.run_process(disttest.NOBODY + [self.program, '-v'], cwd='/')
        self.assertEqual(outcome(result),
                         (1, '', 'quendrill: cannot read program file %s: Permission denied\n' % self.program))
        # its owner, who may read it, runs it
        self.assertEqual(outcome(harness.run_process([self.program, '-v'], cwd='/')), outcome(self.sound))

    def test_not_enough_memory_for_the_payload(self):
        refusal = 'quendrill: not enough memory for the payload of program file %s\n' % self.program
        outcomes = []
        for limit in range(LIMIT_STEP, LIMIT_CEILING, LIMIT_STEP):
            result = harness.run_process(['sh', '-c', 'ulimit -v %d && exec "$@"' % limit, 'sh', self.program, '-v'],
                                         cwd='/')
            outcomes.append((limit, result))
            self.assertNotIn('damaged', result.err, (limit, result))
            self.assertNotIn('cannot read', result.err, (limit, result))
            # below some limit the kernel cannot even start it, then the loader cannot load the C library
            not_started = ((result.status < 0 and (result.out, result.err) == ('', '')) or
                           (result.status == 127 and 'error while loading shared libraries' in result.err))
            if not not_started and result.err != refusal:
                # the payload is mapped: what fails later is the interpreter's to say
                break
        refused = [limit for limit, result in outcomes if outcome(result) == (1, '', refusal)]
        self.assertTrue(refused, outcomes)
        self.assertTrue(outcomes[-1][0] > refused[-1], outcomes)

    def start_under_limit(self, limit):
        return harness.run_process(['timeout', '-s', 'KILL', str(START_BOUND_SECONDS), 'sh', '-c',
                                    'ulimit -v %d && exec "$@"' % limit, 'sh', self.program,
                                    '--mode', 'client_console'], cwd='/')

    def test_short_of_memory_a_start_ends(self):
        sound = harness.run_process([self.program, '--mode', 'client_console'], cwd='/')
        self.assertEqual((sound.status, sound.err), (0, ''), sound)
        # the lowest limit it starts under, then every stretch below it down to where it cannot map
        # its payload
        limit = LIMIT_STEP
        while True:
            result = self.start_under_limit(limit)
            self.assertNotEqual(result.status, TIMED_OUT, (limit, result))
            if result.status == 0:
                break
            self.assertTrue(limit < LIMIT_CEILING, (limit, result))
            limit += LIMIT_STEP
        outcomes = []
        for limit in range(limit - 8 * LIMIT_STEP, limit, FINE_LIMIT_STEP):
            result = self.start_under_limit(limit)
            outcomes.append((limit, result.status, result.err[-200:]))
            if result.status == 0:
                self.assertEqual(outcome(result), outcome(sound), limit)
        hung = [entry for entry in outcomes if entry[1] == TIMED_OUT]
        self.assertEqual(hung, [], outcomes)
        # Short of memory, a start says so in one line: no signal, no abort, no traceback.
        refusals = ('quendrill: not enough memory for the payload of program file %s\n' % self.program,
                    'quendrill: not enough memory to start program file %s\n' % self.program)
        wrong = [entry for entry in outcomes
                 if entry[1] != 0 and (entry[1], entry[2]) not in [(1, refusal[-200:]) for refusal in refusals]]
        self.assertEqual(wrong, [], outcomes)

    def test_a_file_named_as_deleted_keeps_its_name(self):
        dist = disttest.probe_dist()
        try:
            named = os.path.join(dist.root, 'quendrill (deleted)')
            shutil.copy2(dist.program, named)
            result = dist.run(['--mode', 'client_console'], program=named)
            self.assertEqual((result.status, result.err), (0, ''), result)
            lines = disttest.probe_lines(result.out)
            self.assertEqual(lines['executable'], named)
            self.assertEqual(lines['argv'], repr([named, '--mode', 'client_console']))
        finally:
            dist.close()


if __name__ == '__main__':
    unittest.main()

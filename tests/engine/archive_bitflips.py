"""Single-bit flips of the engine archive, each run through the program.

    python2 archive_bitflips.py [--sample N] [--seed S] [--jobs J]

Flips bits of pycompat27.pyd one at a time, in every region of the archive:
the local headers, the compressed data, the directory entries and the end
record (with its seal).  Each damaged archive is put in a copy of the
distribution and the program is run once with it, with a command that
imports the member the flipped bit belongs to (found beforehand by
poisoning the members' checksums).  Each run must either behave exactly as with the sound
archive, or end with status 1, nothing on standard output and a traceback
whose last line is the ImportError that names the archive and the reason.
A signal, a hang, status 0 with other output, or anything else, is a fault.

Without --sample every bit is flipped (the full campaign, which takes a
while); with it, N bits of each region kind, drawn with the seed.  Prints
the outcomes by region and the reasons given; exits with 1 when there was a
fault.  The distribution is taken as enginetest.py describes
(QUENDRILL_DIST_DIR).
"""

import multiprocessing
import optparse
import os
import Queue
import random
import re
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import enginetest

REGION_KINDS = ('local header', 'compressed data', 'central directory',
                'end record')
MODES = ('stream', 'node', 'create_multi_stream', 'cnode', 'client_console',
         'client_gtk', 'client_wx', 'tracker')
AS_SOUND = 'as with the sound archive'
REFUSED = 'refused, naming the archive'
# A guard against a hang, far above the time of a start.
TIMEOUT = 30.0
# A torrent that the torrent reader accepts.
TORRENT = ('d8:announce9:http://x/4:infod6:lengthi5e4:name5:a.txt'
           '12:piece lengthi16384e6:pieces20:%see' % ('\x01' * 20))


class Region(object):
    """A span [start, end) of the archive, of one of REGION_KINDS; member is
    the name of the member it belongs to, or None."""

    def __init__(self, kind, start, end, member=None):
        self.kind = kind
        self.start = start
        self.end = end
        self.member = member


class Layout(object):
    """Where everything lies in an archive: its regions, in order; the
    offsets of each member's local header and directory entry; and those of
    the directory and the end record."""

    def __init__(self, data):
        importer = enginetest.archive_importer()
        self.regions = []
        self.local_header = {}
        self.directory_entry = {}
        self.end_record = (len(data) - importer.SEAL_LENGTH -
                           importer.END_RECORD_SIZE)
        directory_size, self.directory = struct.unpack(
            '<2L', data[self.end_record + 12:self.end_record + 20])
        position = self.directory
        while position < self.end_record:
            packed_size, = struct.unpack('<L', data[position + 20:
                                                    position + 24])
            name_length, extra_length, comment_length = struct.unpack(
                '<3H', data[position + 28:position + 34])
            local, = struct.unpack('<L', data[position + 42:position + 46])
            name = data[position + 46:position + 46 + name_length]
            local_name, local_extra = struct.unpack(
                '<2H', data[local + 26:local + 30])
            body = local + 30 + local_name + local_extra
            self.regions.append(Region('local header', local, body, name))
            self.regions.append(Region('compressed data', body,
                                       body + packed_size, name))
            self.local_header[name] = local
            self.directory_entry[name] = position
            end = position + 46 + name_length + extra_length + comment_length
            self.regions.append(Region('central directory', position, end,
                                       name))
            position = end
        self.regions.sort(key=lambda region: region.start)
        self.regions.append(Region('end record', self.end_record, len(data)))
        covered = 0
        for region in self.regions:
            if region.start != covered:
                raise ValueError('the regions leave bytes %d to %d out'
                                 % (covered, region.start))
            covered = region.end
        if covered != len(data):
            raise ValueError('the regions end at byte %d of %d'
                             % (covered, len(data)))

    def members(self):
        return sorted(self.local_header)

    def crc_offsets(self, member):
        """Where ``member``'s CRC-32 lies: in its local header, in its
        directory entry."""
        return (self.local_header[member] + 14,
                self.directory_entry[member] + 16)


def flipped(data, bit):
    """``data`` with bit number ``bit`` (counted from the first byte's lowest
    bit) inverted."""
    offset = bit // 8
    return (data[:offset] + chr(ord(data[offset]) ^ (1 << bit % 8)) +
            data[offset + 1:])


def refusal(finished, archive):
    """The reason of a run that ended as a refused archive should, or
    None."""
    lines = finished.err.splitlines()
    head = "ImportError: engine archive %r " % archive
    if (finished.status == 1 and finished.out == '' and len(lines) > 1 and
            lines[0] == 'Traceback (most recent call last):' and
            lines[-1].startswith(head)):
        return lines[-1][len(head):]
    return None


class Worker(object):
    """A copy of the distribution in which one run at a time puts its
    archive."""

    def __init__(self, folder):
        self.folder = enginetest.distribution_copy(folder)
        self.archive = os.path.join(folder, enginetest.ARCHIVE_NAME)
        self.program = os.path.join(folder, enginetest.PROGRAM_NAME)

    def run(self, data, command):
        """(status, out, err) of the program run with ``data`` for its
        archive, the worker's folder in the output written <dist>; status
        None for a run killed by the guard against a hang."""
        enginetest.write_file(self.archive, data)
        finished = enginetest.run_guarded([self.program] + list(command),
                                          TIMEOUT, cwd=self.folder)
        return finished, tuple([finished.hung and None or finished.status] + [
            text.replace(self.folder, '<dist>')
            for text in (finished.out, finished.err)])


def run_all(jobs, workers, task):
    """Runs task(worker, job) for each job, on the workers in parallel;
    returns the results in the order of the jobs."""
    queue = Queue.Queue()
    for index, job in enumerate(jobs):
        queue.put((index, job))
    results = [None] * len(jobs)
    failures = []

    def work(worker):
        try:
            while not failures:
                try:
                    index, job = queue.get_nowait()
                except Queue.Empty:
                    return
                results[index] = task(worker, job)
        except Exception as e:
            failures.append(e)

    threads = [threading.Thread(target=work, args=(worker,))
               for worker in workers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise failures[0]
    return results


class Campaign(object):
    """The flips chosen, and what each run gave.

    sound: {command: (status, out, err)} with the sound archive.
    importers: {member: the commands that import it}.
    results: (region kind, member, bit, command, outcome, detail) of every
    flip; the outcome is AS_SOUND, REFUSED or a fault."""

    def __init__(self, sample=None, seed=1, jobs=None, progress=None):
        """``progress``, when given, is a stream told of every thousandth
        flip run."""
        self.progress = progress
        self.progress_lock = threading.Lock()
        self.data = enginetest.read_file(enginetest.archive_path())
        self.layout = Layout(self.data)
        work = enginetest.temp_dir('quendrill-bitflips.')
        torrent = enginetest.write_file(os.path.join(work, 'a.torrent'),
                                        TORRENT)
        self.commands = [('-v',), ('--get-infohash', torrent)] + [
            ('--mode', mode, 'x') for mode in MODES]
        self.workers = [Worker(os.path.join(work, 'dist%d' % index))
                        for index in range(jobs or
                                           multiprocessing.cpu_count())]
        started = time.time()
        self.sound = dict(zip(self.commands, run_all(
            self.commands, self.workers, self.sound_run)))
        self.importers = self.find_importers()
        self.flips = self.choose(sample, random.Random(seed))
        self.flips_run = 0
        self.results = run_all(self.flips, self.workers, self.flip_run)
        self.seconds = time.time() - started

    def sound_run(self, worker, command):
        finished, ending = worker.run(self.data, command)
        if finished.status != 0 or finished.hung:
            raise RuntimeError('%s %s with the sound archive: %r'
                               % (worker.program, ' '.join(command),
                                  finished))
        return ending

    def find_importers(self):
        """{member: the commands that load it}.  Each command is run with
        every member poisoned, then again with the member it reported
        healed, until it runs as with the sound archive."""
        importers = dict((member, []) for member in self.layout.members())
        for command, members in zip(self.commands, run_all(
                self.commands, self.workers, self.members_loaded)):
            for member in members:
                importers[member].append(command)
        return importers

    def members_loaded(self, worker, command):
        poisoned = set(self.layout.members())
        loaded = []
        while True:
            finished, ending = worker.run(self.poisoned(poisoned), command)
            if ending == self.sound[command]:
                return loaded
            reason = refusal(finished, worker.archive)
            member = re.match(r"is damaged: member '(.*)': CRC-32 mismatch\Z",
                              reason or '')
            if member is None or member.group(1) not in poisoned:
                raise RuntimeError('%s with %s poisoned: %r'
                                   % (' '.join(command), sorted(poisoned),
                                      finished))
            poisoned.remove(member.group(1))
            loaded.append(member.group(1))

    def poisoned(self, members):
        """A sealed archive that differs from the sound one only in the
        CRC-32 that each of ``members`` records, in its local header and its
        directory entry, indexed anew: loading one of them fails, and nothing
        else."""
        importer = enginetest.archive_importer()
        # Indexing anew writes the index's own CRC-32: it is poisoned after.
        data = importer.indexed(self.crcs_flipped(
            self.data, [member for member in members
                        if member != importer.INDEX_NAME]))
        if importer.INDEX_NAME in members:
            data = self.crcs_flipped(data, [importer.INDEX_NAME])
        return importer.sealed(data)

    def crcs_flipped(self, data, members):
        for member in members:
            for offset in self.layout.crc_offsets(member):
                data = (data[:offset] + chr(ord(data[offset]) ^ 1) +
                        data[offset + 1:])
        return data

    def choose(self, sample, rng):
        """(command, region, bit) of every flip: each bit of every region,
        or ``sample`` bits of each region kind.  A flip in a member runs a
        command that loads it, where there is one."""
        bits = dict((kind, []) for kind in REGION_KINDS)
        for region in self.layout.regions:
            bits[region.kind].extend((region, bit) for bit in
                                     xrange(region.start * 8, region.end * 8))
        chosen = []
        for kind in REGION_KINDS:
            if sample is None or sample >= len(bits[kind]):
                chosen.extend(bits[kind])
            else:
                chosen.extend(sorted(rng.sample(bits[kind], sample),
                                     key=lambda pair: pair[1]))
        flips = []
        for index, (region, bit) in enumerate(chosen):
            commands = (region.member and self.importers[region.member] or
                        self.commands)
            flips.append((commands[index % len(commands)], region, bit))
        return flips

    def flip_run(self, worker, flip):
        command, region, bit = flip
        finished, ending = worker.run(flipped(self.data, bit), command)
        if finished.hung:
            outcome, detail = 'hang', ''
        elif finished.status < 0:
            outcome, detail = 'signal %d' % -finished.status, ''
        elif ending == self.sound[command]:
            outcome, detail = AS_SOUND, ''
        elif refusal(finished, worker.archive) is not None:
            # Member names vary; the kind of reason is what is summed up.
            outcome, detail = REFUSED, re.sub(
                r"member '[^']*'", 'member', refusal(finished, worker.archive))
        elif finished.status == 0:
            outcome, detail = 'status 0 with other output', repr(finished)
        else:
            outcome, detail = 'another ending', repr(finished)
        if self.progress:
            self.progress_lock.acquire()
            try:
                self.flips_run += 1
                if self.flips_run % 1000 == 0:
                    self.progress.write('%d of %d flips run\n'
                                        % (self.flips_run, len(self.flips)))
                    self.progress.flush()
            finally:
                self.progress_lock.release()
        return region.kind, region.member, bit, command, outcome, detail

    def faults(self):
        return [result for result in self.results
                if result[4] not in (AS_SOUND, REFUSED)]

    def report(self):
        """The outcomes by region kind, and the reasons of the refusals."""
        counts = {}
        reasons = {}
        for kind, member, bit, command, outcome, detail in self.results:
            counts[kind, outcome] = counts.get((kind, outcome), 0) + 1
            if outcome == REFUSED:
                reasons[kind, detail] = reasons.get((kind, detail), 0) + 1
        outcomes = sorted(set(outcome for kind, outcome in counts))
        lines = ['%d flips of %d bytes in %.0f seconds, %d workers'
                 % (len(self.results), len(self.data), self.seconds,
                    len(self.workers)), '',
                 '| region | ' + ' | '.join(outcomes) + ' |',
                 '|---|' + '---|' * len(outcomes)]
        for kind in REGION_KINDS:
            lines.append('| %s | %s |' % (kind, ' | '.join(
                str(counts.get((kind, outcome), 0)) for outcome in outcomes)))
        lines += ['', 'reasons given:']
        for (kind, reason), count in sorted(reasons.items()):
            lines.append('  %s: %d x %s' % (kind, count, reason))
        for kind, member, bit, command, outcome, detail in self.faults():
            lines.append('FAULT %s, %s bit %d (byte %d), %s: %s %s'
                         % (outcome, kind, bit % 8, bit // 8,
                            ' '.join(command), member or '', detail))
        return '\n'.join(lines)


def main(argv=None):
    parser = optparse.OptionParser(usage='%prog [--sample N] [--seed S] '
                                   '[--jobs J]')
    parser.add_option('--sample', type='int',
                      help='bits per region kind (default: every bit)')
    parser.add_option('--seed', type='int', default=1,
                      help='seed of the sample [%default]')
    parser.add_option('--jobs', type='int',
                      help='runs at a time (default: one per processor)')
    options, arguments = parser.parse_args(argv)
    if arguments:
        parser.error('unexpected arguments: %s' % ' '.join(arguments))
    campaign = Campaign(options.sample, options.seed, options.jobs,
                        sys.stderr)
    print campaign.report()
    return campaign.faults() and 1 or 0


if __name__ == '__main__':
    sys.exit(main())

"""The engine archive as the program meets it, in copies of the distribution
with an archive of their own: the reason a refused archive gives reaches the
user, and members that no import touches cost a start nothing."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import archive_bitflips
import enginetest

SOUND = enginetest.read_file(enginetest.archive_path())
HOOK = enginetest.archive_importer()
# A guard against a hang, far above the time of a start.
TIMEOUT = 30.0


def copy_with(archive_data=None):
    """A copy of the distribution with ``archive_data`` for its archive, or
    none."""
    return enginetest.distribution_copy(
        os.path.join(enginetest.temp_dir(), 'dist'), archive_data)


def run(dist, *arguments):
    return enginetest.run_guarded(
        [enginetest.program_path(dist)] + list(arguments), TIMEOUT, cwd=dist)


def ending(finished, dist):
    """(status, out, err) with the folder ``dist`` in them written <dist>."""
    return (finished.status, finished.out.replace(dist, '<dist>'),
            finished.err.replace(dist, '<dist>'))


class Reasons(unittest.TestCase):

    def test_the_reason_reaches_the_user(self):
        torrent = enginetest.write_file(
            os.path.join(enginetest.temp_dir(), 'a.torrent'),
            archive_bitflips.TORRENT)
        commands = [('-v',), ('--mode', 'client_console'),
                    ('--get-infohash', torrent)]
        sound = copy_with(SOUND)
        expected = dict((command, ending(run(sound, *command), sound))
                        for command in commands)
        for command in commands:
            self.assertEqual(expected[command][0], 0, expected[command])

        layout = archive_bitflips.Layout(SOUND)
        console = 'Quendrill/Plugin/EngineConsole.pyc'
        poisoned = SOUND
        for offset in layout.crc_offsets(console):
            poisoned = (poisoned[:offset] + chr(ord(poisoned[offset]) ^ 1) +
                        poisoned[offset + 1:])

        def folder(dist):
            os.mkdir(os.path.join(dist, enginetest.ARCHIVE_NAME))

        def fifo(dist):
            os.mkfifo(os.path.join(dist, enginetest.ARCHIVE_NAME))

        # (what the copy holds, the reason, the commands it refuses; the
        # others behave as with the sound archive)
        cases = [
            (None, 'cannot be read: No such file or directory', commands),
            (folder, 'is not a regular file', commands),
            (fifo, 'is not a regular file', commands),
            ('', 'is damaged: too short (0 bytes)', commands),
            (SOUND[:-1], 'is damaged: no sealed end record at its end',
             commands),
            (archive_bitflips.flipped(SOUND, layout.directory * 8 + 100),
             'is damaged: seal mismatch', commands),
            (HOOK.sealed(HOOK.indexed(poisoned)),
             'is damaged: member %r: CRC-32 mismatch' % console,
             commands[1:2]),
        ]
        for content, reason, refused in cases:
            if content is None or isinstance(content, str):
                dist = copy_with(content)
            else:
                dist = copy_with()
                content(dist)
            archive = os.path.join(dist, enginetest.ARCHIVE_NAME)
            for command in commands:
                finished = run(dist, *command)
                case = '%s, %s: %r' % (reason, ' '.join(command), finished)
                self.assertFalse(finished.hung, case)
                if command not in refused:
                    self.assertEqual(ending(finished, dist),
                                     expected[command], case)
                    continue
                self.assertEqual((finished.status, finished.out), (1, ''),
                                 case)
                lines = finished.err.splitlines()
                self.assertEqual(lines[0], 'Traceback (most recent call '
                                 'last):', case)
                self.assertEqual(lines[-1], 'ImportError: engine archive '
                                 '%r %s' % (archive, reason), case)


class Cost(unittest.TestCase):

    def measure(self, dist, command):
        """(bytes read, peak KiB) of one run of the program."""
        run = enginetest.Measured([enginetest.program_path(dist)] +
                                  list(command), cwd=dist)
        status, out, err, peak = run.finish()
        self.assertEqual((status, err), (0, ''), out)
        return run.read, peak

    def test_a_member_no_import_touches_costs_a_start_nothing(self):
        # One member more: a gibibyte of zeros, a megabyte compressed.
        large = enginetest.with_zeros_member(SOUND, 'Quendrill/zeros.bin',
                                             1 << 30)
        member_size = os.path.getsize(large) - len(SOUND)
        self.assertTrue(member_size > 1 << 19, member_size)
        self.assertTrue(os.path.getsize(large) < 2 * (1 << 20))
        dists = {'sound': copy_with(SOUND),
                 'large': copy_with(enginetest.read_file(large))}
        for command in (('-v',), ('--mode', 'client_console')):
            outputs = dict(
                (name, ending(run(dist, *command), dist)[:2])
                for name, dist in dists.items())
            self.assertEqual(outputs['large'], outputs['sound'])
            self.assertEqual(outputs['sound'][0], 0)
            figures = dict((name, self.measure(dist, command))
                           for name, dist in dists.items())
            text = '%s: %r' % (' '.join(command), figures)
            # A start reads the archive's directory, one entry longer; it
            # read the whole member once, and held the gibibyte.
            self.assertTrue(figures['large'][0] - figures['sound'][0] <
                            member_size // 8, text)
            self.assertTrue(figures['large'][1] < 1.5 * figures['sound'][1],
                            text)


if __name__ == '__main__':
    unittest.main()

"""Single-bit flips sampled across every region of the engine archive, each
run through the program (archive_bitflips.py, which also runs the full
campaign): the program behaves as with the sound archive, or ends with
status 1 and the line naming the archive and the reason."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import archive_bitflips

# Flipped bits per region kind: about a minute of runs in all.
SAMPLE = 100
SEED = 1
_campaign = []


def sampled_campaign():
    """The sampled campaign, run once for the tests that read it."""
    if not _campaign:
        _campaign.append(archive_bitflips.Campaign(SAMPLE, SEED))
    return _campaign[0]


class BitFlips(unittest.TestCase):

    def test_every_flip_runs_as_sound_or_is_refused_with_the_reason(self):
        campaign = sampled_campaign()
        report = campaign.report()
        self.assertEqual(campaign.faults(), [], report)
        outcomes = {}
        for kind, member, bit, command, outcome, detail in campaign.results:
            outcomes.setdefault(kind, set()).add(outcome)
        self.assertEqual(sorted(outcomes),
                         sorted(archive_bitflips.REGION_KINDS),
                         report)
        # The seal covers the end record, the index the directory entries:
        # no flip there goes unnoticed by a command that imports the entry's
        # member.
        for kind in ('central directory', 'end record'):
            self.assertEqual(outcomes[kind],
                             set([archive_bitflips.REFUSED]), report)

    def test_every_member_is_loaded_by_some_command_and_checked(self):
        # Finding which command loads which member poisons each member's
        # checksum: each must be refused by name when loaded.
        importers = sampled_campaign().importers
        unloaded = [member for member, commands in importers.items()
                    if not commands]
        self.assertEqual(unloaded, [])
        self.assertEqual(importers['Quendrill/version.pyc'], [('-v',)])
        self.assertEqual(importers['Quendrill/Plugin/EngineGtk.pyc'],
                         [('--mode', 'client_gtk', 'x')])


if __name__ == '__main__':
    unittest.main()

"""The table of engine behaviours (tests/engine/test_engine_behaviours.py)
against the single file: fork, threads, a raising signal handler, descriptors
closed behind its back, and the program replaced by rename while a late
import waits.  The single file carries every archive in itself, so each
upgrade case replaces the whole program with a later build of the fixture."""

import os
import shutil
import subprocess
import sys
import unittest

# The table's library modules are those of the folder form of this build.
os.environ['QUENDRILL_DIST_DIR'] = os.environ['QUENDRILL_FOLDER_DIST_DIR']
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'engine'))
import test_engine_behaviours as behaviours  # noqa: E402
import onefiletest  # noqa: E402
from onefiletest import disttest  # noqa: E402

_built = {}
_work = behaviours.enginetest.temp_dir('quendrill-behaviours-')


def built(value_offset):
    """The single file of the fixture engine whose modules add
    ``value_offset`` to their numbers, built once per run."""
    if value_offset not in _built:
        folder = os.path.join(_work, 'release-%d' % value_offset)
        engine = os.path.join(folder, 'engine')
        site = os.path.join(folder, 'site')
        for root, sources in ((engine, behaviours.engine_sources(value_offset)),
                              (site, behaviours.third_party_sources(value_offset))):
            for name, text in sources:
                disttest.write_file(os.path.join(root, name), text, binary=True)
        archive = os.path.join(folder, 'pycompat27.pyd')
        program = os.path.join(folder, 'quendrill')
        # The runner imports them by computed names, which no import statement shows.
        modules = (behaviours.library_modules() + ['atexit', 'threading'] +
                   ['thirdparty.t%03d' % i for i in range(behaviours.THIRD_PARTY)])
        for command in (
                disttest.make_pycompat_command(engine, '1.0', 'fixture', archive),
                disttest.make_onefile_command(engine, archive, program) +
                ['--engine-path', site] + sum([['--module', name] for name in modules], [])):
            process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       cwd=disttest.TOOLS_DIR)
            out = process.communicate()[0]
            if process.returncode != 0:
                raise AssertionError('%s failed: %s' % (command, out))
        _built[value_offset] = program
    return _built[value_offset]


class SingleFileForm(behaviours.Form):
    """A copy of the single file of the fixture engine, alone in a folder."""

    name = 'single file'

    def __init__(self, work):
        behaviours.Form.__init__(self, work)
        self.program = os.path.join(work, 'quendrill')
        shutil.copy2(built(0), self.program)
        self.archives = dict((role, self.program) for role in
                             ('engine', 'standard library', 'third party'))

    def command(self, case, library, args):
        return [self.program, '--mode', 'tracker', case, ','.join(library)] + list(args)

    def upgraded(self, role):
        return built(1000)


class SingleFile(behaviours.BehaviourTable, unittest.TestCase):

    def test_single_file(self):
        self.assert_survives(self.table(SingleFileForm))


if __name__ == '__main__':
    unittest.main()

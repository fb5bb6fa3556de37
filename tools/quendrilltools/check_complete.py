"""Checks that a distribution carries everything an engine command uses: runs the command with the
plain interpreter from the engine's sources, records every module it loaded and every file under
the engine's folders it opened or listed, and prints what the distribution lacks, or "complete".

    PYTHONPATH=tools python2 -m quendrilltools.check_complete --dist build/dist --engine ENGINE_DIR [--engine-path DIR]... \\
        -- --mode client_console ARGS...

Run it with the interpreter the distribution was built for, with the engine options the build was
given (QUENDRILL_ENGINE_DIR, QUENDRILL_ENGINE_PATH).  The command runs as the program would run it
(core.run with the command line), but with the engine's packages and the third-party folders on
sys.path instead of the archives, and with the distribution's compiled modules (core and the
compatibility package) only for the launcher itself.  What the distribution has is what its
manifest (lib/manifest.txt) names.  Each thing it lacks is one line:

    missing module NAME (ORIGIN)           a module the command loaded that the build did not find
                                           (imported by a computed name, or from C code); name it in
                                           QUENDRILL_EXTRA_MODULES
    missing data file ORIGIN               a file under the engine's folders the command opened that
                                           does not ship (left out by a pattern, or outside a
                                           package); add it with QUENDRILL_DATA
    missing data folder ORIGIN             a folder it listed of which nothing ships

ORIGIN is named as the manifest names it: engine:PATH or engine-path[N]:PATH.  The status is 0 when
the distribution is complete, 1 when it lacks something or the command failed (its status is named
on standard error), 2 for a usage error.  Only what this one command reached is checked: run it for
each command a release must serve.
"""

import os
import subprocess
import sys
import tempfile

from quendrilltools import common, layout
from quendrilltools.common import ToolError

TOOL = 'quendrilltools.check_complete'
MANIFEST = os.path.join(*layout.MANIFEST.split('/'))
# Files that are modules: the module check covers them.
MODULE_SUFFIXES = ('.py', '.pyc', '.pyo', common.EXTENSION_SUFFIX)

# Runs in the child: records what the command uses, then runs it as the program would.
# argv: the record file, the distribution, the program's path, then the sys.path entries up to
# '--', then the command's arguments.
RECORDER = r'''
import sys
record_path, dist, program, generated_version = sys.argv[1:5]
rest = sys.argv[5:]
entries = rest[:rest.index('--')]
arguments = rest[rest.index('--') + 1:]
sys.path[:] = [dist] + entries + [entry for entry in sys.path if entry]
import atexit
import os
import __builtin__

used = []
real_open = __builtin__.open
real_os_open = os.open
real_listdir = os.listdir


def recording(kind, call):
    """``call``, recording the path of each call that succeeds: a file that is not there is no
    file that the distribution lacks."""
    def record(name, *args, **keywords):
        result = call(name, *args, **keywords)
        used.append((kind, os.path.abspath(name)))
        return result
    return record


def write_record():
    lines = ['%s\t%s\n' % item for item in used]
    for name, module in sorted(sys.modules.items()):
        if module is not None:
            lines.append('module\t%s\t%s\t%s\n' % (name, getattr(module, '__name__', name),
                                                 getattr(module, '__file__', None) or '-'))
    handle = real_open(record_path, 'w')
    try:
        handle.writelines(lines)
    finally:
        handle.close()


# Registered first, so it runs after the exit functions the engine registers.
atexit.register(write_record)
__builtin__.open = recording('open', real_open)
os.open = recording('open', real_os_open)
os.listdir = recording('list', real_listdir)
sys.argv[:] = [program] + arguments
if generated_version == 'yes':
    # The build generates the version module of an engine that brings none.
    import imp
    import Quendrill
    version = imp.new_module('Quendrill.version')
    version.VERSION = version.VERSION_REV = 'sources'
    sys.modules['Quendrill.version'] = Quendrill.version = version
import core
# The engine comes from its sources on sys.path, not from an archive beside the program.
core.use_pycompat = False
core.run()
'''


def read_manifest(dist):
    """(module names, origins of what ships, the program's file name, whether the build generated
    the engine's version module) of the manifest of ``dist``."""
    path = os.path.join(dist, MANIFEST)
    if not os.path.isfile(path):
        raise ToolError('%s has no %s: is it a distribution folder?' % (dist, MANIFEST))
    names = set()
    origins = set()
    program = None
    generated = False
    for line in common.read_source(path).splitlines():
        if line.startswith('#'):
            continue
        location, kind, name, origin = line.split('\t')
        if kind in ('module', 'extension module'):
            names.add(name)
        if kind == 'program':
            program = location
        generated = generated or (name == 'Quendrill.version' and origin == 'generated')
        if kind != 'left out':
            origins.add(origin)
    if program is None:
        raise ToolError('%s names no program' % path)
    return names, origins, program, generated


class Roots(object):
    """The engine's folders, and the names the manifest gives the files in them."""

    def __init__(self, engine_dir, engine_path):
        self.roots = [('engine', os.path.realpath(engine_dir))] + [
            ('engine-path[%d]' % index, os.path.realpath(folder))
            for index, folder in enumerate(engine_path)]

    def origin(self, path):
        real = os.path.realpath(path)
        for label, folder in self.roots:
            if real.startswith(folder + os.sep):
                return '%s:%s' % (label, os.path.relpath(real, folder))
        return None


def run_command(dist, engine_dir, engine_path, arguments, program, generated, python):
    """Runs the command; returns (its status, the lines of its record)."""
    handle, record = tempfile.mkstemp(prefix='check-complete-')
    os.close(handle)
    try:
        # -E -S: nothing of the environment or the user's site; -B: no compiled file is written
        # beside the engine's sources.
        command = ([python, '-E', '-S', '-B', '-c', RECORDER, record, os.path.abspath(dist),
                    os.path.join(os.path.abspath(dist), program), 'yes' if generated else 'no',
                    os.path.abspath(engine_dir)] +
                   [os.path.abspath(folder) for folder in engine_path] + ['--'] + list(arguments))
        status = subprocess.call(command)
        return status, common.read_source(record).splitlines()
    finally:
        os.remove(record)


def lacking(record, names, origins, roots, dist):
    """The lines naming what the distribution lacks, sorted."""
    missing = set()
    dist = os.path.realpath(dist)
    for line in record:
        fields = line.split('\t')
        if fields[0] == 'module':
            name, own_name, path = fields[1:]
            # A module under a second name (os.path) is checked under its own.
            if (name != own_name or name == '__main__' or path == '-' or name in names or
                    os.path.realpath(path).startswith(dist + os.sep)):
                continue
            missing.add('missing module %s (%s)' % (name, roots.origin(path) or
                                                     os.path.basename(path)))
            continue
        origin = roots.origin(fields[1])
        if origin is None:
            continue
        if fields[0] == 'open' and not origin.endswith(MODULE_SUFFIXES) and origin not in origins:
            missing.add('missing data file %s' % origin)
        elif fields[0] == 'list' and not [shipped for shipped in origins
                                          if shipped.startswith(origin + '/')]:
            missing.add('missing data folder %s' % origin)
    return sorted(missing)


def check(options, arguments):
    names, origins, program, generated = read_manifest(options.dist)
    status, record = run_command(options.dist, options.engine, options.engine_path, arguments,
                                 program, generated, options.python or sys.executable)
    found = lacking(record, names, origins, Roots(options.engine, options.engine_path),
                    options.dist)
    for line in found:
        sys.stdout.write(line + '\n')
    if not found:
        sys.stdout.write('complete\n')
    if status != 0:
        sys.stderr.write('%s: the command ended with status %d\n' % (TOOL, status))
    return 1 if found or status != 0 else 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    arguments = []
    if '--' in argv:
        arguments = argv[argv.index('--') + 1:]
        argv = argv[:argv.index('--')]
    options = common.parse_options(
        TOOL, argv, '%prog --dist DIR --engine DIR [--engine-path DIR]... [--python PYTHON] '
              '-- COMMAND-LINE...',
        'Run an engine command from the sources and print what the distribution lacks.',
        [('dist', dict(help='the distribution folder (build/dist)')),
         ('engine', dict(help="the folder holding the engine's packages")),
         ('engine-path', dict(action='append', default=[],
                              help='a folder of third-party modules the engine imports')),
         ('python', dict(help='the interpreter to run the command with (default: this one)'))],
        ('dist', 'engine'))
    return common.run_tool(TOOL, lambda: check(options, arguments))


if __name__ == '__main__':
    sys.exit(main())

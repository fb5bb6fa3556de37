"""What the tests of the single file share: the single file and the distribution folder of the same
build (the folder gives the output the single file must give), and ways to run a command in a mount
namespace where folders are hidden or read-only.

Environment (set by CTest), besides the distribution tests':
  QUENDRILL_DIST_DIR          the folder holding the single file
  QUENDRILL_FOLDER_DIST_DIR   the distribution folder of the same build
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'dist'))
import disttest  # noqa: E402
from disttest import harness  # noqa: E402

ONEFILE = harness.HOST
FOLDER_PROGRAM = os.path.join(os.environ.get('QUENDRILL_FOLDER_DIST_DIR', ''), 'quendrill')
FOLDER_ROOT = os.path.dirname(FOLDER_PROGRAM)
MODES = ('client_console', 'client_gtk', 'client_wx', 'stream', 'create_multi_stream', 'node', 'cnode',
         'tracker')
INFO = 'd6:lengthi5e4:name5:a.txt12:piece lengthi16384e6:pieces20:%se' % ('\x01' * 20)
TORRENT = 'd8:announce18:http://t.invalid/a4:info%se' % INFO


def commands(torrent):
    """Every mode, the reports and the misuse messages."""
    rows = [['-v'], ['--version'], ['--get-infohash', torrent], ['--get-infohash'],
            ['--get-infohash', '/nonexistent/a.torrent'], [], ['--mode'], ['--mode', 'nothing'],
            ['--help'], ['--mode', 'node', 'one', 'two']]
    return rows + [['--mode', mode] for mode in MODES]


def reference(args, program_dir):
    """What the distribution folder gives for `args`, with its folder replaced by `program_dir` (also
    where the engine prints its repr)."""
    result = harness.run_process([FOLDER_PROGRAM] + list(args), cwd='/')

    def moved(text):
        return text.replace(repr(FOLDER_ROOT)[1:-1], repr(program_dir)[1:-1]).replace(FOLDER_ROOT, program_dir)
    return harness.Result(result.status, moved(result.out), moved(result.err))


def in_namespace(command, hidden=(), read_only=()):
    """The command run in a mount namespace of its own where each of `hidden` is an empty folder and
    each of `read_only` cannot be written, even by root."""
    steps = ['mount -t tmpfs none "%s"' % folder for folder in hidden]
    for folder in read_only:
        steps.append('mount --bind "%s" "%s" && mount -o remount,ro,bind "%s"' % (folder, folder, folder))
    return ['unshare', '--mount', '--propagation', 'private', 'sh', '-c',
            ' && '.join(steps + ['exec "$@"']), 'sh'] + list(command)


def interpreter_installations():
    """The interpreters of the build: the one the folder carries a copy of, and the static one."""
    folders = [disttest.PYTHON_PREFIX]
    if disttest.ONEFILE_PYTHON:
        folders.append(os.path.dirname(os.path.dirname(disttest.ONEFILE_PYTHON)))
    return [folder for folder in folders if folder]

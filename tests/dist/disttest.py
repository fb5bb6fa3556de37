"""What the tests of the distribution share: the probe engine, the program under test with it,
and ways to start the program without /proc, as another user or with the build machine's
interpreter hidden.

The tests run against either form of the program: the distribution folder, or the single file
(QUENDRILL_FORM=onefile), in which case QUENDRILL_DIST_DIR is the folder holding the single file
and the probe engine is built into a single file of its own.

Environment (set by CTest), besides the module harness's:
  QUENDRILL_PYTHON_PREFIX   the installation of the interpreter the build used
  QUENDRILL_SOURCE_DIR      the project's source tree
  QUENDRILL_BUILD_DIR       the build folder
  QUENDRILL_SANITIZE        1 in a sanitizer build
  QUENDRILL_CXX_COMPILER    the compiler of the build, for the libraries the tests make
  QUENDRILL_FORM            "onefile" for the single file
  QUENDRILL_ONEFILE_PYTHON  the static interpreter built into the single file
  QUENDRILL_ONEFILE_IMAGE   the single file's program image, without its payload
  QUENDRILL_COLLECTOR_OFF_COMPAT  a compatibility package that turns automatic collection off
  QUENDRILL_COLLECTOR_OFF_IMAGE   the single file's image with that package built in

The build tools run as the build runs them: tool_command, from TOOLS_DIR.
"""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'module'))
import harness  # noqa: E402

PYTHON_PREFIX = os.environ.get('QUENDRILL_PYTHON_PREFIX', '')
SOURCE_DIR = os.environ.get('QUENDRILL_SOURCE_DIR', '')
BUILD_DIR = os.environ.get('QUENDRILL_BUILD_DIR', '')
ONEFILE = os.environ.get('QUENDRILL_FORM') == 'onefile'
ONEFILE_PYTHON = os.environ.get('QUENDRILL_ONEFILE_PYTHON', '')
ONEFILE_IMAGE = os.environ.get('QUENDRILL_ONEFILE_IMAGE', '')
TOOLS_DIR = os.path.join(SOURCE_DIR, 'tools')
# The mode table's Python module, which the build writes.
MODES_MODULE = os.path.join(BUILD_DIR, 'generated', 'quendrill_modes.py')
COLLECTOR_OFF_COMPAT = os.environ.get('QUENDRILL_COLLECTOR_OFF_COMPAT', '')
COLLECTOR_OFF_IMAGE = os.environ.get('QUENDRILL_COLLECTOR_OFF_IMAGE', '')
# A build with AddressSanitizer: its runtime reads its options and the program's name from /proc and
# fails without it, and its reports name the sources by the paths the compiler was given.
SANITIZER_BUILD = os.environ.get('QUENDRILL_SANITIZE') == '1'
CXX_COMPILER = os.environ.get('QUENDRILL_CXX_COMPILER', 'c++')
# Configure options of the project's builds that the tests make of their own: no test reads the
# makefiles' progress lines, which cost a cmake process for each rule, and nothing built changes.
TEST_BUILD_OPTIONS = ['-DQUENDRILL_BUILD_TESTS=OFF', '-DCMAKE_RULE_MESSAGES=OFF']

# An engine whose entry points tell what the interpreter around them looks like, and end as their
# first argument says.
PROBE_ENGINE = dict(harness.QUIET_COMPAT)
PROBE_ENGINE.update({
    'Quendrill/__init__.py': '',
    'Quendrill/version.py': 'VERSION = "9.8"\nVERSION_REV = "probe"\n',
    'Quendrill/Tools/__init__.py': '',
    'Quendrill/Plugin/__init__.py': '',
    'Quendrill/Plugin/EngineConsole.py': '''
        import sys
        def start(apptype, program_dir):
            print 'argv', repr(sys.argv)
            print 'program_dir', program_dir
            print 'path', repr(sys.path)
            print 'prefix', sys.prefix, sys.exec_prefix
            print 'executable', sys.executable
            print 'site', 'site' in sys.modules, sys.flags.no_site, sys.flags.no_user_site
            print 'environment', sys.flags.ignore_environment, sys.dont_write_bytecode
            # (built-in modules carry no file)
            outside = sorted(name for name, module in sys.modules.items()
                             if getattr(module, '__file__', '<frozen>') != '<frozen>'
                             and not module.__file__.startswith(sys.prefix + '/'))
            print 'outside', repr(outside)
        ''',
    'Quendrill/Tools/createtracker.py': '''
        import atexit, os, sys, threading, time
        def late_write(text, delay):
            time.sleep(delay)
            sys.stdout.write(text)
        def main(apptype, params):
            sys.stdout.write('tracker output\\n')
            how = params[0] if params else ''
            if how == 'wait':
                sys.stdout.flush()
                time.sleep(60)
            elif how == 'keyboard':
                raise KeyboardInterrupt()
            elif how == 'exit':
                sys.exit(int(params[1]))
            elif how == 'thread':
                threading.Thread(target=late_write, args=('thread output\\n', 0.3)).start()
            elif how == 'atexit':
                atexit.register(late_write, 'exit function output\\n', 0)
        ''',
})


class OnefileDist(object):
    """A temporary folder holding nothing but a single file built with the engine in `files`
    (Quendrill/... and version.py, as the folder form's fixtures have them); the compatibility
    package is the project's own, or the one in the folder `compat` with an image that carries it.
    The interface of harness.HostDist."""

    _built = {}

    def __init__(self, files, image=None, compat=None):
        self.root = tempfile.mkdtemp(prefix='quendrill-onefile-')
        os.chmod(self.root, 0o755)
        self.program = os.path.join(self.root, 'quendrill')
        shutil.copy2(self.built(files, image, compat), self.program)

    @classmethod
    def built(cls, files, image, compat):
        key = (tuple(sorted(files.items())), image, compat)
        if key not in cls._built:
            cls._built[key] = build_onefile(files, image=image, compat=compat)
        return cls._built[key]

    def run(self, args=(), cwd=None, env=None, program=None):
        return harness.run_process([program or self.program] + list(args), cwd=cwd or self.root, env=env)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def tool_command(python, tool):
    """The command that runs the build tool quendrilltools.`tool` with `python`, from TOOLS_DIR."""
    return [python, '-E', '-S', '-B', '-m', 'quendrilltools.' + tool]


def make_pycompat_command(engine, version, revision, archive):
    """The command that makes the engine archive of the packages in `engine` for the single file;
    it runs from TOOLS_DIR."""
    return tool_command(ONEFILE_PYTHON, 'engine_archive') + [
        '--engine', engine, '--version', version, '--revision', revision, '--output', archive]


def make_onefile_command(engine, archive, output, image=None, compat=None):
    """The command that makes the single file `output` of the engine in `engine` and its archive,
    with the image and the compatibility package of the build unless others are given; it runs
    from TOOLS_DIR."""
    return tool_command(ONEFILE_PYTHON, 'onefile') + [
        '--image', image or ONEFILE_IMAGE, '--engine', engine,
        '--compat', compat or os.path.join(SOURCE_DIR, 'engine', 'quendrillengine'),
        '--modes', MODES_MODULE, '--archive', archive, '--output', output]


def build_onefile(files, extra_modules=('atexit', 'threading'), image=None, compat=None):
    """A single file (its path, in a folder of its own that lives as long as the test process)
    whose engine archive is made of the Quendrill files in `files`."""
    work = tempfile.mkdtemp(prefix='quendrill-onefile-build-')
    atexit.register(shutil.rmtree, work, True)
    engine = os.path.join(work, 'engine')
    version = {}
    for name, text in files.items():
        if name == 'Quendrill/version.py':
            exec textwrap.dedent(text) in version
        elif name.startswith('Quendrill/'):
            write_file(os.path.join(engine, name), text)
    archive = os.path.join(work, 'pycompat27.pyd')
    output = os.path.join(work, 'quendrill')
    commands = [
        make_pycompat_command(engine, version.get('VERSION', '0'), version.get('VERSION_REV', 'unknown'),
                              archive),
        make_onefile_command(engine, archive, output, image, compat) +
        sum([['--module', name] for name in extra_modules], []),
    ]
    for command in commands:
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=TOOLS_DIR)
        out = process.communicate()[0]
        if process.returncode != 0:
            raise AssertionError('%r failed: %s' % (command, out))
    return output


def probe_dist(files=PROBE_ENGINE):
    """The program under test, with the probe engine (or the engine in `files`), in a temporary
    folder of its own."""
    if ONEFILE:
        return OnefileDist(files)
    return harness.HostDist(files=files)


def probe_lines(text):
    """{first word: rest of the line} of what the probe's console entry point printed."""
    found = {}
    for line in text.splitlines():
        key, _, rest = line.partition(' ')
        found[key] = rest
    return found


def run_console_probe(test, dist):
    """Runs the console mode of `dist` once, then removes it; checks that the run ended with status
    0 and nothing on stderr. Returns (probe_lines of its output, the run's result)."""
    try:
        result = dist.run(['--mode', 'client_console'])
    finally:
        dist.close()
    test.assertEqual((result.status, result.err), (0, ''), result)
    return probe_lines(result.out), result


def without_proc(command):
    """The command run where /proc is an empty folder, in a mount namespace of its own."""
    return ['unshare', '--mount', '--propagation', 'private', 'sh', '-c',
            'mount -t tmpfs none /proc && exec "$@"', 'sh'] + list(command)


def hiding(folders, command):
    """The command run where each folder is empty, as on a machine without them."""
    mounts = ' && '.join('mount -t tmpfs none "%s"' % folder for folder in folders)
    return ['unshare', '--mount', '--propagation', 'private', 'sh', '-c',
            mounts + ' && exec "$@"', 'sh'] + list(command)


def exec_with_argv0(program, argv0, args):
    """A command that runs `program` with `args`, its argv[0] being `argv0` (which may be empty)."""
    return [harness.PYTHON, '-c', 'import os, sys; os.execv(sys.argv[1], sys.argv[2:])',
            program, argv0] + list(args)


NOBODY = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', '--']


def copy_distribution(target_parent):
    """A full copy of the built distribution folder (links followed), readable by everyone."""
    target = os.path.join(target_parent, 'quendrill-copy')
    shutil.copytree(harness.DIST_DIR, target, symlinks=False)
    make_readable(target_parent)
    return target


def make_readable(folder):
    for directory, subdirs, files in os.walk(folder):
        os.chmod(directory, 0o755)
        for name in files:
            path = os.path.join(directory, name)
            os.chmod(path, 0o755 if os.access(path, os.X_OK) else 0o644)


def write_file(path, text, binary=False):
    folder = os.path.dirname(path)
    if not os.path.isdir(folder):
        os.makedirs(folder)
    handle = open(path, 'wb' if binary else 'w')
    try:
        handle.write(text if binary else textwrap.dedent(text))
    finally:
        handle.close()
    return path


def temporary_folder(prefix):
    folder = tempfile.mkdtemp(prefix=prefix)
    os.chmod(folder, 0o755)
    return folder

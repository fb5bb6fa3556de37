# The least interpreter work that each start-up path requires, written as plainly as Python
# allows: the load-time imports, the program directory, the engine import, the member fetch
# and the call, or the print and the exit. No argument scan, no mode table, no try statement
# around the body. The benchmarks subtract this floor from the launchers they compare.
#
# Imported, it offers one function per path. Installed as the host's `core` module, its
# run() takes the path from sys.argv[1] ("-v" or anything else for the console client).
import os
import sys
from traceback import print_exc

try:
    from quendrillengine import pycompat
    use_pycompat = True
except:
    print "not using pycompat"
    use_pycompat = False

apptype = "quendrill"


def start_console():
    program_dir = os.path.abspath(os.path.dirname(sys.argv[0]))
    if use_pycompat:
        sys.path_hooks.insert(0, pycompat.compat)
        sys.path.insert(0, os.path.join(program_dir, "pycompat27.pyd"))
    from Quendrill.Plugin.EngineConsole import start
    start(apptype, program_dir)


def show_version():
    program_dir = os.path.abspath(os.path.dirname(sys.argv[0]))
    if use_pycompat:
        sys.path_hooks.insert(0, pycompat.compat)
        sys.path.insert(0, os.path.join(program_dir, "pycompat27.pyd"))
    from Quendrill.version import VERSION, VERSION_REV
    print "version:", VERSION, "revision:", VERSION_REV
    sys.exit(0)


def unknown_mode(mode):
    program_dir = os.path.abspath(os.path.dirname(sys.argv[0]))
    if use_pycompat:
        sys.path_hooks.insert(0, pycompat.compat)
        sys.path.insert(0, os.path.join(program_dir, "pycompat27.pyd"))
    print "unknown mode:", mode
    sys.exit(1)


def run():
    if sys.argv[1] == "-v":
        show_version()
    else:
        start_console()

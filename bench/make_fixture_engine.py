"""Writes a minimal engine into a folder: entry points that return at once.

Usage: python2.7 make_fixture_engine.py FOLDER

The in-process benchmarks use it so that what they time is the launcher and not the engine;
it also stands in for the engine's packages where the built engine is not there yet.
"""
import os
import sys

FILES = {
    'quendrillengine/__init__.py': '',
    # A path hook that serves no entry: the import machinery goes on to the next hook.
    'quendrillengine/pycompat.py': 'def compat(path):\n    raise ImportError(path)\n',
    'Quendrill/__init__.py': '',
    'Quendrill/version.py': 'VERSION = "0.0.bench"\nVERSION_REV = "0"\n',
    'Quendrill/Plugin/__init__.py': '',
    'Quendrill/Plugin/EngineConsole.py': 'def start(apptype, program_dir):\n    pass\n',
}


def write_engine(folder):
    for name, text in sorted(FILES.items()):
        target = os.path.join(folder, name)
        if not os.path.isdir(os.path.dirname(target)):
            os.makedirs(os.path.dirname(target))
        handle = open(target, 'w')
        try:
            handle.write(text)
        finally:
            handle.close()


if __name__ == '__main__':
    write_engine(sys.argv[1])

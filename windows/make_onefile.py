"""Makes the Windows single-file program with tools/make_onefile.py, the same payload sealed behind
a PE image, with the modules found in the Windows interpreter's standard library as
windows/bundle_interpreter.py finds them for the distribution folder.

    python2 -E -S make_onefile.py --stdlib LIB [--built-in NAME]... MAKE_ONEFILE_OPTIONS...

Each --built-in names an extension module that the single file's interpreter has built in besides
those of PC/config.c. Run it with a Python 2.7 interpreter: the modules are compiled for 2.7.
"""

import imp
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, 'tools'))

import make_onefile  # noqa: E402

windows_bundle = imp.load_source('windows_bundle_interpreter', os.path.join(HERE, 'bundle_interpreter.py'))


def main(argv=None):
    arguments = list(sys.argv[1:] if argv is None else argv)
    stdlib = None
    built_in = []
    while len(arguments) >= 2 and arguments[0] in ('--stdlib', '--built-in'):
        option, value = arguments[:2]
        del arguments[:2]
        if option == '--stdlib':
            stdlib = value
        else:
            built_in.append(value)
    if stdlib is None:
        sys.stderr.write('windows/make_onefile.py: --stdlib LIB must come first\n')
        return 2
    windows_bundle.search_windows_library(stdlib, built_in)
    return make_onefile.main(arguments)


if __name__ == '__main__':
    sys.exit(main())

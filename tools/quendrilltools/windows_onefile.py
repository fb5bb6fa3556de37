"""Makes the Windows single-file program as quendrilltools.onefile makes the Linux one: the same
payload sealed behind a PE image, with the modules found in the Windows interpreter's standard
library as quendrilltools.windows_bundle finds them for the distribution folder.

    python2 -E -S -B -m quendrilltools.windows_onefile --stdlib LIB [--built-in NAME]... \\
        --image IMAGE --engine ENGINE_DIR --compat QUENDRILLENGINE_DIR --modes MODES.py \\
        --archive PYCOMPAT --output FILE [--engine-path DIR]... [--module NAME]...

Each --built-in names an extension module that the single file's interpreter has built in besides
those of PC/config.c. Run it with a Python 2.7 interpreter: the modules are compiled for 2.7.
"""

import sys

from quendrilltools import common, onefile, windows_bundle

TOOL = 'quendrilltools.windows_onefile'


def main(argv=None):
    options = common.parse_options(
        TOOL, argv, '%prog --stdlib LIB [--built-in NAME]... ' + onefile.USAGE,
        'Make the Windows single-file program: the PE image with its payload sealed behind it.',
        [('stdlib', dict(help="the Windows interpreter's Lib folder")),
         ('built-in', dict(action='append', default=[],
                           help='an extension module built into the interpreter'))] + onefile.OPTIONS,
        ('stdlib',) + onefile.REQUIRED)

    def build():
        windows_bundle.search_windows_library(options.stdlib, options.built_in)
        onefile.build(options, TOOL)
    return common.run_tool(TOOL, build)


if __name__ == '__main__':
    sys.exit(main())

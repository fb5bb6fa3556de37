"""The build tools: each module that has a command line runs as

    python2 -E -S -B -m quendrilltools.TOOL OPTIONS...

from the folder that holds this package (tools/), with the interpreter the output is for.  They
run on Python 2.6 and 2.7.
"""

"""What every engine entry point does first: tell which component started
and with which arguments.

The stand-in engine does no more than this, so that a caller can see which
entry point it reached and what it was given.
"""

import sys


def announce(module_name, arguments):
    """Writes one line on standard output: the last component of
    ``module_name``, "started:", then ``name=repr(value)`` for each
    (name, value) pair of ``arguments`` in order, separated by blanks."""
    component = module_name.split('.')[-1]
    fields = ['%s=%r' % (name, value) for name, value in arguments]
    sys.stdout.write('%s started: %s\n' % (component, ' '.join(fields)))
    sys.stdout.flush()

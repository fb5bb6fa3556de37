"""Compiles one module to bytecode that needs no source beside it.

    python2 compile_module.py --source FILE --name NAME --output FILE

Run it with the interpreter the bytecode is for.  NAME is the file name that
tracebacks show for the module (quendrillengine/archive_importer.py, say).
The bytecode records no modification time: the interpreter compares that
time only with a source lying beside the compiled file, so none is needed,
and the same source always gives the same bytes.  OUTPUT is replaced only
when its bytes change, so that a rebuild with nothing changed leaves it as
it was.  make_pycompat.py compiles the archive's modules the same way
(tools/buildtools.py holds what the build tools share).
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), 'tools'))
from buildtools import CompileError, compiled, parse_options, read_source, run_tool, \
    write_if_changed

__all__ = ['CompileError', 'compiled', 'read_source', 'write_if_changed', 'main']


def main(argv=None):
    options = parse_options(
        argv, '%prog --source FILE --name NAME --output FILE',
        'Compile a module to bytecode that needs no source.',
        [('source', dict(help='the module to compile')),
         ('name', dict(help='the file name tracebacks show')),
         ('output', dict(help='the compiled file to write'))],
        ('source', 'name', 'output'))
    return run_tool('compile_module.py', lambda: write_if_changed(
        options.output, compiled(read_source(options.source), options.name)))


if __name__ == '__main__':
    sys.exit(main())

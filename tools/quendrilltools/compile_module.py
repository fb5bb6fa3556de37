"""Compiles one module to bytecode that needs no source beside it.

    python2 -m quendrilltools.compile_module --source FILE --name NAME --output FILE

Run it with the interpreter the bytecode is for.  NAME is the file name that
tracebacks show for the module (quendrillengine/archive_importer.py, say).
The bytecode records no modification time: the interpreter compares that
time only with a source lying beside the compiled file, so none is needed,
and the same source always gives the same bytes.  OUTPUT is replaced only
when its bytes change, so that a rebuild with nothing changed leaves it as
it was.  quendrilltools.engine_archive compiles the archive's modules the
same way.
"""

import sys

from quendrilltools import common

TOOL = 'quendrilltools.compile_module'


def main(argv=None):
    options = common.parse_options(
        TOOL, argv, '%prog --source FILE --name NAME --output FILE',
        'Compile a module to bytecode that needs no source.',
        [('source', dict(help='the module to compile')),
         ('name', dict(help='the file name tracebacks show')),
         ('output', dict(help='the compiled file to write'))],
        ('source', 'name', 'output'))
    return common.run_tool(TOOL, lambda: common.write_if_changed(
        options.output, common.compiled(common.read_source(options.source), options.name)))


if __name__ == '__main__':
    sys.exit(main())

"""Compiles one module to bytecode that needs no source beside it.

    python2 compile_module.py --source FILE --name NAME --output FILE

Run it with the interpreter the bytecode is for.  NAME is the file name that
tracebacks show for the module (quendrillengine/archive_importer.py, say).
The bytecode records no modification time: the interpreter compares that
time only with a source lying beside the compiled file, so none is needed,
and the same source always gives the same bytes.  OUTPUT is replaced only
when its bytes change, so that a rebuild with nothing changed leaves it as
it was.  make_pycompat.py compiles the archive's modules the same way.
"""

import imp
import marshal
import optparse
import os
import sys
import tempfile


class CompileError(Exception):
    pass


def read_source(path):
    f = open(path, 'rU')
    try:
        return f.read()
    finally:
        f.close()


def compiled(source, name):
    """The bytes of the compiled form of the module whose text is
    ``source``."""
    if not source.endswith('\n'):
        source += '\n'
    try:
        code = compile(source, name, 'exec')
    except (SyntaxError, TypeError) as e:
        raise CompileError('cannot compile %s: %s: %s'
                           % (name, type(e).__name__, e))
    return imp.get_magic() + '\0\0\0\0' + marshal.dumps(code)


def write_if_changed(path, data):
    """Writes ``data`` to ``path`` unless the file holds it already; through
    a temporary file renamed over ``path``, so a reader never sees half of
    it."""
    try:
        f = open(path, 'rb')
        try:
            if f.read() == data:
                return
        finally:
            f.close()
    except IOError:
        pass
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        os.makedirs(folder)
    handle, temporary = tempfile.mkstemp(
        prefix='.' + os.path.basename(path) + '.', suffix='.tmp', dir=folder)
    try:
        f = os.fdopen(handle, 'wb')
        try:
            f.write(data)
        finally:
            f.close()
        # mkstemp makes the file private; give it the usual permissions.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        if os.name == 'nt' and os.path.exists(path):
            os.remove(path)
        os.rename(temporary, path)
    except:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise


def main(argv=None):
    parser = optparse.OptionParser(
        usage='%prog --source FILE --name NAME --output FILE',
        description='Compile a module to bytecode that needs no source.')
    parser.add_option('--source', help='the module to compile')
    parser.add_option('--name', help='the file name tracebacks show')
    parser.add_option('--output', help='the compiled file to write')
    options, arguments = parser.parse_args(argv)
    if arguments:
        parser.error('unexpected arguments: %s' % ' '.join(arguments))
    for name in ('source', 'name', 'output'):
        if not getattr(options, name):
            parser.error('--%s is required' % name)
    try:
        write_if_changed(options.output,
                         compiled(read_source(options.source), options.name))
    except (CompileError, EnvironmentError) as e:
        sys.stderr.write('compile_module.py: error: %s\n' % e)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())

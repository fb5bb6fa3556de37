"""What an engine's size costs a start: instructions of a whole start with the stand-in engine
against one with an engine of 5,000 modules more.

    python2.7 bench/engine_scale.py [--modules N] [--work DIR] [--python-root DIR]

Self-contained: writes the large engine (the stand-in's packages, plus N generated modules in
subpackages that no start imports), configures and builds this project twice, once with each
engine (QUENDRILL_ENGINE_DIR), and counts the instructions of `quendrill --mode client_console`
with callgrind, the whole process, children not traced.  Prints both figures, their ratio and the
verdict against the limit of 1.10.  Needs cmake, a compiler and valgrind; takes a few minutes.
"""
import optparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
LIMIT = 1.10
MODULES_PER_PACKAGE = 50


def write_large_engine(folder, modules):
    """The stand-in's packages, and ``modules`` generated modules under Quendrill/Generated."""
    shutil.copytree(os.path.join(SOURCE_DIR, 'engine', 'Quendrill'),
                    os.path.join(folder, 'Quendrill'),
                    ignore=shutil.ignore_patterns('*.pyc', '*.pyo', 'version.py'))
    generated = os.path.join(folder, 'Quendrill', 'Generated')
    os.mkdir(generated)
    open(os.path.join(generated, '__init__.py'), 'w').close()
    for index in range(modules):
        package = os.path.join(generated, 'package_%03d' % (index // MODULES_PER_PACKAGE))
        if not os.path.isdir(package):
            os.mkdir(package)
            open(os.path.join(package, '__init__.py'), 'w').close()
        handle = open(os.path.join(package, 'module_%05d.py' % index), 'w')
        try:
            handle.write('"""Generated module %d."""\nimport os\n\nVALUE = %d\n\n\n'
                         'def value():\n    return os.sep, VALUE\n' % (index, index))
        finally:
            handle.close()


def build(build_dir, engine_dir, python_root):
    configure = ['cmake', '-S', SOURCE_DIR, '-B', build_dir, '-DCMAKE_BUILD_TYPE=Release',
                 '-DQUENDRILL_BUILD_TESTS=OFF', '-DPython2_USE_STATIC_LIBS=OFF',
                 '-DQUENDRILL_ENGINE_DIR=' + engine_dir]
    if python_root:
        configure.append('-DPython2_ROOT_DIR=' + python_root)
    for command in (configure, ['cmake', '--build', build_dir, '-j4']):
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = process.communicate()[0]
        if process.returncode != 0:
            raise SystemExit('%s failed:\n%s' % (' '.join(command), output[-4000:]))
    return os.path.join(build_dir, 'dist')


def instructions(dist):
    """Instructions of one whole start in console mode, as callgrind counts them."""
    command = ['valgrind', '--tool=callgrind', '--callgrind-out-file=/dev/null',
               os.path.join(dist, 'quendrill'), '--mode', 'client_console']
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd='/')
    out, err = process.communicate()
    if process.returncode != 0:
        raise SystemExit('%s failed (%d):\n%s%s' % (' '.join(command), process.returncode, out, err))
    found = re.search(r'Collected : (\d+)', err) or re.search(r'I\s+refs:\s+([\d,]+)', err)
    return int(found.group(1).replace(',', ''))


def archive_members(dist):
    import zipfile
    archive = zipfile.ZipFile(os.path.join(dist, 'pycompat27.pyd'))
    try:
        return len(archive.namelist())
    finally:
        archive.close()


def main():
    parser = optparse.OptionParser(usage='%prog [--modules N] [--work DIR] [--python-root DIR]')
    parser.add_option('--modules', type='int', default=5000, help='generated modules (5000)')
    parser.add_option('--work', help='folder to build in, kept (default: a temporary one, removed)')
    parser.add_option('--python-root', help='the Python 2 installation (default: the build finds it)')
    options, arguments = parser.parse_args()
    work = options.work or tempfile.mkdtemp(prefix='engine-scale-')
    try:
        engine = os.path.join(work, 'large-engine')
        if os.path.isdir(engine):
            shutil.rmtree(engine)
        os.makedirs(engine)
        write_large_engine(engine, options.modules)
        small = build(os.path.join(work, 'build-stand-in'), os.path.join(SOURCE_DIR, 'engine'),
                      options.python_root)
        large = build(os.path.join(work, 'build-large'), engine, options.python_root)
        small_count, large_count = instructions(small), instructions(large)
        ratio = float(large_count) / small_count
        print 'stand-in engine (%d archive members): %d instructions' % (archive_members(small),
                                                                         small_count)
        print 'large engine (%d archive members): %d instructions' % (archive_members(large),
                                                                      large_count)
        print 'ratio: %.4f (limit %.2f): %s' % (ratio, LIMIT, 'within' if ratio <= LIMIT else 'OVER')
        return 0 if ratio <= LIMIT else 1
    finally:
        if not options.work:
            shutil.rmtree(work)


if __name__ == '__main__':
    sys.exit(main())

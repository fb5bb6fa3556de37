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

import large_engine

LIMIT = 1.10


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
        engine = large_engine.write_engine(os.path.join(work, 'large-engine'), options.modules)
        small, large = [os.path.join(large_engine.build(os.path.join(work, name), engine_dir,
                                                        python_root=options.python_root)[0], 'dist')
                        for name, engine_dir in (('build-stand-in', large_engine.STAND_IN),
                                                 ('build-large', engine))]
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

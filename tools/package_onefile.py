"""Packs the single-file program with its manifest, its licences and a short README into a .tar.gz.

    python2 package_onefile.py --program dist/quendrill --readme README --licence NAME=FILE... \\
        --date SECONDS --output packages/quendrill-VERSION-onefile-Linux-x86_64.tar.gz \\
        [--program-name NAME] [--manifest dist/manifest.txt]

The archive holds one folder named after the output (without .tar.gz): the program (under
--program-name, by default quendrill), README, manifest.txt and each licence under its NAME. Entries are sorted
and carry the date given (the commit's), owner root and fixed modes; gzip records neither name
nor time: the same inputs give the same bytes. The output is replaced only when its bytes change.
"""

import optparse
import os
import StringIO
import subprocess
import sys
import tarfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import buildtools  # noqa: E402


def entry(name, mode, date, size=0, kind=tarfile.REGTYPE):
    info = tarfile.TarInfo(name)
    info.mode, info.mtime, info.size, info.type = mode, date, size, kind
    info.uid = info.gid = 0
    info.uname = info.gname = 'root'
    return info


def tar_bytes(top, files, date):
    """An uncompressed tar of {name: (mode, bytes)} below the folder `top`."""
    stream = StringIO.StringIO()
    archive = tarfile.open(fileobj=stream, mode='w', format=tarfile.USTAR_FORMAT)
    archive.addfile(entry(top, 0o755, date, kind=tarfile.DIRTYPE))
    for name in sorted(files):
        mode, data = files[name]
        archive.addfile(entry(top + '/' + name, mode, date, len(data)), StringIO.StringIO(data))
    archive.close()
    return stream.getvalue()


def gzipped(data):
    process = subprocess.Popen(['gzip', '-9n'], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    output = process.communicate(data)[0]
    if process.returncode != 0:
        raise EnvironmentError('gzip failed')
    return output


def main(argv=None):
    parser = optparse.OptionParser(
        usage='%prog --program FILE --readme FILE --licence NAME=FILE... --date SECONDS --output FILE')
    parser.add_option('--program', help='the single-file program')
    parser.add_option('--readme', help='the README to carry')
    parser.add_option('--manifest', help="the single file's manifest, carried as manifest.txt")
    parser.add_option('--licence', action='append', default=[], help='NAME=FILE, a licence text')
    parser.add_option('--date', type='int', help='the date of every entry, in seconds since 1970')
    parser.add_option('--output', help='the .tar.gz to write')
    parser.add_option('--program-name', default='quendrill',
                      help="the program's name in the package: the command users type")
    options, arguments = parser.parse_args(argv)
    if arguments:
        parser.error('unexpected arguments: %s' % ' '.join(arguments))
    for name in ('program', 'readme', 'date', 'output'):
        if getattr(options, name) is None:
            parser.error('--%s is required' % name)
    if not options.output.endswith('.tar.gz'):
        parser.error('--output must end with .tar.gz')
    try:
        files = {options.program_name: (0o755, buildtools.read_bytes(options.program)),
                 'README': (0o644, buildtools.read_bytes(options.readme))}
        if options.manifest:
            files['manifest.txt'] = (0o644, buildtools.read_bytes(options.manifest))
        for licence in options.licence:
            name, _, path = licence.partition('=')
            files[name] = (0o644, buildtools.read_bytes(path))
        top = os.path.basename(options.output)[:-len('.tar.gz')]
        buildtools.write_if_changed(options.output, gzipped(tar_bytes(top, files, options.date)))
    except EnvironmentError as e:
        sys.stderr.write('package_onefile.py: error: %s\n' % e)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())

"""Packs the single-file program with its manifest, its licences and a short README into a .tar.gz
(Linux) or a .zip (Windows).

    python2 -m quendrilltools.package_onefile --program dist/quendrill --readme README --licence NAME=FILE... \\
        --date SECONDS --output packages/quendrill-VERSION-onefile-Linux-x86_64.tar.gz|.zip \\
        [--program-name NAME] [--manifest manifest.txt] [--licences DIR]

The archive holds one folder named after the output (without .tar.gz or .zip): the program (under
--program-name, by default quendrill), README, manifest.txt, each licence under its NAME, and the
files of the folder --licences (the notices of quendrilltools.notices) in licences/.
Entries are sorted and carry the date given (the commit's), owner root and fixed modes; gzip
records neither name nor time: the same inputs give the same bytes. (A zip entry's date is local
time to the two seconds, without a zone: the date's UTC fields are written.) The output is replaced only when its bytes change.
"""

import os
import StringIO
import subprocess
import sys
import tarfile
import time
import zipfile

from quendrilltools import common, layout
from quendrilltools.common import ToolError

TOOL = 'quendrilltools.package_onefile'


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
    folders = set(name.rpartition('/')[0] for name in files if '/' in name)
    archive.addfile(entry(top, 0o755, date, kind=tarfile.DIRTYPE))
    for name in sorted(set(files) | folders):
        if name in folders:
            archive.addfile(entry(top + '/' + name, 0o755, date, kind=tarfile.DIRTYPE))
            continue
        mode, data = files[name]
        archive.addfile(entry(top + '/' + name, mode, date, len(data)), StringIO.StringIO(data))
    archive.close()
    return stream.getvalue()


def gzipped(data):
    process = subprocess.Popen(['gzip', '-9n'], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    output = process.communicate(data)[0]
    if process.returncode != 0:
        raise ToolError('gzip failed')
    return output


def zip_bytes(top, files, date):
    """A .zip of {name: (mode, bytes)} below the folder ``top``, deflated."""
    stream = StringIO.StringIO()
    archive = zipfile.ZipFile(stream, 'w', zipfile.ZIP_DEFLATED)
    for name in sorted(files):
        mode, data = files[name]
        entry = zipfile.ZipInfo('%s/%s' % (top, name), time.gmtime(date)[:6])
        entry.external_attr = mode << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        archive.writestr(entry, data)
    archive.close()
    return stream.getvalue()


SUFFIXES = ('.tar.gz', '.zip')


def package(options):
    files = {options.program_name: (0o755, common.read_bytes(options.program)),
             'README': (0o644, common.read_bytes(options.readme))}
    if options.manifest:
        files['manifest.txt'] = (0o644, common.read_bytes(options.manifest))
    for licence in options.licence:
        name, _, path = licence.partition('=')
        files[name] = (0o644, common.read_bytes(path))
    if options.licences and os.path.isdir(options.licences):
        for name in os.listdir(options.licences):
            files['%s/%s' % (layout.NOTICE_FOLDER_NAME, name)] = (
                0o644, common.read_bytes(os.path.join(options.licences, name)))
    if options.output.endswith('.zip'):
        top = os.path.basename(options.output)[:-len('.zip')]
        common.write_if_changed(options.output, zip_bytes(top, files, options.date))
    else:
        top = os.path.basename(options.output)[:-len('.tar.gz')]
        common.write_if_changed(options.output, gzipped(tar_bytes(top, files, options.date)))


def main(argv=None):
    options = common.parse_options(
        TOOL, argv, '%prog --program FILE --readme FILE --licence NAME=FILE... --date SECONDS '
                    '--output FILE [--program-name NAME] [--manifest FILE] [--licences DIR]',
        'Pack the single-file program with its manifest, its licences and a README into a .tar.gz '
        'or a .zip.',
        [('program', dict(help='the single-file program')),
         ('readme', dict(help='the README to carry')),
         ('manifest', dict(help="the single file's manifest, carried as manifest.txt")),
         ('licence', dict(action='append', default=[], help='NAME=FILE, a licence text')),
         ('licences', dict(help='the folder of the notices to carry in licences/')),
         ('date', dict(type='int', help='the date of every entry, in seconds since 1970')),
         ('output', dict(help='the .tar.gz or .zip to write')),
         ('program-name', dict(default='quendrill',
                               help="the program's name in the package: the command users type"))],
        ('program', 'readme', 'date', 'output'),
        lambda values: None if values.output.endswith(SUFFIXES) else
        '--output must end with .tar.gz or .zip')
    return common.run_tool(TOOL, lambda: package(options))


if __name__ == '__main__':
    sys.exit(main())

"""Packages the Windows distribution folder: a .zip of it, and an .msi installer made with wixl
that installs it into Program Files\\quendrill, adds a Start-menu entry for the console mode, and
removes both when uninstalled.

    python2 -E -S -B -m quendrilltools.windows_package --dist DIST --version VERSION \\
        --output DIR --date SECONDS

Every identifier of the installer is derived from the version and the file's place, and the
archive's entries carry a fixed date, so that the same folder gives the same packages. wixl writes
a fresh package code and the time of the build into the installer's summary information; both are
then set in place: the package code derived from the installer's other bytes (so that another
content gets another code, as Windows Installer requires), the creation and save times to DATE
(seconds since 1970, the commit's time). The cabinet inside records each file's modification time:
wixl reads a copy of the folder whose files are all dated DATE.
"""

import hashlib
import os
import shutil
import struct
import subprocess
import sys
import uuid
import zipfile
from xml.sax.saxutils import quoteattr

from quendrilltools import common
from quendrilltools.common import ENTRY_DATE, ToolError

TOOL = 'quendrilltools.windows_package'

NAMESPACE = uuid.UUID('6f1c3c52-5b8e-4d55-9a55-2f1f0c7b8a10')
UPGRADE_CODE = str(uuid.uuid5(NAMESPACE, 'quendrill upgrade')).upper()


def guid(text):
    return str(uuid.uuid5(NAMESPACE, text)).upper()


def folder_files(dist):
    """The files of the folder, as sorted paths relative to it with / separators."""
    found = []
    for root, folders, files in os.walk(dist):
        folders.sort()
        for name in files:
            found.append(os.path.relpath(os.path.join(root, name), dist).replace(os.sep, '/'))
    return sorted(found)


def write_zip(dist, files, top, output):
    archive = zipfile.ZipFile(output + '.tmp', 'w', zipfile.ZIP_DEFLATED)
    try:
        for name in files:
            entry = zipfile.ZipInfo('%s/%s' % (top, name), ENTRY_DATE)
            entry.external_attr = 0644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, common.read_bytes(os.path.join(dist, name)))
    finally:
        archive.close()
    os.rename(output + '.tmp', output)


def identifier(prefix, text):
    return '%s_%s' % (prefix, uuid.uuid5(NAMESPACE, text).hex)


def installer_source(dist, files, version):
    """The wixl source of the installer."""
    tree = {}
    for name in files:
        node = tree
        parts = name.split('/')
        for part in parts[:-1]:
            node = node.setdefault(part + '/', {})
        node[parts[-1]] = name
    lines = ['<?xml version="1.0" encoding="utf-8"?>',
             '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">',
             '  <Product Id=%s Name="quendrill" Language="1033" Version=%s Manufacturer="Quendrill"'
             ' UpgradeCode=%s>' % (quoteattr(guid('quendrill product ' + version)),
                                  quoteattr(version), quoteattr(UPGRADE_CODE)),
             '    <Package Id=%s InstallerVersion="500" Compressed="yes" InstallScope="perMachine"'
             ' Description="quendrill %s"/>' % (
                 quoteattr(guid('quendrill package ' + version)), version),
             '    <Media Id="1" Cabinet="quendrill.cab" EmbedCab="yes"/>',
             '    <Directory Id="TARGETDIR" Name="SourceDir">',
             '      <Directory Id="ProgramFiles64Folder">',
             '        <Directory Id="INSTALLDIR" Name="quendrill">']
    components = []

    def add(node, depth, path):
        indent = '  ' * depth
        for key in sorted(node):
            if key.endswith('/'):
                folder = path + key
                lines.append('%s<Directory Id=%s Name=%s>' % (
                    indent, quoteattr(identifier('d', folder)), quoteattr(key[:-1])))
                add(node[key], depth + 1, folder)
                lines.append('%s</Directory>' % indent)
            else:
                name = node[key]
                component = identifier('c', name)
                components.append(component)
                lines.append('%s<Component Id=%s Guid=%s Win64="yes">' % (
                    indent, quoteattr(component), quoteattr(guid('file ' + name))))
                lines.append('%s  <File Id=%s Name=%s Source=%s KeyPath="yes"/>' % (
                    indent, quoteattr(identifier('f', name)), quoteattr(key),
                    quoteattr(name)))
                lines.append('%s</Component>' % indent)
    add(tree, 5, '')
    components.append('start_menu_entry')
    lines += ['        </Directory>',
              '      </Directory>',
              '      <Directory Id="ProgramMenuFolder">',
              '        <Directory Id="MenuFolder" Name="quendrill">',
              '          <Component Id="start_menu_entry" Guid=%s Win64="yes">'
              % quoteattr(guid('start menu entry')),
              '            <Shortcut Id="console_shortcut" Name="quendrill (console)"'
              ' Description="The engine with a console front end" Target="[INSTALLDIR]quendrill.exe"'
              ' Arguments="--mode client_console" WorkingDirectory="INSTALLDIR"/>',
              '            <RemoveFolder Id="MenuFolder" On="uninstall"/>',
              '            <RegistryValue Root="HKLM" Key="Software\\Quendrill\\quendrill"'
              ' Name="start_menu_entry" Type="integer" Value="1" KeyPath="yes"/>',
              '          </Component>',
              '        </Directory>',
              '      </Directory>',
              '    </Directory>',
              '    <Feature Id="Complete" Level="1">']
    lines += ['      <ComponentRef Id=%s/>' % quoteattr(component) for component in components]
    lines += ['    </Feature>', '  </Product>', '</Wix>', '']
    return '\n'.join(lines)


SUMMARY_STREAM = '\x05SummaryInformation'
# The summary properties that wixl writes anew: the package code (a string), created and saved
# (FILETIMEs).
PACKAGE_CODE, CREATED, SAVED = 9, 12, 13
VT_LPSTR, VT_FILETIME = 30, 64
# 100-nanosecond intervals from 1601 to 1970.
FILETIME_OF_1970 = 116444736000000000


def summary_with(stream, package_code, seconds):
    """The summary information property set ``stream`` with its package code and its creation and
    save times replaced, each by a value of the same size."""
    data = bytearray(stream)
    section, = struct.unpack_from('<I', stream, 44)
    count, = struct.unpack_from('<I', stream, section + 4)
    found = set()
    for number in range(count):
        property_id, offset = struct.unpack_from('<II', stream, section + 8 + 8 * number)
        position = section + offset
        kind, = struct.unpack_from('<I', stream, position)
        if property_id in (CREATED, SAVED) and kind == VT_FILETIME:
            struct.pack_into('<Q', data, position + 4, FILETIME_OF_1970 + seconds * 10000000)
        elif property_id == PACKAGE_CODE and kind == VT_LPSTR:
            length, = struct.unpack_from('<I', stream, position + 4)
            if length != len(package_code) + 1:
                raise ToolError('the package code of the installer is not a GUID in braces')
            data[position + 8:position + 8 + length] = package_code + '\0'
        else:
            continue
        found.add(property_id)
    if found != set([PACKAGE_CODE, CREATED, SAVED]):
        raise ToolError('the installer\'s summary information lacks its package code or times')
    return str(data)


def fix_summary(installer, seconds):
    """Sets the package code and times of ``installer`` in place (see above). Its summary stream
    lies in one piece in the file, where it is rewritten, same size."""
    process = subprocess.Popen(['msiinfo', 'extract', installer, SUMMARY_STREAM], stdout=subprocess.PIPE)
    stream = process.communicate()[0]
    if process.returncode != 0 or not stream:
        raise ToolError('msiinfo cannot read the summary information of %s' % installer)
    data = common.read_bytes(installer)
    if data.count(stream) != 1:
        raise ToolError('the summary information of %s does not lie in one piece' % installer)
    package_code = '{%s}' % guid('package ' + hashlib.sha256(data.replace(stream, '')).hexdigest())
    common.write_if_changed(installer, data.replace(stream, summary_with(stream, package_code, seconds)))


def package(dist, version, seconds, output):
    files = folder_files(dist)
    if 'quendrill.exe' not in files:
        raise ToolError('%s holds no quendrill.exe' % dist)
    if not os.path.isdir(output):
        os.makedirs(output)
    base = 'quendrill-%s-windows-x64' % version
    write_zip(dist, files, base, os.path.join(output, base + '.zip'))
    source = os.path.join(output, base + '.wxs')
    common.write_if_changed(source, installer_source(dist, files, version))
    installer = os.path.join(output, base + '.msi')
    staged = dated_copy(dist, files, seconds, os.path.join(output, base + '.files'))
    try:
        # wixl reads the files by the names the source gives, relative to the folder.
        if subprocess.call(['wixl', '--arch', 'x64', '--output', os.path.abspath(installer),
                            os.path.abspath(source)], cwd=staged) != 0:
            raise ToolError('wixl could not build %s' % installer)
    finally:
        shutil.rmtree(staged)
    fix_summary(installer, seconds)


def dated_copy(dist, files, seconds, folder):
    """A copy of ``files`` of ``dist`` in ``folder``, each modified at ``seconds``: the installer's
    cabinet records every file's modification time, which a build gives its own."""
    if os.path.exists(folder):
        shutil.rmtree(folder)
    for name in files:
        target = os.path.join(folder, *name.split('/'))
        if not os.path.isdir(os.path.dirname(target)):
            os.makedirs(os.path.dirname(target))
        shutil.copyfile(os.path.join(dist, *name.split('/')), target)
        os.utime(target, (seconds, seconds))
    return folder


def main(argv=None):
    options = common.parse_options(
        TOOL, argv, '%prog --dist DIST --version VERSION --output DIR --date SECONDS',
        'Package the Windows distribution folder as a .zip and an .msi.',
        [('dist', dict(help='the distribution folder')),
         ('version', dict(help='the version of the packages')),
         ('date', dict(type='int', help="the installer's time, in seconds since 1970")),
         ('output', dict(help='the folder to write the packages in'))],
        ('dist', 'version', 'output', 'date'))
    return common.run_tool(TOOL, lambda: package(
        os.path.abspath(options.dist), options.version, options.date, options.output))


if __name__ == '__main__':
    sys.exit(main())

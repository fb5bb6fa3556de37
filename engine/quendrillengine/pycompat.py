"""The compatibility importer: serves the engine archive pycompat27.pyd.

The launcher puts ``compat`` first in ``sys.path_hooks`` and the path of
pycompat27.pyd in the program directory first in ``sys.path``.  The import
machinery then calls ``compat`` with every path entry it has not met yet;
``compat`` answers with a zip importer for the engine archive and raises
ImportError for anything else, so that the next hook gets its turn.
"""

import os
import zipimport

ARCHIVE_NAME = 'pycompat27.pyd'

__all__ = ['compat', 'ARCHIVE_NAME']


def compat(path):
    """PEP 302 path hook.  Returns a zipimport.zipimporter for a path entry
    whose last component is ARCHIVE_NAME and which is a sound zip archive;
    raises ImportError for every other entry."""
    if not isinstance(path, basestring) or os.path.basename(path) != ARCHIVE_NAME:
        raise ImportError('not the engine archive: %r' % (path,))
    if not os.path.isfile(path):
        raise ImportError('engine archive not found: %r' % (path,))
    # zipimporter reads only the archive's directory.  Check every member
    # against its checksum too: an importer for a damaged archive would be
    # cached for this entry and fail each import from it, whereas refusing
    # the archive leaves the entry to the hooks after this one.  zipfile is
    # not used for this: importing it costs more than the whole launch.
    try:
        importer = zipimport.zipimporter(path)
        damaged = _damaged_member(importer)
    except Exception as e:
        raise ImportError('engine archive %r is damaged: %s' % (path, e))
    if damaged is not None:
        raise ImportError('engine archive %r is damaged: bad member %r'
                          % (path, damaged))
    return importer


def _damaged_member(importer):
    """The name of the first member whose data does not match its CRC-32,
    or None.  The importer's table of contents maps each member to a tuple
    whose last field is the CRC-32 recorded in the archive."""
    import zlib
    for name, entry in sorted(importer._files.items()):
        if zlib.crc32(importer.get_data(name)) & 0xffffffff != entry[7] & 0xffffffff:
            return name
    return None

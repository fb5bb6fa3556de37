"""The compatibility importer: ``compat``, the path hook that serves the
engine archive pycompat27.pyd (see quendrillengine.archive_importer).

The launcher imports this module at every start.  Importing it pins the
distribution's library archives, so that a process goes on reading the
archives it started with whatever an upgrade puts at their paths.  The
importer's work lies in archive_importer, which the distribution ships
compiled only, so that no start spends time compiling it.
"""

from quendrillengine.archive_importer import (ARCHIVE_NAME, compat,
                                              pin_library_archives)

pin_library_archives()

__all__ = ['compat', 'ARCHIVE_NAME']

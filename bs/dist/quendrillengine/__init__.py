"""Start-up support of the Quendrill engine that ships as plain source.

The engine itself, the package Quendrill, ships compiled inside the archive
pycompat27.pyd next to the program; pycompat makes that archive importable.
"""

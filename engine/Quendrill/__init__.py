"""The Quendrill streaming engine (stand-in build).

The distribution ships this package only as compiled modules inside the
archive pycompat27.pyd, which quendrillengine.pycompat serves to the import
machinery; the build adds the generated module Quendrill.version.
"""

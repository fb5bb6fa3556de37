# Empty compiler generated dependencies file for quendrill.
# This may be replaced when dependencies are built.

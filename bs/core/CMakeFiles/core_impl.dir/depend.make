# Empty dependencies file for core_impl.
# This may be replaced when dependencies are built.

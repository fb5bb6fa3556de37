# Empty custom commands generated dependencies file for engine_dist.
# This may be replaced when dependencies are built.

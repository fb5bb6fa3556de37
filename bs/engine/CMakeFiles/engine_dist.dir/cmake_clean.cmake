file(REMOVE_RECURSE
  "../dist/pycompat27.pyd"
  "CMakeFiles/engine_dist"
)

# Per-language clean rules from dependency scanning.
foreach(lang )
  include(CMakeFiles/engine_dist.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()

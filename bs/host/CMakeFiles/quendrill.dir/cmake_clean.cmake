file(REMOVE_RECURSE
  "../dist/quendrill"
  "../dist/quendrill.pdb"
  "CMakeFiles/quendrill.dir/quendrill.cpp.o"
  "CMakeFiles/quendrill.dir/quendrill.cpp.o.d"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/quendrill.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()

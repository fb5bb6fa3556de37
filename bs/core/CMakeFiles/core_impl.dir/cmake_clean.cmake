file(REMOVE_RECURSE
  "CMakeFiles/core_impl.dir/launcher/common.cpp.o"
  "CMakeFiles/core_impl.dir/launcher/common.cpp.o.d"
  "CMakeFiles/core_impl.dir/launcher/dispatch.cpp.o"
  "CMakeFiles/core_impl.dir/launcher/dispatch.cpp.o.d"
  "CMakeFiles/core_impl.dir/launcher/environment.cpp.o"
  "CMakeFiles/core_impl.dir/launcher/environment.cpp.o.d"
  "CMakeFiles/core_impl.dir/launcher/reports.cpp.o"
  "CMakeFiles/core_impl.dir/launcher/reports.cpp.o.d"
  "CMakeFiles/core_impl.dir/launcher/scan.cpp.o"
  "CMakeFiles/core_impl.dir/launcher/scan.cpp.o.d"
  "CMakeFiles/core_impl.dir/main.cpp.o"
  "CMakeFiles/core_impl.dir/main.cpp.o.d"
  "CMakeFiles/core_impl.dir/run.cpp.o"
  "CMakeFiles/core_impl.dir/run.cpp.o.d"
  "CMakeFiles/core_impl.dir/support/console.cpp.o"
  "CMakeFiles/core_impl.dir/support/console.cpp.o.d"
  "CMakeFiles/core_impl.dir/support/exception_state.cpp.o"
  "CMakeFiles/core_impl.dir/support/exception_state.cpp.o.d"
  "CMakeFiles/core_impl.dir/support/imports.cpp.o"
  "CMakeFiles/core_impl.dir/support/imports.cpp.o.d"
  "CMakeFiles/core_impl.dir/support/traceback.cpp.o"
  "CMakeFiles/core_impl.dir/support/traceback.cpp.o.d"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/core_impl.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()


# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/core/launcher/common.cpp" "core/CMakeFiles/core_impl.dir/launcher/common.cpp.o" "gcc" "core/CMakeFiles/core_impl.dir/launcher/common.cpp.o.d"
  "/work/main/core/launcher/dispatch.cpp" "core/CMakeFiles/core_impl.dir/launcher/dispatch.cpp.o" "gcc" "core/CMakeFiles/core_impl.dir/launcher/dispatch.cpp.o.d"
  "/work/main/core/launcher/environment.cpp" "core/CMakeFiles/core_impl.dir/launcher/environment.cpp.o" "gcc" "core/CMakeFiles/core_impl.dir/launcher/environment.cpp.o.d"
  "/work/main/core/launcher/reports.cpp" "core/CMakeFiles/core_impl.dir/launcher/reports.cpp.o" "gcc" "core/CMakeFiles/core_impl.dir/launcher/reports.cpp.o.d"
  "/work/main/core/launcher/scan.cpp" "core/CMakeFiles/core_impl.dir/launcher/scan.cpp.o" "gcc" "core/CMakeFiles/core_impl.dir/launcher/scan.cpp.o.d"
  "/work/main/core/main.cpp" "core/CMakeFiles/core_impl.dir/main.cpp.o" "gcc" "core/CMakeFiles/core_impl.dir/main.cpp.o.d"
  "/work/main/core/run.cpp" "core/CMakeFiles/core_impl.dir/run.cpp.o" "gcc" "core/CMakeFiles/core_impl.dir/run.cpp.o.d"
  "/work/main/core/support/console.cpp" "core/CMakeFiles/core_impl.dir/support/console.cpp.o" "gcc" "core/CMakeFiles/core_impl.dir/support/console.cpp.o.d"
  "/work/main/core/support/exception_state.cpp" "core/CMakeFiles/core_impl.dir/support/exception_state.cpp.o" "gcc" "core/CMakeFiles/core_impl.dir/support/exception_state.cpp.o.d"
  "/work/main/core/support/imports.cpp" "core/CMakeFiles/core_impl.dir/support/imports.cpp.o" "gcc" "core/CMakeFiles/core_impl.dir/support/imports.cpp.o.d"
  "/work/main/core/support/traceback.cpp" "core/CMakeFiles/core_impl.dir/support/traceback.cpp.o" "gcc" "core/CMakeFiles/core_impl.dir/support/traceback.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")

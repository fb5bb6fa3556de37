# _sqlite3, with SQLite 3.40.1 from Debian's source package: the release's sources with the fixes
# that Debian takes from SQLite's own tree (its other patches concern its packaging for Linux). The
# release's makefile writes the single source file sqlite3.c with tools of its own, built for this
# machine, and Tcl (tclsh, which tools/install-windows-deps installs); MinGW-w64 compiles that.
include("${CMAKE_CURRENT_LIST_DIR}/debian-sources.cmake")
debian_source(sqlite3_3.40.1.orig.tar.xz sqlite_archive)
debian_source(sqlite3_3.40.1-2+deb12u2.debian.tar.xz sqlite_debian_archive)
set(sqlite_fixes
  41-fix_a_bug_in_the_NOT_NULL-IS_NULL_optimization.patch 42-CVE-2025-6965.patch
  0001-Fix-a-buffer-overread-in-the-sessions-extension-that.patch
  0002-Avoid-a-stack-overflow-that-could-be-caused-by-a-rec.patch
  0003-Fix-a-technically-undefined-signed-integer-overflow-.patch)
set(sqlite_unpacked "${CMAKE_CURRENT_BINARY_DIR}/sqlite")
set(sqlite_source "${sqlite_unpacked}/sqlite3-3.40.1")
set(sqlite_stamp "${sqlite_archive} ${sqlite_debian_archive} ${sqlite_fixes}")
if(EXISTS "${sqlite_unpacked}/stamp")
  file(READ "${sqlite_unpacked}/stamp" sqlite_unpacked_stamp)
endif()
if(NOT sqlite_unpacked_stamp STREQUAL sqlite_stamp)
  file(REMOVE_RECURSE "${sqlite_unpacked}")
  file(ARCHIVE_EXTRACT INPUT "${sqlite_archive}" DESTINATION "${sqlite_unpacked}")
  file(ARCHIVE_EXTRACT INPUT "${sqlite_debian_archive}" DESTINATION "${sqlite_unpacked}")
  foreach(fix IN LISTS sqlite_fixes)
    execute_process(COMMAND patch -p1 -s -i "${sqlite_unpacked}/debian/patches/${fix}"
                    WORKING_DIRECTORY "${sqlite_source}" RESULT_VARIABLE fix_result)
    if(NOT fix_result EQUAL 0)
      message(FATAL_ERROR "Debian's ${fix} does not apply to ${sqlite_archive}")
    endif()
  endforeach()
  file(WRITE "${sqlite_unpacked}/stamp" "${sqlite_stamp}")
endif()

find_program(QUENDRILL_TCLSH tclsh REQUIRED)
find_program(QUENDRILL_BUILD_MAKE NAMES make gmake REQUIRED)
find_program(QUENDRILL_BUILD_CC NAMES cc gcc REQUIRED)
set(amalgamation "${CMAKE_CURRENT_BINARY_DIR}/sqlite-amalgamation")
file(MAKE_DIRECTORY "${amalgamation}")
add_custom_command(OUTPUT "${amalgamation}/sqlite3.c" "${amalgamation}/sqlite3.h"
  COMMAND "${CMAKE_COMMAND}" -E env --unset=MAKEFLAGS --unset=MFLAGS
          "${QUENDRILL_BUILD_MAKE}" -s -f "${sqlite_source}/Makefile.linux-gcc" "TOP=${sqlite_source}"
          "BCC=${QUENDRILL_BUILD_CC} -O0" "TCC=${QUENDRILL_BUILD_CC} -O0" sqlite3.c
  WORKING_DIRECTORY "${amalgamation}"
  DEPENDS "${sqlite_unpacked}/stamp"
  COMMENT "Writing SQLite's single source file"
  VERBATIM)
add_library(sqlite3_library STATIC "${amalgamation}/sqlite3.c")
target_include_directories(sqlite3_library PUBLIC "${amalgamation}")
target_compile_options(sqlite3_library PRIVATE -O2 -w "-ffile-prefix-map=${amalgamation}/=sqlite3/")

list(APPEND extension_modules _sqlite3)
set(_sqlite3_sources "")
foreach(name IN ITEMS cache connection cursor microprotocols module prepare_protocol row statement util)
  list(APPEND _sqlite3_sources "${src}/Modules/_sqlite/${name}.c")
endforeach()
set(_sqlite3_libraries sqlite3_library)
set(_sqlite3_definitions "MODULE_NAME=\"sqlite3\"")

# The interpreter in the distribution folder, installation and packages.
#
# ${QUENDRILL_DIST_DIR}/lib holds the interpreter library, the standard-library modules the engine
# needs (compiled, in one zip archive), their extension modules and the interpreter's licence, so
# that the folder runs on a machine without Python 2.

include(${CMAKE_CURRENT_LIST_DIR}/EngineModules.cmake)

# The release's identity: the command users type (the program's file name, and so the basename of
# sys.argv[0]), and the package's name, version, maintainer, description and home page.
set(QUENDRILL_PROGRAM_NAME "quendrill" CACHE STRING "The installed program's name: the command users type")
set(QUENDRILL_PACKAGE_NAME "quendrill" CACHE STRING "The name of the packages")
# Empty by default, not the project's version: a cached copy of that would outlive a change to it.
set(QUENDRILL_PACKAGE_VERSION "" CACHE STRING "The version of the packages (empty: the project's)")
set(package_version "${QUENDRILL_PACKAGE_VERSION}")
if(package_version STREQUAL "")
  set(package_version "${PROJECT_VERSION}")
endif()
set(QUENDRILL_MAINTAINER "Quendrill maintainers <maintainers@quendrill.invalid>" CACHE STRING
    "Maintainer named in the packages")
set(QUENDRILL_DESCRIPTION_SUMMARY "launcher of the quendrill streaming engine" CACHE STRING
    "The packages' one-line description")
# A cache entry keeps only the first line of a value (CMake cuts it when it writes the cache), so the
# project's own text, of several lines, is not the entry's default: a later configure would read it cut.
set(QUENDRILL_DESCRIPTION "" CACHE STRING "The packages' longer description, one line (empty: the project's own)")
set(QUENDRILL_HOMEPAGE "" CACHE STRING "The home page named in the packages (none by default)")
if(NOT QUENDRILL_PROGRAM_NAME MATCHES "^[A-Za-z0-9][A-Za-z0-9._+-]*$")
  message(FATAL_ERROR "QUENDRILL_PROGRAM_NAME must be a file name of letters, digits and ._+-: ${QUENDRILL_PROGRAM_NAME}")
endif()
if(NOT QUENDRILL_PACKAGE_NAME MATCHES "^[a-z0-9][a-z0-9.+-]+$")
  message(FATAL_ERROR "QUENDRILL_PACKAGE_NAME must be a Debian package name (lower case letters, digits and .+-): ${QUENDRILL_PACKAGE_NAME}")
endif()
set_target_properties(quendrill PROPERTIES OUTPUT_NAME "${QUENDRILL_PROGRAM_NAME}")
# The name the program and the host use in their messages and usage text.
foreach(target IN ITEMS quendrill quendrill-host)
  target_compile_definitions(${target} PRIVATE "QUENDRILL_PROGRAM_NAME=\"${QUENDRILL_PROGRAM_NAME}\"")
endforeach()

set(interpreter_dir "${QUENDRILL_DIST_DIR}/${QUENDRILL_LAYOUT_LIB}")
set(interpreter_stamp "${CMAKE_BINARY_DIR}/interpreter-dist.stamp")
quendrill_tool(interpreter_bundler "${Python2_EXECUTABLE}" bundle)
# Every file of the engine's packages is bundled, and what QUENDRILL_DATA adds; the engine path
# folders may be large, so a change there takes a new configure (or touching a file of the engine)
# to be seen.
file(GLOB_RECURSE interpreter_engine_sources CONFIGURE_DEPENDS "${QUENDRILL_ENGINE_DIR}/*")
foreach(item IN LISTS QUENDRILL_DATA)
  string(REGEX REPLACE "^[^=]*=" "" added_path "${item}")
  if(IS_DIRECTORY "${added_path}")
    file(GLOB_RECURSE added_files CONFIGURE_DEPENDS "${added_path}/*")
    list(APPEND interpreter_engine_sources ${added_files})
  else()
    list(APPEND interpreter_engine_sources "${added_path}")
  endif()
endforeach()
list(FILTER interpreter_engine_sources EXCLUDE REGEX "(\\.py[co]|/__pycache__/.*)$")

# A makefile does not rerun a command whose options changed: the bundle depends on a file that holds
# them, rewritten only when they change.
string(REPLACE ";" "\n" bundle_options_text
       "${QUENDRILL_PROGRAM_NAME};${bundle_module_options};${engine_file_options}")
file(WRITE "${CMAKE_BINARY_DIR}/bundle-options.txt.new" "${bundle_options_text}\n")
configure_file("${CMAKE_BINARY_DIR}/bundle-options.txt.new" "${CMAKE_BINARY_DIR}/bundle-options.txt" COPYONLY)

add_custom_command(OUTPUT "${interpreter_stamp}"
  COMMAND ${interpreter_bundler}
          --library "$<TARGET_FILE:Python2::Python>"
          --engine "${QUENDRILL_ENGINE_DIR}"
          --compat "${PROJECT_SOURCE_DIR}/engine/quendrillengine"
          --modes "${QUENDRILL_MODES_MODULE}"
          --output "${interpreter_dir}"
          --program-name "${QUENDRILL_PROGRAM_NAME}"
          --library-cache "${CMAKE_BINARY_DIR}/library-lookups.txt"
          ${bundle_module_options} ${engine_file_options}
  COMMAND "${CMAKE_COMMAND}" -E touch "${interpreter_stamp}"
  DEPENDS ${quendrill_tools_sources} "${CMAKE_BINARY_DIR}/bundle-options.txt"
          "${QUENDRILL_MODES_MODULE}" ${interpreter_engine_sources} ${quendrill_compat_sources}
  COMMENT "Bundling the interpreter in ${interpreter_dir}"
  VERBATIM)
add_custom_target(interpreter_dist ALL DEPENDS "${interpreter_stamp}")
add_dependencies(interpreter_dist quendrill_modes)

# Installation: the distribution folder under <prefix>/${QUENDRILL_INSTALL_DIR}, and a relative
# link to the program in <prefix>/bin.
include(GNUInstallDirs)
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(runnable OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS quendrill RUNTIME DESTINATION "${QUENDRILL_INSTALL_DIR}" PERMISSIONS ${runnable})
install(TARGETS core LIBRARY DESTINATION "${QUENDRILL_INSTALL_DIR}" PERMISSIONS ${readable})
install(TARGETS quendrill-host LIBRARY DESTINATION "${QUENDRILL_INSTALL_DIR}/${QUENDRILL_LAYOUT_HOST_LIBRARY_FOLDER}"
        PERMISSIONS ${readable})
install(DIRECTORY "${interpreter_dir}" DESTINATION "${QUENDRILL_INSTALL_DIR}"
        FILE_PERMISSIONS ${readable} DIRECTORY_PERMISSIONS ${runnable}
        PATTERN "libquendrill-host.so" EXCLUDE)

file(RELATIVE_PATH program_link_target "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${QUENDRILL_INSTALL_DIR}/${QUENDRILL_PROGRAM_NAME}")
set(program_link "${CMAKE_BINARY_DIR}/install-links/${QUENDRILL_PROGRAM_NAME}")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/install-links")
file(CREATE_LINK "${program_link_target}" "${program_link}" SYMBOLIC)
install(FILES "${program_link}" DESTINATION "${CMAKE_INSTALL_BINDIR}")

# Packages: a .tar.gz of the installed tree and a Debian package, both written below the build folder.
configure_file("${PROJECT_SOURCE_DIR}/packaging/copyright" "${CMAKE_BINARY_DIR}/package-doc/copyright" COPYONLY)
configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog" "${CMAKE_BINARY_DIR}/package-doc/changelog" @ONLY)
# -n: no name or time in its header; -k: the input stays, as configure_file left it.
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/package-doc/changelog.gz"
  COMMAND gzip -9nkf "${CMAKE_BINARY_DIR}/package-doc/changelog"
  DEPENDS "${CMAKE_BINARY_DIR}/package-doc/changelog"
  COMMENT "Compressing the package's changelog"
  VERBATIM)
add_custom_target(package_doc ALL DEPENDS "${CMAKE_BINARY_DIR}/package-doc/changelog.gz")
install(FILES "${CMAKE_BINARY_DIR}/package-doc/copyright" "${CMAKE_BINARY_DIR}/package-doc/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${QUENDRILL_PACKAGE_NAME}" PERMISSIONS ${readable})
configure_file("${PROJECT_SOURCE_DIR}/packaging/lintian-overrides" "${CMAKE_BINARY_DIR}/package-doc/lintian-overrides" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/package-doc/lintian-overrides" RENAME "${QUENDRILL_PACKAGE_NAME}"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" PERMISSIONS ${readable})

# Package timestamps are the commit's (cmake/CommitDate.cmake).
configure_file("${PROJECT_SOURCE_DIR}/packaging/cpack-project.cmake.in"
               "${CMAKE_BINARY_DIR}/cpack-project.cmake" @ONLY)

set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/cpack-project.cmake")
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_PACKAGE_NAME "${QUENDRILL_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${package_version}")
set(CPACK_PACKAGE_VENDOR "Quendrill")
set(CPACK_PACKAGE_CONTACT "${QUENDRILL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${QUENDRILL_DESCRIPTION_SUMMARY}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
if(QUENDRILL_DESCRIPTION STREQUAL "")
  set(CPACK_PACKAGE_DESCRIPTION "Starts the quendrill peer-to-peer streaming engine in one of its modes,
and answers its version and the infohash of a torrent file. The package
carries its own Python 2 interpreter in ${CPACK_PACKAGING_INSTALL_PREFIX}/${QUENDRILL_INSTALL_DIR}.")
else()
  set(CPACK_PACKAGE_DESCRIPTION "${QUENDRILL_DESCRIPTION}")
endif()
if(QUENDRILL_HOMEPAGE)
  set(CPACK_PACKAGE_HOMEPAGE_URL "${QUENDRILL_HOMEPAGE}")
endif()
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_PACKAGE_FILE_NAME "${QUENDRILL_PACKAGE_NAME}-${package_version}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The private libraries lie beside the extension modules that link them ($ORIGIN), which
# dpkg-shlibdeps follows; the system ones become dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${interpreter_dir}" "${QUENDRILL_DIST_DIR}/${QUENDRILL_LAYOUT_THIRD_PARTY_FOLDER}")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)

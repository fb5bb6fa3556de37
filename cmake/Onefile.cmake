# The single-file program: ${CMAKE_BINARY_DIR}/dist/quendrill, one executable that carries the
# program, a static interpreter with its extension modules and `core` built in, and, sealed behind
# its image, the standard-library and third-party modules, the extension modules not built in, the
# compatibility package and the engine archive.
#
# The interpreter is built from QUENDRILL_PYTHON_SOURCE by tools/build-python2 --static as the
# project is built, once per source archive and build steps: into a folder of QUENDRILL_PYTHON_CACHE
# named by the tool's key for them, which every build folder shares.

set(QUENDRILL_PYTHON_SOURCE "${PROJECT_SOURCE_DIR}/../shared/python/Python-2.7.18.tar.xz" CACHE FILEPATH
    "Source archive of the interpreter built into the single-file program")
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(onefile_default_cache "$ENV{XDG_CACHE_HOME}/quendrill")
else()
  set(onefile_default_cache "$ENV{HOME}/.cache/quendrill")
endif()
set(QUENDRILL_PYTHON_CACHE "${onefile_default_cache}" CACHE PATH
    "Folder of the static interpreters built for single-file programs, shared by build folders")
get_filename_component(onefile_python_source "${QUENDRILL_PYTHON_SOURCE}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
set(onefile_python_tool "${PROJECT_SOURCE_DIR}/tools/build-python2")
# The key names the archive, the tool and its patch: a change to any of them takes a new configure,
# and so a new folder of the cache.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${onefile_python_source}" "${onefile_python_tool}" "${PROJECT_SOURCE_DIR}/tools/python2-static.patch")
execute_process(COMMAND "${onefile_python_tool}" --key "${onefile_python_source}" --static
                OUTPUT_VARIABLE onefile_python_key OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE onefile_key_result)
if(NOT onefile_key_result EQUAL 0)
  message(FATAL_ERROR "${onefile_python_tool} cannot name a build of ${onefile_python_source}")
endif()
get_filename_component(onefile_python_name "${onefile_python_source}" NAME)
string(REGEX REPLACE "\\.tar(\\.[a-z0-9]+)?$|\\.tgz$" "" onefile_python_name "${onefile_python_name}")
if(NOT onefile_python_name MATCHES "^Python-([0-9]+)\\.([0-9]+)")
  message(FATAL_ERROR "QUENDRILL_PYTHON_SOURCE must be a release's archive, Python-X.Y.Z.tar.*: ${onefile_python_source}")
endif()
set(onefile_python_version "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
set(onefile_python_dir "${QUENDRILL_PYTHON_CACHE}/${onefile_python_name}-static-${onefile_python_key}")
# (2.6 installs no python2 link)
set(QUENDRILL_ONEFILE_PYTHON "${onefile_python_dir}/bin/python")
message(STATUS "Single-file program: Python ${onefile_python_version} from ${onefile_python_source}, built in ${onefile_python_dir}")

# Built as the project is built; the build folder uses it through the imported target
# onefile_python, whose files are staged in onefile_python_stage (cmake/BuildStaticPython.cmake).
set(onefile_python_stage "${CMAKE_BINARY_DIR}/static-python")
set(onefile_python_include "${onefile_python_stage}/include")
set(onefile_python_library "${onefile_python_stage}/libpython${onefile_python_version}.a")
set(onefile_python_libraries "${onefile_python_stage}/link-libraries.rsp")
set(onefile_python_stamp "${onefile_python_stage}/built.stamp")
# Another source or cache makes another folder: the staged files then follow it.
file(CONFIGURE OUTPUT "${onefile_python_stage}/prefix.txt" CONTENT "${onefile_python_dir}\n")
add_custom_command(OUTPUT "${onefile_python_stamp}"
  COMMAND "${CMAKE_COMMAND}" -D "TOOL=${onefile_python_tool}" -D "SOURCE=${onefile_python_source}"
          -D "PREFIX=${onefile_python_dir}" -D "VERSION=${onefile_python_version}"
          -D "STAGE=${onefile_python_stage}" -D "LIBRARY_DIRS=${CMAKE_C_IMPLICIT_LINK_DIRECTORIES}"
          -D "STAMP=${onefile_python_stamp}" -P "${PROJECT_SOURCE_DIR}/cmake/BuildStaticPython.cmake"
  DEPENDS "${onefile_python_source}" "${onefile_python_tool}" "${PROJECT_SOURCE_DIR}/tools/python2-static.patch"
          "${PROJECT_SOURCE_DIR}/cmake/BuildStaticPython.cmake" "${onefile_python_stage}/prefix.txt"
  BYPRODUCTS "${onefile_python_library}" "${onefile_python_libraries}"
  COMMENT "Static interpreter for the single file"
  VERBATIM)
add_custom_target(onefile_python_build DEPENDS "${onefile_python_stamp}")
# An imported target's include folder must exist when the project is generated.
file(MAKE_DIRECTORY "${onefile_python_include}")
add_library(onefile_python STATIC IMPORTED)
set_target_properties(onefile_python PROPERTIES
  IMPORTED_LOCATION "${onefile_python_library}"
  INTERFACE_INCLUDE_DIRECTORIES "${onefile_python_include}"
  # The compiler names its headers by the version alone.
  INTERFACE_COMPILE_OPTIONS "-ffile-prefix-map=${onefile_python_include}=python${onefile_python_version}"
  INTERFACE_LINK_LIBRARIES "-Wl,@${onefile_python_libraries};m;dl;pthread;util")
add_dependencies(onefile_python onefile_python_build)

set(onefile_link_options -static-libstdc++ -static-libgcc -Wl,--as-needed)
# host/onefile_folders.cpp stands between the whole program and these calls.
set(onefile_wrapped_calls open open64 fopen fopen64 stat stat64 lstat lstat64 access opendir readlink chdir dlopen)
# host/onefile.cpp populates the interpreter's arenas as they are mapped.
list(APPEND onefile_wrapped_calls mmap64)
list(TRANSFORM onefile_wrapped_calls PREPEND "-Wl,--wrap=" OUTPUT_VARIABLE onefile_wrap_options)

# The module's own sources, compiled against the static interpreter's headers.
get_target_property(onefile_core_sources core_impl SOURCES)
list(TRANSFORM onefile_core_sources PREPEND "${PROJECT_SOURCE_DIR}/core/")
add_library(core_builtin OBJECT ${onefile_core_sources})
target_include_directories(core_builtin PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(core_builtin PUBLIC quendrill_generated)
target_compile_options(core_builtin PRIVATE -fno-exceptions -fno-rtti)
# The interpreter's usage requirements come after the build settings: its headers' name, mapped
# within the build folder, overrides the build folder's.
quendrill_apply_build_settings(core_builtin)
target_link_libraries(core_builtin PUBLIC onefile_python)

# The modules every start imports, as code objects built in (quendrilltools.prebuild), compiled
# by the static interpreter as its frozen modules are.
set(onefile_dir "${CMAKE_BINARY_DIR}/onefile")
set(onefile_prebuilt_source "${onefile_dir}/prebuilt_modules.c")
quendrill_prebuilt_modules("${onefile_prebuilt_source}" "${QUENDRILL_ONEFILE_PYTHON}"
                           "Prebuilding the modules every start of the single file imports"
                           DEPENDS "${onefile_python_library}")

# The program image: everything but the payload. Stripped, so that it names no build folder. Its
# build ID, a hash of its bytes, is what the payload's seal binds it to.
add_executable(quendrill_onefile_image
  "${PROJECT_SOURCE_DIR}/host/onefile.cpp"
  "${PROJECT_SOURCE_DIR}/host/onefile_folders.cpp"
  "${PROJECT_SOURCE_DIR}/host/onefile_payload.cpp"
  "${PROJECT_SOURCE_DIR}/host/onefile_image_elf.cpp"
  "${PROJECT_SOURCE_DIR}/host/payload_bytes.cpp"
  "${PROJECT_SOURCE_DIR}/host/payload_extensions.cpp"
  "${PROJECT_SOURCE_DIR}/host/host.cpp"
  "${PROJECT_SOURCE_DIR}/host/prebuilt_importer.cpp"
  "${PROJECT_SOURCE_DIR}/host/prefault.cpp"
  "${onefile_prebuilt_source}"
  "${PROJECT_SOURCE_DIR}/host/program_start.cpp"
  "${PROJECT_SOURCE_DIR}/host/program_usage.cpp")
add_dependencies(quendrill_onefile_image quendrill_modes)
quendrill_apply_build_settings(quendrill_onefile_image)
target_link_libraries(quendrill_onefile_image PRIVATE core_builtin onefile_python)
# The interpreter's functions and data are exported, for the extension modules it loads from its
# payload; nothing else is.
target_link_options(quendrill_onefile_image PRIVATE ${onefile_link_options} ${onefile_wrap_options} -s
                    -Wl,--build-id=sha1 "-Wl,--dynamic-list=${PROJECT_SOURCE_DIR}/host/onefile_exports.list")
quendrill_link_map(quendrill_onefile_image)
set_property(TARGET quendrill_onefile_image APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/host/onefile_exports.list")
# The image's relative relocations (type objects, method tables, built-in code objects: some 57,000)
# packed as bitmaps: the loader reads 1.4 MB less of the image, and those pages are no longer
# resident. The image already needs the C library that reads them (glibc 2.36).
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" QUENDRILL_LINKER_PACKS_RELOCATIONS)
if(QUENDRILL_LINKER_PACKS_RELOCATIONS)
  target_link_options(quendrill_onefile_image PRIVATE "-Wl,-z,pack-relative-relocs")
endif()
target_compile_definitions(quendrill_onefile_image PRIVATE "QUENDRILL_PROGRAM_NAME=\"${QUENDRILL_PROGRAM_NAME}\"")
set_target_properties(quendrill_onefile_image PROPERTIES
  OUTPUT_NAME quendrill-image RUNTIME_OUTPUT_DIRECTORY "${onefile_dir}")

# An interpreter with `core` built in, as the single file has it, for the module's tests.
add_executable(quendrill_builtin_python "${PROJECT_SOURCE_DIR}/tests/onefile/builtin_python.cpp")
quendrill_apply_build_settings(quendrill_builtin_python)
target_link_libraries(quendrill_builtin_python PRIVATE core_builtin onefile_python)
target_link_options(quendrill_builtin_python PRIVATE ${onefile_link_options})
set_target_properties(quendrill_builtin_python PROPERTIES
  OUTPUT_NAME python-with-core RUNTIME_OUTPUT_DIRECTORY "${onefile_dir}")

# The payload: what the distribution folder carries for the engine in QUENDRILL_ENGINE_DIR and the
# QUENDRILL_ENGINE_PATH folders, compiled by the static interpreter, with the extension modules the
# interpreter does not have built in but those of QUENDRILL_LEFT_OUT_MODULES; and its manifest.
# Built on every build, so that the revision it records is current; the tools rewrite an output only
# when its bytes change.
set(QUENDRILL_ONEFILE "${CMAKE_BINARY_DIR}/dist/${QUENDRILL_PROGRAM_NAME}")
set(onefile_archive "${onefile_dir}/${QUENDRILL_LAYOUT_ENGINE_ARCHIVE}")
set(QUENDRILL_ONEFILE_MANIFEST "${onefile_dir}/manifest.txt")
# The notices of what the image links in and the payload carries, which the package carries.
set(onefile_licences "${onefile_dir}/${QUENDRILL_LAYOUT_NOTICE_FOLDER_NAME}")
set(onefile_left_out_options "")
foreach(module IN LISTS QUENDRILL_LEFT_OUT_MODULES)
  list(APPEND onefile_left_out_options --left-out-module "${module}")
endforeach()
quendrill_tool(onefile_make_engine_archive "${QUENDRILL_ONEFILE_PYTHON}" engine_archive)
quendrill_tool(onefile_make_onefile "${QUENDRILL_ONEFILE_PYTHON}" onefile)
add_custom_target(quendrill_onefile ALL
  COMMAND ${onefile_make_engine_archive}
          --engine "${QUENDRILL_ENGINE_DIR}" --version "${PROJECT_VERSION}"
          --output "${onefile_archive}" ${engine_file_options}
  COMMAND ${onefile_make_onefile}
          --image "$<TARGET_FILE:quendrill_onefile_image>"
          --engine "${QUENDRILL_ENGINE_DIR}" --compat "${PROJECT_SOURCE_DIR}/engine/quendrillengine"
          --modes "${QUENDRILL_MODES_MODULE}" --archive "${onefile_archive}"
          --folder-extensions "${QUENDRILL_DIST_DIR}/${QUENDRILL_LAYOUT_EXTENSION_FOLDER}"
          --output "${QUENDRILL_ONEFILE}" --manifest "${QUENDRILL_ONEFILE_MANIFEST}"
          --library-cache "${onefile_dir}/library-lookups.txt"
          --licences "${onefile_licences}" --link-map "${QUENDRILL_LINK_MAP_DIR}/quendrill_onefile_image.map"
          ${bundle_module_options} ${engine_file_options} ${onefile_left_out_options}
  BYPRODUCTS "${QUENDRILL_ONEFILE}" "${QUENDRILL_ONEFILE_MANIFEST}" "${onefile_archive}"
  COMMENT "Single-file program ${QUENDRILL_ONEFILE}"
  VERBATIM)
add_dependencies(quendrill_onefile quendrill_onefile_image interpreter_dist quendrill_modes onefile_python_build)

# The package: the single file, its manifest, its licences and a short README in a .tar.gz, dated by
# the commit.
set(QUENDRILL_ONEFILE_PACKAGE
    "${CMAKE_BINARY_DIR}/packages/${QUENDRILL_PACKAGE_NAME}-${package_version}-onefile-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}.tar.gz")
quendrill_tool(onefile_package "${QUENDRILL_ONEFILE_PYTHON}" package_onefile)
add_custom_target(quendrill_onefile_package ALL
  COMMAND "${CMAKE_COMMAND}" -D "SOURCE_DIR=${PROJECT_SOURCE_DIR}" -P "${PROJECT_SOURCE_DIR}/cmake/CommitDate.cmake" --
          ${onefile_package}
          --program "${QUENDRILL_ONEFILE}" --manifest "${QUENDRILL_ONEFILE_MANIFEST}" --program-name "${QUENDRILL_PROGRAM_NAME}" --readme "${PROJECT_SOURCE_DIR}/packaging/onefile-README"
          --licence "LICENSE-python.txt=${onefile_python_dir}/lib/python${onefile_python_version}/LICENSE.txt"
          --licence "copyright=${PROJECT_SOURCE_DIR}/packaging/copyright"
          --licences "${onefile_licences}" --output "${QUENDRILL_ONEFILE_PACKAGE}" --date
  BYPRODUCTS "${QUENDRILL_ONEFILE_PACKAGE}"
  COMMENT "Packing ${QUENDRILL_ONEFILE_PACKAGE}"
  VERBATIM)
add_dependencies(quendrill_onefile_package quendrill_onefile)

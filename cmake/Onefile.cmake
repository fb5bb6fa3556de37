# The single-file program: ${CMAKE_BINARY_DIR}/dist/quendrill, one executable that carries the
# program, a static interpreter with its extension modules and `core` built in, and, sealed behind
# its image, the standard-library and third-party modules, the compatibility package and the engine
# archive.
#
# The interpreter is built from QUENDRILL_PYTHON_SOURCE by tools/build-python2 --static as the
# project is configured, once per source archive and build steps: into a folder of
# QUENDRILL_PYTHON_CACHE named by the tool's key for them, which every build folder shares.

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
execute_process(COMMAND "${PROJECT_SOURCE_DIR}/tools/build-python2" --key "${onefile_python_source}" --static
                OUTPUT_VARIABLE onefile_python_key OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE onefile_key_result)
if(NOT onefile_key_result EQUAL 0)
  message(FATAL_ERROR "tools/build-python2 cannot name a build of ${onefile_python_source}")
endif()
get_filename_component(onefile_python_name "${onefile_python_source}" NAME)
string(REGEX REPLACE "\\.tar(\\.[a-z0-9]+)?$|\\.tgz$" "" onefile_python_name "${onefile_python_name}")
set(onefile_python_dir "${QUENDRILL_PYTHON_CACHE}/${onefile_python_name}-static-${onefile_python_key}")
set(onefile_python_log "${onefile_python_dir}.log")
file(MAKE_DIRECTORY "${QUENDRILL_PYTHON_CACHE}")
# Build folders configured at the same time build it once: the others wait here, then find it.
file(LOCK "${onefile_python_dir}.lock" TIMEOUT 3600 RESULT_VARIABLE onefile_lock_result)
if(NOT onefile_lock_result EQUAL 0)
  message(FATAL_ERROR "cannot lock ${onefile_python_dir}.lock: ${onefile_lock_result}")
endif()
message(STATUS "Static interpreter from ${onefile_python_source} in ${onefile_python_dir} (a few minutes the first time)")
execute_process(COMMAND "${PROJECT_SOURCE_DIR}/tools/build-python2" "${onefile_python_source}" "${onefile_python_dir}" --static
                OUTPUT_FILE "${onefile_python_log}" ERROR_FILE "${onefile_python_log}"
                RESULT_VARIABLE onefile_python_result)
file(LOCK "${onefile_python_dir}.lock" RELEASE)
if(NOT onefile_python_result EQUAL 0)
  file(READ "${onefile_python_log}" onefile_python_output)
  message(FATAL_ERROR "${onefile_python_output}\nbuilding the static interpreter failed (log: ${onefile_python_log})")
endif()
# (2.6 installs no python2 link)
set(QUENDRILL_ONEFILE_PYTHON "${onefile_python_dir}/bin/python")
execute_process(COMMAND "${QUENDRILL_ONEFILE_PYTHON}" -E -S -c "import sys; sys.stdout.write('%d.%d' % sys.version_info[:2])"
                OUTPUT_VARIABLE onefile_python_version RESULT_VARIABLE onefile_version_result)
if(NOT onefile_version_result EQUAL 0)
  message(FATAL_ERROR "${QUENDRILL_ONEFILE_PYTHON} does not run")
endif()
set(onefile_python_include "${onefile_python_dir}/include/python${onefile_python_version}")
set(onefile_python_library "${onefile_python_dir}/lib/python${onefile_python_version}/config/libpython${onefile_python_version}.a")
message(STATUS "Single-file program: Python ${onefile_python_version}, ${onefile_python_library}")
# The libraries the built-in extension modules use (the -l options of Modules/Setup.local, which
# the interpreter's Makefile keeps), linked in from their static libraries.
file(STRINGS "${onefile_python_dir}/lib/python${onefile_python_version}/config/Makefile" onefile_module_libraries
     REGEX "^LOCALMODLIBS=")
string(REGEX MATCHALL "-l[A-Za-z0-9_.+-]+" onefile_module_libraries "${onefile_module_libraries}")
set(onefile_static_libraries)
foreach(option IN LISTS onefile_module_libraries)
  string(SUBSTRING "${option}" 2 -1 library)
  find_library(onefile_library_${library} NAMES lib${library}.a)
  if(NOT onefile_library_${library})
    message(FATAL_ERROR "lib${library}.a, which an extension module built into the interpreter links, is not installed")
  endif()
  list(APPEND onefile_static_libraries "${onefile_library_${library}}")
endforeach()
# Each once, where it is last named: a library comes after those that use it.
list(REVERSE onefile_static_libraries)
list(REMOVE_DUPLICATES onefile_static_libraries)
list(REVERSE onefile_static_libraries)

set(onefile_link_options -static-libstdc++ -static-libgcc -Wl,--as-needed)
set(onefile_system_libraries m dl pthread util)
# host/onefile_folders.cpp stands between the whole program and these calls.
set(onefile_wrapped_calls open open64 fopen fopen64 stat stat64 lstat lstat64 access opendir readlink chdir dlopen)
list(TRANSFORM onefile_wrapped_calls PREPEND "-Wl,--wrap=" OUTPUT_VARIABLE onefile_wrap_options)

# The module's own sources, compiled against the static interpreter's headers.
get_target_property(onefile_core_sources core_impl SOURCES)
list(TRANSFORM onefile_core_sources PREPEND "${PROJECT_SOURCE_DIR}/core/")
add_library(core_builtin OBJECT ${onefile_core_sources})
# As a system folder, like the shared interpreter's: its headers are not held to our warnings.
target_include_directories(core_builtin PUBLIC ${PROJECT_SOURCE_DIR})
target_include_directories(core_builtin SYSTEM PUBLIC "${onefile_python_include}")
target_compile_options(core_builtin PRIVATE -fno-exceptions -fno-rtti
                       "-ffile-prefix-map=${onefile_python_include}=python${onefile_python_version}")

# The modules every start imports, as code objects built in (tools/prebuild_modules.py), compiled
# by the static interpreter as its frozen modules are.
set(onefile_dir "${CMAKE_BINARY_DIR}/onefile")
set(onefile_prebuilt_source "${onefile_dir}/prebuilt_modules.c")
quendrill_prebuilt_modules("${onefile_prebuilt_source}" "${QUENDRILL_ONEFILE_PYTHON}"
                           "Prebuilding the modules every start of the single file imports")

# The program image: everything but the payload. Stripped, so that it names no build folder. Its
# build ID, a hash of its bytes, is what the payload's seal binds it to.
add_executable(quendrill_onefile_image
  "${PROJECT_SOURCE_DIR}/host/onefile.cpp"
  "${PROJECT_SOURCE_DIR}/host/onefile_folders.cpp"
  "${PROJECT_SOURCE_DIR}/host/onefile_payload.cpp"
  "${PROJECT_SOURCE_DIR}/host/payload_bytes.cpp"
  "${PROJECT_SOURCE_DIR}/host/payload_extensions.cpp"
  "${PROJECT_SOURCE_DIR}/host/host.cpp"
  "${PROJECT_SOURCE_DIR}/host/prebuilt_importer.cpp"
  "${onefile_prebuilt_source}"
  "${PROJECT_SOURCE_DIR}/host/program_start.cpp"
  "${PROJECT_SOURCE_DIR}/host/program_usage.cpp")
target_link_libraries(quendrill_onefile_image PRIVATE core_builtin "${onefile_python_library}"
                      ${onefile_static_libraries} ${onefile_system_libraries})
target_compile_options(quendrill_onefile_image PRIVATE
                       "-ffile-prefix-map=${onefile_python_include}=python${onefile_python_version}")
# The interpreter's functions and data are exported, for the extension modules it loads from its
# payload; nothing else is.
target_link_options(quendrill_onefile_image PRIVATE ${onefile_link_options} ${onefile_wrap_options} -s
                    -Wl,--build-id=sha1 "-Wl,--dynamic-list=${PROJECT_SOURCE_DIR}/host/onefile_exports.list")
set_property(TARGET quendrill_onefile_image APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/host/onefile_exports.list")
target_compile_definitions(quendrill_onefile_image PRIVATE "QUENDRILL_PROGRAM_NAME=\"${QUENDRILL_PROGRAM_NAME}\"")
set_target_properties(quendrill_onefile_image PROPERTIES
  OUTPUT_NAME quendrill-image RUNTIME_OUTPUT_DIRECTORY "${onefile_dir}")

# An interpreter with `core` built in, as the single file has it, for the module's tests.
add_executable(quendrill_builtin_python "${PROJECT_SOURCE_DIR}/tests/onefile/builtin_python.cpp")
target_link_libraries(quendrill_builtin_python PRIVATE core_builtin "${onefile_python_library}"
                      ${onefile_static_libraries} ${onefile_system_libraries})
target_link_options(quendrill_builtin_python PRIVATE ${onefile_link_options})
set_target_properties(quendrill_builtin_python PROPERTIES
  OUTPUT_NAME python-with-core RUNTIME_OUTPUT_DIRECTORY "${onefile_dir}")

# The payload: what the distribution folder carries for the engine in QUENDRILL_ENGINE_DIR and the
# QUENDRILL_ENGINE_PATH folders, compiled by the static interpreter, with the extension modules the
# interpreter does not have built in but those of QUENDRILL_LEFT_OUT_MODULES; and its manifest. Built on every build, so
# that the revision it records is current; the tools rewrite an output only when its bytes change.
set(QUENDRILL_ONEFILE "${CMAKE_BINARY_DIR}/dist/${QUENDRILL_PROGRAM_NAME}")
set(onefile_archive "${onefile_dir}/pycompat27.pyd")
set(QUENDRILL_ONEFILE_MANIFEST "${onefile_dir}/manifest.txt")
set(onefile_left_out_options "")
foreach(module IN LISTS QUENDRILL_LEFT_OUT_MODULES)
  list(APPEND onefile_left_out_options --left-out-module "${module}")
endforeach()
# -B: no compiled file is written into the source tree.
add_custom_target(quendrill_onefile ALL
  COMMAND "${QUENDRILL_ONEFILE_PYTHON}" -E -S -B "${PROJECT_SOURCE_DIR}/engine/tools/make_pycompat.py"
          --engine "${QUENDRILL_ENGINE_DIR}" --version "${PROJECT_VERSION}"
          --output "${onefile_archive}" ${engine_file_options}
  COMMAND "${QUENDRILL_ONEFILE_PYTHON}" -E -S -B "${PROJECT_SOURCE_DIR}/tools/make_onefile.py"
          --image "$<TARGET_FILE:quendrill_onefile_image>"
          --engine "${QUENDRILL_ENGINE_DIR}" --compat "${PROJECT_SOURCE_DIR}/engine/quendrillengine"
          --modes-header "${PROJECT_SOURCE_DIR}/core/modes.h" --archive "${onefile_archive}"
          --folder-extensions "${QUENDRILL_DIST_DIR}/lib/python${Python2_VERSION_MAJOR}.${Python2_VERSION_MINOR}/lib-dynload"
          --output "${QUENDRILL_ONEFILE}" --manifest "${QUENDRILL_ONEFILE_MANIFEST}"
          --library-cache "${onefile_dir}/library-lookups.txt"
          ${bundle_module_options} ${engine_file_options} ${onefile_left_out_options}
  BYPRODUCTS "${QUENDRILL_ONEFILE}" "${QUENDRILL_ONEFILE_MANIFEST}" "${onefile_archive}"
  COMMENT "Single-file program ${QUENDRILL_ONEFILE}"
  VERBATIM)
add_dependencies(quendrill_onefile quendrill_onefile_image interpreter_dist)

# The package: the single file, its manifest, its licences and a short README in a .tar.gz, dated by
# the commit.
set(QUENDRILL_ONEFILE_PACKAGE
    "${CMAKE_BINARY_DIR}/packages/${QUENDRILL_PACKAGE_NAME}-${QUENDRILL_PACKAGE_VERSION}-onefile-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}.tar.gz")
add_custom_target(quendrill_onefile_package ALL
  COMMAND "${QUENDRILL_ONEFILE_PYTHON}" -E -S -B "${PROJECT_SOURCE_DIR}/tools/package_onefile.py"
          --program "${QUENDRILL_ONEFILE}" --manifest "${QUENDRILL_ONEFILE_MANIFEST}" --program-name "${QUENDRILL_PROGRAM_NAME}" --readme "${PROJECT_SOURCE_DIR}/packaging/onefile-README"
          --licence "LICENSE-python.txt=${onefile_python_dir}/lib/python${onefile_python_version}/LICENSE.txt"
          --licence "copyright=${PROJECT_SOURCE_DIR}/packaging/copyright"
          --date "${QUENDRILL_SOURCE_DATE}" --output "${QUENDRILL_ONEFILE_PACKAGE}"
  BYPRODUCTS "${QUENDRILL_ONEFILE_PACKAGE}"
  COMMENT "Packing ${QUENDRILL_ONEFILE_PACKAGE}"
  VERBATIM)
add_dependencies(quendrill_onefile_package quendrill_onefile)

# The build tools, the package tools/quendrilltools, and what they define for the C++ code.

# A tool runs as a module from the folder that holds the package: -E leaves PYTHONPATH unread, and
# the interpreter looks in the folder it runs from first. -E -S: the tool sees the interpreter's
# own library alone, whatever the environment says; -B: it writes no compiled file into the source
# tree.
set(QUENDRILL_TOOLS_DIR "${PROJECT_SOURCE_DIR}/tools")
file(GLOB quendrill_tools_sources CONFIGURE_DEPENDS "${QUENDRILL_TOOLS_DIR}/quendrilltools/*.py")

# Sets `variable` to the command that runs quendrilltools.`tool` with the interpreter `python`.
function(quendrill_tool variable python tool)
  set(${variable} "${CMAKE_COMMAND}" -E chdir "${QUENDRILL_TOOLS_DIR}"
      "${python}" -E -S -B -m "quendrilltools.${tool}" PARENT_SCOPE)
endfunction()

# The compatibility package's modules, which the distribution ships compiled and several build steps
# read; its importer defines the engine archive's format and the compiled-module header.
file(GLOB quendrill_compat_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/engine/quendrillengine/*.py")

# The distribution's layout, for the build's own paths: written as the build is configured, and
# again whenever its definition changes.
quendrill_tool(write_layout "${Python2_EXECUTABLE}" layout)
set(quendrill_layout_variables "${CMAKE_BINARY_DIR}/quendrill_layout.cmake")
execute_process(COMMAND ${write_layout} --cmake "${quendrill_layout_variables}"
                        --python-version "${Python2_VERSION_MAJOR}.${Python2_VERSION_MINOR}"
                RESULT_VARIABLE layout_result)
if(NOT layout_result EQUAL 0)
  message(FATAL_ERROR "quendrilltools.layout could not write ${quendrill_layout_variables}")
endif()
include("${quendrill_layout_variables}")
get_filename_component(QUENDRILL_LAYOUT_HOST_LIBRARY_FOLDER "${QUENDRILL_LAYOUT_HOST_LIBRARY}" DIRECTORY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quendrill_tools_sources}
             "${PROJECT_SOURCE_DIR}/engine/quendrillengine/archive_importer.py")

# The distribution's layout and the single file's payload format, as C++ headers.
set(QUENDRILL_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(MAKE_DIRECTORY "${QUENDRILL_GENERATED_DIR}")
set(quendrill_generated_headers "")
foreach(definition IN ITEMS layout payload_format)
  set(header "${QUENDRILL_GENERATED_DIR}/quendrill_${definition}.h")
  quendrill_tool(write_header "${Python2_EXECUTABLE}" ${definition})
  add_custom_command(OUTPUT "${header}"
    COMMAND ${write_header} --header "${header}"
    DEPENDS ${quendrill_tools_sources} ${quendrill_compat_sources}
    COMMENT "Writing ${header}"
    VERBATIM)
  list(APPEND quendrill_generated_headers "${header}")
endforeach()
add_custom_target(quendrill_generated_headers DEPENDS ${quendrill_generated_headers})
add_library(quendrill_generated INTERFACE)
target_include_directories(quendrill_generated INTERFACE "${QUENDRILL_GENERATED_DIR}")
add_dependencies(quendrill_generated quendrill_generated_headers)

# The mode table and the modules the module imports by name, as the Python module the tools and the
# tests read, written by a program compiled from core/modes.h.
add_executable(quendrill_modes_module "${PROJECT_SOURCE_DIR}/core/modes_module.cpp")
target_include_directories(quendrill_modes_module PRIVATE "${PROJECT_SOURCE_DIR}")
set(QUENDRILL_MODES_MODULE "${QUENDRILL_GENERATED_DIR}/quendrill_modes.py")
add_custom_command(OUTPUT "${QUENDRILL_MODES_MODULE}"
  COMMAND quendrill_modes_module "${QUENDRILL_MODES_MODULE}"
  DEPENDS quendrill_modes_module
  COMMENT "Writing ${QUENDRILL_MODES_MODULE}"
  VERBATIM)
add_custom_target(quendrill_modes DEPENDS "${QUENDRILL_MODES_MODULE}")

# The linker writes a map of each of `targets` into ${QUENDRILL_LINK_MAP_DIR}/NAME.map: what
# quendrilltools.notices reads to know which libraries a release links in. (A target that copies
# another's link options writes its own map, under its own name.)
set(QUENDRILL_LINK_MAP_DIR "${CMAKE_BINARY_DIR}/link-maps")
file(MAKE_DIRECTORY "${QUENDRILL_LINK_MAP_DIR}")
function(quendrill_link_map)
  foreach(target IN LISTS ARGN)
    target_link_options(${target} PRIVATE "-Wl,-Map=${QUENDRILL_LINK_MAP_DIR}/$<TARGET_PROPERTY:NAME>.map")
  endforeach()
endfunction()

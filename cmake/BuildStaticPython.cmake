# Run by the build (cmake/Onefile.cmake) as
#   cmake -D TOOL=... -D SOURCE=... -D PREFIX=... -D VERSION=X.Y -D STAGE=... -D LIBRARY_DIRS=...
#         -D STAMP=... -P BuildStaticPython.cmake
# Builds the static interpreter from SOURCE into PREFIX, a folder of the cache that build folders
# share, unless it holds that build already (TOOL knows); builds started at the same time in
# several build folders wait for the first. Then stages in STAGE what the build folder uses it
# through: its headers (include/), its library and the link options of the libraries that its
# built-in extension modules use (link-libraries.rsp, for the linker), and touches STAMP.

foreach(variable IN ITEMS TOOL SOURCE PREFIX VERSION STAGE LIBRARY_DIRS STAMP)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "BuildStaticPython.cmake: ${variable} is not set")
  endif()
endforeach()

set(log "${PREFIX}.log")
get_filename_component(cache "${PREFIX}" DIRECTORY)
file(MAKE_DIRECTORY "${cache}")
file(LOCK "${PREFIX}.lock" TIMEOUT 3600 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "cannot lock ${PREFIX}.lock: ${lock_result}")
endif()
message(STATUS "Static interpreter from ${SOURCE} in ${PREFIX} (a few minutes the first time)")
# The interpreter that every build folder shares is built as the tool alone builds it, whatever
# make runs this.
foreach(variable IN ITEMS MAKEFLAGS MFLAGS MAKELEVEL)
  unset(ENV{${variable}})
endforeach()
execute_process(COMMAND "${TOOL}" "${SOURCE}" "${PREFIX}" --static
                OUTPUT_FILE "${log}" ERROR_FILE "${log}" RESULT_VARIABLE build_result)
file(LOCK "${PREFIX}.lock" RELEASE)
if(NOT build_result EQUAL 0)
  file(READ "${log}" output)
  message(FATAL_ERROR "${output}\nbuilding the static interpreter failed (log: ${log})")
endif()

set(config "${PREFIX}/lib/python${VERSION}/config")
set(library "${config}/libpython${VERSION}.a")
if(NOT EXISTS "${library}")
  message(FATAL_ERROR "${PREFIX} holds no libpython${VERSION}.a: is ${SOURCE} Python ${VERSION}?")
endif()

# The -l options of the interpreter's Modules/Setup.local, which its Makefile keeps, as the static
# libraries they name, each once where it is last named: a library comes after those that use it.
file(STRINGS "${config}/Makefile" module_libraries REGEX "^LOCALMODLIBS=")
string(REGEX MATCHALL "-l[A-Za-z0-9_.+-]+" module_libraries "${module_libraries}")
set(static_libraries)
foreach(option IN LISTS module_libraries)
  string(SUBSTRING "${option}" 2 -1 name)
  find_library(library_${name} NAMES lib${name}.a PATHS ${LIBRARY_DIRS} NO_DEFAULT_PATH)
  if(NOT library_${name})
    message(FATAL_ERROR "lib${name}.a, which an extension module built into the interpreter links, is not installed")
  endif()
  list(APPEND static_libraries "${library_${name}}")
endforeach()
list(REVERSE static_libraries)
list(REMOVE_DUPLICATES static_libraries)
list(REVERSE static_libraries)
list(JOIN static_libraries "\n" link_options)
file(WRITE "${STAGE}/link-libraries.rsp.new" "${link_options}\n")
configure_file("${STAGE}/link-libraries.rsp.new" "${STAGE}/link-libraries.rsp" COPYONLY)
file(REMOVE "${STAGE}/link-libraries.rsp.new")

# Copies keep their times, so that unchanged headers recompile nothing.
file(REMOVE_RECURSE "${STAGE}/include")
file(COPY "${PREFIX}/include/python${VERSION}/" DESTINATION "${STAGE}/include")
file(CREATE_LINK "${library}" "${STAGE}/libpython${VERSION}.a" SYMBOLIC)
file(TOUCH "${STAMP}")

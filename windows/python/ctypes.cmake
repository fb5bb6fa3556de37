# _ctypes, with the libffi that the interpreter's source bundles (Modules/_ctypes/libffi), built
# for x86-64 Windows: the generic parts, the Windows x64 calling convention (src/x86/ffi.c) and its
# assembler in GAS syntax (src/x86/win64.S). The headers that libffi's configure would write are
# made from its templates here, with what MinGW-w64 for x64 has. Closures come from
# malloc_closure.c, as in the interpreter's own Windows build: executable pages from VirtualAlloc.
enable_language(ASM)
set(ffi_source "${src}/Modules/_ctypes/libffi")
set(ffi_headers "${CMAKE_CURRENT_BINARY_DIR}/libffi/include")

set(VERSION 3.1)
set(TARGET X86_WIN64)
# long double is double, as in the Microsoft C runtime that the system's DLLs are built with (GCC's
# is the x87 80-bit type): libffi, _ctypes and its test helper are compiled so.
set(long_double_as_double -mlong-double-64)
set(HAVE_LONG_DOUBLE 0)
set(HAVE_LONG_DOUBLE_VARIANT 0)
set(FFI_EXEC_TRAMPOLINE_TABLE 0)
configure_file("${ffi_source}/include/ffi.h.in" "${ffi_headers}/ffi.h" @ONLY)
configure_file("${ffi_source}/src/x86/ffitarget.h" "${ffi_headers}/ffitarget.h" COPYONLY)

# Symbols carry no leading underscore on x64 (SYMBOL_UNDERSCORE unset).
set(ffi_configuration
  HAVE_MEMCPY=1 HAVE_INTTYPES_H=1 HAVE_STDINT_H=1 HAVE_STDLIB_H=1 HAVE_STRING_H=1
  HAVE_STRINGS_H=1 HAVE_MEMORY_H=1 HAVE_SYS_STAT_H=1 HAVE_SYS_TYPES_H=1 HAVE_UNISTD_H=1
  STDC_HEADERS=1 SIZEOF_DOUBLE=8 SIZEOF_LONG_DOUBLE=8 SIZEOF_SIZE_T=8 HAVE_AS_ASCII_PSEUDO_OP=1
  HAVE_AS_STRING_PSEUDO_OP=1 HAVE_AS_X86_PCREL=1)
file(READ "${ffi_source}/fficonfig.h.in" fficonfig)
foreach(setting IN LISTS ffi_configuration)
  string(REPLACE "=" ";" setting "${setting}")
  list(GET setting 0 name)
  list(GET setting 1 value)
  string(REPLACE "#undef ${name}\n" "#define ${name} ${value}\n" fficonfig "${fficonfig}")
endforeach()
# What is not set stays unset, as configure leaves it: the template's #undef lines would undo
# what ffitarget.h sets (FFI_NO_RAW_API).
string(REGEX REPLACE "#( *)undef ([A-Za-z0-9_]+)" "/* #\\1undef \\2 */" fficonfig "${fficonfig}")
file(CONFIGURE OUTPUT "${ffi_headers}/fficonfig.h" CONTENT "${fficonfig}" @ONLY)

# windows/python/ctypes.patch changes copies of two files, in the build folder, for libffi's own
# x64 Windows port in the place of its Microsoft C one: callproc.c takes the stack's balance from
# ffi_call, and returns small structures as integers, as only the Microsoft C port does; and
# win64.S reaches its closure handler by a 32-bit absolute address, which a DLL loaded above
# 2 GiB cannot hold.
set(patched "${CMAKE_CURRENT_BINARY_DIR}/ctypes-patched")
patched_copy("${patched}" "${CMAKE_CURRENT_SOURCE_DIR}/ctypes.patch" ""
             FILES Modules/_ctypes/callproc.c Modules/_ctypes/libffi/src/x86/win64.S)

add_library(ffi STATIC "${ffi_source}/src/prep_cif.c" "${ffi_source}/src/types.c"
            "${ffi_source}/src/x86/ffi.c" "${patched}/Modules/_ctypes/libffi/src/x86/win64.S")
target_include_directories(ffi PUBLIC "${ffi_headers}" PRIVATE "${ffi_source}/include")
target_compile_options(ffi PRIVATE -O2 -w ${long_double_as_double} "-ffile-prefix-map=${src}/=python2.7/"
                       "-ffile-prefix-map=${patched}/=python2.7/")

list(APPEND extension_modules _ctypes)
set(_ctypes_sources "${src}/Modules/_ctypes/_ctypes.c" "${src}/Modules/_ctypes/callbacks.c"
    "${patched}/Modules/_ctypes/callproc.c" "${src}/Modules/_ctypes/cfield.c"
    "${src}/Modules/_ctypes/stgdict.c" "${src}/Modules/_ctypes/malloc_closure.c")
set(_ctypes_libraries ffi ole32 oleaut32 uuid)
set_source_files_properties(${_ctypes_sources} "${src}/Modules/_ctypes/_ctypes_test.c" PROPERTIES
                            COMPILE_OPTIONS "${long_double_as_double}")
set_property(SOURCE "${patched}/Modules/_ctypes/callproc.c" APPEND PROPERTY
             COMPILE_OPTIONS "-ffile-prefix-map=${patched}/=python2.7/")
set_source_files_properties("${patched}/Modules/_ctypes/callproc.c" PROPERTIES
                            INCLUDE_DIRECTORIES "${src}/Modules/_ctypes")

# The interpreter's own test helpers that its ctypes tests import, for the tests alone: they are
# not in the distribution.
if(QUENDRILL_BUILD_TESTS)
  set(_ctypes_test_source "${src}/Modules/_ctypes/_ctypes_test.c")
  set(_testcapi_source "${src}/Modules/_testcapimodule.c")
  foreach(helper IN ITEMS _ctypes_test _testcapi)
    add_library(${helper} MODULE "${${helper}_source}")
    target_link_libraries(${helper} PRIVATE python_settings python27)
    set_target_properties(${helper} PROPERTIES PREFIX "" SUFFIX ".pyd"
                          LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/test-modules")
    target_link_options(${helper} PRIVATE -static-libgcc -Wl,--no-insert-timestamp)
  endforeach()
endif()

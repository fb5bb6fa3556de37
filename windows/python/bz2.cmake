# bz2, with libbz2 built from the bzip2 release that Debian's source package carries as its
# original archive (Debian's own changes touch the programs and manual only), unpacked into the
# build folder.
include("${CMAKE_CURRENT_LIST_DIR}/debian-sources.cmake")
debian_source(bzip2_1.0.8.orig.tar.gz bzip2_archive)
set(bzip2_source "${CMAKE_CURRENT_BINARY_DIR}/bzip2/bzip2-1.0.8")
if(NOT EXISTS "${bzip2_source}/bzlib.c")
  file(ARCHIVE_EXTRACT INPUT "${bzip2_archive}" DESTINATION "${CMAKE_CURRENT_BINARY_DIR}/bzip2")
endif()

add_library(bz2_library STATIC "${bzip2_source}/blocksort.c" "${bzip2_source}/huffman.c"
            "${bzip2_source}/crctable.c" "${bzip2_source}/randtable.c" "${bzip2_source}/compress.c"
            "${bzip2_source}/decompress.c" "${bzip2_source}/bzlib.c")
target_include_directories(bz2_library PUBLIC "${bzip2_source}")
target_compile_options(bz2_library PRIVATE -O2 -w "-ffile-prefix-map=${bzip2_source}/=bzip2-1.0.8/")

list(APPEND extension_modules bz2)
set(bz2_sources "${src}/Modules/bz2module.c")
set(bz2_libraries bz2_library)

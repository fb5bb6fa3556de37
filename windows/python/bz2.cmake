# bz2, with libbz2 built from the bzip2 release that Debian's source package carries as its
# original archive. tools/install-windows-deps fetches that package into the cache below; the
# archive is checked against the release's digest before it is unpacked into the build folder.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(bzip2_default_cache "$ENV{XDG_CACHE_HOME}/quendrill/debian-sources")
else()
  set(bzip2_default_cache "$ENV{HOME}/.cache/quendrill/debian-sources")
endif()
set(QUENDRILL_BZIP2_SOURCE "${bzip2_default_cache}/bzip2_1.0.8.orig.tar.gz" CACHE FILEPATH
    "Source archive of bzip2 1.0.8, for the Windows interpreter's bz2 module (tools/install-windows-deps fetches it)")
set(bzip2_digest ab5a03176ee106d3f0fa90e381da478ddae405918153cca248e682cd0c4a2269)
if(NOT EXISTS "${QUENDRILL_BZIP2_SOURCE}")
  message(FATAL_ERROR "No ${QUENDRILL_BZIP2_SOURCE}: tools/install-windows-deps fetches it")
endif()
file(SHA256 "${QUENDRILL_BZIP2_SOURCE}" bzip2_hash)
if(NOT bzip2_hash STREQUAL bzip2_digest)
  message(FATAL_ERROR "${QUENDRILL_BZIP2_SOURCE} is not bzip2 1.0.8 (SHA-256 ${bzip2_hash})")
endif()
set(bzip2_source "${CMAKE_CURRENT_BINARY_DIR}/bzip2/bzip2-1.0.8")
if(NOT EXISTS "${bzip2_source}/bzlib.c")
  file(ARCHIVE_EXTRACT INPUT "${QUENDRILL_BZIP2_SOURCE}" DESTINATION "${CMAKE_CURRENT_BINARY_DIR}/bzip2")
endif()

add_library(bz2_library STATIC "${bzip2_source}/blocksort.c" "${bzip2_source}/huffman.c"
            "${bzip2_source}/crctable.c" "${bzip2_source}/randtable.c" "${bzip2_source}/compress.c"
            "${bzip2_source}/decompress.c" "${bzip2_source}/bzlib.c")
target_include_directories(bz2_library PUBLIC "${bzip2_source}")
target_compile_options(bz2_library PRIVATE -O2 -w "-ffile-prefix-map=${bzip2_source}/=bzip2-1.0.8/")

list(APPEND extension_modules bz2)
set(bz2_sources "${src}/Modules/bz2module.c")
set(bz2_libraries bz2_library)

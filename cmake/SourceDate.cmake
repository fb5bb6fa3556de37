# QUENDRILL_SOURCE_DATE: the time of the commit, in seconds since 1970, which every package's
# timestamps come from, so that the same commit gives the same packages.
execute_process(COMMAND git log -1 --format=%ct
                WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                OUTPUT_VARIABLE QUENDRILL_SOURCE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE git_result ERROR_QUIET)
if(NOT git_result EQUAL 0 OR NOT QUENDRILL_SOURCE_DATE MATCHES "^[0-9]+$")
  set(QUENDRILL_SOURCE_DATE 315532800)
endif()

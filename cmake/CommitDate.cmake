# The date every packaged file carries: the commit's, so that the same commit gives the same
# packages; 1980-01-01 outside a git work tree. Read when packages are made, never when the project
# is configured, so that it follows every commit.
#
# Included (by cpack), it defines quendrill_commit_date(). Run as a script,
#   cmake -D SOURCE_DIR=... -P CommitDate.cmake -- COMMAND...
# it runs COMMAND with the date as its last argument.

function(quendrill_commit_date result source_dir)
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY "${source_dir}"
                  OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_result ERROR_QUIET)
  if(NOT git_result EQUAL 0 OR NOT date MATCHES "^[0-9]+$")
    set(date 315532800)
  endif()
  set(${result} "${date}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  set(command)
  set(in_command FALSE)
  math(EXPR last_argument "${CMAKE_ARGC} - 1")
  foreach(index RANGE 1 ${last_argument})
    if(in_command)
      list(APPEND command "${CMAKE_ARGV${index}}")
    elseif(CMAKE_ARGV${index} STREQUAL "--")
      set(in_command TRUE)
    endif()
  endforeach()
  if(NOT command OR NOT DEFINED SOURCE_DIR)
    message(FATAL_ERROR "usage: cmake -D SOURCE_DIR=FOLDER -P ${CMAKE_CURRENT_LIST_FILE} -- COMMAND...")
  endif()
  quendrill_commit_date(date "${SOURCE_DIR}")
  execute_process(COMMAND ${command} "${date}" RESULT_VARIABLE command_result)
  if(NOT command_result EQUAL 0)
    message(FATAL_ERROR "${command} failed: ${command_result}")
  endif()
endif()

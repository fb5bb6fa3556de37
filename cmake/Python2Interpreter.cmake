# Finds the Python 2 interpreter, headers and library. A user names another one with
# -DPython2_ROOT_DIR=...; otherwise the pyenv installation of 2.7 is used when there is one,
# because FindPython2 cannot see through the pyenv shims.
if(NOT Python2_ROOT_DIR AND NOT DEFINED ENV{Python2_ROOT_DIR})
  find_program(PYENV_PROGRAM pyenv HINTS "$ENV{PYENV_ROOT}/bin" "$ENV{HOME}/.pyenv/bin")
  if(PYENV_PROGRAM)
    foreach(version 2.7.18 2.7)
      execute_process(COMMAND "${PYENV_PROGRAM}" prefix ${version}
                      OUTPUT_VARIABLE pyenv_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE pyenv_result ERROR_QUIET)
      if(pyenv_result EQUAL 0 AND EXISTS "${pyenv_prefix}/bin/python2")
        set(Python2_ROOT_DIR "${pyenv_prefix}" CACHE PATH "Root of the Python 2 installation")
        break()
      endif()
    endforeach()
  endif()
endif()
set(Python2_FIND_STRATEGY LOCATION)
# The shared interpreter library only: the distribution carries it, and the interpreter's extension
# modules link it. An installation's static copy (lib/python2.X/config) must never be taken instead.
set(Python2_USE_STATIC_LIBS FALSE)
# The Windows build (windows/) takes the interpreter alone, to run the build tools, and builds the
# Windows interpreter itself.
if(NOT DEFINED QUENDRILL_PYTHON2_COMPONENTS)
  set(QUENDRILL_PYTHON2_COMPONENTS Interpreter Development)
endif()
find_package(Python2 REQUIRED COMPONENTS ${QUENDRILL_PYTHON2_COMPONENTS})
message(STATUS "Python 2: ${Python2_EXECUTABLE} (${Python2_VERSION})")

# What the engine reaches besides its own packages, and the module search options that tell the
# bundlers: shared by the folder, the single file (cmake/Onefile.cmake) and the Windows build.

# The stand-in engine imports neither, but an engine runs threads and exit functions, which the
# host joins and calls before it checks the output streams.
set(QUENDRILL_EXTRA_MODULES "atexit;threading" CACHE STRING
    "Standard-library modules the engine needs besides those found from its sources (a list)")

set(QUENDRILL_ENGINE_PATH "" CACHE STRING
    "Folders of the third-party packages and modules the engine imports (a list)")

# The single file carries every extension module the engine reaches, or its build fails naming
# those it cannot carry; these it leaves out on purpose (their imports fail there).
set(QUENDRILL_LEFT_OUT_MODULES "" CACHE STRING
    "Extension modules the single file leaves out on purpose, by dotted name (a list)")

# The module search options of the bundlers.
set(bundle_module_options "")
foreach(module IN LISTS QUENDRILL_EXTRA_MODULES)
  list(APPEND bundle_module_options --module "${module}")
endforeach()
foreach(folder IN LISTS QUENDRILL_ENGINE_PATH)
  list(APPEND bundle_module_options --engine-path "${folder}")
endforeach()

// The engine's modes, one row each, and the modules the module imports by name. Plain literals and
// no interpreter header: the program's usage text reads them too, and the build writes them as a
// Python module for its tools and tests (modes_module.cpp).
#pragma once

namespace core {

// What an entry point is called with.
enum class EntryArguments { apptype_and_params, params_only, apptype_and_params_as_fake_client, apptype_and_program_dir };

// The script lines of a row: its test, the import of its entry point and the call.
struct ModeLines {
    int test;
    int import;
    int call;
};

struct Mode {
    const char* name;
    const char* module;
    const char* function;
    EntryArguments arguments;
    ModeLines lines;
    const char* description;
};

// Tested in this order; the first equal row is taken.
inline constexpr Mode modes[] = {
    {"stream", "Quendrill.Tools.createlivestream", "main", EntryArguments::apptype_and_params, {76, 77, 78},
     "live-stream creation"},
    {"node", "Quendrill.Tools.createnode", "main", EntryArguments::apptype_and_params, {79, 80, 81}, "a node"},
    {"create_multi_stream", "Quendrill.Tools.create_multi_torrent", "main", EntryArguments::params_only,
     {82, 83, 84}, "multi-stream creation"},
    {"cnode", "Quendrill.Tools.createnode", "main", EntryArguments::apptype_and_params_as_fake_client, {85, 86, 87},
     "a node as a fake client"},
    {"client_console", "Quendrill.Plugin.EngineConsole", "start", EntryArguments::apptype_and_program_dir,
     {88, 89, 90}, "the engine with a console front end"},
    {"client_gtk", "Quendrill.Plugin.EngineGtk", "start", EntryArguments::apptype_and_program_dir, {91, 92, 93},
     "the engine with a GTK front end"},
    {"client_wx", "Quendrill.Plugin.EngineWx", "start", EntryArguments::apptype_and_program_dir, {94, 95, 96},
     "the engine with a wx front end"},
    {"tracker", "Quendrill.Tools.createtracker", "main", EntryArguments::apptype_and_params, {97, 98, 99},
     "a tracker"},
};

// The standard-library modules the module imports by name, as (field, name) for the module's state
// (state.h), which creates their names.
#define CORE_IMPORTED_MODULES(X) \
    X(os, "os")                  \
    X(sys, "sys")                \
    X(traceback, "traceback")    \
    X(binascii, "binascii")

// Standard-library modules imported by name: by the module, and by the host and the compatibility
// hook, which import only those; the interpreter looks codecs up by name as it starts, so the whole
// encodings package is among them.
#define CORE_IMPORTED_MODULE_NAME(field, name) name,
inline constexpr const char* modules_imported_by_name[] = {CORE_IMPORTED_MODULES(CORE_IMPORTED_MODULE_NAME) "encodings"};
#undef CORE_IMPORTED_MODULE_NAME

}  // namespace core

// Writes the mode table and the modules the module imports by name as a Python module, for the
// build tools and the tests, so that they read them as the compiler does:
//     quendrill_modes_module OUTPUT.py
#include <cstdio>
#include <iterator>

#include "core/modes.h"

namespace {

// Gives each enumerator its own spelling for the generated file; the empty string is returned only
// for a value outside the four enumerators.
const char* arguments_name(core::EntryArguments arguments) {
    switch (arguments) {
        case core::EntryArguments::apptype_and_params: return "apptype_and_params";
        case core::EntryArguments::params_only: return "params_only";
        case core::EntryArguments::apptype_and_params_as_fake_client: return "apptype_and_params_as_fake_client";
        case core::EntryArguments::apptype_and_program_dir: return "apptype_and_program_dir";
    }
    return "";
}

// A Python string literal of `text`.
void write_string(std::FILE* out, const char* text) {
    // Single-quoted, with a backslash before each backslash or single quote and every other byte
    // written as it is, so it's becomes 'it\'s'.
    std::fputc('\'', out);
    for (; *text != '\0'; ++text) {
        if (*text == '\\' || *text == '\'') std::fputc('\\', out);
        std::fputc(*text, out);
    }
    std::fputc('\'', out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        // Exit status 2 marks a usage error, while 1 marks a failure to open or close the output.
        std::fprintf(stderr, "usage: %s OUTPUT.py\n", argc > 0 ? argv[0] : "quendrill_modes_module");
        return 2;
    }
    // Binary mode keeps the written line ends as a single newline on every platform.
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fputs("\"\"\"The engine's modes and the modules the launcher imports by name, as core/modes.h "
               "defines them.\"\"\"\n\n# (name, entry module, entry function, arguments, description), in "
               "the order they are tested.\nMODES = [\n",
               out);
    for (const core::Mode& mode : core::modes) {
        const char* fields[] = {mode.name, mode.module, mode.function, arguments_name(mode.arguments),
                                mode.description};
        std::fputs("    (", out);
        for (size_t i = 0; i < std::size(fields); ++i) {
            write_string(out, fields[i]);
            // The last field closes the row, so the first row is written as ('stream',
            // 'Quendrill.Tools.createlivestream', 'main', 'apptype_and_params', 'live-stream
            // creation'),; script lines are not written.
            std::fputs(i + 1 < std::size(fields) ? ", " : "),\n", out);
        }
    }
    std::fputs("]\n\nMODULES_IMPORTED_BY_NAME = [", out);
    for (const char* name : core::modules_imported_by_name) {
        write_string(out, name);
        // A comma follows every name, the last included, which a Python list accepts.
        std::fputs(", ", out);
    }
    std::fputs("]\n", out);
    // Buffered write errors may show only when the file is closed, so the close result decides
    // success.
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}

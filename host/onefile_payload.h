// The payload of the single-file program: what it carries behind its own image, sealed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quendrill_onefile {

// One compiled module of the payload; the pointers point into the payload's bytes.
struct Module {
    const char* name;  // NUL-terminated
    const unsigned char* code;  // a marshalled code object
    int size;
    bool is_package;
    bool is_third_party;  // else of the standard library or the compatibility package
};

struct Payload {
    std::unique_ptr<char[]> bytes;
    std::vector<Module> modules;
    const char* archive = nullptr;  // the engine archive, pycompat27.pyd
    size_t archive_size = 0;
};

// Reads the payload sealed at the end of the file open in `fd`, which must begin right after
// the file's ELF image, and checks its seal before anything of it is parsed. On failure returns
// false and sets `reason` to one line.
bool read_payload(int fd, Payload& payload, std::string& reason);

}  // namespace quendrill_onefile

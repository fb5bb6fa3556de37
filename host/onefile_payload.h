// The payload of the single-file program: what it carries behind its own image, sealed.
#pragma once

#include "host/onefile_image.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace host {

// One entry of the payload: a compiled module, an extension module (by its dotted name) or a
// private shared library (by its soname). The pointers point into the payload's mapped bytes.
struct Module {
    const char* name;  // NUL-terminated
    // A marshalled code object, or an extension module's or a library's data (quendrilltools.payload_format);
    // checked only by Payload::check.
    const unsigned char* code;
    int size;
    bool is_package;
    bool is_third_party;  // else of the standard library or the compatibility package
    bool is_extension;
    bool is_library;
};

// Why the payload cannot be used: the file cannot be read, the memory for it is missing, or the
// file is not what was built.
enum class Failure { unreadable, no_memory, damaged };

class Payload {
public:
    Payload() = default;
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;

    // Maps the payload sealed at the end of the file open in `fd`, which must begin right after the
    // file's program image and be sealed for this program's own image, and checks the seal and the
    // index. The mapping lives as long as the process: the interpreter's frozen modules point into
    // it. Its data is checked chunk by chunk, by check(), when first used. On failure sets
    // `failure` and `reason` (what is damaged, or the system's reason) and returns false. Allocates
    // nothing that can throw: a start short of memory says so.
    bool open(int fd, Failure& failure, const char*& reason);

    // Reads the data through `fd`, the file open() mapped, from now on: a read copies from the page
    // cache, while a mapping's pages, and those the kernel maps around each one read, count in the
    // process's resident memory. Whether it keeps `fd` open for that (else the caller closes it).
    // The mapping serves what the file no longer can: a program may close every descriptor.
    bool read_through(int fd);

    // Whether bytes [offset, offset + size) of the data match the seal, checking each chunk they
    // touch the first time. Safe from any thread.
    bool check(uint64_t offset, uint64_t size);

    // Copies bytes [offset, offset + size) of the data to `target` and checks them as check() does,
    // the copy itself, so that what is checked is what is used. False when they do not match the
    // seal or lie outside the data. Safe from any thread.
    bool copy(uint64_t offset, uint64_t size, unsigned char* target);

    // The module `name` of the payload, or null.
    const Module* module(const char* name) const;

    std::unique_ptr<Module[]> modules;  // sorted by name
    size_t module_count = 0;
    const unsigned char* data = nullptr;
    uint64_t data_size = 0;
    uint64_t archive_offset = 0;  // the engine archive, pycompat27.pyd, in the data
    uint64_t archive_size = 0;

private:
    bool parse_index(const unsigned char* index, size_t size, Failure& failure);
    // Bytes [offset, offset + size) of the data: through the kept file while it is open, else the
    // mapping.
    void read(uint64_t offset, uint64_t size, unsigned char* target) const;
    // `crc` continued over bytes [offset, end) of the data.
    uint32_t crc_continued(uint32_t crc, uint64_t offset, uint64_t end) const;
    // Checks each chunk that bytes [offset, offset + size) touch, the first time, against the CRC-32
    // that crc_of_chunk(start, end) gives for it; false when one does not match, or the bytes lie
    // outside the data.
    template <typename CrcOfChunk>
    bool check_chunks(uint64_t offset, uint64_t size, CrcOfChunk crc_of_chunk);

    KeptFile file_;
    uint64_t file_offset_ = 0;  // of the data

    uint32_t chunk_size_ = 0;
    const unsigned char* chunk_crcs_ = nullptr;
    std::unique_ptr<std::atomic<bool>[]> chunk_checked_;
};

}  // namespace host

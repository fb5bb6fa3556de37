// The single file's own image, as its payload needs it: where the image ends in the file, since the
// payload begins after it, and the build ID the image was linked with, which the payload is sealed
// for. host/onefile_image_elf.cpp reads an ELF image, host/onefile_image_pe.cpp a PE image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// Why a file is no image of this system's kind, for the one line that refuses it.
extern const char no_image[];

// The length of the file open in `fd`; false with errno set.
bool file_size(int fd, uint64_t& size);

// Reads `size` bytes at `offset`; false with errno set, or with errno 0 when the file ends first.
bool read_exactly(int fd, void* buffer, size_t size, uint64_t offset);

// Where the image at the start of the file ends; false with errno set when the file cannot be read,
// or with errno 0 when it does not begin with an image of this system's kind.
bool image_end(int fd, uint64_t& end);

// Whether `id` is the build ID of the program's own loaded image.
bool is_own_build_id(const unsigned char* id, uint64_t size);

// Bytes [offset, offset + size) of the file, mapped read-only for the rest of the process; null
// with errno set (ENOMEM when the address space is short).
const unsigned char* map_read_only(int fd, uint64_t offset, uint64_t size);

// The program's own file, kept open to read from at any position in any thread. A read copies
// through the page cache, so it leaves no pages of the file resident in the process as a mapping
// does. The file's identity is kept too: a program may close every descriptor it did not open
// (as daemons do) and open another file under the same number, which must not be read as its own.
struct KeptFile {
    int fd = -1;
    uint64_t device = 0;
    uint64_t inode = 0;
};

// Keeps `fd` open for read_kept; false when the system cannot read at a position without a file
// position shared between threads (Windows: the mapping serves every read), or fstat fails.
bool keep_for_reading(int fd, KeptFile& kept);

// Reads `size` bytes at `offset` of the kept file; false when its descriptor no longer refers to it
// or the read fails, with `buffer` undefined.
bool read_kept(const KeptFile& kept, void* buffer, size_t size, uint64_t offset);

}  // namespace host

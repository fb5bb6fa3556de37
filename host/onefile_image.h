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

}  // namespace host

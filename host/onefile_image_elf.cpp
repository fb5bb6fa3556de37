// The single file's own image as an ELF image: it ends with its section header table, and its
// build ID is the GNU build-ID note.
#include "host/onefile_image.h"

#include <cerrno>
#include <cstring>

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

// The reason image_end gives, through errno 0, for a file that is not a 64-bit ELF image.
const char no_image[] = "no ELF image";

namespace {

// Builds the value from the last byte down, so the first byte is least significant: bytes 04 00 00
// 00 give 4.
uint64_t little_endian(const unsigned char* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = count; i > 0; --i) value = value << 8 | bytes[i - 1];
    return value;
}

// A null `bytes` means no build-ID note was found.
struct BuildId {
    const unsigned char* bytes = nullptr;
    size_t size = 0;
};

// The GNU build ID among the notes of the program's own loaded image, the first object the
// loader lists.
int find_build_id(struct dl_phdr_info* info, size_t, void* data) {
    // Each note is a 4-byte name size, a 4-byte description size and a 4-byte type, then the name
    // and the description, each padded to the segment's alignment: with name size 4 and alignment
    // 4, the description starts 16 bytes in.
    auto* found = static_cast<BuildId*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE) continue;
        // An alignment below 4 counts as 4, the smallest that notes are padded to.
        const uint64_t align = segment.p_align < 4 ? 4 : segment.p_align;
        const auto* position = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
        const unsigned char* end = position + segment.p_filesz;
        while (end - position >= 12) {
            const uint64_t name_size = little_endian(position, 4);
            const uint64_t description_size = little_endian(position + 4, 4);
            const unsigned char* name = position + 12;
            const unsigned char* description = name + (name_size + align - 1) / align * align;
            if (little_endian(position + 8, 4) == NT_GNU_BUILD_ID && name_size == 4 &&
                std::memcmp(name, "GNU", 4) == 0) {
                found->bytes = description;
                found->size = description_size;
                return 1;
            }
            position = description + (description_size + align - 1) / align * align;
        }
    }
    // Returning 1 even when nothing is found stops dl_iterate_phdr after the first object, so only
    // the program's own image is ever searched.
    return 1;
}

}  // namespace

bool file_size(int fd, uint64_t& size) {
    struct stat status{};
    if (fstat(fd, &status) != 0) return false;
    size = static_cast<uint64_t>(status.st_size);
    return true;
}

// pread may return fewer bytes than asked, so the loop goes on at the advanced offset; a read cut
// short by a signal is retried, and a zero count means end of file.
bool read_exactly(int fd, void* buffer, size_t size, uint64_t offset) {
    auto* target = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t count = pread(fd, target, size, static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            if (count == 0) errno = 0;
            return false;
        }
        target += count;
        size -= static_cast<size_t>(count);
        offset += static_cast<uint64_t>(count);
    }
    return true;
}

bool image_end(int fd, uint64_t& end) {
    Elf64_Ehdr header;
    if (!read_exactly(fd, &header, sizeof header, 0)) return false;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
        errno = 0;
        return false;
    }
    // The section header table is the last part of the image: e_shoff 4096 with 30 entries of 64
    // bytes gives 4096 + 1920 = 6016.
    end = header.e_shoff + uint64_t{header.e_shnum} * header.e_shentsize;
    return true;
}

bool is_own_build_id(const unsigned char* id, uint64_t size) {
    BuildId own;
    dl_iterate_phdr(find_build_id, &own);
    // The sizes are compared before memcmp, so it never reads past either ID.
    return own.bytes != nullptr && own.size == size && std::memcmp(own.bytes, id, own.size) == 0;
}

const unsigned char* map_read_only(int fd, uint64_t offset, uint64_t size) {
    // mmap requires `offset` to be a multiple of the page size.
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(offset));
    return mapping != MAP_FAILED ? static_cast<const unsigned char*>(mapping) : nullptr;
}

bool keep_for_reading(int fd, KeptFile& kept) {
    struct stat status{};
    if (fstat(fd, &status) != 0) return false;
    // The device and inode let read_kept tell this file from another opened later under the same
    // descriptor number.
    kept = {fd, static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    return true;
}

bool read_kept(const KeptFile& kept, void* buffer, size_t size, uint64_t offset) {
    struct stat status{};
    // Identity is checked before every read, so a reused descriptor fails instead of being read.
    return fstat(kept.fd, &status) == 0 && static_cast<uint64_t>(status.st_dev) == kept.device &&
           static_cast<uint64_t>(status.st_ino) == kept.inode && read_exactly(kept.fd, buffer, size, offset);
}

}  // namespace host

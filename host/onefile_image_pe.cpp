// The single file's own image as a PE image: it ends with the raw data of its last section (the
// build strips its symbol table), and its build ID is the GUID of the CodeView record in its debug
// directory, which the linker's --build-id writes.
#include "host/onefile_image.h"

#include <cerrno>
#include <cstring>

#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace host {

// The reason Payload::open reports when image_end fails with errno cleared, that is, when the file
// does not read as a PE image.
const char no_image[] = "no PE image";

namespace {

constexpr char codeview_signature[] = "RSDS";
constexpr size_t guid_size = 16;

// Assembles `count` bytes, at most eight, least significant first: bytes 0x34 0x12 with a count of
// 2 give 0x1234.
uint64_t little_endian(const unsigned char* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = count; i > 0; --i) value = value << 8 | bytes[i - 1];
    return value;
}

}  // namespace

// On failure leaves _fstat64's errno for the caller to report.
bool file_size(int fd, uint64_t& size) {
    struct _stat64 status{};
    if (_fstat64(fd, &status) != 0) return false;
    size = static_cast<uint64_t>(status.st_size);
    return true;
}

// Fills all `size` bytes from `offset` or returns false. errno is zero when the file ended first
// and holds the system's error otherwise, which is how Payload::open tells a short file (damaged)
// from one it cannot read.
bool read_exactly(int fd, void* buffer, size_t size, uint64_t offset) {
    auto* target = static_cast<unsigned char*>(buffer);
    if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return false;
    while (size > 0) {
        // _read takes an unsigned count and returns an int, so reads go in parts of at most 1 GiB.
        const unsigned part = size > (1u << 30) ? 1u << 30 : static_cast<unsigned>(size);
        const int count = _read(fd, target, part);
        if (count <= 0) {
            if (count == 0) errno = 0;
            return false;
        }
        target += count;
        size -= static_cast<size_t>(count);
    }
    return true;
}

// Gives in `end` the furthest file offset that any section's raw data reaches, the raw data offset
// (byte 20 of a section header) plus its size (byte 16). Sections at 0x400 of size 0x1000 and at
// 0x1400 of size 0x200 give 0x1600.
bool image_end(int fd, uint64_t& end) {
    unsigned char dos[64];
    if (!read_exactly(fd, dos, sizeof dos, 0)) return false;
    unsigned char pe[24];
    // The four bytes at 0x3c of the DOS header give the offset of the PE signature.
    if (dos[0] != 'M' || dos[1] != 'Z' || !read_exactly(fd, pe, sizeof pe, little_endian(dos + 0x3c, 4)) ||
        std::memcmp(pe, "PE\0\0", 4) != 0) {
        // Any failure in this test, a failed read of the PE header included, is reported as no
        // image rather than as an unreadable file.
        errno = 0;
        return false;
    }
    const uint64_t section_count = little_endian(pe + 6, 2);
    // The section table follows the 24 bytes of signature and file header, then the optional
    // header, whose size is at byte 20.
    uint64_t position = little_endian(dos + 0x3c, 4) + sizeof pe + little_endian(pe + 20, 2);
    end = 0;
    for (uint64_t i = 0; i < section_count; ++i, position += 40) {
        unsigned char section[40];
        if (!read_exactly(fd, section, sizeof section, position)) return false;
        const uint64_t section_end = little_endian(section + 20, 4) + little_endian(section + 16, 4);
        if (section_end > end) end = section_end;
    }
    return true;
}

// Compares `id` with the GUID after the signature of the first CodeView record in this process's
// own image in memory. An id of any size but 16 does not match, nor does an image without such a
// record.
bool is_own_build_id(const unsigned char* id, uint64_t size) {
    const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& debug = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    const auto* entries = reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(base + debug.VirtualAddress);
    for (size_t i = 0; i < debug.Size / sizeof(IMAGE_DEBUG_DIRECTORY); ++i) {
        const IMAGE_DEBUG_DIRECTORY& entry = entries[i];
        if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.AddressOfRawData == 0 ||
            entry.SizeOfData < 4 + guid_size) {
            continue;
        }
        const unsigned char* record = base + entry.AddressOfRawData;
        if (std::memcmp(record, codeview_signature, 4) != 0) continue;
        return size == guid_size && std::memcmp(record + 4, id, guid_size) == 0;
    }
    return false;
}

const unsigned char* map_read_only(int fd, uint64_t offset, uint64_t size) {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    // A view starts at a multiple of the allocation granularity.
    const uint64_t start = offset / system.dwAllocationGranularity * system.dwAllocationGranularity;
    const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const void* view = mapping != nullptr
                           ? MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                                           static_cast<DWORD>(start), static_cast<SIZE_T>(offset - start + size))
                           : nullptr;
    // Taken before CloseHandle, which could replace it. The two out-of-memory codes become ENOMEM
    // so that open reports no_memory, and anything else becomes EIO.
    const DWORD error = GetLastError();
    if (mapping != nullptr) CloseHandle(mapping);  // the view keeps the mapping
    if (view == nullptr) {
        errno = error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_COMMITMENT_LIMIT ? ENOMEM : EIO;
        return nullptr;
    }
    // With a granularity of 65536 and an offset of 0x21000, the view starts at 0x20000 and is
    // 0x1000 bytes longer than `size`. The pointer returned is 0x1000 into it.
    return static_cast<const unsigned char*>(view) + (offset - start);
}

// _read moves the descriptor's one file position, which threads share.
bool keep_for_reading(int, KeptFile&) { return false; }

// Returning false makes Payload::read copy from the mapping instead.
bool read_kept(const KeptFile&, void*, size_t, uint64_t) { return false; }

}  // namespace host

// Reads the payload into memory with pread and checks it: the file may have lost its end or
// gained bytes since it was made, so nothing of it is mapped and nothing is used unchecked.
#include "host/onefile_payload.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quendrill_onefile {

namespace {

constexpr char payload_magic[] = "QPAYLOAD";
constexpr size_t payload_magic_size = sizeof payload_magic - 1;
// Written by tools/make_onefile.py, which defines the checksum: the payload's length (u64), the
// checksum (8 x u64) and this magic, at the very end of the file.
constexpr char seal_magic[] = "quendrill-seal\0\2";
constexpr size_t seal_magic_size = sizeof seal_magic - 1;
constexpr size_t lanes = 4;
constexpr size_t seal_size = 8 + 2 * lanes * 8 + seal_magic_size;

uint64_t little_endian(const unsigned char* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = count; i > 0; --i) value = value << 8 | bytes[i - 1];
    return value;
}

bool read_exactly(int fd, void* buffer, size_t size, uint64_t offset, std::string& reason) {
    auto* target = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t count = pread(fd, target, size, static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            reason = count < 0 ? std::string("cannot read it: ") + std::strerror(errno) : "it ends early";
            return false;
        }
        target += count;
        size -= static_cast<size_t>(count);
        offset += static_cast<uint64_t>(count);
    }
    return true;
}

// Where the ELF image ends: its section header table comes last.
bool image_end(int fd, uint64_t& end, std::string& reason) {
    Elf64_Ehdr header;
    if (!read_exactly(fd, &header, sizeof header, 0, reason)) return false;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
        reason = "no ELF image";
        return false;
    }
    end = header.e_shoff + uint64_t{header.e_shnum} * header.e_shentsize;
    return true;
}

// Fletcher's checksum in four 64-bit lanes: sums a[0..3], then b[0..3]. Plain loops over whole
// blocks, which the compiler turns into vector additions.
struct Checksum {
    uint64_t a[lanes] = {};
    uint64_t b[lanes] = {};

    void add_block(const unsigned char* block) {
        for (size_t lane = 0; lane < lanes; ++lane) {
            uint64_t word;
            std::memcpy(&word, block + 8 * lane, 8);  // little-endian, as the file is
            a[lane] += word;
            b[lane] += a[lane];
        }
    }

    void add(const char* data, uint64_t size) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        const uint64_t whole = size - size % (8 * lanes);
        for (uint64_t offset = 0; offset < whole; offset += 8 * lanes) add_block(bytes + offset);
        unsigned char last[8 * lanes] = {};
        if (whole < size) {
            std::memcpy(last, bytes + whole, size - whole);
            add_block(last);
        }
        unsigned char length[8 * lanes] = {};
        for (size_t i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(size >> (8 * i));
        add_block(length);
    }

    bool matches(const unsigned char* sums) const {
        for (size_t lane = 0; lane < lanes; ++lane) {
            if (a[lane] != little_endian(sums + 8 * lane, 8) || b[lane] != little_endian(sums + 8 * (lanes + lane), 8)) {
                return false;
            }
        }
        return true;
    }
};

// A reader of the checked payload that never reads past its end.
class Cursor {
public:
    Cursor(const char* begin, size_t size) : position_(begin), end_(begin + size) {}

    bool take(size_t count, const char*& start) {
        if (static_cast<size_t>(end_ - position_) < count) return false;
        start = position_;
        position_ += count;
        return true;
    }

    bool number(size_t count, uint64_t& value) {
        const char* start = nullptr;
        if (!take(count, start)) return false;
        value = little_endian(reinterpret_cast<const unsigned char*>(start), count);
        return true;
    }

    bool at_end() const { return position_ == end_; }

private:
    const char* position_;
    const char* end_;
};

bool parse(const char* bytes, size_t size, Payload& payload) {
    Cursor cursor(bytes, size);
    const char* magic = nullptr;
    uint64_t count = 0;
    if (!cursor.take(payload_magic_size, magic) || std::memcmp(magic, payload_magic, payload_magic_size) != 0 ||
        !cursor.number(4, count)) {
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t name_size = 0, code_size = 0, flags = 0;
        const char *name = nullptr, *code = nullptr;
        if (!cursor.number(4, name_size) || !cursor.number(4, code_size) || !cursor.number(1, flags) ||
            name_size == 0 || code_size > INT32_MAX || !cursor.take(name_size, name) ||
            name[name_size - 1] != '\0' || !cursor.take(code_size, code)) {
            return false;
        }
        payload.modules.push_back(
            {name, reinterpret_cast<const unsigned char*>(code), static_cast<int>(code_size), (flags & 1) != 0,
             (flags & 2) != 0});
    }
    uint64_t archive_size = 0;
    if (!cursor.number(4, archive_size) || !cursor.take(archive_size, payload.archive)) return false;
    payload.archive_size = archive_size;
    return cursor.at_end();
}

}  // namespace

bool read_payload(int fd, Payload& payload, std::string& reason) {
    struct stat status{};
    if (fstat(fd, &status) != 0) {
        reason = std::string("cannot read it: ") + std::strerror(errno);
        return false;
    }
    const auto file_size = static_cast<uint64_t>(status.st_size);
    uint64_t start = 0;
    if (!image_end(fd, start, reason)) return false;
    unsigned char seal[seal_size];
    if (file_size < start + seal_size || !read_exactly(fd, seal, seal_size, file_size - seal_size, reason) ||
        std::memcmp(seal + seal_size - seal_magic_size, seal_magic, seal_magic_size) != 0) {
        reason = "its end is not the seal of its payload";
        return false;
    }
    const uint64_t length = little_endian(seal, 8);
    if (length != file_size - seal_size - start) {
        reason = "its payload does not have the length its seal gives";
        return false;
    }
    payload.bytes.reset(new (std::nothrow) char[length]);
    if (!payload.bytes) {
        reason = "no memory for its payload";
        return false;
    }
    if (!read_exactly(fd, payload.bytes.get(), length, start, reason)) return false;
    Checksum checksum;
    checksum.add(payload.bytes.get(), length);
    if (!checksum.matches(seal + 8)) {
        reason = "its payload does not match its seal";
        return false;
    }
    if (!parse(payload.bytes.get(), length, payload)) {
        reason = "its payload is malformed";
        return false;
    }
    return true;
}

}  // namespace quendrill_onefile

// Maps the payload read-only, reads what a start uses of it (through the file where it can), and
// checks it: the seal and the index at once, each chunk of the data when first used. The layout and
// the checks are defined by quendrilltools.payload_format, which writes quendrill_payload_format.h.
#include "host/onefile_payload.h"

#include "host/onefile_image.h"
#include "quendrill_payload_format.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <zlib.h>

namespace host {

namespace {

using namespace payload_format;

uint64_t little_endian(const unsigned char* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = count; i > 0; --i) value = value << 8 | bytes[i - 1];
    return value;
}

// The field of a record that starts at `record`.
uint64_t field(const unsigned char* record, Field which) { return little_endian(record + which.offset, which.size); }

// A table built at compile time: entry n is the CRC of byte n, shifted out bit by bit, low bit
// first.
struct Crc32cTable {
    uint32_t entries[256];
    constexpr Crc32cTable() : entries() {
        for (uint32_t byte = 0; byte < 256; ++byte) {
            uint32_t crc = byte;
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0x82F63B78u : 0);
            entries[byte] = crc;
        }
    }
};
constexpr Crc32cTable crc32c_table;

// Starts from all ones and inverts at the end, with one table lookup per byte. The seal and the
// index use this CRC-32C, while the data chunks use zlib's CRC-32.
uint32_t crc32c_by_table(const unsigned char* bytes, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) crc = crc32c_table.entries[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

#if defined(__x86_64__)
// The SSE4.2 instruction computes the same CRC-32C, eight bytes per step, then the remaining bytes
// one by one.
__attribute__((target("sse4.2"))) uint32_t crc32c_by_instruction(const unsigned char* bytes, size_t size) {
    uint64_t crc = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        crc = __builtin_ia32_crc32di(crc, word);
    }
    // The 64-bit form leaves the upper half zero, so narrowing loses nothing.
    auto crc32 = static_cast<uint32_t>(crc);
    for (; i < size; ++i) crc32 = __builtin_ia32_crc32qi(crc32, bytes[i]);
    return crc32 ^ 0xFFFFFFFFu;
}
#endif

uint32_t crc32c(const unsigned char* bytes, size_t size) {
#if defined(__x86_64__)
    // Chosen on each call by what the processor supports; other targets always use the table.
    if (__builtin_cpu_supports("sse4.2")) return crc32c_by_instruction(bytes, size);
#endif
    return crc32c_by_table(bytes, size);
}

}  // namespace

// Places the data right after the image, rounded up to page_size, and reads the seal from the
// file's last seal_size bytes. It checks the seal's magic and CRC, the sizes and the build ID,
// then maps the data and index together and checks the index's CRC-32C and layout. After a failed
// read or map, errno chooses between unreadable and damaged.
bool Payload::open(int fd, Failure& failure, const char*& reason) {
    const auto unreadable = [&]() {
        failure = Failure::unreadable;
        reason = std::strerror(errno);
        return false;
    };
    const auto damaged = [&](const char* what) {
        failure = Failure::damaged;
        reason = what;
        return false;
    };
    uint64_t length = 0;
    uint64_t end = 0;
    if (!file_size(fd, length)) return unreadable();
    if (!image_end(fd, end)) return errno != 0 ? unreadable() : damaged(no_image);
    // An image ending at 0x1600 with a page_size of 4096 puts the data at 0x2000.
    const uint64_t data_start = (end + page_size - 1) / page_size * page_size;
    unsigned char seal[seal_size];
    // data_start below end means the rounding overflowed.
    if (data_start < end || length < data_start || length - data_start < seal_size) {
        return damaged("its end is not the seal of its payload");
    }
    if (!read_exactly(fd, seal, seal_size, length - seal_size)) {
        return errno != 0 ? unreadable() : damaged("it ends early");
    }
    if (std::memcmp(seal + seal_size - seal_magic_size, seal_magic, seal_magic_size) != 0 ||
        little_endian(seal + sealed_fields::size, 4) != crc32c(seal, sealed_fields::size)) {
        return damaged("its end is not the seal of its payload");
    }
    const uint64_t sealed_size = length - seal_size - data_start;
    data_size = field(seal, sealed_fields::data_size);
    const uint64_t index_size = field(seal, sealed_fields::index_size);
    // Between data_start and the seal there must be the data, then the index, and nothing else.
    if (data_size > sealed_size || sealed_size - data_size != index_size) {
        return damaged("its payload does not have the length its seal gives");
    }
    const uint64_t id_size = field(seal, sealed_fields::build_id_size);
    // id_size is tested against the width of the seal's field before the id is read from it.
    if (id_size > build_id_field || !is_own_build_id(seal + sealed_fields::build_id.offset, id_size)) {
        return damaged("its payload was sealed for another build of the program");
    }
    const unsigned char* mapping = map_read_only(fd, data_start, sealed_size);
    if (mapping == nullptr) {
        if (errno != ENOMEM) return unreadable();
        failure = Failure::no_memory;
        return false;
    }
    data = mapping;
    file_offset_ = data_start;
    const unsigned char* index = data + data_size;
    if (crc32c(index, index_size) != field(seal, sealed_fields::index_crc)) {
        return damaged("its payload does not match its seal");
    }
    if (!parse_index(index, index_size, failure)) {
        // parse_index sets failure only when short of memory; any other false means a malformed
        // index.
        return failure == Failure::no_memory ? false : damaged("its payload is malformed");
    }
    return true;
}

// Reads the header, the table of chunk CRCs and the module entries in that order. Each is checked
// against `size` by subtraction or division, so no sum can overflow.
bool Payload::parse_index(const unsigned char* index, size_t size, Failure& failure) {
    if (size < index_header::size ||
        std::memcmp(index + index_header::magic.offset, payload_magic, payload_magic_size) != 0) {
        return false;
    }
    chunk_size_ = static_cast<uint32_t>(field(index, index_header::chunk_size));
    const uint64_t count = field(index, index_header::module_count);
    archive_offset = field(index, index_header::archive_offset);
    archive_size = field(index, index_header::archive_size);
    if (chunk_size_ == 0 || archive_offset > data_size || archive_size > data_size - archive_offset) return false;
    // Rounded up: a data_size of 10000 with chunks of 4096 gives 3 chunks, the last of 1808 bytes.
    const uint64_t chunks = (data_size + chunk_size_ - 1) / chunk_size_;
    size_t position = index_header::size;
    if (chunks > (size - position) / 4) return false;
    chunk_crcs_ = index + position;
    position += 4 * chunks;
    constexpr size_t entry_size = module_entry::size;
    if (count > (size - position) / entry_size) return false;
    // Not throwing, so a start short of memory can report no_memory. The test below counts a null
    // as missing memory only when something was asked for.
    modules.reset(new (std::nothrow) Module[count]);
    chunk_checked_.reset(new (std::nothrow) std::atomic<bool>[chunks]());
    if ((count > 0 && !modules) || (chunks > 0 && !chunk_checked_)) {
        failure = Failure::no_memory;
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        if (size - position < entry_size) return false;
        const unsigned char* entry = index + position;
        const uint64_t name_size = field(entry, module_entry::name_size);
        const uint64_t code_offset = field(entry, module_entry::code_offset);
        const uint64_t code_size = field(entry, module_entry::code_size);
        const uint64_t flags = field(entry, module_entry::flags);
        position += entry_size;
        const auto* name = reinterpret_cast<const char*>(index + position);
        // Each name must be non-empty, end at its first NUL and sort strictly after the one before
        // it, which rejects duplicates and keeps the order that module() searches by. Each code
        // range must lie in the data, and its size must fit an int.
        if (name_size == 0 || size - position < name_size || name[name_size - 1] != '\0' ||
            std::strlen(name) != name_size - 1 || code_size > INT32_MAX || code_offset > data_size ||
            code_size > data_size - code_offset ||
            (module_count > 0 && std::strcmp(modules[module_count - 1].name, name) >= 0)) {
            return false;
        }
        position += name_size;
        modules[module_count++] = {name, data + code_offset, static_cast<int>(code_size), (flags & package_flag) != 0,
                                   (flags & third_party_flag) != 0, (flags & extension_flag) != 0,
                                   (flags & library_flag) != 0};
    }
    // The index must end exactly after the last name; trailing bytes make it malformed.
    return position == size;
}

// Offset 5000 and size 4000 with chunks of 4096 touch chunks 1 and 2. A chunk is marked only after
// it matches, so a damaged one is checked again on each use. Two threads can check the same chunk
// at once, and both then store true.
template <typename CrcOfChunk>
bool Payload::check_chunks(uint64_t offset, uint64_t size, CrcOfChunk crc_of_chunk) {
    if (offset > data_size || size > data_size - offset) return false;
    if (size == 0) return true;
    for (uint64_t chunk = offset / chunk_size_; chunk <= (offset + size - 1) / chunk_size_; ++chunk) {
        if (chunk_checked_[chunk].load(std::memory_order_acquire)) continue;
        const uint64_t start = chunk * chunk_size_;
        // The last chunk stops at data_size: with a data_size of 10000, chunk 2 covers [8192,
        // 10000).
        const uint64_t end = data_size - start < chunk_size_ ? data_size : start + chunk_size_;
        if (crc_of_chunk(start, end) != little_endian(chunk_crcs_ + 4 * chunk, 4)) return false;
        chunk_checked_[chunk].store(true, std::memory_order_release);
    }
    return true;
}

bool Payload::check(uint64_t offset, uint64_t size) {
    return check_chunks(offset, size, [this](uint64_t start, uint64_t end) {
        // Here the chunk's CRC is taken straight over the mapping.
        return static_cast<uint32_t>(crc32(0, data + start, static_cast<uInt>(end - start)));
    });
}

bool Payload::read_through(int fd) { return keep_for_reading(fd, file_); }

void Payload::read(uint64_t offset, uint64_t size, unsigned char* target) const {
    if (size == 0) return;
    if (file_.fd >= 0 && read_kept(file_, target, static_cast<size_t>(size), file_offset_ + offset)) return;
    std::memcpy(target, data + offset, static_cast<size_t>(size));
}

// Reads in 8192-byte pieces through read(), so the bytes come from the kept file when there is
// one, else from the mapping.
uint32_t Payload::crc_continued(uint32_t crc, uint64_t offset, uint64_t end) const {
    unsigned char piece[8192];
    while (offset < end) {
        const uint64_t size = end - offset < sizeof piece ? end - offset : sizeof piece;
        read(offset, size, piece);
        crc = static_cast<uint32_t>(crc32(crc, piece, static_cast<uInt>(size)));
        offset += size;
    }
    return crc;
}

bool Payload::copy(uint64_t offset, uint64_t size, unsigned char* target) {
    // Bounds are checked before reading, since read() itself checks none.
    if (offset > data_size || size > data_size - offset) return false;
    read(offset, size, target);
    const uint64_t copy_end = offset + size;
    return check_chunks(offset, size, [&](uint64_t start, uint64_t end) {
        // The chunk's bytes on either side of the copy are read for the check alone.
        const uint64_t copied_start = start > offset ? start : offset;
        const uint64_t copied_end = end < copy_end ? end : copy_end;
        // For a copy at offset 5000 of size 4000 with chunks of 4096, chunk 1 reads [4096, 5000),
        // then target[0, 3192) carries the CRC to 8192. Chunk 2 takes target[3192, 4000) for
        // [8192, 9000), then reads from 9000 to the chunk's end.
        const auto copied = static_cast<uint32_t>(crc32(crc_continued(0, start, copied_start),
                                                        target + (copied_start - offset),
                                                        static_cast<uInt>(copied_end - copied_start)));
        return crc_continued(copied, copied_end, end);
    });
}

// A binary search by strcmp over names that parse_index required to be strictly ascending. It
// returns null when no name matches, including when there are no modules.
const Module* Payload::module(const char* name) const {
    size_t low = 0, high = module_count;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        const int order = std::strcmp(modules[middle].name, name);
        if (order == 0) return &modules[middle];
        if (order < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return nullptr;
}

}  // namespace host

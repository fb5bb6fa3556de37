// Memory that every start of the single file writes, made present before it is written: on a
// paravirtualised machine a page fault costs tens of microseconds, while one madvise populating
// many pages costs less than a microsecond a page. Where the kernel cannot populate (before Linux
// 5.14), the pages fault in as they would have.
#include "host/onefile_prefault.h"

#include <cstdint>
#include <cstdlib>

#include <malloc.h>
#include <unistd.h>

#include <elf.h>
#include <link.h>
#include <sys/mman.h>

namespace quendrill_onefile {

namespace {

constexpr uintptr_t page_size = 4096;
constexpr size_t start_heap = size_t{1} << 20;

struct Range {
    uintptr_t start = 0;
    uintptr_t end = 0;
};

// The program's writable segment past its read-only-after-relocation part: `.data` and `.bss`,
// which the interpreter's start writes most pages of (its type objects, the built-in code objects).
// The part before it, which the loader relocated, is present already.
int find_writable_data(dl_phdr_info* info, size_t, void* data) {
    auto* range = static_cast<Range*>(data);
    uintptr_t relro_end = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type == PT_GNU_RELRO) relro_end = info->dlpi_addr + header.p_vaddr + header.p_memsz;
    }
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || (header.p_flags & PF_W) == 0) continue;
        const uintptr_t start = info->dlpi_addr + header.p_vaddr;
        const uintptr_t end = start + header.p_memsz;
        range->start = (start > relro_end ? start : relro_end) & ~(page_size - 1);
        range->end = (end + page_size - 1) & ~(page_size - 1);
    }
    // The first object is the program itself.
    return 1;
}

void populate(uintptr_t start, uintptr_t end) {
    if (start < end) madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

}  // namespace

void prefault_start_memory() {
    Range data;
    dl_iterate_phdr(find_writable_data, &data);
    populate(data.start, data.end);
    // The heap: grown once by what a start uses of it, in place of many small steps, then populated.
    mallopt(M_TOP_PAD, static_cast<int>(start_heap));
    void* blocks[4] = {};
    const void* heap_end = sbrk(0);
    for (void*& block : blocks) {
        if (sbrk(0) != heap_end) break;
        block = malloc(size_t{64} << 10);
    }
    const auto heap_start = reinterpret_cast<uintptr_t>(blocks[0]) & ~(page_size - 1);
    for (void* block : blocks) free(block);
    populate(heap_start, reinterpret_cast<uintptr_t>(sbrk(0)));
}

}  // namespace quendrill_onefile

// The interpreter's object allocator maps its arenas one by one, and a start fills every pool of
// each arena it maps: they are populated as they are mapped. (The interpreter is built with 64-bit
// file offsets, so it calls mmap64.)
extern "C" {
void* __real_mmap64(void* address, size_t size, int protection, int flags, int fd, off64_t offset);

void* __wrap_mmap64(void* address, size_t size, int protection, int flags, int fd, off64_t offset) {
    constexpr size_t interpreter_arena_size = size_t{256} << 10;
    if (size == interpreter_arena_size && (flags & MAP_ANONYMOUS) != 0 && (protection & PROT_WRITE) != 0) {
        flags |= MAP_POPULATE;
    }
    return __real_mmap64(address, size, protection, flags, fd, offset);
}
}

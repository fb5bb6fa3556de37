// On a paravirtualised machine a page fault costs tens of microseconds, while one madvise that
// populates many pages costs well under a microsecond a page, so what every start writes is
// populated at once. Where the kernel cannot populate (before Linux 5.14), the pages fault in as
// they would have.
#include "host/prefault.h"

#include <cstdint>
#include <cstdlib>

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace host {

namespace {

constexpr uintptr_t page_size = 4096;
// What a start allocates from the heap, with room to spare.
constexpr size_t start_heap = size_t{1} << 20;

void populate(uintptr_t start, uintptr_t end) {
    if (start < end) madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

// An object's writable segment past its read-only-after-relocation part: `.data` and `.bss`, which
// a start writes most pages of (the interpreter's type objects, the built-in code objects).
int populate_writable_data(dl_phdr_info* info, size_t, void*) {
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
        populate((start > relro_end ? start : relro_end) & ~(page_size - 1), (end + page_size - 1) & ~(page_size - 1));
    }
    return 0;
}

// The heap grows by what a start uses of it in one step, rather than 132 KiB at a time, and keeps
// that much free at its top when it shrinks, so that the populated pages stay.
void populate_heap() {
    mallopt(M_TOP_PAD, static_cast<int>(start_heap));
    // Allocations below the threshold at which malloc maps memory of its own, until the heap grows.
    void* blocks[4] = {};
    const void* heap_end = sbrk(0);
    for (void*& block : blocks) {
        if (sbrk(0) != heap_end) break;
        block = malloc(size_t{64} << 10);
    }
    const auto heap_start = reinterpret_cast<uintptr_t>(blocks[0]) & ~(page_size - 1);
    for (void* block : blocks) free(block);
    if (blocks[0] != nullptr) populate(heap_start, reinterpret_cast<uintptr_t>(sbrk(0)));
}

}  // namespace

void prefault_start_memory() {
    dl_iterate_phdr(populate_writable_data, nullptr);
    populate_heap();
}

}  // namespace host

/*
 * Backs page_block with anonymous mappings, or with malloc in sanitizer builds; make() always
 * releases the old block before obtaining the new one.
 */
#include "memory/page_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

void *map_pages(size_t bytes) {
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void unmap_pages(void *p, size_t bytes) {
    if (p != nullptr) munmap(p, bytes);
}

bool page_block::make(size_t size) {
    reset();
    if (size == 0) return true;
#if VNC_BLOCKS_FROM_ALLOCATOR
    data_ = static_cast<uint8_t *>(std::malloc(size));
    if (data_ == nullptr) return false;
    capacity_ = size;
#else
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Keeps the rounding below from wrapping around.
    if (size > SIZE_MAX - page) return false;
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192.
    const size_t length = (size + page - 1) / page * page;
    data_ = static_cast<uint8_t *>(map_pages(length));
    if (data_ == nullptr) return false;
    capacity_ = length;
#endif
    size_ = size;
    return true;
}

void page_block::reset() {
#if VNC_BLOCKS_FROM_ALLOCATOR
    std::free(data_);
#else
    // Needs the mapped length, so capacity_ is cleared only afterwards.
    unmap_pages(data_, capacity_);
#endif
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

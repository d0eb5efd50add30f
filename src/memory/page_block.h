// Large buffers mapped from the system one by one, so that freeing one gives its memory back.
// From the allocator, a large block often comes out of a heap instead (once a large block has been
// freed, the allocator serves blocks of that size from its heap), and there a freed block stays
// resident: the rings a connection let go of when idle or destroyed still counted in the
// process's memory.
//
// Under AddressSanitizer the blocks come from the allocator after all: the sanitizer's allocation
// limit (which the fuzz targets rely on) and its leak checks do not see mappings.
#ifndef VNCDRIVE_MEMORY_PAGE_BLOCK_H
#define VNCDRIVE_MEMORY_PAGE_BLOCK_H

#include <cstddef>
#include <cstdint>

#define VNC_MEMORY_API __attribute__((visibility("hidden")))

#if defined(__SANITIZE_ADDRESS__)
#define VNC_BLOCKS_FROM_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VNC_BLOCKS_FROM_ALLOCATOR 1
#endif
#endif
#ifndef VNC_BLOCKS_FROM_ALLOCATOR
#define VNC_BLOCKS_FROM_ALLOCATOR 0
#endif

// bytes of fresh, zeroed pages (bytes a multiple of the page size), or null without memory.
VNC_MEMORY_API void *map_pages(size_t bytes);
VNC_MEMORY_API void unmap_pages(void *p, size_t bytes);

// One buffer of at least the size asked for, owned: its memory goes back when it is reset, made
// anew or destroyed.
class page_block {
   public:
    page_block() = default;
    page_block(const page_block &) = delete;
    page_block &operator=(const page_block &) = delete;
    ~page_block() { reset(); }

    // A block of at least size bytes in place of the one held (whose bytes are gone): false, with
    // nothing held, when there is no memory for it. size 0 holds nothing.
    VNC_MEMORY_API bool make(size_t size);
    VNC_MEMORY_API void reset();

    uint8_t *data() const { return data_; }
    // The size last asked of make (0 while nothing is held).
    size_t size() const { return size_; }
    // The bytes held, at least size(): every byte of the pages mapped for it.
    size_t capacity() const { return capacity_; }
    explicit operator bool() const { return data_ != nullptr; }

   private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

#endif

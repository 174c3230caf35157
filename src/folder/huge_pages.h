// Memory for the large buffers of a loaded registry. On a virtual machine the first touch of
// fresh memory costs a fault for every 4 KiB page, which for a file of a million entries took
// longer than reading and decoding it; huge pages take those faults 512 pages at a time where
// the kernel allows them.
#pragma once

#include <cstddef>
#include <memory>

namespace mirtel {

// Asks for huge pages over the whole pages inside [start, start + size). Only advice: a no-op for
// small blocks, and where the kernel refuses the memory works as before.
void advise_huge_pages(void* start, std::size_t size);

// std::allocator that gives the advice for every block before its first touch.
template <class T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    T* block = std::allocator<T>{}.allocate(n);
    advise_huge_pages(block, n * sizeof(T));
    return block;
  }
  void deallocate(T* block, std::size_t n) noexcept { std::allocator<T>{}.deallocate(block, n); }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace mirtel

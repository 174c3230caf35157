/*
 * Asks the kernel to back a region of at least 2 MiB with huge pages, advising only the whole
 * pages inside it.
 */
#include "folder/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace mirtel {

void advise_huge_pages(void* start, std::size_t size) {
  constexpr std::size_t huge_page = std::size_t{2} << 20;
  if (size < huge_page) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Begin rounds up and end rounds down to the page size: with 4096-byte pages, start 0x1001 and
  // size 0x200000 give 0x2000 to 0x201000.
  const auto begin = (reinterpret_cast<std::uintptr_t>(start) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(start) + size) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace mirtel

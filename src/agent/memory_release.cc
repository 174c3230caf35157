/*
 * Trims the glibc heap; with any other C library it does nothing.
 */
#include "agent/memory_release.h"

#include <malloc.h>

namespace mirtel {

void release_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace mirtel

#include "base/free_memory.h"

#include <malloc.h>

namespace mirtel {

// With 0 as its pad, malloc_trim keeps no extra space at the top of the heap and releases all it
// can.
void give_back_free_memory() { malloc_trim(0); }

}  // namespace mirtel

// Giving freed memory back to the system after a large buffer or queue has gone.
#pragma once

namespace mirtel {

// Returns the allocator's free pages to the system. Costs a walk over the heap: call it only
// after freeing something large, off the main thread.
void release_free_memory();

}  // namespace mirtel

// Handing freed memory back to the system.
#pragma once

namespace mirtel {

// The allocator keeps what large bodies and abandoned calls freed for reuse, which after many
// of them leaves the process holding gigabytes it no longer uses. This returns the free pages to
// the system. It walks the allocator's free lists: call it off the main thread, after a large
// release, not after every small one.
void give_back_free_memory();

}  // namespace mirtel

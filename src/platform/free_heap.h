// Giving the memory allocator's free memory back to the system.
//
// The allocator keeps memory that was freed for later allocations, and each large block freed
// raises its thresholds for mapping a block on its own and for giving memory back. So after a
// phase that allocated much and freed it all again (reading a whole signature database to write
// its index), the process would stay as large as it was at that peak for as long as it runs,
// and what it allocates later would be packed into the holes of that phase.
// release_free_heap() hands every whole free page of every allocation arena back to the system
// and sets both thresholds to their starting values, where they then stay (128 KiB each);
// nothing allocated is moved or changed. Thread-safe; costs one walk over the free memory.
#pragma once

namespace brackwen {

void release_free_heap();

}  // namespace brackwen

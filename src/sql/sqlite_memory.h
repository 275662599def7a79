// How SQLite takes its memory, set once for the process.
//
// No memory statistics: SQLite would otherwise take a process-wide lock
// around every allocation and free to keep them, and nothing here reads
// them.
//
// One region of memory for the page caches of every connection in the
// process. SQLite would otherwise take each cache page from the heap, page
// by page: a connection that fills its cache touches tens of MiB of fresh
// memory, and every first touch is a page fault. From one region, a page a
// connection gives back is taken up by the next without faulting again.
// SQLite threads its free list through every slot when it takes the region,
// which makes the first 4 KiB of each 16 KiB slot resident from the first
// connection on (16 MiB); the rest of a slot comes in when a page first uses
// it and then stays: at most 65 MiB of the daemon's memory for its whole life,
// faulted in once instead of at every install.
#pragma once

namespace orvod::sql {

// Sets both up once, before SQLite's first connection opens; later calls,
// or a library already in use, leave SQLite's own settings in place.
void setUpSqliteMemory();

}  // namespace orvod::sql

// Handing memory that heavy work freed back to the system.
#pragma once

namespace base {

// Returns the free memory inside every allocator arena, in whole pages. It
// does not shrink the free space at the top of a thread's arena: only a free
// that joins it does, once it has grown past the trim bound of BoundHeap.
void ReleaseFreedMemory();

// Set once at the start of a long-lived process, before its threads.
// Blocks of 512 KiB and more (read buffers, large replies) get pages of
// their own that go back the moment they are freed; the allocator's own
// default raises that bound after the first such block. Free space at the
// top of an arena goes back once it passes 256 KiB, down to 16 KiB, so
// each thread keeps only a little beyond what it holds: a burst of requests
// leaves the I/O threads' arenas several hundred KiB high each, which
// ReleaseFreedMemory cannot take back (see there). Blocks and replies of
// the usual requests stay far below that bound, so they cause no trimming.
// The number of arenas stays as it is: with two shared by every thread the
// request rate at 8 connections fell by half.
void BoundHeap();

}  // namespace base

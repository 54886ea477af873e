// Handing memory that heavy work freed back to the system.
#pragma once

namespace base {

// Returns the free memory at the top of every allocator arena and the free
// whole pages inside them. A long-lived process calls it after a job or a
// computation that briefly needed many megabytes; without it the allocator
// keeps them, in one arena per thread that took part, until the process ends.
void ReleaseFreedMemory();

// Set once at the start of a long-lived process, before its threads.
// Blocks of 512 KiB and more (read buffers, large replies) get pages of
// their own that go back the moment they are freed; the allocator's own
// default raises that bound after the first such block, after which they
// end in an arena's top, which only a free in that arena ever shrinks.
// The number of arenas stays as it is: sharing fewer among the request
// threads saves a few MiB but costs a good part of the request rate.
void BoundHeap();

}  // namespace base

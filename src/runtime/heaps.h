#pragma once
// The allocator's heaps (glibc's arenas): how many the process's threads share, and giving back
// to the system what they hold free.
//
// glibc gives each thread that allocates a heap of its own, up to eight per processor, and a heap
// keeps what its threads freed for their next allocations rather than returning it. A long-running
// program whose store work, page calls and passes move between a few dozen executor and pool
// threads then holds, in every heap, the most that any work ever needed on that thread: with the
// live memory flat at some 80 MiB, a first read of 100,000 messages left about 30 heaps holding
// 10-20 MiB each, and the resident memory grew pass after pass.

namespace kelm::runtime {

// At most `heaps` heaps for every thread of the process. Call it before the first thread starts:
// a thread keeps the heap it was given.
void share_heaps(int heaps);

// Gives the free memory of every heap back to the system (what the threads hold stays). Takes a
// few milliseconds on a heap of a hundred megabytes, with each heap's lock held in turn: call it
// between pieces of work, not in them.
void trim_heaps();

}  // namespace kelm::runtime

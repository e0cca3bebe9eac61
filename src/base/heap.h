#pragma once

namespace brimtrace {

// How this process's memory allocator is set up, and how it gives memory back.
//
// On the virtual machines stations run on, the first touch of a fresh 4 KiB page is the dearest
// thing the program does (10-25 us each, against about 1.5 us when many are mapped at once), and a
// 1,000-label batch needs a few megabytes of fresh memory for its scans, their file and its event.
// So every thread allocates from the one heap, blocks up to 32 MiB come from that heap (not from
// a mapping of their own, fresh each time), and the room the heap keeps above what it uses is
// advised for 2 MiB pages: filling it costs a fault per 2 MiB. Room never touched costs no memory.

// Call once, first thing in main, before any thread starts.
void prepare_heap();

// Hands what the allocator holds free back to the system (after a large release) and advises the
// heap's room again.
void release_free_memory();

}  // namespace brimtrace

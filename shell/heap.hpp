#pragma once
// How the process gives memory back. Uploads and decoded pictures take megabytes each; glibc
// keeps freed memory in its arenas, and reusing it there is what keeps uploads fast (a fresh
// mapping per upload costs more in page faults than the decoding on this kind of machine).
// So freed memory stays while uploads come in, and goes back once they have stopped.

namespace shell {

// To be called first in main, before any thread starts: every thread allocates from the one
// main arena, the only one whose free space a trim hands back whole.
void share_one_heap_arena();

// Returns the heap's free pages to the system.
void give_back_freed_memory();

}  // namespace shell

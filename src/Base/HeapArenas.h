#pragma once

namespace daze {

// Caps the C library's heaps at a few for the whole process. glibc gives every thread that
// allocates a heap of its own, up to eight a core, and memory freed in a thread's heap mostly
// stays with that heap: with a reading and a decoding thread a camera, a grid keeps megabytes a
// stream that nothing uses. A MALLOC_ARENA_MAX the user set is left as it is. Call before the
// first thread starts.
void limitHeapArenas();

} // namespace daze

#include "Base/HeapArenas.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace daze {

namespace {

// Few enough to give back what a thread freed, enough that decoders seldom wait on one another
// (small blocks come from each thread's own cache in any case).
constexpr int kArenas = 4;

} // namespace

void limitHeapArenas()
{
#if defined(M_ARENA_MAX)
    if (!std::getenv("MALLOC_ARENA_MAX"))
        ::mallopt(M_ARENA_MAX, kArenas);
#endif
}

} // namespace daze

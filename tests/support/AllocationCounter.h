#pragma once

// Counts the heap allocations the calling thread makes while a counter exists, through the
// address sanitizer's allocation hooks (so only in sanitizer builds, which run the suite): a
// measure of work that does not depend on the machine's load, unlike time.

#include <QtGlobal>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (sanitizer/allocator_interface.h, which g++ does not ship).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void *, std::size_t),
                                                         void (*onFree)(const volatile void *));
#endif

namespace daze::test {

class AllocationCounter
{
public:
    static bool available()
    {
#if defined(__SANITIZE_ADDRESS__)
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
        return installed;
#else
        return false;
#endif
    }

    AllocationCounter()
    {
        s_count = 0;
        s_counting = available();
    }
    ~AllocationCounter()
    {
        s_counting = false;
    }
    AllocationCounter(const AllocationCounter &) = delete;
    AllocationCounter &operator=(const AllocationCounter &) = delete;

    qint64 count() const
    {
        return s_count;
    }

private:
    static void onMalloc(const volatile void *, std::size_t)
    {
        if (s_counting)
            ++s_count;
    }
    static void onFree(const volatile void *) { }

    static inline thread_local bool s_counting = false;
    static inline thread_local qint64 s_count = 0;
};

} // namespace daze::test

#include "Avx2Kernels.h"

#include <atomic>

namespace kivo
{
namespace
{
    bool detectAvx2() noexcept
    {
       #if KIVO_AVX2_KERNELS
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2") != 0;
       #else
        return false;
       #endif
    }

    // Set while the library loads, before any audio thread runs; read-only afterwards. Nothing
    // calls processorHasAvx2 during static initialisation, so no order between files matters.
    const bool hasAvx2 = detectAvx2();

    // Written by tests (any thread), read by the audio thread.
    std::atomic<bool> avx2Allowed { true };
}

bool processorHasAvx2() noexcept { return hasAvx2 && avx2Allowed.load (std::memory_order_relaxed); }

void allowAvx2Kernels (bool allowed) noexcept { avx2Allowed.store (allowed, std::memory_order_relaxed); }
}

#include "InstructionSets.h"

#include <atomic>
#include <iterator>

namespace kivo
{
namespace
{
    bool builtAndSupported (InstructionSet set) noexcept
    {
        switch (set)
        {
            case InstructionSet::portable:
                return true;

            case InstructionSet::sse2:
               #if defined (__SSE2__)
                return true;
               #else
                return false;
               #endif

            case InstructionSet::avx2:
               #if KIVO_X86_KERNELS
                __builtin_cpu_init();
                return __builtin_cpu_supports ("avx2") != 0;
               #else
                return false;
               #endif

            case InstructionSet::avx512:
               #if KIVO_X86_KERNELS
                __builtin_cpu_init();
                return __builtin_cpu_supports ("avx512f") != 0 && __builtin_cpu_supports ("avx512bw") != 0
                    && __builtin_cpu_supports ("avx512dq") != 0 && __builtin_cpu_supports ("avx512vl") != 0;
               #else
                return false;
               #endif
        }

        return false;
    }

    InstructionSet widestSupported() noexcept
    {
        auto best = InstructionSet::portable;

        for (auto set : allInstructionSets)
            if (builtAndSupported (set))
                best = set;

        return best;
    }

    // Set while the library loads, before any audio thread runs; read-only afterwards. Nothing
    // reads them during static initialisation, so no order between files matters. The support of
    // each set is asked once here: the audio thread asks for it on every block.
    const InstructionSet widest = widestSupported();
    const bool supported[] = { builtAndSupported (InstructionSet::portable), builtAndSupported (InstructionSet::sse2),
                               builtAndSupported (InstructionSet::avx2), builtAndSupported (InstructionSet::avx512) };

    // Written by tests and benchmarks (any thread), read by the audio thread.
    std::atomic<InstructionSet> limit { InstructionSet::avx512 };
}

const char* nameOf (InstructionSet set) noexcept
{
    switch (set)
    {
        case InstructionSet::portable: return "portable";
        case InstructionSet::sse2:     return "sse2";
        case InstructionSet::avx2:     return "avx2";
        case InstructionSet::avx512:   return "avx512";
    }

    return "?";
}

bool isAvailable (InstructionSet set) noexcept
{
    const auto index = (int) set;
    return index >= 0 && index < (int) std::size (supported) && index <= (int) widest && supported[index];
}

InstructionSet activeInstructionSet() noexcept
{
    const auto cap = limit.load (std::memory_order_relaxed);
    return (int) cap < (int) widest ? cap : widest;
}

void limitInstructionSet (InstructionSet widestAllowed) noexcept { limit.store (widestAllowed, std::memory_order_relaxed); }
}

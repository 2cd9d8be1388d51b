#pragma once

// The instruction sets the engine's vector kernels are built for, and the run-time choice among
// them. The SSE2 build is the baseline of every x86-64 processor; the AVX2 and AVX-512 builds
// live in translation units of their own, compiled for those sets (never with FMA, which would
// change the results), and run only where the processor reports them. Every build gives the same
// samples. Elsewhere (no SSE2) only the portable scalar code exists.
namespace kivo
{
    enum class InstructionSet { portable, sse2, avx2, avx512 };

    constexpr InstructionSet allInstructionSets[] = { InstructionSet::portable, InstructionSet::sse2,
                                                      InstructionSet::avx2, InstructionSet::avx512 };

    const char* nameOf (InstructionSet) noexcept;

    /** Built into this binary and supported by this processor (regardless of any limit). */
    bool isAvailable (InstructionSet) noexcept;

    /** The widest available set within the limit: the one the engine uses. */
    InstructionSet activeInstructionSet() noexcept;

    /** Lets tests and benchmarks run the engine on a narrower build than the processor allows, to
        compare them. Not meant to be switched while audio runs (it takes effect at the next run of
        samples; the output is the same either way). */
    void limitInstructionSet (InstructionSet widest) noexcept;
}

#pragma once

// The voice's output stage, o = tanh (1.5 y) * 0.8, over a run of samples in place.
//
// The output tone chain's poles lie so close to 1 that it turns any rounding difference in its
// input into output differences near 1e-4, so this tanh must give the same float as
// kivo::math::tanh (MathFunctions.h) for every input, not merely a close one. On x86-64 it
// evaluates that single-precision algorithm (tanhf through expm1f: reduction by ln 2, a degree-5
// polynomial, the same operations in the same order), 4, 8 or 16 samples to a register (SSE2,
// AVX2 or AVX-512, whichever the processor has, chosen at run time); a sample outside the range
// the vector code covers (|1.5 y| >= 7.5, infinities, NaN) is handed to kivo::math::tanh itself.
// Elsewhere every sample goes through kivo::math::tanh.

#include "../simd/InstructionSets.h"

namespace kivo
{
    void saturateInPlace (float* samples, int numSamples) noexcept;

    // tanh of every value in place, by the same code.
    void tanhInPlace (float* values, int numValues) noexcept;

    // As above with the given instruction set's build, which must be available.
    void saturateInPlace (float* samples, int numSamples, InstructionSet) noexcept;
    void tanhInPlace (float* values, int numValues, InstructionSet) noexcept;
}

#pragma once

// The voice's output stage, o = tanh (1.5 y) * 0.8, over a run of samples in place.
//
// The output tone chain's poles lie so close to 1 that it turns any rounding difference in its
// input into output differences near 1e-4, so this tanh must give the same float as the C
// library's tanhf for every input, not merely a close one. On x86-64 it evaluates the
// single-precision algorithm glibc uses (tanhf through expm1f: reduction by ln 2, a degree-5
// polynomial, the same operations in the same order), four samples to an SSE2 register; a
// sample outside the range that vector code covers (|1.5 y| >= 7.5, infinities, NaN) is handed
// to std::tanh itself. Elsewhere every sample goes through std::tanh.
namespace kivo
{
    void saturateInPlace (float* samples, int numSamples) noexcept;

    // tanh of every value in place, by the same code (exposed for the tests and benchmarks).
    void tanhInPlace (float* values, int numValues) noexcept;
}

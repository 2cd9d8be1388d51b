#pragma once

// The voice's output stage, o = tanh (1.5 y) * 0.8, over a run of samples in place.
//
// The output tone chain's poles lie so close to 1 that it turns any rounding difference in its
// input into output differences near 1e-4, so this tanh must give the same float as the C
// library's tanhf for every input, not merely a close one. On x86-64 it evaluates the
// single-precision algorithm glibc uses (tanhf through expm1f: reduction by ln 2, a degree-5
// polynomial, the same operations in the same order), 4 samples to an SSE2 register or 8 to an
// AVX2 one (whichever the processor has, chosen at run time); a sample outside the range the vector
// code covers (|1.5 y| >= 7.5, infinities, NaN) is handed to std::tanh itself. Elsewhere every
// sample goes through std::tanh.
namespace kivo
{
    void saturateInPlace (float* samples, int numSamples) noexcept;

    // tanh of every value in place, by the same code.
    void tanhInPlace (float* values, int numValues) noexcept;

    // The instruction sets the code is built for, for the tests and benchmarks to compare.
    enum class TanhKernel { portable, sse2, avx2 };

    bool isAvailable (TanhKernel) noexcept;       // built in and supported by this processor
    TanhKernel activeTanhKernel() noexcept;       // the one the functions above use

    // As above with the given kernel, which must be available.
    void saturateInPlace (float* samples, int numSamples, TanhKernel) noexcept;
    void tanhInPlace (float* values, int numValues, TanhKernel) noexcept;
}

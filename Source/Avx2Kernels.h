#pragma once

// The AVX2 builds of the engine's vector kernels (the saturation's tanh, the oscillator bank).
// Each lives in a file of its own that alone is compiled for AVX2 (never with FMA, which would
// change the results), and is called only where the processor reports AVX2. They exist where the
// build defines KIVO_AVX2_KERNELS (x86-64 with GCC or Clang).
namespace kivo
{
    /** True where the kernels below are built in, the processor runs AVX2 and they are allowed. */
    bool processorHasAvx2() noexcept;

    /** Lets tests and benchmarks run the engine on its SSE2 kernels on an AVX2 machine, to
        compare the two. Not meant to be switched while audio runs (it would take effect at
        the next run of samples; the output is the same either way). */
    void allowAvx2Kernels (bool allowed) noexcept;

    void saturateAvx2 (float* samples, int numSamples) noexcept;
    void tanhAvx2 (float* values, int numValues) noexcept;

    using OscillatorBankRenderer = void (*) (double* phases, const double* increments, const float* gainL,
                                             const float* gainR, float countGain, float* left, float* right,
                                             int numSamples);

    /** The AVX2 renderer for a waveform index and unison count (1..7). */
    OscillatorBankRenderer avx2OscillatorBank (int waveform, int count) noexcept;
}

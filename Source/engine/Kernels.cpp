#include "Kernels.h"
#include "OscillatorBankKernel.h"
#include "MathConstants.h"
#include "MathFunctions.h"

#include <cmath>

namespace kivo
{
#if defined (__SSE2__)
    extern const KernelSet sse2Kernels;
#endif
#if KIVO_X86_KERNELS
    extern const KernelSet avx2Kernels;
    extern const KernelSet avx512Kernels;
#endif

namespace
{
    void saturatePortable (float* samples, int numSamples) noexcept
    {
        for (int i = 0; i < numSamples; ++i)
            samples[i] = math::tanh (1.5f * samples[i]) * 0.8f;
    }

    void tanhPortable (float* values, int numValues) noexcept
    {
        for (int i = 0; i < numValues; ++i)
            values[i] = math::tanh (values[i]);
    }

    OscillatorBankRenderer bankPortable (int waveform, int count) noexcept
    {
        switch (waveform)
        {
            case 0:  return oscillatorbank::scalarFor<0> (count);
            case 1:  return oscillatorbank::scalarFor<1> (count);
            case 2:  return oscillatorbank::scalarFor<2> (count);
            case 3:  return oscillatorbank::scalarFor<3> (count);
            default: return oscillatorbank::scalarFor<-1> (count);
        }
    }

    void sinePortable (const double* x, double* out, int n) noexcept
    {
        for (int i = 0; i < n; ++i)
            out[i] = math::sin (x[i]);
    }

    void tangentPortable (const double* x, double* out, int n) noexcept
    {
        for (int i = 0; i < n; ++i)
            out[i] = math::tan (x[i]);
    }

    void oscillatorSinePortable (const double* phases, double* out, int n) noexcept
    {
        for (int i = 0; i < n; ++i)
            out[i] = math::sin (math::twoPi * phases[i]);
    }

    void filterTangentsPortable (const float* cutoffs, int n, double sampleRate, float* g) noexcept
    {
        for (int i = 0; i < n; ++i)
            g[i] = (float) math::tan (math::pi * cutoffs[i] / sampleRate);
    }

    const KernelSet portableKernels { saturatePortable, tanhPortable, bankPortable, nullptr, sinePortable, tangentPortable, sinePortable, filterTangentsPortable,
                                      oscillatorSinePortable, nullptr, nullptr };
}

const KernelSet& kernelsFor (InstructionSet set) noexcept
{
    if (! isAvailable (set))
        return portableKernels;

   #if KIVO_X86_KERNELS
    if (set == InstructionSet::avx512) return avx512Kernels;
    if (set == InstructionSet::avx2)   return avx2Kernels;
   #endif
   #if defined (__SSE2__)
    if (set == InstructionSet::sse2)   return sse2Kernels;
   #endif
    return portableKernels;
}
}

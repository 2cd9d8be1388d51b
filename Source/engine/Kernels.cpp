/*
 * Supplies the scalar kernel set and picks, for a requested instruction set, the table of function
 * pointers that the engine calls through. The scalar functions work one value at a time and share
 * no state: phases and filter histories live in the caller's arrays, which are updated in place.
 * kernelsFor tests availability first and then tries the tables built into this program, so the
 * scalar table is the answer whenever nothing else matches.
 */
#include "Kernels.h"
#include "ToneChain.h"
#include "OscillatorBankKernel.h"
#include "MathConstants.h"
#include "MathFunctions.h"

#include <cmath>

namespace kivo
{
#if defined (__SSE2__)
    // A const at namespace scope has internal linkage by default, so extern is needed to reach the
    // table defined in another translation unit.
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
        // The waveform is a template argument, so this switch turns the runtime value into a
        // compile-time one; a value outside 0..3, such as 7, gets the -1 instance.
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

    void oscillatorSineRunPortable (double* phases, const double* increments, int n, int numSamples, float* out) noexcept
    {
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < numSamples; ++k)
            {
                // The sample is taken before the phase advances. Rows are samples: with n = 3,
                // oscillator 1 at sample 2 lands in out[7].
                out[k * n + i] = (float) math::sin (math::twoPi * phases[i]);
                phases[i] += increments[i];

                // One subtraction is enough because phase and increment are both below 1: 0.75 +
                // 0.5 = 1.25 wraps to 0.25.
                if (phases[i] >= 1.0)
                    phases[i] -= 1.0;
            }
    }

    void filterTangentsPortable (const float* cutoffs, int n, double sampleRate, float* g) noexcept
    {
        for (int i = 0; i < n; ++i)
            g[i] = (float) math::tan (math::pi * cutoffs[i] / sampleRate);
    }

    // The start cutoffs are ignored, since the full tangent is computed for each target cutoff
    // anyway.
    void filterTangentsFromPortable (const float*, const float* cutoffs, int n, double sampleRate, float* g) noexcept
    {
        filterTangentsPortable (cutoffs, n, sampleRate, g);
    }

    void toneLanesPortable (float* state, float* samples, int numSamples) noexcept
    {
        using tone::toneKernelLanes;

        for (int l = 0; l < toneKernelLanes; ++l)
        {
            // State is grouped by value, then lane: with sixteen lanes, value 2 of lane 3 is
            // state[35].
            const auto at = [state, l] (int value) -> float& { return state[value * toneKernelLanes + l]; };
            tone::ToneChannel chain { at (0), at (1), at (2), at (3), at (4), at (5), at (6), at (7), at (8), at (9), at (10), at (11) };

            for (int i = 0; i < numSamples; ++i)
                samples[i * toneKernelLanes + l] = chain.process (samples[i * toneKernelLanes + l]);

            // Stores the history back in the order it was loaded, so the next call continues the
            // same chain.
            at (0) = chain.hx1; at (1) = chain.hx2; at (2) = chain.hy1; at (3) = chain.hy2;
            at (4) = chain.sx1; at (5) = chain.sx2; at (6) = chain.sy1; at (7) = chain.sy2;
            at (8) = chain.px1; at (9) = chain.px2; at (10) = chain.py1; at (11) = chain.py2;
        }
    }

    // Initialised by position, so the order must follow KernelSet's fields. sinePortable fills
    // both sine entries, as the full double result also meets the looser float requirement.
    // Callers must test the null entries before calling.
    const KernelSet portableKernels { saturatePortable, tanhPortable, bankPortable, nullptr, sinePortable, tangentPortable, sinePortable, filterTangentsPortable, filterTangentsFromPortable,
                                      oscillatorSinePortable, oscillatorSineRunPortable, nullptr, nullptr, toneLanesPortable, nullptr, nullptr, nullptr };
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

/*
 * Builds one complete kernel table from a register layer and a few tuning parameters. The static
 * functions are thin adapters: they bind the template arguments at compile time and forward their
 * arguments unchanged, which gives them the plain signatures that KernelSet's pointers need. The
 * table at the end gathers them together with the optional kernels passed as template arguments.
 * Everything sits in an unnamed namespace, so each including translation unit has its own copy of
 * these adapters.
 */
#pragma once

// The kernel set over one register layer R. Included once by each instruction set's translation
// unit (KernelsSse2.cpp, KernelsAvx2.cpp, KernelsAvx512.cpp), after that set's layer; the set's
// tuning (registers in flight, the unison count from which the vector bank pays) comes with it.

#include "Kernels.h"
#include "OscillatorBankKernel.h"
#include "TanhKernel.h"
#include "ToneChain.h"
#include "VectorMath.h"

#include "VoiceLanesKernel.h"

namespace
{
    // TanhR and BankR: the register layers of the tanh and of one voice's unison bank, which may
    // be narrower than R where that is faster.
    template <typename R, typename TanhR, int tanhGroups, typename BankR, int bankMinCount,
              void (*noise) (kivo::VoiceLaneBlock&, int, std::uint64_t*, const float*, unsigned) noexcept = nullptr,
              int (*addVoices) (const kivo::VoiceLaneBlock&, int, int, float*, float*) noexcept = nullptr,
              void (*rowsToColumns) (const float*, int, float* const*) noexcept = nullptr,
              void (*voicesToRows) (const kivo::VoiceLaneBlock&, int, int, const int*, float*) noexcept = nullptr>
    struct KernelsOver
    {
        // TanhR and tanhGroups shape both tanh kernels: the AVX2 unit passes 8 registers, the
        // AVX-512 unit 4.
        static void saturate (float* samples, int numSamples) noexcept { tanhkernel::saturate<TanhR, tanhGroups> (samples, numSamples); }
        static void tanh (float* values, int numValues) noexcept        { tanhkernel::tanhOnly<TanhR, tanhGroups> (values, numValues); }

        static kivo::OscillatorBankRenderer bank (int waveform, int count) noexcept
        {
            // Uses BankR rather than R: the AVX-512 unit passes the AVX2 layer here, with a
            // minimum count of 3.
            return oscillatorbank::rendererFor<BankR, bankMinCount> (waveform, count);
        }

        static void voiceLanes (kivo::VoiceLaneBlock& block, int numSamples) noexcept { voicelanes::renderVoices<R> (block, numSamples); }

        static void sine (const double* x, double* out, int n) noexcept    { vectormath::overArray<R, vectormath::Function::sine> (x, out, n); }
        static void tangent (const double* x, double* out, int n) noexcept { vectormath::overArray<R, vectormath::Function::tangent> (x, out, n); }
        // Results are interchangeable with sine's only after rounding to float, so code that needs
        // the exact double must call sine.
        static void sineForFloat (const double* x, double* out, int n) noexcept
        {
            vectormath::overArray<R, vectormath::Function::sineForFloat> (x, out, n);
        }

        static void filterTangents (const float* cutoffs, int n, double sampleRate, float* out) noexcept
        {
            vectormath::filterTangentsOf<R> (cutoffs, n, sampleRate, out);
        }

        // Unlike the portable version, this one passes the start cutoffs on to the kernel.
        static void filterTangentsFrom (const float* starts, const float* cutoffs, int n, double sampleRate, float* out) noexcept
        {
            vectormath::filterTangentsFromOf<R> (starts, cutoffs, n, sampleRate, out);
        }

        static void oscillatorSine (const double* phases, double* out, int n) noexcept
        {
            vectormath::overArray<R, vectormath::Function::oscillatorSine> (phases, out, n);
        }

        // Writes the phases as well as the output, so a second call continues where the first
        // stopped.
        static void oscillatorSineRun (double* phases, const double* increments, int n, int numSamples, float* out) noexcept
        {
            vectormath::oscillatorSineRunOf<R> (phases, increments, n, numSamples, out);
        }

        // State is twelve values of sixteen lanes, 192 floats in all, which the caller keeps
        // between calls.
        static void toneLanes (float* state, float* samples, int numSamples) noexcept
        {
            kivo::tonekernel::toneLanes<R> (state, samples, numSamples);
        }

        static void toneStereo (float* history, float* left, float* right, int numSamples) noexcept
        {
            kivo::tonekernel::toneStereo<R> (history, left, right, numSamples);
        }

        // The order must match KernelSet's fields, because initialisation is positional. The four
        // optional kernels default to null: SSE2 passes none, AVX2 passes noise and addVoices,
        // AVX-512 passes all four. Being constexpr, the table can be copied into each unit's
        // exported constant without any start-up code.
        static constexpr kivo::KernelSet set { saturate, tanh, bank, voiceLanes, sine, tangent, sineForFloat, filterTangents, filterTangentsFrom,
                                               oscillatorSine, oscillatorSineRun, noise, addVoices, toneLanes,
                                               toneStereo, rowsToColumns, voicesToRows };
    };
}

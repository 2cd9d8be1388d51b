#pragma once

// The engine's vector kernels, one set per instruction set (simd/InstructionSets.h). Each set is
// the same templates (TanhKernel.h, OscillatorBankKernel.h, VoiceLanesKernel.h, VectorMath.h)
// instantiated over that set's register layer (simd/Sse2.h, simd/Avx2.h, simd/Avx512.h) in a
// translation unit of its own; the AVX2 and AVX-512 units add forms of their own where a set's
// instructions pay (the voices' noise generators, the voice sum).

#include "../simd/InstructionSets.h"

#include <cstdint>

namespace kivo
{
    /** Renders one voice's unison bank: phases advance in place; left and right receive the
        panned sum, gains per oscillator, scaled by countGain. */
    using OscillatorBankRenderer = void (*) (double* phases, const double* increments, const float* gainL,
                                             const float* gainR, float countGain, float* left, float* right,
                                             int numSamples);


    struct VoiceLaneBlock;

    struct KernelSet
    {
        void (*saturate) (float* samples, int numSamples) noexcept;   // tanh (1.5 y) * 0.8 in place
        void (*tanh) (float* values, int numValues) noexcept;         // tanh in place
        OscillatorBankRenderer (*oscillatorBank) (int waveform, int count) noexcept;

        // Oscillators, envelopes, level and filter of all voices side by side
        // (VoiceLanes.h); none in the portable set, where the voices render one after another.
        void (*renderVoiceLanes) (VoiceLaneBlock&, int numSamples) noexcept;

        // math::sin and math::tan (double) of n values, out[i] for x[i]: the vector forms the
        // kernels use, equal to the scalar functions bit for bit (portable set: the scalar ones).
        void (*sine) (const double* x, double* out, int n) noexcept;
        void (*tangent) (const double* x, double* out, int n) noexcept;
        // Doubles that round to the same floats as math::sin (x[i]): the oscillators' sine.
        void (*sineForFloat) (const double* x, double* out, int n) noexcept;
        // The filter's g = (float) math::tan (pi c / fs) of n cutoffs c (Hz) at the rate fs (Hz).
        void (*filterTangents) (const float* cutoffs, int n, double sampleRate, float* g) noexcept;
        // The same g as the voice lanes take them for a cutoff that moved from starts[i] to
        // cutoffs[i] (Hz) since the last full tangent (the expansion around it where it decides).
        void (*filterTangentsFrom) (const float* starts, const float* cutoffs, int n, double sampleRate, float* g) noexcept;
        // Doubles that round to the same floats as math::sin (2 pi p) of n oscillator phases
        // 0 <= p < 1 (cycles): the oscillator bank's sine.
        void (*oscillatorSine) (const double* phases, double* out, int n) noexcept;
        // The voice lanes' sine over a run: n oscillators (phases in [0, 1), increments in
        // [0, 1), cycles) for numSamples <= 64 samples; out[sample * n + i] receives (float)
        // math::sin (2 pi p) of oscillator i at each sample, and the phases advance in place as
        // the oscillators advance them.
        void (*oscillatorSineRun) (double* phases, const double* increments, int n, int numSamples, float* out) noexcept;

        // Every voice with a bit in noisyVoices adds VintageProcessor::nextNoise of its own
        // generator (seeds[k], advanced in place), level levels[k] and the run's amplitude
        // envelope to both of its lanes of block.y, sample by sample, as the voice adds it.
        // Null where no vector form pays (the engine then draws voice by voice).
        void (*addNoise) (VoiceLaneBlock& block, int numSamples, std::uint64_t* seeds, const float* levels,
                          unsigned noisyVoices) noexcept;

        // out0[i] += block.y[i][0] + ... + block.y[i][numActive - 1] in that order (out1 the same
        // with lanes 8 and up) for the first samples of the run, as many as it takes in whole
        // stretches; returns how many. Null where no vector form pays.
        int (*addVoicesInOrder) (const VoiceLaneBlock& block, int numSamples, int numActive, float* out0, float* out1) noexcept;

        // Sixteen output tone chains side by side (ToneChain.h): samples holds numSamples rows of
        // sixteen lanes, replaced by the chains' outputs; state holds the twelve history values
        // of ToneChannel in its order, sixteen lanes each, carried from call to call.
        void (*toneLanes) (float* state, float* samples, int numSamples) noexcept;

        // The output tone chain over two channels in place (ToneChain.h), left and right samples
        // from 0 to numSamples; history holds ToneChannel's twelve values for both channels
        // (tone::toneStereoValues), carried from call to call. Null in the portable set, where
        // the processor runs one ToneChannel per channel.
        void (*toneStereo) (float* history, float* left, float* right, int numSamples) noexcept;

        // numSamples rows of laneCount lanes into one array per lane: columns[l][i] = rows[i *
        // laneCount + l] for every lane l whose columns[l] is not null. Null where no vector form
        // pays (the caller copies lane by lane).
        void (*rowsToColumns) (const float* rows, int numSamples, float* const* columns) noexcept;

        // The run's voices into rows of laneCount lanes: rows[i * laneCount + laneOf[k]] = 0 +
        // block.y[i][k] and rows[i * laneCount + laneOf[k] + laneVoices] = 0 + block.y[i][k +
        // laneVoices] for every voice k < numActive and sample i < numSamples; the other lanes
        // are left as they are. Null where no vector form pays (the engine copies lane by lane).
        void (*voicesToRows) (const VoiceLaneBlock& block, int numSamples, int numActive, const int* laneOf, float* rows) noexcept;
    };

    /** The kernels of an available set (isAvailable), else those of the portable code. */
    const KernelSet& kernelsFor (InstructionSet) noexcept;

    inline const KernelSet& activeKernels() noexcept { return kernelsFor (activeInstructionSet()); }
}

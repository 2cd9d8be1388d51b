#pragma once

// The voice lanes: all sounding voices rendered side by side, one vector lane per voice and
// channel, with the same arithmetic, operation for operation, as one voice rendering alone
// (SynthVoice::renderNextBlock), so that the samples are the same either way.
//
// Layout. Up to eight voices (laneVoices, the synthesiser's maxVoices) in sixteen float lanes:
//
//     lane    0   1   2   3   4   5   6   7 |  8   9  10  11  12  13  14  15
//     voice   0   1   2   3   4   5   6   7 |  0   1   2   3   4   5   6   7
//     channel left                          |  right
//
// A voice's own values (envelopes, level, cutoff and its coefficients) sit in both of its lanes;
// the channels differ only in the oscillators' pan gains and the filter's integrators. Sixteen
// floats are one AVX-512 register, two AVX2 or four SSE2 registers. The oscillators run in
// double precision: oscillator j of voice k in double lane k of row j (eight doubles a row, one
// AVX-512 register), their sums taken to float and panned into the sixteen lanes. Lanes of
// voices that do not sound are silent and idle (phase 0.25, gains 0, a cutoff that never
// moves), so that every register is always whole.
//
// A run of up to laneRunLength samples goes in two passes: first the envelopes, the swept
// cutoffs and the filter coefficients of every sample (no pass waits on the filter, so the
// coefficient computations overlap), then the oscillators, level products and the filter's
// recursion sample by sample. The saturation runs over the run afterwards (VoiceEngine).
//
// Where scalar code takes over, and why: an envelope's stage change (rare; stepEnvelopeLanes,
// in VoiceLanes.cpp, compiled once for every kernel); a sine or tangent whose result lies too
// near a float's rounding midpoint for the short vector form or the sine's rotation to decide
// (about 2 in 10^6 registers for the short forms, 8 in 10^5 lanes for the rotation; the full
// function, VectorMath.h); and voices whose banks differ in waveform or count (their sums come
// from each voice's own bank, waveform precomputedBanks).
//
// Sine banks: each run starts a rotation per oscillator row from the row's phases (sin and cos
// of 2 pi p and of the step 2 pi dt) and turns it by one step per sample (VectorMath.h,
// SineRotation); the phases step beside it as the oscillators step them, for the sample the
// rotation cannot decide and for the run's end.
// Moving cutoffs: the tangent by its Taylor series around the last full tangent (VectorMath.h,
// TangentExpansion), the full function where that cannot decide a moved lane. The expansions
// are kept in the block from run to run and call to call: each lane's centre is a cutoff's
// angle and its accurate tangent, valid whichever voice the lane holds later (a lane far from
// its centre is doubtful and takes the full function, which becomes the register's new centre).
//
// The block below is owned and filled by VoiceEngine on the audio thread; the kernel over it
// (VoiceLanesKernel.h) is written once over a register layer and instantiated per instruction
// set (Kernels.h). This header includes no framework header.

#include <cstddef>

#include "VoiceLimits.h"

namespace kivo
{
    constexpr int laneVoices = maxVoices;   // voices side by side
    constexpr int laneCount = 16;    // float lanes: voice k's left channel in lane k, right in k + 8
    constexpr int laneRunLength = 64;   // samples per run
    static_assert (laneCount == 2 * laneVoices, "a lane per voice and channel");

    // The stages of AdsrEnvelope as lane values.
    enum LaneStage : int { laneIdle = 0, laneAttack, laneDecay, laneSustain, laneRelease };

    /** Sixteen envelopes. Per sample every lane adds delta to value; a lane whose value reaches
        upper or falls to lower changes stage in stepEnvelopeLanes (the bounds lie at the stage's
        end, or at infinity where the stage does not end by itself). */
    struct alignas (64) EnvelopeLanes
    {
        float value[laneCount], delta[laneCount], upper[laneCount], lower[laneCount];
        float attackRate[laneCount], decayRate[laneCount], releaseRate[laneCount], sustain[laneCount];
        int stage[laneCount];
    };

    constexpr int laneOscillators = maxUnisonOscillators;   // unison oscillators per voice
    constexpr int precomputedBanks = -2;  // VoiceLaneBlock::waveform of a run whose bank sums are in osc

    struct alignas (64) VoiceLaneBlock
    {
        // The unison banks of all voices side by side, when they share waveform and count:
        // oscillator j of voice k in double lane k of row j. A lane without a voice runs at phase
        // 0.25 (never near a jump) with increment and gains 0. waveform precomputedBanks: the
        // banks' sums are put into osc before each run instead.
        int waveform = 1, oscillatorCount = 1, numVoices = 0;
        alignas (64) double phase[laneOscillators][laneVoices];       // cycles
        alignas (64) double increment[laneOscillators][laneVoices];   // cycles per sample
        float gain[laneOscillators][laneCount];   // oscillator j's pan gain in each lane
        float countGain[laneCount];               // 1 / sqrt (count)

        EnvelopeLanes amp, filter;

        double level[laneCount];   // velocity * 0.15
        float cutoffBase[laneCount], envDepth[laneCount], cutoffCeiling[laneCount];   // Hz, fraction of filterEnvelopeFullScaleHz, Hz
        float cutoff[laneCount], resonance[laneCount], g[laneCount], h[laneCount], R2[laneCount];   // filter coefficients
        float s1[laneCount], s2[laneCount];   // filter integrators
        double sampleRate = 44100.0;          // Hz

        // The tangent expansions' state, lane by lane (VectorMath.h, TangentExpansion: x0, t0,
        // c1 .. c5 and the two limits), and a bit per voice lane whose state is set: written and
        // read only by the kernel, so the same in every instruction set.
        static constexpr int expansionValues = 9;
        alignas (64) double expansion[expansionValues][laneVoices] {};
        unsigned expansionLanes = 0;

        float osc[laneRunLength][laneCount];      // each voice's unison sum, per sample and lane (precomputedBanks)
        float y[laneRunLength][laneCount];        // out: the filter's output
        float ampOut[laneRunLength][laneCount];   // out: the amplitude envelope's value
        float runG[laneRunLength][laneCount], runH[laneRunLength][laneCount];   // the filter's g, h and g + R2
        float runGPlusR2[laneRunLength][laneCount];                             // at each sample of the run
    };

    /** Sets delta and bounds of lane l for its stage; a sustain lane gets its level. */
    void setEnvelopeLaneStage (EnvelopeLanes&, int lane, int stage) noexcept;

    /** The stage changes of the lanes in mask (bit l for lane l), exactly as AdsrEnvelope makes them. */
    void stepEnvelopeLanes (EnvelopeLanes&, unsigned mask) noexcept;

    /** The low-pass coefficients for a cutoff (Hz), resonance and sample rate (Hz). */
    void lowpassCoefficients (float cutoff, float resonance, double sampleRate, float& g, float& R2, float& h) noexcept;
}


#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>

#include "VoiceLanes.h"
#include "VoiceState.h"

namespace kivo
{
    /** Renders the synthesiser's voices together: the voices' oscillator banks one after the
        other, then envelopes, level and filter of all of them side by side in vector lanes, the
        saturation over all their samples at once, noise, and the sum into the output in voice
        order. Gives the same samples as asking each SynthVoice in turn to render.

        Audio thread only (called from the synthesiser's renderVoices). Between calls it keeps
        only what the voices' samples do not depend on: the filter tangent's expansions (which
        give the tangent computed afresh) and the lanes' contents. A newly constructed engine
        renders the same samples.
    */
    class VoiceEngine
    {
    public:
        /** Every lane clear, as a lane without a voice is kept: the first call loads only its
            voices' lanes. */
        VoiceEngine() noexcept;

        /** Whether render can take numVoices voices here (the lanes' count, and an instruction
            set with vector kernels); otherwise the voices render one by one. */
        static bool canRender (int numVoices) noexcept;

        /** Renders the sounding voices' states (numActive of them, in voice order, each voice's
            own checks at the start of its render call already passed) into channels 0 and 1 of
            buffer over [startSample, startSample + numSamples), as each voice rendering its own
            block in that order would. Needs canRender (numActive). */
        void render (VoiceState* const* voices, int numActive, juce::AudioBuffer<float>& buffer,
                     int startSample, int numSamples) noexcept;

        /** As render, but for unrelated sounds side by side: voice s's samples, as they would be
            added into a cleared buffer (0 + y), are written into lanes laneOf[s] (left) and
            laneOf[s] + laneVoices (right) of rows, numSamples rows of laneCount floats, the
            first row for the first sample of the call. Lanes of no voice are left as they are
            (with eight voices in lanes 0 to 7, every lane is written). Needs canRender (numActive). */
        void renderIntoRows (VoiceState* const* voices, int numActive, const int* laneOf, float* rows,
                             int numSamples) noexcept;

    private:
        // Where a call's samples go: added into out0/out1 in voice order, or, with rows set,
        // voice s into lanes laneOf[s] and laneOf[s] + laneVoices of rows.
        struct Destination
        {
            float* out0 = nullptr;
            float* out1 = nullptr;
            float* rows = nullptr;
            const int* laneOf = nullptr;
        };

        void renderInto (VoiceState* const* voices, int numActive, const Destination& destination,
                         int startSample, int numSamples) noexcept;

        void loadLane (int k) noexcept;                 // voice lane k from active[k], before mirroring
        void loadLanes (int numActive) noexcept;
        void reloadLanes (unsigned stale) noexcept;     // lanes k with bit k set, from active[k], mirrored
        void reloadFilterSettings (unsigned changed) noexcept;   // only the filter's settings and coefficients of those lanes
        void reloadEnvelopes (unsigned changed) noexcept;        // only the two envelopes of those lanes, mirrored
        void loadFilterSettings (int lane, const VoiceState& v) noexcept;   // lane's cutoff settings and coefficients from v
        void storeLanes (int numActive) noexcept;
        bool bankShape (int numActive, int& waveform, int& count) const noexcept;   // false when the waveforms differ
        void loadOscillatorLane (int k, int numActive) noexcept;   // lane k of the bank at its count
        bool loadOscillatorLanes (int numActive) noexcept;   // false when the waveforms differ
        void storeOscillatorLanes (int numActive) noexcept;

        std::array<VoiceState*, laneVoices> active {};   // the voices sounding in this call, in voice order

        // The voices the lanes held at the end of the last call, lane by lane (numResident of
        // them; 0 when that call's banks were not rendered together).
        std::array<const VoiceState*, laneVoices> resident {};
        int numResident = 0;
        VoiceLaneBlock block;
        int lanesInUse = 0;   // voice lanes that may hold a voice's values; those above are clear
        float rowLeft[laneRunLength], rowRight[laneRunLength];
    };
}

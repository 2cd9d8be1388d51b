#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>

#include "VoiceLanes.h"

class SynthVoice;

namespace kivo
{
    /** Renders the synthesiser's voices together: the voices' oscillator banks one after the
        other, then envelopes, level and filter of all of them side by side in vector lanes, the
        saturation over all their samples at once, noise, and the sum into the output in voice
        order. Gives the same samples as asking each SynthVoice in turn to render.

        Audio thread only (called from the synthesiser's renderVoices); holds no state between
        calls that the voices do not hold themselves.
    */
    class VoiceEngine
    {
    public:
        /** Renders voices into channels 0 and 1 of buffer over [startSample, startSample + numSamples),
            as voice->renderNextBlock for each voice in order would. Returns false, rendering
            nothing, when the voices are not all SynthVoices or more than laneVoices of them. */
        bool render (const juce::OwnedArray<juce::SynthesiserVoice>& voices, juce::AudioBuffer<float>& buffer,
                     int startSample, int numSamples) noexcept;

        /** The same for voices known to be SynthVoices (numVoices of them, in voice order). */
        bool render (SynthVoice* const* voices, int numVoices, juce::AudioBuffer<float>& buffer,
                     int startSample, int numSamples) noexcept;

    private:
        void loadLanes (int numActive) noexcept;
        void storeLanes (int numActive) noexcept;
        bool loadOscillatorLanes (int numActive) noexcept;   // false when the banks differ
        void storeOscillatorLanes (int numActive) noexcept;

        std::array<SynthVoice*, laneVoices> active {};   // the voices sounding in this call, in voice order
        VoiceLaneBlock block;
        float rowLeft[laneRunLength], rowRight[laneRunLength];
    };
}

#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <limits>

#include "ParameterTable.h"
#include "engine/VoiceState.h"

//==============================================================================
class SynthSound : public juce::SynthesiserSound
{
public:
    ~SynthSound() override = default;
    bool appliesToNote (int) override    { return true; }
    bool appliesToChannel (int) override { return true; }
};

//==============================================================================
/** One voice: unison oscillators, amplitude envelope, swept low-pass filter, saturation
    and noise, added into output channels 0 and 1.

    Everything but construction and prepareVoice runs on the audio thread.
*/
class SynthVoice : public juce::SynthesiserVoice
{
public:
    SynthVoice() = default;
    ~SynthVoice() override = default;

    /** Called from prepareToPlay, while no audio is being processed. */
    void prepareVoice (double sampleRate, int samplesPerBlock, int numOutputChannels);

    // Setters, called once per block with raw parameter values.
    void setAmpEnvelope (float attack, float decay, float sustain, float release);
    void setFilterEnvelope (float attack, float decay, float sustain, float release);
    void setFilterParameters (float cutoff, float resonance, float envAmountPercent);
    void setWaveform (float value);
    void setUnison (float voices, float detunePercent, float stereoPercent);
    void setNoise (float enable, float levelPercent);

    /** All six setters above with a complete sound's raw values, in the order the processor
        hands them over at every block. */
    void setParameters (const kivo::params::Values& values);

    void setNoiseSeed (juce::int64 seed) noexcept { state.lanesOwner = nullptr; state.vintage.setSeed (seed); }

    bool canPlaySound (juce::SynthesiserSound* sound) override;
    void startNote (int midiNoteNumber, float velocity, juce::SynthesiserSound* sound,
                    int currentPitchWheelPosition) override;
    void stopNote (float velocity, bool allowTailOff) override;
    void pitchWheelMoved (int) override {}
    void controllerMoved (int, int) override {}

    using juce::SynthesiserVoice::renderNextBlock;
    void renderNextBlock (juce::AudioBuffer<float>& outputBuffer, int startSample, int numSamples) override;

    // Read-only views for tests and tools.
    const UnisonOscillator& getUnison() const noexcept     { return state.unison; }
    const kivo::AdsrEnvelope& getAmpEnvelope() const noexcept      { return state.ampEnvelope; }
    const kivo::AdsrEnvelope& getFilterEnvelope() const noexcept   { return state.filterEnvelope; }
    double getLevel() const noexcept                       { return state.level; }
    float getBaseCutoff() const noexcept                   { return state.baseCutoff; }
    float getEnvAmount() const noexcept                    { return state.envAmount; }
    bool isNoiseEnabled() const noexcept                   { return state.noiseEnabled; }
    float getNoiseAmount() const noexcept                  { return state.noiseAmount; }
    float getMaxCutoffHz() const noexcept                  { return state.maxCutoffHz; }

    /** The filter cutoff (Hz) for a base cutoff, envelope amount (percent of 5000 Hz) and
        filter-envelope value, limited to 20 Hz .. min (20 kHz, maxCutoffHz) (VoiceLimits.h). */
    static float sweptCutoffHz (float baseCutoffHz, float envAmountPercent, float envelopeValue,
                                float maxCutoffHz) noexcept;

    /** The state the voice renders with, for the engine that renders voices together. A change
        made through it outside the engine must clear its lanesOwner. */
    kivo::VoiceState& engineState() noexcept { return state; }

    /** The checks at the start of a render call: false when the voice renders nothing (silenced
        without tail-off, envelope ended, no samples). Whoever renders the voice's state calls it
        first, and endRender after. */
    bool beginRender (int numSamples) noexcept;

    /** At the end of a render call: frees the voice once its amplitude envelope has ended. */
    void endRender() noexcept;

private:
    kivo::VoiceState state;

    // Set by stopNote without tail-off (all sound off, a panic, a steal) and cleared by
    // startNote. A voice still carrying it at its next render call was silenced rather than
    // stolen: it drops its envelopes and filter state and stays silent until a new note.
    bool stoppedWithoutTail = false;
};

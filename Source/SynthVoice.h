#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <limits>

#include "engine/Envelope.h"
#include "engine/ExactlyEqual.h"
#include "engine/VoiceLanes.h"

namespace kivo { class VoiceEngine; }

//==============================================================================
/** One phase-accumulating oscillator: 0 Sine, 1 Saw, 2 Square, 3 Triangle.
    Saw and square are band-limited at their jumps with a PolyBLEP correction;
    any other index is silent while the phase keeps running.
*/
class Oscillator
{
public:
    void setWaveform (int index) noexcept                          { waveformIndex = index; }
    void setFrequency (double frequency, double sampleRate) noexcept { phaseIncrement = frequency / sampleRate; }
    void resetPhase() noexcept                                     { phase = 0.0; }

    /** The waveform at the current phase; then the phase advances by one sample. */
    float nextSample() noexcept;

    int getWaveform() const noexcept           { return waveformIndex; }
    double& phaseRef() noexcept                { return phase; }
    double getPhase() const noexcept           { return phase; }
    double getPhaseIncrement() const noexcept  { return phaseIncrement; }

    /** Polynomial band-limited step correction at phase t (cycles) for increment dt. */
    static double polyBlep (double t, double dt) noexcept;

private:
    int waveformIndex = 0;
    double phase = 0.0;           // cycles, 0 <= phase < 1
    double phaseIncrement = 0.0;  // cycles per sample
};

//==============================================================================
/** Seven oscillators of which the first unisonCount sound together, detuned in equal
    steps around the note and spread across the stereo field with a constant-power pan.
*/
class UnisonOscillator
{
public:
    static constexpr int maxOscillators = 7;

    UnisonOscillator() = default;

    void setWaveform (int index) noexcept;
    /** A count raised while a note sounds retunes the bank for the new count (see setFrequency). */
    void setUnisonCount (int count) noexcept;
    void setDetune (float amount) noexcept     { detuneAmount = amount; }
    void setStereoWidth (float width) noexcept { if (! kivo::exactlyEqual (width, stereoWidth)) { stereoWidth = width; panDirty = true; } }

    /** Tunes the first unisonCount oscillators around frequency (Hz); the others keep theirs.
        The note's frequency and rate are kept, so that oscillators joining it later play it too. */
    void setFrequency (double frequency, double sampleRate) noexcept;
    void resetPhases() noexcept;

    /** Panned sum of the sounding oscillators, scaled by 1 / sqrt (unisonCount). */
    void nextStereoSample (float& left, float& right) noexcept;

    /** The next numSamples values of nextStereoSample, written to left and right; the same
        numbers, computed with the pan gains held per block and one loop per waveform and count. */
    void renderStereo (float* left, float* right, int numSamples) noexcept;

    int getUnisonCount() const noexcept   { return unisonCount; }
    float getDetune() const noexcept      { return detuneAmount; }
    float getStereoWidth() const noexcept { return stereoWidth; }
    const Oscillator& getOscillator (int index) const noexcept { return oscillators[(size_t) index]; }

private:
    friend class kivo::VoiceEngine;   // renders the banks of all voices side by side

    void updatePanGains() noexcept;
    void tune() noexcept;

    std::array<Oscillator, maxOscillators> oscillators;
    int unisonCount = 1;        // 1..7, limited by the voice before it is stored
    float detuneAmount = 0.5f;  // 0..1; at 1 neighbouring oscillators are 15 cents apart
    float stereoWidth = 0.5f;   // 0..1

    // The note the bank was last tuned to (Hz, and the rate in Hz); 0 before the first note.
    double noteFrequencyHz = 0.0, noteSampleRateHz = 0.0;

    // Constant-power pan gains of the sounding oscillators and 1 / sqrt (count): they depend
    // only on the count and the width, so they are recomputed when one of those changes.
    std::array<float, maxOscillators> panLeft {}, panRight {};
    float countGain = 1.0f;
    bool panDirty = true;
};

//==============================================================================
/** White-noise source of one voice. */
class VintageProcessor
{
public:
    /** Zero when disabled, otherwise uniform noise with a peak of 0.03 * level. */
    float addAnalogNoise (bool enabled, float level) noexcept;

    /** Adds addAnalogNoise (true, level) * amp[i] to left[i] and right[i] for each i, the values
        drawn in the same order from the same generator, with its steps inline. */
    void addNoiseRun (float* left, float* right, const float* amp, int numSamples, float level) noexcept;

    void setSeed (juce::int64 seed) noexcept { random.setSeed (seed); }
    juce::int64 getSeed() const noexcept     { return random.getSeed(); }

    /** One step of juce::Random's generator (48-bit linear congruential) and nextFloat, and the
        noise value addAnalogNoise (true, level) * amp makes of it. */
    static float nextNoise (juce::uint64& seed, float level, float amp) noexcept
    {
        seed = (seed * 0x5deece66dULL + 11) & 0xffffffffffffULL;
        auto r = (float) (juce::uint32) (seed >> 16) / 4294967296.0f;   // 2^32
        r = kivo::exactlyEqual (r, 1.0f) ? 1.0f - std::numeric_limits<float>::epsilon() : r;
        return (2.0f * r - 1.0f) * 0.0003f * level * 100.0f * amp;
    }

private:
    juce::Random random;
};

//==============================================================================
/** Low-pass of the topology-preserving state-variable filter (the arithmetic of
    juce::dsp::StateVariableTPTFilter, repeated operation for operation) for two channels side
    by side. Coefficients are recomputed only when the cutoff or resonance really changes.
*/
class StereoLowpass
{
public:
    void prepare (double newSampleRate) noexcept
    {
        sampleRate = newSampleRate;
        reset();
        update();
    }

    void reset() noexcept { s1L = s2L = s1R = s2R = 0.0f; }

    /** Hz; must lie inside (0, sample rate / 2). */
    void setCutoffFrequency (float hz) noexcept
    {
        if (! kivo::exactlyEqual (hz, cutoff))
        {
            cutoff = hz;
            update();
        }
    }

    void setResonance (float newResonance) noexcept
    {
        if (! kivo::exactlyEqual (newResonance, resonance))
        {
            resonance = newResonance;
            update();
        }
    }

    float getCutoffFrequency() const noexcept { return cutoff; }
    float getResonance() const noexcept       { return resonance; }

    void processSample (float xL, float xR, float& yL, float& yR) noexcept
    {
        const auto hpL = h * (xL - s1L * (g + R2) - s2L);
        const auto hpR = h * (xR - s1R * (g + R2) - s2R);

        const auto bpL = hpL * g + s1L;
        const auto bpR = hpR * g + s1R;
        s1L = hpL * g + bpL;
        s1R = hpR * g + bpR;

        yL = bpL * g + s2L;
        yR = bpR * g + s2R;
        s2L = bpL * g + yL;
        s2R = bpR * g + yR;
    }

private:
    friend class kivo::VoiceEngine;   // runs the filter in its lanes and hands the state back

    void update() noexcept
    {
        // Through locals, so that a filter held in a local object by its renderer never has its
        // address taken and can stay in registers.
        float newG, newR2, newH;
        kivo::lowpassCoefficients (cutoff, resonance, sampleRate, newG, newR2, newH);
        g = newG;
        R2 = newR2;
        h = newH;
    }

    double sampleRate = 44100.0;
    float cutoff = 1000.0f;                                               // Hz
    float resonance = static_cast<float> (1.0 / std::sqrt (2.0));
    float g = 0.0f, h = 0.0f, R2 = 0.0f;
    float s1L = 0.0f, s2L = 0.0f, s1R = 0.0f, s2R = 0.0f;                  // integrator states
};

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

    void setNoiseSeed (juce::int64 seed) noexcept { vintage.setSeed (seed); }

    bool canPlaySound (juce::SynthesiserSound* sound) override;
    void startNote (int midiNoteNumber, float velocity, juce::SynthesiserSound* sound,
                    int currentPitchWheelPosition) override;
    void stopNote (float velocity, bool allowTailOff) override;
    void pitchWheelMoved (int) override {}
    void controllerMoved (int, int) override {}

    using juce::SynthesiserVoice::renderNextBlock;
    void renderNextBlock (juce::AudioBuffer<float>& outputBuffer, int startSample, int numSamples) override;

    // Read-only views for tests and tools.
    const UnisonOscillator& getUnison() const noexcept     { return unison; }
    const kivo::AdsrEnvelope& getAmpEnvelope() const noexcept      { return ampEnvelope; }
    const kivo::AdsrEnvelope& getFilterEnvelope() const noexcept   { return filterEnvelope; }
    double getLevel() const noexcept                       { return level; }
    float getBaseCutoff() const noexcept                   { return baseCutoff; }
    float getEnvAmount() const noexcept                    { return envAmount; }
    bool isNoiseEnabled() const noexcept                   { return noiseEnabled; }
    float getNoiseAmount() const noexcept                  { return noiseAmount; }
    float getMaxCutoffHz() const noexcept                  { return maxCutoffHz; }

    /** The filter cutoff (Hz) for a base cutoff, envelope amount (percent of 5000 Hz) and
        filter-envelope value, limited to 20 Hz .. min (20 kHz, maxCutoffHz). */
    static float sweptCutoffHz (float baseCutoffHz, float envAmountPercent, float envelopeValue,
                                float maxCutoffHz) noexcept;

private:
    friend class kivo::VoiceEngine;   // renders the voices together, through the state below

    /** The checks at the start of a render call: false when the voice renders nothing (silenced
        without tail-off, envelope ended, no samples). */
    bool beginRender (int numSamples) noexcept;

    /** At the end of a render call: frees the voice once its amplitude envelope has ended. */
    void endRender() noexcept;

    UnisonOscillator unison;
    double level = 0.0;   // velocity * 0.15
    kivo::AdsrEnvelope ampEnvelope;      // juce::ADSR's arithmetic, state open to the engine
    kivo::AdsrEnvelope filterEnvelope;
    StereoLowpass filter;   // channels 0 and 1
    float baseCutoff = 1000.0f;   // Hz
    float envAmount = 0.0f;       // percent of 5000 Hz, -100..100
    bool noiseEnabled = false;
    float noiseAmount = 0.3f;     // 0..1
    VintageProcessor vintage;

    // Highest cutoff the filter may take at the prepared rate (0.49 * sample rate), so that its
    // coefficient tan (pi * fc / fs) stays finite and the filter stable at low sample rates.
    float maxCutoffHz = 0.49f * 44100.0f;

    // Set by stopNote without tail-off (all sound off, a panic, a steal) and cleared by
    // startNote. A voice still carrying it at its next render call was silenced rather than
    // stolen: it drops its envelopes and filter state and stays silent until a new note.
    bool stoppedWithoutTail = false;
};

#include "SynthVoice.h"
#include "engine/Kernels.h"
#include "engine/MathFunctions.h"
#include "engine/OscillatorBankKernel.h"
#include "engine/Saturation.h"

#include <cmath>
#include <functional>
#include <limits>


//==============================================================================
double Oscillator::polyBlep (double t, double dt) noexcept
{
    return oscillatorbank::polyBlep (t, dt);
}

float Oscillator::nextSample() noexcept
{
    const auto p = phase;
    const auto dt = phaseIncrement;
    float value = 0.0f;

    switch (waveformIndex)
    {
        case 0:  value = oscillatorbank::waveValue<oscillatorbank::sine> (p, dt); break;
        case 1:  value = oscillatorbank::waveValue<oscillatorbank::saw> (p, dt); break;
        case 2:  value = oscillatorbank::waveValue<oscillatorbank::square> (p, dt); break;
        case 3:  value = oscillatorbank::waveValue<oscillatorbank::triangle> (p, dt); break;
        default: break;
    }

    phase += dt;

    if (phase >= 1.0)
        phase -= 1.0;

    return value;
}

void UnisonOscillator::setWaveform (int index) noexcept
{
    for (auto& osc : oscillators)
        osc.setWaveform (index);
}

void UnisonOscillator::setUnisonCount (int count) noexcept
{
    if (count == unisonCount)
        return;

    const bool raised = count > unisonCount;
    unisonCount = count;
    panDirty = true;

    // Oscillators that join a sounding note would otherwise keep a stale increment (or none at
    // all, a constant output). The whole bank takes the layout of a note started with the new
    // count; phases carry on, so the change is free of clicks.
    if (raised && noteFrequencyHz > 0.0)
        tune();
}

void UnisonOscillator::setFrequency (double frequency, double sampleRate) noexcept
{
    noteFrequencyHz = frequency;
    noteSampleRateHz = sampleRate;
    tune();
}

void UnisonOscillator::tune() noexcept
{
    const auto frequency = noteFrequencyHz;
    const auto sampleRate = noteSampleRateHz;
    const int centre = unisonCount / 2;

    for (int j = 0; j < unisonCount; ++j)
    {
        // Neighbours lie detuneAmount * 15 cents apart; oscillator `centre` sits on the note.
        const auto step = (float) (j - centre);
        const auto ratio = kivo::math::exp2 (step * detuneAmount * 15.0f / 1200.0f);
        oscillators[(size_t) j].setFrequency (frequency * (double) ratio, sampleRate);
    }
}

void UnisonOscillator::resetPhases() noexcept
{
    for (auto& osc : oscillators)
        osc.resetPhase();
}

void UnisonOscillator::updatePanGains() noexcept
{
    constexpr float pi = 3.1415927f;

    for (int j = 0; j < unisonCount; ++j)
    {
        const auto pan = unisonCount == 1 ? 0.0f
                                          : (2.0f * (float) j / (float) (unisonCount - 1) - 1.0f) * stereoWidth;
        const auto theta = (pan + 1.0f) * 0.25f * pi;   // 0 fully left, pi/2 fully right
        panLeft[(size_t) j] = kivo::math::cos (theta);
        panRight[(size_t) j] = kivo::math::sin (theta);
    }

    countGain = 1.0f / std::sqrt ((float) unisonCount);
    panDirty = false;
}

void UnisonOscillator::nextStereoSample (float& left, float& right) noexcept
{
    renderStereo (&left, &right, 1);
}

void UnisonOscillator::renderStereo (float* left, float* right, int numSamples) noexcept
{
    if (panDirty)
        updatePanGains();

    // Every oscillator carries the same waveform (setWaveform sets all seven).
    double phases[maxOscillators], increments[maxOscillators];

    for (int j = 0; j < unisonCount; ++j)
    {
        phases[j] = oscillators[(size_t) j].getPhase();
        increments[j] = oscillators[(size_t) j].getPhaseIncrement();
    }

    kivo::activeKernels().oscillatorBank (oscillators[0].getWaveform(), unisonCount) (phases, increments, panLeft.data(), panRight.data(),
                                                         countGain, left, right, numSamples);

    for (int j = 0; j < unisonCount; ++j)
        oscillators[(size_t) j].phaseRef() = phases[j];
}

//==============================================================================
float VintageProcessor::addAnalogNoise (bool enabled, float level) noexcept
{
    if (! enabled)
        return 0.0f;

    const auto r = random.nextFloat();
    return (2.0f * r - 1.0f) * 0.0003f * level * 100.0f;
}

void VintageProcessor::addNoiseRun (float* left, float* right, const float* amp, int numSamples, float level) noexcept
{
    auto seed = (juce::uint64) random.getSeed();

    for (int i = 0; i < numSamples; ++i)
    {
        const auto noise = nextNoise (seed, level, amp[i]);
        left[i] += noise;
        right[i] += noise;
    }

    random.setSeed ((juce::int64) seed);
}

//==============================================================================
namespace
{
    bool sameValue (float a, float b) noexcept { return std::equal_to<float>() (a, b); }

    // ADSR::setParameters recomputes every rate, including the release rate of a note that is
    // already releasing (from the sustain level instead of the level at note-off). Handing over
    // only settings that really changed keeps a release as long as its Release time.
    void updateEnvelope (kivo::AdsrEnvelope& envelope, float attack, float decay, float sustain, float release)
    {
        const auto& current = envelope.getParameters();

        if (! (sameValue (current.attack, attack) && sameValue (current.decay, decay)
               && sameValue (current.sustain, sustain) && sameValue (current.release, release)))
            envelope.setParameters ({ attack, decay, sustain, release });
    }
}

void SynthVoice::prepareVoice (double sampleRate, int samplesPerBlock, int numOutputChannels)
{
    juce::ignoreUnused (samplesPerBlock, numOutputChannels);   // the filter always holds channels 0 and 1
    filter.prepare (sampleRate);
    ampEnvelope.setSampleRate (sampleRate);
    filterEnvelope.setSampleRate (sampleRate);

    // The rates were computed for the previous sample rate; settings equal to the held ones
    // would otherwise never be handed over again.
    ampEnvelope.setParameters (ampEnvelope.getParameters());
    filterEnvelope.setParameters (filterEnvelope.getParameters());

    maxCutoffHz = 0.49f * (float) sampleRate;
}

void SynthVoice::setAmpEnvelope (float attack, float decay, float sustain, float release)
{
    updateEnvelope (ampEnvelope, attack, decay, sustain, release);
}

void SynthVoice::setFilterEnvelope (float attack, float decay, float sustain, float release)
{
    updateEnvelope (filterEnvelope, attack, decay, sustain, release);
}

void SynthVoice::setFilterParameters (float cutoff, float resonance, float envAmountPercent)
{
    baseCutoff = cutoff;
    envAmount = envAmountPercent;
    filter.setResonance (resonance);
}

void SynthVoice::setWaveform (float value)
{
    unison.setWaveform ((int) value);
}

void SynthVoice::setUnison (float voices, float detunePercent, float stereoPercent)
{
    auto count = juce::jmin ((int) voices, UnisonOscillator::maxOscillators);

    if (count < 2)
        count = 1;

    unison.setUnisonCount (count);
    unison.setDetune (juce::jlimit (0.0f, 1.0f, detunePercent / 100.0f));
    unison.setStereoWidth (juce::jlimit (0.0f, 1.0f, stereoPercent / 100.0f));
}

void SynthVoice::setNoise (float enable, float levelPercent)
{
    noiseEnabled = enable > 0.5f;
    noiseAmount = levelPercent / 100.0f;
}

bool SynthVoice::canPlaySound (juce::SynthesiserSound* sound)
{
    return dynamic_cast<SynthSound*> (sound) != nullptr;
}

void SynthVoice::startNote (int midiNoteNumber, float velocity, juce::SynthesiserSound*, int)
{
    const auto frequency = kivo::math::noteFrequencyHz (midiNoteNumber);
    unison.setFrequency (frequency, getSampleRate());
    level = (double) velocity * 0.15;
    stoppedWithoutTail = false;
    unison.resetPhases();
    ampEnvelope.noteOn();
    filterEnvelope.noteOn();
}

void SynthVoice::stopNote (float, bool allowTailOff)
{
    ampEnvelope.noteOff();
    filterEnvelope.noteOff();

    if (! allowTailOff)
        stoppedWithoutTail = true;

    if (! allowTailOff || ! ampEnvelope.isActive())
        clearCurrentNote();
}

namespace
{
    inline float limitCutoff (float c, float maxCutoff) noexcept
    {
        if (c > 20000.0f)
            c = 20000.0f;

        if (c > maxCutoff)
            c = maxCutoff;

        if (c < 20.0f)
            c = 20.0f;

        return c;
    }
}

float SynthVoice::sweptCutoffHz (float baseCutoffHz, float envAmountPercent, float envelopeValue,
                                 float maxCutoff) noexcept
{
    return limitCutoff (baseCutoffHz + envelopeValue * (envAmountPercent / 100.0f) * 5000.0f, maxCutoff);
}

bool SynthVoice::beginRender (int numSamples) noexcept
{
    if (stoppedWithoutTail)
    {
        // Stopped at once with no new note since: silent from here on, and the next note starts
        // from rest. (A stolen voice gets its new note before any render and keeps its levels.)
        stoppedWithoutTail = false;
        ampEnvelope.reset();
        filterEnvelope.reset();
        filter.reset();
        return false;
    }

    if (! ampEnvelope.isActive())
    {
        // A settings change between two render calls can end an envelope; the voice must not
        // stay taken, silent, until it is stolen.
        if (isVoiceActive())
            clearCurrentNote();

        return false;
    }

    return numSamples >= 1;
}

void SynthVoice::endRender() noexcept
{
    if (! ampEnvelope.isActive())
        clearCurrentNote();
}

void SynthVoice::renderNextBlock (juce::AudioBuffer<float>& outputBuffer, int startSample, int numSamples)
{
    if (! beginRender (numSamples))
        return;

    const auto numChannels = outputBuffer.getNumChannels();
    auto* out0 = numChannels >= 1 ? outputBuffer.getWritePointer (0) : nullptr;
    auto* out1 = numChannels >= 2 ? outputBuffer.getWritePointer (1) : nullptr;

    // The work runs in stages over runs of up to chunkSize samples: oscillators, then envelopes,
    // level and filter (a recursion, sample by sample), then saturation and noise. The stages use
    // independent state, so the result is that of the sample-by-sample order.
    constexpr int chunkSize = 64;
    float left[chunkSize], right[chunkSize], amp[chunkSize];

    // Per-block values in locals: the stores into the run buffers would otherwise make the
    // compiler reload (and recompute) them at every sample.
    const auto noteLevel = level;
    const auto cutoffBase = baseCutoff;
    const auto envDepth = envAmount / 100.0f;   // fraction of 5000 Hz
    const auto cutoffCeiling = maxCutoffHz;

    // Filter and envelopes in local objects for the block: their state stays in registers
    // instead of being stored and reloaded at every sample.
    auto lowpass = filter;
    auto ampEnv = ampEnvelope;
    auto filterEnv = filterEnvelope;

    for (int done = 0; done < numSamples;)
    {
        const auto n = juce::jmin (chunkSize, numSamples - done);
        const auto first = startSample + done;

        unison.renderStereo (left, right, n);

        for (int i = 0; i < n; ++i)
        {
            const auto a = ampEnv.getNextSample();
            const auto e = filterEnv.getNextSample();

            // Recomputes the coefficients (a tangent) only when the swept cutoff moved.
            lowpass.setCutoffFrequency (limitCutoff (cutoffBase + e * envDepth * 5000.0f, cutoffCeiling));

            const auto xL = (float) (noteLevel * (double) left[i] * (double) a);
            const auto xR = (float) (noteLevel * (double) right[i] * (double) a);

            lowpass.processSample (xL, xR, left[i], right[i]);
            amp[i] = a;
        }

        // o = tanh (1.5 y) * 0.8, the same floats as kivo::math::tanh (see Saturation.h).
        kivo::saturateInPlace (left, n);
        kivo::saturateInPlace (right, n);

        if (noiseEnabled)
            vintage.addNoiseRun (left, right, amp, n, noiseAmount);

        if (out0 != nullptr)
            juce::FloatVectorOperations::add (out0 + first, left, n);

        if (out1 != nullptr)
            juce::FloatVectorOperations::add (out1 + first, right, n);

        done += n;
    }

    filter = lowpass;
    ampEnvelope = ampEnv;
    filterEnvelope = filterEnv;
    endRender();
}

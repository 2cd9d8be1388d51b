#include "SynthVoice.h"

#include <cmath>
#include <functional>

//==============================================================================
double Oscillator::polyBlep (double t, double dt) noexcept
{
    if (t < dt)
    {
        const auto u = t / dt;
        return 2.0 * u - u * u - 1.0;
    }

    if (t > 1.0 - dt)
    {
        const auto u = (t - 1.0) / dt;
        return u * u + 2.0 * u + 1.0;
    }

    return 0.0;
}

float Oscillator::nextSample() noexcept
{
    const auto p = phase;
    const auto dt = phaseIncrement;
    float value = 0.0f;

    switch (waveformIndex)
    {
        case 0:
            value = (float) std::sin (juce::MathConstants<double>::twoPi * p);
            break;

        case 1:
        {
            const auto naive = (float) (2.0 * p - 1.0);
            value = naive - (float) polyBlep (p, dt);
            break;
        }

        case 2:
        {
            const auto naive = p < 0.5 ? 1.0f : -1.0f;
            const auto q = std::fmod (p + 0.5, 1.0);
            value = naive + (float) polyBlep (p, dt) - (float) polyBlep (q, dt);
            break;
        }

        case 3:
            value = (float) (p < 0.5 ? 4.0 * p - 1.0 : 3.0 - 4.0 * p);
            break;

        default:
            break;
    }

    phase += dt;

    if (phase >= 1.0)
        phase -= 1.0;

    return value;
}

//==============================================================================
UnisonOscillator::UnisonOscillator()
{
    for (int i = 0; i < maxOscillators; ++i)
        oscillators.add (new Oscillator());
}

void UnisonOscillator::setWaveform (int index) noexcept
{
    for (auto* osc : oscillators)
        osc->setWaveform (index);
}

void UnisonOscillator::setFrequency (double frequency, double sampleRate) noexcept
{
    const int centre = unisonCount / 2;

    for (int j = 0; j < unisonCount; ++j)
    {
        // Neighbours lie detuneAmount * 15 cents apart; oscillator `centre` sits on the note.
        const auto step = (float) (j - centre);
        const auto ratio = std::exp2 (step * detuneAmount * 15.0f / 1200.0f);
        oscillators.getUnchecked (j)->setFrequency (frequency * (double) ratio, sampleRate);
    }
}

void UnisonOscillator::resetPhases() noexcept
{
    for (auto* osc : oscillators)
        osc->resetPhase();
}

void UnisonOscillator::nextStereoSample (float& left, float& right) noexcept
{
    constexpr float pi = 3.1415927f;
    float l = 0.0f, r = 0.0f;

    for (int j = 0; j < unisonCount; ++j)
    {
        const auto s = oscillators.getUnchecked (j)->nextSample();
        const auto pan = unisonCount == 1 ? 0.0f
                                          : (2.0f * (float) j / (float) (unisonCount - 1) - 1.0f) * stereoWidth;
        const auto theta = (pan + 1.0f) * 0.25f * pi;   // 0 fully left, pi/2 fully right
        l += s * std::cos (theta);
        r += s * std::sin (theta);
    }

    const auto gain = 1.0f / std::sqrt ((float) unisonCount);
    left = gain * l;
    right = gain * r;
}

//==============================================================================
float VintageProcessor::addAnalogNoise (bool enabled, float level) noexcept
{
    if (! enabled)
        return 0.0f;

    const auto r = random.nextFloat();
    return (2.0f * r - 1.0f) * 0.0003f * level * 100.0f;
}

//==============================================================================
namespace
{
    bool sameValue (float a, float b) noexcept { return std::equal_to<float>() (a, b); }

    // ADSR::setParameters recomputes every rate, including the release rate of a note that is
    // already releasing (from the sustain level instead of the level at note-off). Handing over
    // only settings that really changed keeps a release as long as its Release time.
    void updateEnvelope (juce::ADSR& envelope, float attack, float decay, float sustain, float release)
    {
        const auto& current = envelope.getParameters();

        if (! (sameValue (current.attack, attack) && sameValue (current.decay, decay)
               && sameValue (current.sustain, sustain) && sameValue (current.release, release)))
            envelope.setParameters ({ attack, decay, sustain, release });
    }
}

void SynthVoice::prepareVoice (double sampleRate, int samplesPerBlock, int numOutputChannels)
{
    // Rendering always uses filter channels 0 and 1, whatever the output layout.
    filter.prepare ({ sampleRate, (juce::uint32) juce::jmax (1, samplesPerBlock),
                      (juce::uint32) juce::jmax (2, numOutputChannels) });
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
    const auto frequency = juce::MidiMessage::getMidiNoteInHertz (midiNoteNumber);
    unison.setFrequency (frequency, getSampleRate());
    level = (double) velocity * 0.15;
    unison.resetPhases();
    ampEnvelope.noteOn();
    filterEnvelope.noteOn();
}

void SynthVoice::stopNote (float, bool allowTailOff)
{
    ampEnvelope.noteOff();
    filterEnvelope.noteOff();

    if (! allowTailOff || ! ampEnvelope.isActive())
        clearCurrentNote();
}

float SynthVoice::sweptCutoffHz (float baseCutoffHz, float envAmountPercent, float envelopeValue,
                                 float maxCutoff) noexcept
{
    auto c = baseCutoffHz + envelopeValue * (envAmountPercent / 100.0f) * 5000.0f;

    if (c > 20000.0f)
        c = 20000.0f;

    if (c > maxCutoff)
        c = maxCutoff;

    if (c < 20.0f)
        c = 20.0f;

    return c;
}

void SynthVoice::renderNextBlock (juce::AudioBuffer<float>& outputBuffer, int startSample, int numSamples)
{
    if (! ampEnvelope.isActive())
    {
        // A settings change between two render calls can end an envelope; the voice must not
        // stay taken, silent, until it is stolen.
        if (isVoiceActive())
            clearCurrentNote();

        return;
    }

    if (numSamples < 1)
        return;

    const auto numChannels = outputBuffer.getNumChannels();

    for (int i = startSample; i < startSample + numSamples; ++i)
    {
        const auto a = ampEnvelope.getNextSample();
        const auto e = filterEnvelope.getNextSample();

        filter.setCutoffFrequency (sweptCutoffHz (baseCutoff, envAmount, e, maxCutoffHz));

        float left = 0.0f, right = 0.0f;
        unison.nextStereoSample (left, right);

        const auto xL = (float) (level * (double) left * (double) a);
        const auto xR = (float) (level * (double) right * (double) a);

        const auto yL = filter.processSample (0, xL);
        const auto yR = filter.processSample (1, xR);

        const auto oL = std::tanh (1.5f * yL);
        const auto oR = std::tanh (1.5f * yR);

        const auto n = vintage.addAnalogNoise (noiseEnabled, noiseAmount);

        if (numChannels >= 1)
            outputBuffer.addSample (0, i, oL * 0.8f + n * a);

        if (numChannels >= 2)
            outputBuffer.addSample (1, i, oR * 0.8f + n * a);
    }

    if (! ampEnvelope.isActive())
        clearCurrentNote();
}

#include "SynthVoice.h"
#include "ParameterTable.h"
#include "engine/Kernels.h"
#include "engine/MathFunctions.h"
#include "engine/Saturation.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>


//==============================================================================
// The parameter table's ranges and the voice's limits name the same facts.
static_assert (kivo::exactlyEqual (kivo::params::table[kivo::params::cutoff].minimum, kivo::lowestCutoffHz)
               && kivo::exactlyEqual (kivo::params::table[kivo::params::cutoff].maximum, kivo::highestCutoffHz),
               "the cutoff parameter's range is the swept cutoff's");
static_assert ((int) kivo::params::table[kivo::params::voices].maximum == kivo::maxUnisonOscillators,
               "the voices parameter counts the unison bank's oscillators");

namespace
{
    bool sameValue (float a, float b) noexcept { return std::equal_to<float>() (a, b); }

    // The same bits: a setting that changes none of them leaves the voice as it was.
    bool sameBits (float a, float b) noexcept { return std::memcmp (&a, &b, sizeof a) == 0; }

    // ADSR::setParameters recomputes every rate, including the release rate of a note that is
    // already releasing (from the sustain level instead of the level at note-off). Handing over
    // only settings that really changed keeps a release as long as its Release time.
    // Whether the envelope took new settings.
    bool updateEnvelope (kivo::AdsrEnvelope& envelope, float attack, float decay, float sustain, float release)
    {
        const auto& current = envelope.getParameters();

        if (sameValue (current.attack, attack) && sameValue (current.decay, decay)
              && sameValue (current.sustain, sustain) && sameValue (current.release, release))
            return false;

        envelope.setParameters ({ attack, decay, sustain, release });
        return true;
    }
}

void SynthVoice::prepareVoice (double sampleRate, int samplesPerBlock, int numOutputChannels)
{
    state.lanesOwner = nullptr;
    juce::ignoreUnused (samplesPerBlock, numOutputChannels);   // the filter always holds channels 0 and 1
    state.filter.prepare (sampleRate);
    state.ampEnvelope.setSampleRate (sampleRate);
    state.filterEnvelope.setSampleRate (sampleRate);

    // The rates were computed for the previous sample rate; settings equal to the held ones
    // would otherwise never be handed over again.
    state.ampEnvelope.setParameters (state.ampEnvelope.getParameters());
    state.filterEnvelope.setParameters (state.filterEnvelope.getParameters());

    state.maxCutoffHz = kivo::highestCutoffPerRate * (float) sampleRate;
}

// Each setter marks the voice as changed (lanesOwner cleared: an engine holding it loads it
// again) only when it changes something: processBlock hands every value to every voice when any
// one of them moves, and a host's automation moves one every block.
void SynthVoice::setAmpEnvelope (float attack, float decay, float sustain, float release)
{
    if (updateEnvelope (state.ampEnvelope, attack, decay, sustain, release))
        state.lanesOwner = nullptr;
}

void SynthVoice::setFilterEnvelope (float attack, float decay, float sustain, float release)
{
    if (updateEnvelope (state.filterEnvelope, attack, decay, sustain, release))
        state.lanesOwner = nullptr;
}

void SynthVoice::setFilterParameters (float cutoff, float resonance, float envAmountPercent)
{
    const auto before = state.filter.getState();
    const auto envDepth = envAmountPercent / 100.0f;
    // envDepth follows from envAmount (set only here), so the two inputs tell.
    const auto changed = ! (sameBits (state.baseCutoff, cutoff) && sameBits (state.envAmount, envAmountPercent));

    state.baseCutoff = cutoff;
    state.envAmount = envAmountPercent;
    state.envDepth = envDepth;
    state.filter.setResonance (resonance);

    // Nothing but the filter's settings and coefficients changes: an engine holding the voice
    // takes those alone again.
    const auto after = state.filter.getState();

    if (changed || ! (sameBits (before.resonance, after.resonance) && sameBits (before.g, after.g)
                      && sameBits (before.h, after.h) && sameBits (before.R2, after.R2)))
        state.filterSettingsChanged = true;
}

void SynthVoice::setWaveform (float value)
{
    bool changed = false;

    for (int j = 0; j < UnisonOscillator::maxOscillators; ++j)
        changed = changed || state.unison.getOscillator (j).getWaveform() != (int) value;

    state.unison.setWaveform ((int) value);

    if (changed)
        state.lanesOwner = nullptr;
}

void SynthVoice::setUnison (float voices, float detunePercent, float stereoPercent)
{
    auto count = juce::jmin ((int) voices, UnisonOscillator::maxOscillators);

    if (count < 2)
        count = 1;

    const auto detune = juce::jlimit (0.0f, 1.0f, detunePercent / 100.0f);
    const auto width = juce::jlimit (0.0f, 1.0f, stereoPercent / 100.0f);

    if (count == state.unison.getUnisonCount() && sameBits (detune, state.unison.getDetune())
          && sameBits (width, state.unison.getStereoWidth()))
        return;

    state.lanesOwner = nullptr;
    state.unison.setUnisonCount (count);
    state.unison.setDetune (detune);
    state.unison.setStereoWidth (width);
}

void SynthVoice::setNoise (float enable, float levelPercent)
{
    const auto enabled = enable > 0.5f;
    const auto amount = levelPercent / 100.0f;

    if (enabled == state.noiseEnabled && sameBits (amount, state.noiseAmount))
        return;

    state.lanesOwner = nullptr;
    state.noiseEnabled = enabled;
    state.noiseAmount = amount;
}

void SynthVoice::setParameters (const kivo::params::Values& values)
{
    namespace params = kivo::params;
    const auto value = [&values] (params::Index index) { return values[(size_t) index]; };

    setAmpEnvelope (value (params::attack), value (params::decay), value (params::sustain), value (params::release));
    setFilterEnvelope (value (params::filterAttack), value (params::filterDecay), value (params::filterSustain),
                       value (params::filterRelease));
    setFilterParameters (value (params::cutoff), value (params::resonance), value (params::filterEnvAmount));
    setWaveform (value (params::waveform));
    setUnison (value (params::voices), value (params::detune), value (params::stereo));
    setNoise (value (params::noiseEnable), value (params::noiseLevel));
}

bool SynthVoice::canPlaySound (juce::SynthesiserSound* sound)
{
    return dynamic_cast<SynthSound*> (sound) != nullptr;
}

void SynthVoice::startNote (int midiNoteNumber, float velocity, juce::SynthesiserSound*, int)
{
    state.lanesOwner = nullptr;
    const auto frequency = kivo::math::noteFrequencyHz (midiNoteNumber);
    state.unison.setFrequency (frequency, getSampleRate());
    state.level = (double) velocity * 0.15;
    stoppedWithoutTail = false;
    state.unison.resetPhases();
    state.ampEnvelope.noteOn();
    state.filterEnvelope.noteOn();
}

void SynthVoice::stopNote (float, bool allowTailOff)
{
    // Only the envelopes change here; a stop without tail is taken up by beginRender.
    state.envelopesChanged = true;
    state.ampEnvelope.noteOff();
    state.filterEnvelope.noteOff();

    if (! allowTailOff)
        stoppedWithoutTail = true;

    if (! allowTailOff || ! state.ampEnvelope.isActive())
        clearCurrentNote();
}

namespace
{
    inline float limitCutoff (float c, float maxCutoff) noexcept
    {
        if (c > kivo::highestCutoffHz)
            c = kivo::highestCutoffHz;

        if (c > maxCutoff)
            c = maxCutoff;

        if (c < kivo::lowestCutoffHz)
            c = kivo::lowestCutoffHz;

        return c;
    }
}

float SynthVoice::sweptCutoffHz (float baseCutoffHz, float envAmountPercent, float envelopeValue,
                                 float maxCutoff) noexcept
{
    return limitCutoff (baseCutoffHz + envelopeValue * (envAmountPercent / 100.0f) * kivo::filterEnvelopeFullScaleHz, maxCutoff);
}

bool SynthVoice::beginRender (int numSamples) noexcept
{
    if (stoppedWithoutTail)
    {
        state.lanesOwner = nullptr;
        // Stopped at once with no new note since: silent from here on, and the next note starts
        // from rest. (A stolen voice gets its new note before any render and keeps its levels.)
        stoppedWithoutTail = false;
        state.ampEnvelope.reset();
        state.filterEnvelope.reset();
        state.filter.reset();
        return false;
    }

    if (! state.ampEnvelope.isActive())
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
    if (! state.ampEnvelope.isActive())
        clearCurrentNote();
}

void SynthVoice::renderNextBlock (juce::AudioBuffer<float>& outputBuffer, int startSample, int numSamples)
{
    state.lanesOwner = nullptr;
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
    const auto noteLevel = state.level;
    const auto cutoffBase = state.baseCutoff;
    const auto envDepth = state.envDepth;   // fraction of filterEnvelopeFullScaleHz
    const auto cutoffCeiling = state.maxCutoffHz;

    // Filter and envelopes in local objects for the block: their state stays in registers
    // instead of being stored and reloaded at every sample.
    auto lowpass = state.filter;
    auto ampEnv = state.ampEnvelope;
    auto filterEnv = state.filterEnvelope;

    for (int done = 0; done < numSamples;)
    {
        const auto n = juce::jmin (chunkSize, numSamples - done);
        const auto first = startSample + done;

        state.unison.renderStereo (left, right, n);

        for (int i = 0; i < n; ++i)
        {
            const auto a = ampEnv.getNextSample();
            const auto e = filterEnv.getNextSample();

            // Recomputes the coefficients (a tangent) only when the swept cutoff moved.
            lowpass.setCutoffFrequency (limitCutoff (cutoffBase + e * envDepth * kivo::filterEnvelopeFullScaleHz, cutoffCeiling));

            const auto xL = (float) (noteLevel * (double) left[i] * (double) a);
            const auto xR = (float) (noteLevel * (double) right[i] * (double) a);

            lowpass.processSample (xL, xR, left[i], right[i]);
            amp[i] = a;
        }

        // o = tanh (1.5 y) * 0.8, the same floats as kivo::math::tanh (see Saturation.h).
        kivo::saturateInPlace (left, n);
        kivo::saturateInPlace (right, n);

        if (state.noiseEnabled)
            state.vintage.addNoiseRun (left, right, amp, n, state.noiseAmount);

        if (out0 != nullptr)
            juce::FloatVectorOperations::add (out0 + first, left, n);

        if (out1 != nullptr)
            juce::FloatVectorOperations::add (out1 + first, right, n);

        done += n;
    }

    state.filter = lowpass;
    state.ampEnvelope = ampEnv;
    state.filterEnvelope = filterEnv;
    endRender();
}

#include "PluginProcessor.h"
#include "PluginEditor.h"
#include "state/StateStreamCheck.h"

namespace params = kivo::params;


//==============================================================================
MORAVEAudioProcessor::MORAVEAudioProcessor()
    : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "MORAVEParams", createParameterLayout())
{
    for (int i = 0; i < params::count; ++i)
        raw[(size_t) i] = apvts.getRawParameterValue (params::toJuceString (params::table[(size_t) i].id));
}

MORAVEAudioProcessor::~MORAVEAudioProcessor() = default;

juce::AudioProcessorValueTreeState::ParameterLayout MORAVEAudioProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    for (const auto& p : params::table)
    {
        const juce::ParameterID id { params::toJuceString (p.id), 1 };
        const auto name = params::toJuceString (p.name);

        switch (p.kind)
        {
            case params::Kind::floating:
                layout.add (std::make_unique<juce::AudioParameterFloat> (id, name, p.minimum, p.maximum, p.defaultValue));
                break;

            case params::Kind::boolean:
                layout.add (std::make_unique<juce::AudioParameterBool> (id, name, p.defaultValue > 0.5f));
                break;

            case params::Kind::choice:
            {
                juce::StringArray texts;

                for (int c = 0; c < p.numChoices; ++c)
                    texts.add (params::toJuceString (p.choices[(size_t) c]));

                layout.add (std::make_unique<juce::AudioParameterChoice> (id, name, texts, (int) p.defaultValue));
                break;
            }

            case params::Kind::integer:
                layout.add (std::make_unique<juce::AudioParameterInt> (id, name, (int) p.minimum, (int) p.maximum,
                                                                       (int) p.defaultValue));
                break;
        }
    }

    return layout;
}

//==============================================================================
void MORAVEAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    synth.setCurrentPlaybackSampleRate (sampleRate);

    synth.clearVoices();
    for (int i = 0; i < 8; ++i)
        synth.addVoice (new SynthVoice());

    synth.clearSounds();
    synth.addSound (new SynthSound());

    for (int i = 0; i < synth.getNumVoices(); ++i)
        if (auto* voice = dynamic_cast<SynthVoice*> (synth.getVoice (i)))
            voice->prepareVoice (sampleRate, samplesPerBlock, getTotalNumOutputChannels());

    applyNoiseSeed();
}

void MORAVEAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    juce::ScopedNoDenormals noDenormals;

    buffer.clear();

    const auto numSamples = buffer.getNumSamples();
    keyboardState.processNextMidiBuffer (midiMessages, 0, numSamples, true);

    const auto value = [this] (params::Index index) { return raw[(size_t) index]->load(); };

    const auto attack          = value (params::attack);
    const auto decay           = value (params::decay);
    const auto sustain         = value (params::sustain);
    const auto release         = value (params::release);
    const auto cutoff          = value (params::cutoff);
    const auto resonance       = value (params::resonance);
    const auto filterEnvAmount = value (params::filterEnvAmount);
    const auto waveform        = value (params::waveform);
    const auto voices          = value (params::voices);
    const auto detune          = value (params::detune);
    const auto stereo          = value (params::stereo);
    const auto noiseEnable     = value (params::noiseEnable);
    const auto noiseLevel      = value (params::noiseLevel);
    const auto filterAttack    = value (params::filterAttack);
    const auto filterDecay     = value (params::filterDecay);
    const auto filterSustain   = value (params::filterSustain);
    const auto filterRelease   = value (params::filterRelease);

    for (int i = 0; i < synth.getNumVoices(); ++i)
    {
        if (auto* voice = dynamic_cast<SynthVoice*> (synth.getVoice (i)))
        {
            voice->setAmpEnvelope (attack, decay, sustain, release);
            voice->setFilterEnvelope (filterAttack, filterDecay, filterSustain, filterRelease);
            voice->setFilterParameters (cutoff, resonance, filterEnvAmount);
            voice->setWaveform (waveform);
            voice->setUnison (voices, detune, stereo);
            voice->setNoise (noiseEnable, noiseLevel);
        }
    }

    synth.renderNextBlock (buffer, midiMessages, 0, numSamples);

    processToneChain (buffer);

    // The open editor's spectrum display gets the final left channel. The wrapper holds the
    // callback lock around this call, which the editor's destructor waits for.
    if (auto* editor = dynamic_cast<MORAVEAudioProcessorEditor*> (getActiveEditor()))
        if (buffer.getNumChannels() > 0)
            for (int i = 0; i < numSamples; ++i)
                editor->spectrumAnalyzer.pushSample (buffer.getSample (0, i));
}

void MORAVEAudioProcessor::processToneChain (juce::AudioBuffer<float>& buffer) noexcept
{
    // The state holds channels 0 and 1, all the accepted stereo layout delivers. Any further
    // channel a buffer might carry holds no voice output and stays as cleared.
    const auto numChannels = juce::jmin (buffer.getNumChannels(), 2);
    const auto numSamples = buffer.getNumSamples();

    for (int c = 0; c < numChannels; ++c)
    {
        auto* samples = buffer.getWritePointer (c);
        const auto ch = (size_t) c;

        for (int i = 0; i < numSamples; ++i)
        {
            const auto x = samples[i];

            // hp: notch at 49.9 Hz at 44.1 kHz (zeros on the unit circle); b1 equals a1.
            const auto h = 0.99114f * x - 1.98223f * hp_x1[ch] + 0.99114f * hp_x2[ch]
                           + 1.98223f * hp_y1[ch] - 0.98229f * hp_y2[ch];
            // shelf: a dip of about 25 dB near 387 Hz at 44.1 kHz.
            const auto s = 0.97067f * h - 1.93477f * shelf_x1[ch] + 0.96704f * shelf_x2[ch]
                           + 1.93477f * shelf_y1[ch] - 0.93772f * shelf_y2[ch];
            // peak: about +2.1 dB near 1.16 kHz at 44.1 kHz.
            const auto p = 1.03159f * s - 1.74453f * peak_x1[ch] + 0.73704f * peak_x2[ch]
                           + 1.74453f * peak_y1[ch] - 0.76863f * peak_y2[ch];

            samples[i] = 0.92f * p;   // trim gain

            hp_x2[ch] = hp_x1[ch];       hp_x1[ch] = x;
            hp_y2[ch] = hp_y1[ch];       hp_y1[ch] = h;
            shelf_x2[ch] = shelf_x1[ch]; shelf_x1[ch] = h;
            shelf_y2[ch] = shelf_y1[ch]; shelf_y1[ch] = s;
            peak_x2[ch] = peak_x1[ch];   peak_x1[ch] = s;
            peak_y2[ch] = peak_y1[ch];   peak_y1[ch] = p;
        }
    }
}

//==============================================================================
juce::AudioProcessorEditor* MORAVEAudioProcessor::createEditor()
{
    return new MORAVEAudioProcessorEditor (*this);
}

bool MORAVEAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

//==============================================================================
void MORAVEAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto tree = apvts.copyState();
    juce::MemoryOutputStream stream (destData, true);
    tree.writeToStream (stream);
}

juce::ValueTree MORAVEAudioProcessor::readStateTree (const void* data, int sizeInBytes)
{
    // The framework's reader trusts the counts in the stream (huge reservations, endless loops,
    // unbounded recursion), and a host hands over whatever its project file holds.
    if (data == nullptr || sizeInBytes <= 0 || ! isWellFormedValueTreeStream (data, (size_t) sizeInBytes))
        return {};

    juce::MemoryInputStream stream (data, (size_t) sizeInBytes, false);
    return juce::ValueTree::readFromStream (stream);
}

void MORAVEAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    auto tree = readStateTree (data, sizeInBytes);

    if (! tree.isValid())
        return;

    // When the framework adds the child of a parameter the tree lacks, it resets that parameter
    // to its default. A parameter the blob does not mention keeps its current value instead:
    // give it a child holding that value.
    for (auto* parameter : getParameters())
    {
        if (auto* withId = dynamic_cast<juce::RangedAudioParameter*> (parameter))
        {
            const auto& id = withId->getParameterID();

            if (! tree.getChildWithProperty ("id", id).isValid())
            {
                juce::ValueTree child ("PARAM");
                child.setProperty ("id", id, nullptr);
                child.setProperty ("value", apvts.getRawParameterValue (id)->load(), nullptr);
                tree.appendChild (child, nullptr);
            }
        }
    }

    apvts.replaceState (tree);
}

//==============================================================================
juce::int64 MORAVEAudioProcessor::voiceNoiseSeed (juce::int64 seed, int voiceIndex) noexcept
{
    // Spread the voice index with a large odd constant so neighbouring seeds do not share voices.
    return (juce::int64) ((juce::uint64) seed * 0x9E3779B97F4A7C15ull + (juce::uint64) voiceIndex * 0xBF58476D1CE4E5B9ull);
}

void MORAVEAudioProcessor::setNoiseSeed (std::optional<juce::int64> seed)
{
    noiseSeed = seed;
    applyNoiseSeed();
}

void MORAVEAudioProcessor::applyNoiseSeed()
{
    if (! noiseSeed.has_value())
        return;

    for (int i = 0; i < synth.getNumVoices(); ++i)
        if (auto* voice = dynamic_cast<SynthVoice*> (synth.getVoice (i)))
            voice->setNoiseSeed (voiceNoiseSeed (*noiseSeed, i));
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new MORAVEAudioProcessor();
}

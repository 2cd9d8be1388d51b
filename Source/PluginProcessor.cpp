#include "PluginProcessor.h"
#include "PluginEditor.h"
#include "StateStreamCheck.h"

//==============================================================================
MORAVEAudioProcessor::MORAVEAudioProcessor()
    : juce::AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "MORAVEParams", createParameterLayout())
{
    raw.attack          = apvts.getRawParameterValue ("attack");
    raw.decay           = apvts.getRawParameterValue ("decay");
    raw.sustain         = apvts.getRawParameterValue ("sustain");
    raw.release         = apvts.getRawParameterValue ("release");
    raw.cutoff          = apvts.getRawParameterValue ("cutoff");
    raw.resonance       = apvts.getRawParameterValue ("resonance");
    raw.filterEnvAmount = apvts.getRawParameterValue ("filterEnvAmount");
    raw.waveform        = apvts.getRawParameterValue ("waveform");
    raw.voices          = apvts.getRawParameterValue ("voices");
    raw.detune          = apvts.getRawParameterValue ("detune");
    raw.stereo          = apvts.getRawParameterValue ("stereo");
    raw.noiseEnable     = apvts.getRawParameterValue ("noiseEnable");
    raw.noiseLevel      = apvts.getRawParameterValue ("noiseLevel");
    raw.filterAttack    = apvts.getRawParameterValue ("filterAttack");
    raw.filterDecay     = apvts.getRawParameterValue ("filterDecay");
    raw.filterSustain   = apvts.getRawParameterValue ("filterSustain");
    raw.filterRelease   = apvts.getRawParameterValue ("filterRelease");
}

MORAVEAudioProcessor::~MORAVEAudioProcessor() = default;

juce::AudioProcessorValueTreeState::ParameterLayout MORAVEAudioProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    auto addFloat = [&layout] (const char* id, const char* name, float minimum, float maximum, float defaultValue)
    {
        layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, 1 }, name,
                                                                 minimum, maximum, defaultValue));
    };

    addFloat ("attack", "Attack", 0.01f, 5.0f, 0.1f);                 // seconds
    addFloat ("decay", "Decay", 0.01f, 5.0f, 0.1f);                   // seconds
    addFloat ("sustain", "Sustain", 0.0f, 1.0f, 0.8f);                // level
    addFloat ("release", "Release", 0.01f, 5.0f, 0.1f);               // seconds
    addFloat ("cutoff", "Cutoff", 20.0f, 20000.0f, 20000.0f);         // Hz
    addFloat ("resonance", "Resonance", 0.1f, 10.0f, 1.0f);
    addFloat ("filterAttack", "Filter Attack", 0.01f, 5.0f, 0.3f);    // seconds
    addFloat ("filterDecay", "Filter Decay", 0.01f, 5.0f, 0.8f);      // seconds
    addFloat ("filterSustain", "Filter Sustain", 0.0f, 1.0f, 0.3f);   // level
    addFloat ("filterRelease", "Filter Release", 0.01f, 5.0f, 0.5f);  // seconds
    addFloat ("filterEnvAmount", "Filter Env Amount", -100.0f, 100.0f, 80.0f);  // percent of 5000 Hz
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "noiseEnable", 1 }, "Noise Enable", false));
    addFloat ("noiseLevel", "Noise Level", 0.0f, 100.0f, 30.0f);      // percent
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "waveform", 1 }, "Waveform",
                                                              juce::StringArray { "Sine", "Saw", "Square", "Triangle" }, 1));
    layout.add (std::make_unique<juce::AudioParameterInt> (juce::ParameterID { "voices", 1 }, "Voices", 1, 7, 3));
    addFloat ("detune", "Detune", 0.0f, 100.0f, 50.0f);               // percent
    addFloat ("stereo", "Stereo", 0.0f, 100.0f, 50.0f);               // percent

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

    const auto attack          = raw.attack->load();
    const auto decay           = raw.decay->load();
    const auto sustain         = raw.sustain->load();
    const auto release         = raw.release->load();
    const auto cutoff          = raw.cutoff->load();
    const auto resonance       = raw.resonance->load();
    const auto filterEnvAmount = raw.filterEnvAmount->load();
    const auto waveform        = raw.waveform->load();
    const auto voices          = raw.voices->load();
    const auto detune          = raw.detune->load();
    const auto stereo          = raw.stereo->load();
    const auto noiseEnable     = raw.noiseEnable->load();
    const auto noiseLevel      = raw.noiseLevel->load();
    const auto filterAttack    = raw.filterAttack->load();
    const auto filterDecay     = raw.filterDecay->load();
    const auto filterSustain   = raw.filterSustain->load();
    const auto filterRelease   = raw.filterRelease->load();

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

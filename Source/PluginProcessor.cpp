#include "PluginProcessor.h"
#include "PluginEditor.h"
#include "state/StateStreamCheck.h"
#include "engine/ExactlyEqual.h"
#include "engine/Kernels.h"
#include "engine/ToneChain.h"
#include "simd/InstructionSets.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined (__SSE2__)
 #include <emmintrin.h>
#endif

namespace params = kivo::params;


//==============================================================================
juce::SynthesiserVoice* KivoSynthesiser::findVoiceToSteal (juce::SynthesiserSound* soundToPlay, int midiChannel,
                                                           int midiNoteNumber) const
{
    if ((size_t) voices.size() > stealCandidates.size())
        return juce::Synthesiser::findVoiceToSteal (soundToPlay, midiChannel, midiNoteNumber);

    // The same steps as the framework's: the candidates sorted after each addition (std::sort is
    // not stable, so sorting once at the end could order voices started together differently),
    // the lowest and highest held notes protected, then the same order of preferences.
    juce::SynthesiserVoice* low = nullptr;
    juce::SynthesiserVoice* top = nullptr;
    size_t count = 0;

    struct Sorter
    {
        bool operator() (const juce::SynthesiserVoice* a, const juce::SynthesiserVoice* b) const noexcept { return a->wasStartedBefore (*b); }
    };

    for (auto* voice : voices)
    {
        if (! voice->canPlaySound (soundToPlay))
            continue;

        stealCandidates[count++] = voice;
        std::sort (stealCandidates.begin(), stealCandidates.begin() + (std::ptrdiff_t) count, Sorter());

        if (! voice->isPlayingButReleased())
        {
            const auto note = voice->getCurrentlyPlayingNote();

            if (low == nullptr || note < low->getCurrentlyPlayingNote())
                low = voice;

            if (top == nullptr || note > top->getCurrentlyPlayingNote())
                top = voice;
        }
    }

    if (top == low)
        top = nullptr;

    const auto first = stealCandidates.begin();
    const auto last = stealCandidates.begin() + (std::ptrdiff_t) count;

    for (auto it = first; it != last; ++it)
        if ((*it)->getCurrentlyPlayingNote() == midiNoteNumber)
            return *it;

    for (auto it = first; it != last; ++it)
        if (*it != low && *it != top && (*it)->isPlayingButReleased())
            return *it;

    for (auto it = first; it != last; ++it)
        if (*it != low && *it != top && ! (*it)->isKeyDown())
            return *it;

    for (auto it = first; it != last; ++it)
        if (*it != low && *it != top)
            return *it;

    return top != nullptr ? top : low;
}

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

void KivoSynthesiser::warmUp (double rate, int samplesPerBlock, const kivo::params::Values& values)
{
    const auto numSamples = juce::jlimit (1, kivo::laneRunLength, samplesPerBlock);
    juce::AudioBuffer<float> scratch (2, numSamples);
    auto voice = std::make_unique<SynthVoice>();
    voice->setCurrentPlaybackSampleRate (rate);
    voice->prepareVoice (rate, numSamples, 2);
    SynthSound sound;
    auto settings = values;
    settings[(size_t) kivo::params::noiseEnable] = 1.0f;

    // The kernels are built per waveform and oscillator count: every pair, since the settings the
    // host restores next may take any of them.
    for (int pair = 0; pair < 4 * UnisonOscillator::maxOscillators; ++pair)
    {
        settings[(size_t) kivo::params::waveform] = (float) (pair % 4);
        settings[(size_t) kivo::params::voices] = (float) (1 + pair / 4);
        voice->setParameters (settings);
        voice->startNote (60, 0.8f, &sound, 8192);
        scratch.clear();
        kivo::VoiceState* state = &voice->engineState();

        if (voice->beginRender (numSamples))
        {
            if (kivo::VoiceEngine::canRender (1))
                engine.render (&state, 1, scratch, 0, numSamples);
            else
                voice->renderNextBlock (scratch, 0, numSamples);

            voice->endRender();
        }

        voice->stopNote (0.0f, false);
    }

    // Whatever the note left in the engine's lanes goes: the engine starts as constructed.
    static_assert (std::is_trivially_destructible_v<kivo::VoiceEngine>);
    new (&engine) kivo::VoiceEngine();
}

//==============================================================================
void MORAVEAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    synth.setCurrentPlaybackSampleRate (sampleRate);

    synth.clearVoices();
    handedCount = -1;
    static_assert (kivo::maxVoices <= kivo::laneVoices, "the engine renders every voice side by side");

    for (int i = 0; i < kivo::maxVoices; ++i)
        synth.addVoice (new SynthVoice());

    synth.clearSounds();
    synth.addSound (new SynthSound());

    for (int i = 0; i < synth.getNumVoices(); ++i)
        if (auto* voice = dynamic_cast<SynthVoice*> (synth.getVoice (i)))
            voice->prepareVoice (sampleRate, samplesPerBlock, getTotalNumOutputChannels());

    applyNoiseSeed();

    // The new voices take the values as they stand here, so that the first block hands over only
    // what changed since (a state the host restores after preparing, automation).
    const auto values = currentValues();
    handValues (values);
    synth.warmUp (sampleRate, samplesPerBlock, values);
}

void MORAVEAudioProcessor::handValues (const params::Values& values) noexcept
{
    int numVoices = 0;
    auto* const* synthVoices = synth.synthVoices (numVoices);
    const auto sameVoices = numVoices == handedCount && numVoices <= (int) handedVoices.size()
                            && std::equal (synthVoices, synthVoices + numVoices, handedVoices.begin());

    if (sameVoices && std::memcmp (values.data(), handedValues.data(), sizeof (values)) == 0)
        return;

    for (int i = 0; i < numVoices; ++i)
        if (auto* voice = synthVoices[i])
            voice->setParameters (values);

    handedValues = values;
    handedCount = numVoices <= (int) handedVoices.size() ? numVoices : -1;
    std::copy_n (synthVoices, std::min (numVoices, (int) handedVoices.size()), handedVoices.begin());
}

params::Values MORAVEAudioProcessor::currentValues() const noexcept
{
    params::Values values;

    for (int i = 0; i < params::count; ++i)
        values[(size_t) i] = raw[(size_t) i]->load();

    return values;
}

void MORAVEAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    juce::ScopedNoDenormals noDenormals;

    buffer.clear();

    const auto numSamples = buffer.getNumSamples();
    keyboardState.processNextMidiBuffer (midiMessages, 0, numSamples, true);

    // The values as they stand at this block, one load each.
    handValues (currentValues());

    synth.renderNextBlock (buffer, midiMessages, 0, numSamples);

    // Whatever is left in the buffer is taken as the plug-in's MIDI output (the LV2 wrapper
    // writes it to the "out" port, which declares no MIDI). The plug-in produces none, so
    // neither the host's notes nor the on-screen keyboard's go back out.
    midiMessages.clear();

    processToneChain (buffer);

    // The open editor's spectrum display gets the final left channel. The wrapper holds the
    // callback lock around this call, which the editor's destructor waits for.
    if (auto* editor = dynamic_cast<MORAVEAudioProcessorEditor*> (getActiveEditor()))
        if (buffer.getNumChannels() > 0)
            for (int i = 0; i < numSamples; ++i)
                editor->spectrumAnalyzer.pushSample (buffer.getSample (0, i));
}

namespace
{
    namespace tone = kivo::tone;
    using kivo::tone::ToneChannel;
}

void MORAVEAudioProcessor::processToneChain (juce::AudioBuffer<float>& buffer) noexcept
{
    // The state holds channels 0 and 1, all the accepted stereo layout delivers. Any further
    // channel a buffer might carry holds no voice output and stays as cleared.
    const auto numChannels = juce::jmin (buffer.getNumChannels(), 2);
    const auto numSamples = buffer.getNumSamples();

    const auto load = [this] (size_t ch)
    {
        const auto at = [this, ch] (size_t m) { return toneHistory[2 * m + ch]; };
        return ToneChannel { at (0), at (1), at (2), at (3), at (4), at (5), at (6), at (7), at (8), at (9), at (10), at (11) };
    };

    const auto store = [this] (size_t ch, const ToneChannel& t)
    {
        const float values[] = { t.hx1, t.hx2, t.hy1, t.hy2, t.sx1, t.sx2, t.sy1, t.sy2, t.px1, t.px2, t.py1, t.py2 };

        for (size_t m = 0; m < std::size (values); ++m)
            toneHistory[2 * m + ch] = values[m];
    };

    // Both channels through the kernels' pipeline where there is one; limited to the portable
    // code (as tests do, to run the path of builds without SSE2 here), the channels take the
    // scalar loop below instead. Both give the same samples.
    const auto& kernels = kivo::activeKernels();

    if (numChannels == 2 && kernels.toneStereo != nullptr)
    {
        kernels.toneStereo (toneHistory.data(), buffer.getWritePointer (0), buffer.getWritePointer (1), numSamples);
        return;
    }

    if (numChannels == 2)
    {
        auto left = load (0), right = load (1);
        auto* l = buffer.getWritePointer (0);
        auto* r = buffer.getWritePointer (1);

        for (int i = 0; i < numSamples; ++i)
        {
            l[i] = left.process (l[i]);
            r[i] = right.process (r[i]);
        }

        store (0, left);
        store (1, right);
    }
    else if (numChannels == 1)
    {
        auto mono = load (0);
        auto* samples = buffer.getWritePointer (0);

        for (int i = 0; i < numSamples; ++i)
            samples[i] = mono.process (samples[i]);

        store (0, mono);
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
    auto tree = apvts.copyState();

    // Every parameter's live value, exactly. JUCE 8 leaves a value in the tree when the new one
    // lies within a few ulps of it (its flush compares approximately), so a state saved there could
    // restore a value one ulp away from the one playing; JUCE 7 wrote the live value, as this does.
    for (auto child : tree)
        if (auto* liveValue = apvts.getRawParameterValue (child.getProperty ("id").toString()))
            child.setProperty ("value", liveValue->load(), nullptr);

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

   #if JUCE_MAJOR_VERSION >= 8
    // JUCE 8 leaves a parameter alone when the restored value lies within a few ulps of its
    // current one (its adapters compare approximately): a fresh processor restoring 30 kept the
    // 30.0000019 its default's normalised round trip gives, and played that. JUCE 7 set every
    // value that differed at all. Where JUCE 8 skipped one, the value the audio thread reads
    // becomes what JUCE 7's path gives (through the parameter's normalised round trip, as the
    // parameter and then its adapter take it, so always in range), and nothing else changes.
    const auto parameters = getParameters();
    std::vector<float> before;
    before.reserve ((size_t) parameters.size());

    for (auto* parameter : parameters)
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);
        auto* live = ranged != nullptr ? apvts.getRawParameterValue (ranged->getParameterID()) : nullptr;
        before.push_back (live != nullptr ? live->load() : 0.0f);
    }
   #endif

    apvts.replaceState (tree);

   #if JUCE_MAJOR_VERSION >= 8
    for (size_t i = 0; i < before.size(); ++i)
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameters[(int) i]);
        auto* live = ranged != nullptr ? apvts.getRawParameterValue (ranged->getParameterID()) : nullptr;
        const auto child = ranged != nullptr ? tree.getChildWithProperty ("id", ranged->getParameterID()) : juce::ValueTree();

        if (live == nullptr || ! child.isValid())
            continue;

        const auto saved = (float) (double) child.getProperty ("value");
        const auto skipped = ! kivo::exactlyEqual (saved, before[i]) && kivo::exactlyEqual (live->load(), before[i]);

        if (skipped && std::isfinite (saved))
        {
            const auto asParameter = ranged->convertFrom0to1 (ranged->convertTo0to1 (saved));
            live->store (ranged->convertFrom0to1 (ranged->convertTo0to1 (asParameter)));
        }
    }
   #endif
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

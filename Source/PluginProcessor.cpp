#include "PluginProcessor.h"
#include "PluginEditor.h"
#include "state/StateStreamCheck.h"
#include "engine/ExactlyEqual.h"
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
}

void MORAVEAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    juce::ScopedNoDenormals noDenormals;

    buffer.clear();

    const auto numSamples = buffer.getNumSamples();
    keyboardState.processNextMidiBuffer (midiMessages, 0, numSamples, true);

    // The values as they stand at this block, one load each.
    params::Values values;

    for (int i = 0; i < params::count; ++i)
        values[(size_t) i] = raw[(size_t) i]->load();

    int numVoices = 0;
    auto* const* synthVoices = synth.synthVoices (numVoices);
    const auto sameVoices = numVoices == handedCount && numVoices <= (int) handedVoices.size()
                            && std::equal (synthVoices, synthVoices + numVoices, handedVoices.begin());

    if (! (sameVoices && std::memcmp (values.data(), handedValues.data(), sizeof (values)) == 0))
    {
        for (int i = 0; i < numVoices; ++i)
            if (auto* voice = synthVoices[i])
                voice->setParameters (values);

        handedValues = values;
        handedCount = numVoices <= (int) handedVoices.size() ? numVoices : -1;
        std::copy_n (synthVoices, std::min (numVoices, (int) handedVoices.size()), handedVoices.begin());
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
        return ToneChannel { hp_x1[ch], hp_x2[ch], hp_y1[ch], hp_y2[ch], shelf_x1[ch], shelf_x2[ch], shelf_y1[ch],
                             shelf_y2[ch], peak_x1[ch], peak_x2[ch], peak_y1[ch], peak_y2[ch] };
    };

    const auto store = [this] (size_t ch, const ToneChannel& t)
    {
        hp_x1[ch] = t.hx1;    hp_x2[ch] = t.hx2;    hp_y1[ch] = t.hy1;    hp_y2[ch] = t.hy2;
        shelf_x1[ch] = t.sx1; shelf_x2[ch] = t.sx2; shelf_y1[ch] = t.sy1; shelf_y2[ch] = t.sy2;
        peak_x1[ch] = t.px1;  peak_x2[ch] = t.px2;  peak_y1[ch] = t.py1;  peak_y2[ch] = t.py2;
    };

   #if defined (__SSE2__)
    // Limited to the portable code (as tests do, to run the path of builds without SSE2 here),
    // the two channels take the scalar loop below instead; both give the same samples.
    if (numChannels == 2 && kivo::activeInstructionSet() != kivo::InstructionSet::portable)
    {
        // The three sections as a pipeline over two SSE registers, each lane doing the scalar
        // arithmetic of its section and channel, operation for operation, with its section's
        // coefficients:
        //
        //     register    a: lanes 0 1          a: lanes 2 3         b: lanes 0 1
        //     section        notch (hp)            shelf                peak
        //     sample         n                     n - 2                n - 4      (at step n)
        //
        // The shelf's input at step n is the notch's output of step n - 2 and the peak's the
        // shelf's of step n - 2, so each section's recursion runs beside the others' instead of
        // waiting for them. Steps 0 .. 3 and the last four have lanes with no sample of this
        // block (before its first or after its last): those lanes keep their state.
        using namespace tone;
        const auto pairOf = [] (const ChannelPair& low, const ChannelPair& high) { return _mm_setr_ps (low[0], low[1], high[0], high[1]); };
        const auto lowOf = [] (__m128 v, ChannelPair& out) { out[0] = _mm_cvtss_f32 (v); out[1] = _mm_cvtss_f32 (_mm_shuffle_ps (v, v, 1)); };
        const auto highOf = [&lowOf] (__m128 v, ChannelPair& out) { lowOf (_mm_movehl_ps (v, v), out); };
        const ChannelPair none {};

        const auto coefficients = [] (float low, float high) { return _mm_setr_ps (low, low, high, high); };
        const auto b0a = coefficients (hpB0, shB0), b1a = coefficients (hpB1, shB1), b2a = coefficients (hpB2, shB2);
        const auto a1a = coefficients (hpA1, shA1), a2a = coefficients (hpA2, shA2);
        const auto b0b = coefficients (pkB0, 0.0f), b1b = coefficients (pkB1, 0.0f), b2b = coefficients (pkB2, 0.0f);
        const auto a1b = coefficients (pkA1, 0.0f), a2b = coefficients (pkA2, 0.0f);
        const auto gain = _mm_set1_ps (trim);

        auto ax1 = pairOf (hp_x1, shelf_x1), ax2 = pairOf (hp_x2, shelf_x2), ay1 = pairOf (hp_y1, shelf_y1), ay2 = pairOf (hp_y2, shelf_y2);
        auto bx1 = pairOf (peak_x1, none), bx2 = pairOf (peak_x2, none), by1 = pairOf (peak_y1, none), by2 = pairOf (peak_y2, none);
        auto* l = buffer.getWritePointer (0);
        auto* r = buffer.getWritePointer (1);

        // b0 x - b1 x1 + b2 x2 + a1 y1 - a2 y2, in the scalar order.
        const auto section = [] (__m128 x, __m128 x1, __m128 x2, __m128 y1, __m128 y2,
                                 __m128 b0, __m128 b1, __m128 b2, __m128 a1, __m128 a2)
        {
            return _mm_sub_ps (_mm_add_ps (_mm_add_ps (_mm_sub_ps (_mm_mul_ps (b0, x), _mm_mul_ps (b1, x1)), _mm_mul_ps (b2, x2)),
                                           _mm_mul_ps (a1, y1)), _mm_mul_ps (a2, y2));
        };

        // The outputs of register a at the last two steps (its inputs two steps on).
        auto aBefore = _mm_setzero_ps(), aLast = _mm_setzero_ps();

        // One step n with lanes (a bit per lane: a's four, then b's two) that hold a sample.
        const auto step = [&] (int n, bool allLanes, int aLanes, int bLanes)
        {
            const auto input = n < numSamples ? _mm_setr_ps (l[n], r[n], 0.0f, 0.0f) : _mm_setzero_ps();
            const auto xa = _mm_movelh_ps (input, aBefore);    // x_n and the notch's output h_{n-2}
            const auto xb = _mm_movehl_ps (aBefore, aBefore);  // the shelf's output s_{n-4}
            const auto ya = section (xa, ax1, ax2, ay1, ay2, b0a, b1a, b2a, a1a, a2a);
            const auto yb = section (xb, bx1, bx2, by1, by2, b0b, b1b, b2b, a1b, a2b);

            if (allLanes)
            {
                ax2 = ax1; ax1 = xa; ay2 = ay1; ay1 = ya;
                bx2 = bx1; bx1 = xb; by2 = by1; by1 = yb;
            }
            else
            {
                // Lanes without a sample keep their history.
                const auto maskOf = [] (int lanes)
                {
                    return _mm_castsi128_ps (_mm_setr_epi32 ((lanes & 1) ? -1 : 0, (lanes & 2) ? -1 : 0, (lanes & 4) ? -1 : 0, (lanes & 8) ? -1 : 0));
                };
                const auto choose = [] (__m128 m, __m128 a, __m128 b) { return _mm_or_ps (_mm_and_ps (m, a), _mm_andnot_ps (m, b)); };
                const auto ma = maskOf (aLanes), mb = maskOf (bLanes);
                ax2 = choose (ma, ax1, ax2); ax1 = choose (ma, xa, ax1); ay2 = choose (ma, ay1, ay2); ay1 = choose (ma, ya, ay1);
                bx2 = choose (mb, bx1, bx2); bx1 = choose (mb, xb, bx1); by2 = choose (mb, by1, by2); by1 = choose (mb, yb, by1);
            }

            aBefore = aLast;
            aLast = ya;

            if ((bLanes & 3) != 0)
            {
                const auto out = _mm_mul_ps (gain, yb);
                l[n - 4] = _mm_cvtss_f32 (out);
                r[n - 4] = _mm_cvtss_f32 (_mm_shuffle_ps (out, out, 1));
            }
        };

        const auto partialStep = [&] (int n)
        {
            const auto has = [&] (int sample) { return sample >= 0 && sample < numSamples; };
            step (n, false, (has (n) ? 3 : 0) | (has (n - 2) ? 12 : 0), has (n - 4) ? 3 : 0);
        };

        const auto fullFrom = std::min (4, numSamples);
        int n = 0;

        for (; n < fullFrom; ++n)
            partialStep (n);

        for (; n < numSamples; ++n)
            step (n, true, 15, 3);

        for (; n < numSamples + 4; ++n)
            partialStep (n);

        lowOf (ax1, hp_x1); lowOf (ax2, hp_x2); lowOf (ay1, hp_y1); lowOf (ay2, hp_y2);
        highOf (ax1, shelf_x1); highOf (ax2, shelf_x2); highOf (ay1, shelf_y1); highOf (ay2, shelf_y2);
        lowOf (bx1, peak_x1); lowOf (bx2, peak_x2); lowOf (by1, peak_y1); lowOf (by2, peak_y2);
        return;
    }
   #endif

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

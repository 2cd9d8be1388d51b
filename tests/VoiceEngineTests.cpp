// The voice engine (all voices rendered together, KivoSynthesiser::renderVoices) against the
// voices rendering one after another through their own renderNextBlock: the same processor
// output, sample for sample, through processBlock, for every instruction set this machine runs.
// The scenarios make the framework split blocks at MIDI events, steal voices, retrigger and cut
// notes within a few samples, silence voices with All Sound Off and change settings mid-note.

#include "TestHelpers.h"
#include "InstructionSetReport.h"

#include <functional>

using namespace testhelpers;

namespace
{
    struct Setting { const char* id; float value; };

    struct Scenario
    {
        const char* name;
        double sampleRate;
        std::vector<int> blockSizes;                 // repeated until the render ends
        std::vector<Setting> settings;               // before the first block
        std::vector<Setting> laterSettings;          // from the middle of the render on
        std::function<std::vector<NoteEvent> (int total)> events;
        double seconds = 0.25;
    };

    std::vector<NoteEvent> chordWithSteals (int total)
    {
        // Eleven notes on eight voices: the last three steal sounding ones, then all end.
        std::vector<NoteEvent> e;

        for (int n = 0; n < 11; ++n)
            e.push_back ({ 5 + n * total / 40, juce::MidiMessage::noteOn (1, 40 + 3 * n, (juce::uint8) (40 + 7 * n)) });

        for (int n = 0; n < 11; ++n)
            e.push_back ({ total / 2 + n * 17, juce::MidiMessage::noteOff (1, 40 + 3 * n) });

        return e;
    }

    std::vector<NoteEvent> fastNotes (int total)
    {
        // Notes a few samples long, the same note retriggered while sounding, overlapping runs.
        std::vector<NoteEvent> e;

        for (int t = 0, k = 0; t < total * 3 / 4; t += 3 + (k * 37) % 211, ++k)
        {
            const auto note = 48 + (k * 5) % 24;
            e.push_back ({ t, juce::MidiMessage::noteOn (1, note, (juce::uint8) (20 + (k * 13) % 100)) });
            e.push_back ({ t + 1 + (k * 7) % 40, juce::MidiMessage::noteOff (1, note) });
        }

        return e;
    }

    // Eight notes held together from 2.6 kHz up to the top note: at 44.1 kHz the oscillators
    // step by 0.06 of a cycle per sample and more, so that jumps fall in most samples. With a top
    // note of 117 (7 kHz, detuned by at most 40 cents) every step stays below 0.2 of a cycle; with
    // 127 (12.5 kHz) the highest lanes step by more.
    std::function<std::vector<NoteEvent> (int)> highChord (int topNote)
    {
        return [topNote] (int total)
        {
            std::vector<NoteEvent> e;

            for (int n = 0; n < 8; ++n)
            {
                const auto note = n == 7 ? topNote : 100 + 3 * n;
                e.push_back ({ 2 + 3 * n, juce::MidiMessage::noteOn (1, note, (juce::uint8) 100) });
                e.push_back ({ total / 2 + 5 * n, juce::MidiMessage::noteOff (1, note) });
            }

            return e;
        };
    }

    std::vector<NoteEvent> allSoundOffMidNote (int total)
    {
        // A chord cut by All Sound Off, a note in the same sample as the cut, then a new chord.
        std::vector<NoteEvent> e;

        for (int n = 0; n < 6; ++n)
            e.push_back ({ 3 + n, juce::MidiMessage::noteOn (1, 50 + 4 * n, (juce::uint8) 100) });

        e.push_back ({ total / 3, juce::MidiMessage::allSoundOff (1) });
        e.push_back ({ total / 3, juce::MidiMessage::noteOn (1, 62, (juce::uint8) 90) });
        e.push_back ({ total / 3 + 40, juce::MidiMessage::allSoundOff (1) });

        for (int n = 0; n < 9; ++n)
            e.push_back ({ total / 2 + 11 * n, juce::MidiMessage::noteOn (1, 45 + 2 * n, (juce::uint8) 70) });

        return e;
    }

    const std::vector<Setting> heavy { { "voices", 7 }, { "detune", 100 }, { "stereo", 100 },
                                       { "noiseEnable", 1 }, { "filterEnvAmount", 100 } };

    std::vector<Setting> plus (std::vector<Setting> a, const std::vector<Setting>& b)
    {
        a.insert (a.end(), b.begin(), b.end());
        return a;
    }

    const Scenario scenarios[] = {
        { "DefaultChordSteals48k", 48000.0, { 512 }, {}, {}, chordWithSteals },
        { "HeavyChordSteals44k", 44100.0, { 256, 1, 33 }, plus (heavy, { { "sustain", 1 } }), {}, chordWithSteals },
        { "FastNotesSingleSamples", 48000.0, { 1 }, { { "attack", 0.01f } }, {}, fastNotes, 0.05 },
        { "FastNotesOddBlocks96k", 96000.0, { 7, 1, 300, 33 }, { { "waveform", 2 }, { "voices", 5 } }, {}, fastNotes },
        { "SweepsAndChanges8k", 8000.0, { 64, 100 },
          { { "cutoff", 300 }, { "resonance", 8 }, { "filterEnvAmount", 100 }, { "waveform", 3 } },
          { { "cutoff", 2500 }, { "filterEnvAmount", -100 }, { "voices", 7 }, { "waveform", 0 }, { "resonance", 0.3f } },
          chordWithSteals, 0.5 },
        { "NegativeSweepNoise192k", 192000.0, { 1024 }, plus (heavy, { { "cutoff", 6000 }, { "filterEnvAmount", -60 }, { "attack", 0.01f } }),
          { { "voices", 2 }, { "noiseLevel", 100 } }, fastNotes, 0.1 },
        { "HighSquares44k", 44100.0, { 64 }, { { "waveform", 2 }, { "voices", 3 }, { "detune", 100 } },
          { { "voices", 6 } }, highChord (117), 0.1 },
        { "HighestSquares44k", 44100.0, { 64 }, { { "waveform", 2 }, { "voices", 3 }, { "detune", 100 } },
          {}, highChord (127), 0.1 },
        { "AllSoundOff384k", 384000.0, { 2048, 5 }, { { "sustain", 0 }, { "filterSustain", 1 } }, {}, allSoundOffMidNote, 0.05 },
        { "AllSoundOffShortEnvelopes22k", 22050.0, { 31 },
          { { "attack", 0.01f }, { "decay", 0.01f }, { "release", 0.01f }, { "filterAttack", 0.01f }, { "filterRelease", 0.01f } },
          { { "sustain", 0.2f }, { "attack", 0.5f } }, allSoundOffMidNote },
    };

    void PrintTo (const Scenario& s, std::ostream* os) { *os << s.name; }

    // setsByBlock: the instruction sets to limit the engine to, block after block in turn (none:
    // as it stands), so that each block starts from state another set's kernels left.
    juce::AudioBuffer<float> renderScenario (const Scenario& s, bool together, const std::vector<kivo::InstructionSet>& setsByBlock = {})
    {
        MORAVEAudioProcessor processor;
        processor.setNoiseSeed (99);
        processor.synth.renderVoicesTogether (together);
        processor.prepareToPlay (s.sampleRate, 512);

        for (const auto& setting : s.settings)
            setParameter (processor, setting.id, setting.value);

        const auto total = (int) (s.seconds * s.sampleRate);
        const auto events = s.events (total);
        juce::AudioBuffer<float> out (2, total);
        juce::MidiBuffer midi;
        size_t blockIndex = 0;
        bool changed = false;

        for (int pos = 0; pos < total;)
        {
            const auto n = std::min (s.blockSizes[blockIndex++ % s.blockSizes.size()], total - pos);

            if (! changed && pos >= total / 2)
            {
                for (const auto& setting : s.laterSettings)
                    setParameter (processor, setting.id, setting.value);

                changed = true;
            }

            midi.clear();

            for (const auto& e : events)
                if (e.samplePosition >= pos && e.samplePosition < pos + n)
                    midi.addEvent (e.message, e.samplePosition - pos);

            if (! setsByBlock.empty())
                kivo::limitInstructionSet (setsByBlock[(blockIndex - 1) % setsByBlock.size()]);

            juce::AudioBuffer<float> view (out.getArrayOfWritePointers(), 2, pos, n);
            processor.processBlock (view, midi);
            pos += n;
        }

        kivo::limitInstructionSet (kivo::InstructionSet::avx512);
        return out;
    }

    class VoiceEngine : public ::testing::TestWithParam<Scenario> {};

    TEST_P (VoiceEngine, RendersTheSameSamplesAsTheVoicesOneByOne)
    {
        const auto& s = GetParam();
        const auto expected = renderScenario (s, false);

        float peak = 0.0f;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < expected.getNumSamples(); ++i)
                peak = std::max (peak, std::abs (expected.getSample (ch, i)));

        EXPECT_GT (peak, 0.01f) << "the scenario renders no sound and proves nothing";

        for (auto set : instructionsets::runnable())
        {
            SCOPED_TRACE (kivo::nameOf (set));
            kivo::limitInstructionSet (set);
            const auto actual = renderScenario (s, true);
            kivo::limitInstructionSet (kivo::InstructionSet::avx512);

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < expected.getNumSamples(); ++i)
                    ASSERT_EQ (actual.getSample (ch, i), expected.getSample (ch, i)) << "channel " << ch << " sample " << i;
        }
    }

    // The engine keeps state of its own from call to call (the filter tangent's expansions); every
    // set must read what another left, lane for lane.
    TEST_P (VoiceEngine, GivesTheSameSamplesWhenTheInstructionSetChangesBetweenBlocks)
    {
        const auto& s = GetParam();
        const auto sets = instructionsets::runnable();

        if (sets.size() < 2)
            GTEST_SKIP() << "one instruction set runs here";

        const auto expected = renderScenario (s, false);
        const auto actual = renderScenario (s, true, sets);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < expected.getNumSamples(); ++i)
                ASSERT_EQ (actual.getSample (ch, i), expected.getSample (ch, i)) << "channel " << ch << " sample " << i;
    }

    std::string scenarioName (const ::testing::TestParamInfo<Scenario>& param) { return param.param.name; }

    INSTANTIATE_TEST_SUITE_P (Scenarios, VoiceEngine, ::testing::ValuesIn (scenarios), scenarioName);
}

namespace
{
    // Voices whose banks differ (waveform and count set per voice, which processBlock never does,
    // but the batch renderer does): with one waveform and different counts the banks still render
    // side by side, the smaller ones padded with silent rows; with different waveforms (waveform
    // -1) the engine takes its other path, the banks one voice at a time.
    juce::AudioBuffer<float> renderMixedVoices (bool together, int waveform,
                                                const std::function<void (SynthVoice&)>& changeMidNote = {},
                                                const std::function<void (SynthVoice&)>& changeLater = {})
    {
        KivoSynthesiser synth;
        synth.setCurrentPlaybackSampleRate (44100.0);
        synth.renderVoicesTogether (together);
        synth.addSound (new SynthSound());

        for (int i = 0; i < 8; ++i)
        {
            auto* v = static_cast<SynthVoice*> (synth.addVoice (new SynthVoice()));
            v->prepareVoice (44100.0, 512, 2);
            v->setNoiseSeed (7 + i);
            v->setAmpEnvelope (0.01f, 0.05f, 0.6f, 0.05f);
            v->setFilterEnvelope (0.02f, 0.1f, 0.3f, 0.05f);
            v->setFilterParameters (500.0f + 900.0f * (float) i, 0.5f + (float) i, i % 2 == 0 ? 80.0f : -50.0f);
            v->setWaveform ((float) (waveform < 0 ? i % 4 : waveform));
            v->setUnison ((float) (1 + i % 7), 30.0f + 10.0f * (float) i, 100.0f - 12.0f * (float) i);
            v->setNoise (i % 3 == 0 ? 1.0f : 0.0f, 40.0f);
        }

        const auto total = 6000;
        juce::AudioBuffer<float> out (2, total);
        out.clear();
        juce::MidiBuffer midi;

        for (int pos = 0, block = 0; pos < total; pos += 300, ++block)
        {
            midi.clear();

            if (block < 8)
                midi.addEvent (juce::MidiMessage::noteOn (1, 40 + 5 * block, (juce::uint8) 90), 17 * block);

            if (block == 12)
                for (int n = 0; n < 8; n += 2)
                    midi.addEvent (juce::MidiMessage::noteOff (1, 40 + 5 * n), 3 * n);

            // A block without MIDI, so one engine call after another with the same voices: the
            // change is the only thing that can make the engine load its lanes again.
            if (block == 15 && changeMidNote)
                changeMidNote (*static_cast<SynthVoice*> (synth.getVoice (3)));

            if (block == 17 && changeLater)
                changeLater (*static_cast<SynthVoice*> (synth.getVoice (3)));

            juce::AudioBuffer<float> view (out.getArrayOfWritePointers(), 2, pos, 300);
            synth.renderNextBlock (view, midi, 0, 300);
        }

        return out;
    }

    TEST (VoiceEngineMixedBanks, RendersTheSameSamplesAsTheVoicesOneByOne)
    {
      for (int waveform = -1; waveform < 4; ++waveform)
      {
        SCOPED_TRACE ("waveform " + std::to_string (waveform));
        const auto expected = renderMixedVoices (false, waveform);

        for (auto set : instructionsets::runnable())
        {
            SCOPED_TRACE (kivo::nameOf (set));
            kivo::limitInstructionSet (set);
            const auto actual = renderMixedVoices (true, waveform);
            kivo::limitInstructionSet (kivo::InstructionSet::avx512);

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < expected.getNumSamples(); ++i)
                    ASSERT_EQ (actual.getSample (ch, i), expected.getSample (ch, i)) << "channel " << ch << " sample " << i;
        }

        EXPECT_GT (expected.getMagnitude (0, expected.getNumSamples()), 0.01f);
      }
    }

    // One setting of one held voice changed between two blocks without MIDI: each setter on its own
    // must make the engine take the voice's state again instead of going on from its lanes.
    TEST (VoiceEngineMixedBanks, TakesEachSettingChangedBetweenBlocks)
    {
        struct Change { const char* name; std::function<void (SynthVoice&)> apply, later = {}; };
        const Change changes[] = {
            { "amp envelope", [] (SynthVoice& v) { v.setAmpEnvelope (0.01f, 0.05f, 0.1f, 0.05f); } },
            { "filter envelope", [] (SynthVoice& v) { v.setFilterEnvelope (0.3f, 0.1f, 1.0f, 0.05f); } },
            { "filter", [] (SynthVoice& v) { v.setFilterParameters (4000.0f, 9.0f, -100.0f); } },
            { "filter cutoff", [] (SynthVoice& v) { v.setFilterParameters (300.0f, v.engineState().filter.getResonance(), v.engineState().envAmount); } },
            { "filter resonance", [] (SynthVoice& v) { v.setFilterParameters (v.engineState().baseCutoff, 9.0f, v.engineState().envAmount); } },
            { "filter envelope amount", [] (SynthVoice& v) { v.setFilterParameters (v.engineState().baseCutoff, v.engineState().filter.getResonance(), -100.0f); } },
            { "filter, then the note", [] (SynthVoice& v) { v.setFilterParameters (300.0f, 9.0f, 50.0f); v.startNote (90, 1.0f, nullptr, 8192); } },
            // The cutoff held still first (no envelope amount), so that only the new resonance
            // can change the coefficients the lanes run on.
            { "resonance under a still cutoff", [] (SynthVoice& v) { v.setFilterParameters (v.engineState().baseCutoff, v.engineState().filter.getResonance(), 0.0f); },
                                                [] (SynthVoice& v) { v.setFilterParameters (v.engineState().baseCutoff, 9.0f, 0.0f); } },
            { "unison", [] (SynthVoice& v) { v.setUnison (7.0f, 100.0f, 0.0f); } },
            { "unison count", [] (SynthVoice& v) { v.setUnison (2.0f, 100.0f * v.engineState().unison.getDetune(), 100.0f * v.engineState().unison.getStereoWidth()); } },
            { "stereo width", [] (SynthVoice& v) { v.setUnison ((float) v.engineState().unison.getUnisonCount(), 100.0f * v.engineState().unison.getDetune(), 0.0f); } },
            { "waveform", [] (SynthVoice& v) { v.setWaveform (2.0f); } },
            { "noise", [] (SynthVoice& v) { v.setNoise (1.0f, 100.0f); } },
            { "noise seed", [] (SynthVoice& v) { v.setNoise (1.0f, 100.0f); v.setNoiseSeed (12345); } },
            { "note", [] (SynthVoice& v) { v.startNote (90, 1.0f, nullptr, 8192); } },
        };

        for (const auto& change : changes)
        {
            SCOPED_TRACE (change.name);
            const auto expected = renderMixedVoices (false, 1, change.apply, change.later);
            const auto shown = change.later ? 17 * 300 + 100 : 15 * 300 + 100;
            const auto before = change.later ? renderMixedVoices (false, 1, change.apply) : renderMixedVoices (false, 1);
            ASSERT_NE (expected.getSample (0, shown), before.getSample (0, shown)) << "the change does not show in the voice's sound";

            for (auto set : instructionsets::runnable())
            {
                SCOPED_TRACE (kivo::nameOf (set));
                kivo::limitInstructionSet (set);
                const auto actual = renderMixedVoices (true, 1, change.apply, change.later);
                kivo::limitInstructionSet (kivo::InstructionSet::avx512);

                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < expected.getNumSamples(); ++i)
                        ASSERT_EQ (actual.getSample (ch, i), expected.getSample (ch, i)) << "channel " << ch << " sample " << i;
            }
        }
    }
}

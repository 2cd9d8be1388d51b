// Optimised voice engine against a plain reference voice.
//
// tests/ReferenceVoice.h keeps the straightforward per-sample voice that SynthVoice was
// optimised from. Both are driven identically (one voice each in a framework synthesiser, the
// same MIDI, the same per-block setter calls, the same block sizes and noise seed) and must
// agree to 1e-6 per sample on both channels.

#include "ReferenceVoice.h"
#include "InstructionSetReport.h"
#include "TestHelpers.h"

#include <algorithm>
#include <cmath>

namespace
{
    // Values in the units the voice setters take. The defaults are the starting point from which
    // the cases below vary a few fields.
    struct Patch
    {
        // The waveform is a choice index held as a float: 0 sine, 1 saw, 2 square, 3 triangle.
        float waveform = 1.0f, voices = 3.0f, detune = 50.0f, stereo = 50.0f;
        float cutoff = 20000.0f, resonance = 1.0f, envAmount = 80.0f;
        float noiseEnable = 0.0f, noiseLevel = 30.0f;
        // Short envelopes, so that one render covers attack, decay, sustain and release of both.
        float attack = 0.01f, decay = 0.05f, sustain = 0.7f, release = 0.05f;
        // Attack plus decay is 0.08 s here and 0.06 s for the amplitude, so after the retrigger at
        // 0.08 s both reach sustain by about 0.16 s, ahead of the note off at 0.2 s. The longer
        // release, 0.05 s, then fits before the end at 0.3 s.
        float filterAttack = 0.02f, filterDecay = 0.06f, filterSustain = 0.4f, filterRelease = 0.04f;
    };

    // One row of the test table: what to play and how the host slices it into blocks.
    struct EngineCase
    {
        const char* name;
        Patch patch;
        double sampleRate;
        int note;
        // Must hold at least one entry, since the index is taken modulo its size, and the entries
        // must be positive or the render position would not advance.
        std::vector<int> blockSizes;   // host block sizes, repeated until the render ends
        bool changeMidNote = false;    // waveform, unison count (to 8 - count) and width (to 100 - width) change while the note sounds
    };

    // Takes the patch by value, so the shared base stays untouched and a case can state just its
    // differences in one expression.
    Patch with (Patch p, std::function<void (Patch&)> change) { change (p); return p; }

    // A template, so that both voice classes receive the same calls in the same order; they need
    // matching setter names but no common interface.
    template <typename VoiceType>
    void pushPatch (juce::Synthesiser& synth, const Patch& p)
    {
        // The cast is unchecked: voice 0 must really be a VoiceType, which renderCase ensures by
        // adding just that one.
        auto* v = static_cast<VoiceType*> (synth.getVoice (0));
        v->setAmpEnvelope (p.attack, p.decay, p.sustain, p.release);
        v->setFilterEnvelope (p.filterAttack, p.filterDecay, p.filterSustain, p.filterRelease);
        v->setFilterParameters (p.cutoff, p.resonance, p.envAmount);
        v->setWaveform (p.waveform);
        v->setUnison (p.voices, p.detune, p.stereo);
        v->setNoise (p.noiseEnable, p.noiseLevel);
    }

    /** Note on at sample 10, retriggered (voice taken over while sounding) at 0.08 s, off at 0.2 s,
        rendered to 0.3 s. */
    template <typename VoiceType>
    juce::AudioBuffer<float> renderCase (const EngineCase& c)
    {
        juce::Synthesiser synth;
        synth.setCurrentPlaybackSampleRate (c.sampleRate);
        // The synthesiser owns the voice; this pointer is for the setup calls below and is valid
        // while synth lives.
        auto* voice = static_cast<VoiceType*> (synth.addVoice (new VoiceType()));
        synth.addSound (new SynthSound());
        voice->prepareVoice (c.sampleRate, 512, 2);
        // A fixed seed gives both engines the same noise sequence, without which the noise cases
        // could not be compared sample by sample.
        voice->setNoiseSeed (1234);

        // At 48 kHz these come to 14400 samples in total, the retrigger at 3840 and the note off
        // at 9600.
        const auto total = (int) (0.3 * c.sampleRate);
        const auto retrigger = (int) (0.08 * c.sampleRate);
        const auto noteOff = (int) (0.2 * c.sampleRate);

        auto changed = c.patch;
        // Steps to the next waveform and wraps, so triangle (3) becomes sine (0).
        changed.waveform = (float) (((int) c.patch.waveform + 1) % 4);
        // Seven voices become one and two become six, but four stay four, which leaves such a case
        // to test the waveform and width changes alone.
        changed.voices = 8.0f - c.patch.voices;
        changed.stereo = 100.0f - c.patch.stereo;

        juce::AudioBuffer<float> out (2, total);
        // A new AudioBuffer has undefined contents and synthesiser voices mix into what is there,
        // so it has to start at zero.
        out.clear();
        juce::MidiBuffer midi;
        size_t blockIndex = 0;

        for (int pos = 0; pos < total;)
        {
            // Cycles through the block sizes and shortens the last block to fit: 14400 samples in
            // blocks of 512 end with one of 64.
            const auto n = std::min (c.blockSizes[blockIndex++ % c.blockSizes.size()], total - pos);
            midi.clear();

            auto addAt = [&] (int time, const juce::MidiMessage& m)
            {
                // The half-open range puts an event on a block boundary into the later block only,
                // at offset 0, so no event is lost or sent twice.
                if (time >= pos && time < pos + n)
                    midi.addEvent (m, time - pos);
            };

            addAt (10, juce::MidiMessage::noteOn (1, c.note, (juce::uint8) 100));
            addAt (retrigger, juce::MidiMessage::noteOn (1, c.note, (juce::uint8) 60));
            addAt (noteOff, juce::MidiMessage::noteOff (1, c.note));

            // Setters run before each block, even with unchanged values. The switch waits for the
            // first block starting after a quarter of the render: with 512-sample blocks at 48 kHz
            // the limit is 3600, so it happens at 4096, just after the retrigger and well before
            // the note off.
            pushPatch<VoiceType> (synth, c.changeMidNote && pos > total / 4 ? changed : c.patch);

            // Refers to out's own memory from pos onwards, so rendering lands in place without a
            // copy.
            juce::AudioBuffer<float> view (out.getArrayOfWritePointers(), 2, pos, n);
            synth.renderNextBlock (view, midi, 0, n);
            pos += n;
        }

        return out;
    }

    // Needs no shared set-up: each render builds its own synthesiser.
    class EngineReference : public ::testing::TestWithParam<EngineCase> {};

    TEST_P (EngineReference, MatchesPlainVoiceWithinOneMillionth)
    {
        const auto& c = GetParam();
        const auto expected = renderCase<plainvoice::Voice> (c);
        const auto actual = renderCase<SynthVoice> (c);

        // Every narrower build this machine can run (SSE2, the baseline of every x86-64
        // processor, AVX2, the portable code) gives the same samples as the widest one.
        for (auto set : instructionsets::runnable())
        {
            if (set == kivo::activeInstructionSet())
                continue;   // the widest: the one `actual` was rendered with

            SCOPED_TRACE (kivo::nameOf (set));
            kivo::limitInstructionSet (set);
            const auto narrower = renderCase<SynthVoice> (c);
            // Lifted before the comparison, because a failed ASSERT leaves the test at once and
            // would keep the limit for later cases. The check at the top of the loop also relies
            // on it to see the widest set as active.
            kivo::limitInstructionSet (kivo::InstructionSet::avx512);

            // Exact equality, unlike the tolerance allowed against the plain voice below.
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < actual.getNumSamples(); ++i)
                    ASSERT_EQ (actual.getSample (ch, i), narrower.getSample (ch, i)) << "channel " << ch << " sample " << i;
        }

        float maxDifference = 0.0f, peak = 0.0f;
        // Stays -1 when the two renders are identical, as a difference of 0 does not exceed the
        // initial maximum.
        int worstSample = -1;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < expected.getNumSamples(); ++i)
            {
                const auto d = std::abs (expected.getSample (ch, i) - actual.getSample (ch, i));
                // Measured on the plain voice only; if just the optimised one were silent, the
                // difference would already break the tolerance.
                peak = std::max (peak, std::abs (expected.getSample (ch, i)));

                if (! (d <= maxDifference))   // also catches NaN
                {
                    maxDifference = d;
                    worstSample = i;
                }
            }

        // Written to the test report in scientific notation, so the margin can be read for passing
        // cases too.
        RecordProperty ("maxDifference", juce::String (maxDifference, 3, true).toStdString());
        EXPECT_LE (maxDifference, 1.0e-6f) << "worst at sample " << worstSample;
        EXPECT_GT (peak, 0.01f) << "the case renders no sound and proves nothing";
    }

    // Has to be defined ahead of the table, which copies it during static initialisation in order
    // of definition.
    const Patch base;

    // Together the rows cover the four waveforms, unison counts 1 to 7, notes 0 to 127, rates from
    // 8 to 96 kHz and blocks from 1 to 1024 samples. Rows without a final true keep their patch
    // for the whole render.
    const EngineCase engineCases[] = {
        { "SawDefaults48k", base, 48000.0, 60, { 512 } },
        { "SineOne44k", with (base, [] (Patch& p) { p.waveform = 0; p.voices = 1; }), 44100.0, 69, { 512 } },
        { "SquareTwoOddBlocks", with (base, [] (Patch& p) { p.waveform = 2; p.voices = 2; p.detune = 100; }), 48000.0, 48, { 7, 1, 300, 33 } },
        { "TriangleFour96k", with (base, [] (Patch& p) { p.waveform = 3; p.voices = 4; p.stereo = 0; }), 96000.0, 72, { 256 } },
        { "SawSevenExtremes", with (base, [] (Patch& p) { p.voices = 7; p.detune = 100; p.stereo = 100; }), 48000.0, 36, { 512 } },
        { "SquareFiveNoDetune", with (base, [] (Patch& p) { p.waveform = 2; p.voices = 5; p.detune = 0; p.stereo = 100; }), 44100.0, 84, { 64, 100 } },
        { "SawSixNegativeSweep", with (base, [] (Patch& p) { p.voices = 6; p.cutoff = 6000; p.envAmount = -100; }), 48000.0, 55, { 128 } },
        { "SawPositiveSweepLowCutoff", with (base, [] (Patch& p) { p.cutoff = 20; p.envAmount = 100; p.resonance = 10; }), 48000.0, 40, { 512 } },
        { "TriangleLowCutoffLowResonance", with (base, [] (Patch& p) { p.waveform = 3; p.cutoff = 150; p.envAmount = 0; p.resonance = 0.1f; }), 44100.0, 30, { 1024 } },
        { "SquareHighResonance8k", with (base, [] (Patch& p) { p.waveform = 2; p.voices = 3; p.cutoff = 1000; p.resonance = 10; }), 8000.0, 64, { 32, 5 } },
        { "SawHighNote8k", with (base, [] (Patch& p) { p.voices = 7; p.detune = 100; }), 8000.0, 120, { 512 } },
        { "SineSevenNoiseSameSeed", with (base, [] (Patch& p) { p.waveform = 0; p.voices = 7; p.noiseEnable = 1; p.noiseLevel = 100; }), 48000.0, 57, { 512 } },
        { "SawNoiseSweep96k", with (base, [] (Patch& p) { p.noiseEnable = 1; p.envAmount = -60; p.cutoff = 3000; }), 96000.0, 62, { 1, 2, 3, 500 } },
        { "UnisonAndWaveformChangeMidNote", with (base, [] (Patch& p) { p.voices = 2; p.stereo = 20; }), 48000.0, 50, { 512 }, true },
        { "WidthAndWaveformChangeMidNoteAtFour", with (base, [] (Patch& p) { p.voices = 4; p.stereo = 10; }), 48000.0, 52, { 512 }, true },
        { "ChangeMidNoteSevenToOne", with (base, [] (Patch& p) { p.voices = 7; p.waveform = 3; }), 44100.0, 45, { 97 }, true },
        { "LowNoteZeroWidth", with (base, [] (Patch& p) { p.voices = 3; p.stereo = 0; p.detune = 0; }), 48000.0, 0, { 512 } },
        { "TopNote96k", with (base, [] (Patch& p) { p.waveform = 2; p.voices = 7; }), 96000.0, 127, { 512 } },
    };

    // The row's name becomes the end of the test name, so GoogleTest needs it to be unique and
    // made of letters, digits or underscores.
    std::string caseName (const ::testing::TestParamInfo<EngineCase>& param) { return param.param.name; }

    INSTANTIATE_TEST_SUITE_P (Cases, EngineReference, ::testing::ValuesIn (engineCases), caseName);
}

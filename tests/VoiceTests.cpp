/*
 * Checks one synthesiser voice by its exact samples and state, and then release timing through the
 * whole processor. Most voice tests build a SingleVoice, drive it either with MIDI through its
 * synthesiser or by calling the voice directly, and compare the output with a fixed bound or with
 * a second voice that has a known history. The tests of release time and of settings changed
 * during a release use the processor instead, because there the parameters reach the voices again
 * while a note is sounding. State carries over between render calls, so the order of rendering,
 * changing settings and stopping is part of what each test checks.
 */
#include "TestHelpers.h"

using namespace testhelpers;

namespace
{
    /** One voice and its sound in a framework synthesiser, as the processor builds them. */
    struct SingleVoice
    {
        juce::Synthesiser synth;
        // Not owned: the synthesiser deletes the voice, so this pointer is good for as long as
        // synth lives.
        SynthVoice* voice = nullptr;

        explicit SingleVoice (double sampleRate = 48000.0)
        {
            synth.setCurrentPlaybackSampleRate (sampleRate);
            voice = static_cast<SynthVoice*> (synth.addVoice (new SynthVoice()));
            // Without a sound that applies to the note, the synthesiser would start no voice on a
            // note-on and the MIDI-driven tests would render silence.
            synth.addSound (new SynthSound());
            voice->prepareVoice (sampleRate, 512, 2);
            pushDefaults();
        }

        // Gives the voice a full set of values, since no processor is there to push them. Tests
        // then override just the settings they depend on. Noise is at 0 here, which leaves runs
        // comparable sample for sample.
        void pushDefaults()
        {
            voice->setAmpEnvelope (0.1f, 0.1f, 0.8f, 0.1f);
            voice->setFilterEnvelope (0.3f, 0.8f, 0.3f, 0.5f);
            voice->setFilterParameters (20000.0f, 1.0f, 80.0f);
            voice->setWaveform (1.0f);
            voice->setUnison (3.0f, 50.0f, 50.0f);
            voice->setNoise (0.0f, 30.0f);
        }

        // Returns a newly cleared buffer per call because the synthesiser adds to what the buffer
        // holds. The voice carries on from the previous call, so rendering without MIDI continues
        // a held note or its tail.
        juce::AudioBuffer<float> render (int numSamples, const juce::MidiBuffer& midi = {})
        {
            juce::AudioBuffer<float> buffer (2, numSamples);
            buffer.clear();
            synth.renderNextBlock (buffer, midi, 0, numSamples);
            return buffer;
        }
    };
}

// The 0.25 marker shows that an idle voice neither clears the buffer nor adds to it. After
// startNote the voice does have something to play, so the second half shows that a length of zero
// writes nothing.
TEST (SynthVoice, IdleVoiceAndEmptyCallsLeaveTheBufferAlone)
{
    SingleVoice v;
    juce::AudioBuffer<float> buffer (2, 64);
    buffer.clear();
    buffer.setSample (0, 3, 0.25f);
    v.voice->renderNextBlock (buffer, 0, 64);
    EXPECT_EQ (buffer.getSample (0, 3), 0.25f);
    EXPECT_EQ (buffer.getMagnitude (1, 0, 64), 0.0f);

    v.voice->startNote (60, 1.0f, nullptr, 8192);
    v.voice->renderNextBlock (buffer, 0, 0);
    EXPECT_EQ (buffer.getMagnitude (1, 0, 64), 0.0f);
}

// The setters take raw parameter values. Voice counts are truncated and then held to 1 to 7, so
// 1.9 gives 1 and 12 gives 7. Detune and stereo are percentages limited to 0 to 1, so -5 gives 0
// and 150 gives 1.
TEST (SynthVoice, SetterConversions)
{
    SingleVoice v;
    struct Case { float voices, detune, stereo; int count; float detuneAmount, width; };
    const Case cases[] = { { 3, 50, 50, 3, 0.5f, 0.5f }, { 0, -5, 150, 1, 0, 1 }, { 1.9f, 100, 0, 1, 1, 0 },
                           { 7.9f, 0, 0, 7, 0, 0 }, { 12, 0, 0, 7, 0, 0 }, { -3, 0, 0, 1, 0, 0 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.voices);
        v.voice->setUnison (c.voices, c.detune, c.stereo);
        EXPECT_EQ (v.voice->getUnison().getUnisonCount(), c.count);
        EXPECT_FLOAT_EQ (v.voice->getUnison().getDetune(), c.detuneAmount);
        EXPECT_FLOAT_EQ (v.voice->getUnison().getStereoWidth(), c.width);
    }

    // The switch is a float that counts as on above 0.5, so exactly 0.5 is off. Unlike detune and
    // stereo, the amount is not capped at 100 percent: 150 gives 1.5.
    v.voice->setNoise (0.5f, 30.0f);
    EXPECT_FALSE (v.voice->isNoiseEnabled());
    v.voice->setNoise (0.51f, 150.0f);
    EXPECT_TRUE (v.voice->isNoiseEnabled());
    EXPECT_FLOAT_EQ (v.voice->getNoiseAmount(), 1.5f);

    // Truncated, not rounded: 2.9 selects 2. The last unison case left one oscillator sounding, so
    // reading oscillator 6 shows that the waveform also reaches those not in use.
    v.voice->setWaveform (2.9f);
    EXPECT_EQ (v.voice->getUnison().getOscillator (6).getWaveform(), 2);
}

TEST (SynthVoice, CutoffLimits)
{
    // maxHz is the limit set by the sample rate: 21609 is 0.49 x 44100. The lower of it and 20 kHz
    // applies, which is why the second case ends at 20000 and the fourth at 3920.
    struct Case { float base, amount, env, maxHz, expected; };
    const Case cases[] = {
        { 1000, 80, 0.5f, 21609, 3000 },
        { 19000, 100, 1, 21609, 20000 },   // capped at 20 kHz
        { 3000, -100, 1, 21609, 20 },      // floored at 20 Hz
        { 20000, 0, 0, 3920, 3920 },       // 0.49 x 8 kHz
        { 20, -100, 1, 3920, 20 },
    };

    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (SynthVoice::sweptCutoffHz (c.base, c.amount, c.env, c.maxHz), c.expected);

    SingleVoice v44 (44100.0);
    EXPECT_GE (v44.voice->getMaxCutoffHz(), 20000.0f);   // no change at 44.1 kHz and above
}

// With one oscillator, full stereo width must not separate the channels, hence the exact
// comparison. High resonance and full envelope amount push the level up against the 0.8 bound. The
// 24000 samples are 0.5 s, enough for the 0.1 s attack, the 0.1 s decay and some sustain.
TEST (SynthVoice, SingleOscillatorGivesEqualChannelsAndSaturationBoundsTheOutput)
{
    SingleVoice v;
    v.voice->setUnison (1, 50, 100);
    v.voice->setFilterParameters (2000, 10, 100);

    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 40, 1.0f), 0);
    const auto out = v.render (24000, midi);

    for (int i = 0; i < out.getNumSamples(); ++i)
    {
        ASSERT_EQ (out.getSample (0, i), out.getSample (1, i)) << i;
        ASSERT_LE (std::abs (out.getSample (0, i)), 0.8f) << i;
    }

    // Silence would pass both checks in the loop, so this makes sure that the note sounded.
    EXPECT_GT (out.getMagnitude (0, 0, out.getNumSamples()), 0.1f);
}

TEST (SynthVoice, ZeroReleaseFreesTheVoiceAtOnce)
{
    SingleVoice v;
    juce::MidiBuffer on;
    on.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 0);
    v.render (256, on);
    ASSERT_TRUE (v.voice->isVoiceActive());

    v.voice->setAmpEnvelope (0.1f, 0.1f, 0.8f, 0.0f);
    // Tail-off is allowed here, but a release of 0 leaves nothing to play. The voice must be free
    // when the call returns, without waiting for another render.
    v.voice->stopNote (0.0f, true);
    EXPECT_FALSE (v.voice->isVoiceActive());
}

// All sound off (and a host's panic) stop voices without tail-off: silent at once, even with a
// long release, and the next note starts from rest as on a fresh voice.
TEST (SynthVoice, StopWithoutTailOffIsSilentAtOnceAndTheNextNoteStartsFromRest)
{
    SingleVoice v;
    v.voice->setAmpEnvelope (0.01f, 0.1f, 1.0f, 3.0f);
    juce::MidiBuffer on;
    on.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 0);
    v.render (4800, on);

    v.voice->stopNote (0.0f, false);
    EXPECT_FALSE (v.voice->isVoiceActive());

    for (int block = 0; block < 3; ++block)
    {
        // These renders also bring the envelope to rest. A voice stopped and restarted with no
        // render in between keeps its level, as StolenVoiceKeepsItsEnvelopeLevel expects.
        const auto after = v.render (480);
        EXPECT_EQ (after.getMagnitude (0, 0, 480), 0.0f) << block;
        EXPECT_EQ (after.getMagnitude (1, 0, 480), 0.0f) << block;
    }

    EXPECT_FALSE (v.voice->getAmpEnvelope().isActive());

    SingleVoice fresh;
    fresh.voice->setAmpEnvelope (0.01f, 0.1f, 1.0f, 3.0f);
    // Equality to the last bit means that nothing of the first note, such as phase, filter or
    // envelope state, may leak into the second.
    const auto again = v.render (256, on);
    const auto reference = fresh.render (256, on);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ (again.getSample (c, i), reference.getSample (c, i)) << c << ", " << i;
}

// A steal stops the voice without tail-off and starts the new note before any render: the new
// attack continues from the level the voice had.
TEST (SynthVoice, StolenVoiceKeepsItsEnvelopeLevel)
{
    SingleVoice stolen, takenOver;

    // Both voices get the same history: 12000 samples are 0.25 s, half of the 0.5 s attack, so
    // each stands at about half level when the new note arrives.
    for (auto* v : { &stolen, &takenOver })
    {
        v->voice->setAmpEnvelope (0.5f, 0.1f, 0.8f, 0.1f);
        juce::MidiBuffer on;
        on.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 0);
        v->render (12000, on);
    }

    // One voice is stopped and restarted, the other simply restarted. Rendering between these
    // calls would let the stopped envelope fall to rest and the two would differ.
    stolen.voice->stopNote (0.0f, false);
    stolen.voice->startNote (64, 1.0f, nullptr, 8192);
    takenOver.voice->startNote (64, 1.0f, nullptr, 8192);

    juce::AudioBuffer<float> a (2, 512), b (2, 512);
    a.clear();
    b.clear();
    stolen.voice->renderNextBlock (a, 0, 512);
    takenOver.voice->renderNextBlock (b, 0, 512);

    // The 512 samples cover only about 2 percent of a 24000-sample attack, so an attack begun from
    // rest would stay well below 0.1. This rules out both voices having restarted from zero and
    // matching for that reason.
    EXPECT_GT (a.getMagnitude (0, 0, 512), 0.1f);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ (a.getSample (0, i), b.getSample (0, i)) << i;
}

TEST (SynthVoice, TakeoverRestartsPhasesButNotEnvelopeLevel)
{
    SingleVoice v;
    v.voice->setAmpEnvelope (0.5f, 0.1f, 0.8f, 0.1f);
    v.voice->setUnison (1, 0, 0);
    v.voice->setWaveform (3);   // triangle: -1 at phase 0, so the first sample shows the envelope level
    juce::MidiBuffer on;
    on.addEvent (juce::MidiMessage::noteOn (1, 60, 1.0f), 0);
    v.render (12000, on);

    v.voice->startNote (64, 1.0f, nullptr, 8192);
    // Read before any render, which would move the phase on.
    EXPECT_EQ (v.voice->getUnison().getOscillator (0).getPhase(), 0.0);
    EXPECT_TRUE (v.voice->getAmpEnvelope().isActive());

    // A fresh voice starts its attack from 0; the taken-over one from where it was (about 0.5).
    juce::AudioBuffer<float> buffer (2, 1);
    buffer.clear();
    v.voice->renderNextBlock (buffer, 0, 1);

    SingleVoice fresh;
    fresh.voice->setAmpEnvelope (0.5f, 0.1f, 0.8f, 0.1f);
    fresh.voice->setUnison (1, 0, 0);
    fresh.voice->setWaveform (3);
    fresh.voice->startNote (64, 1.0f, nullptr, 8192);
    juce::AudioBuffer<float> freshBuffer (2, 1);
    freshBuffer.clear();
    fresh.voice->renderNextBlock (freshBuffer, 0, 1);

    // Had the envelope restarted, the two samples would be about equal. The factor of 20 is far
    // below the expected ratio, since the fresh voice is at the very start of its attack.
    EXPECT_GT (std::abs (buffer.getSample (0, 0)), 20.0f * std::abs (freshBuffer.getSample (0, 0)));
}

//==============================================================================
// Release times through the processor, which hands the envelope settings to every voice in
// every block: a release must last its Release time from wherever the note was.
namespace
{
    struct ReleaseCase { float sustain; float releaseSeconds; double noteOffSeconds; };
    class ReleaseTime : public ::testing::TestWithParam<ReleaseCase> {};

    // GoogleTest finds this through the namespace of ReleaseCase and uses it to describe a failing
    // case.
    [[maybe_unused]] void PrintTo (const ReleaseCase& c, std::ostream* os) { *os << "sustain " << c.sustain << " release " << c.releaseSeconds << " s, off at " << c.noteOffSeconds << " s"; }
}

TEST_P (ReleaseTime, LastsTheReleaseSettingFromAnyLevel)
{
    const auto c = GetParam();
    constexpr double rate = 48000.0;
    constexpr int block = 256;

    MORAVEAudioProcessor processor;
    processor.prepareToPlay (rate, block);
    setParameter (processor, "attack", 1.0f);
    setParameter (processor, "decay", 0.2f);
    setParameter (processor, "sustain", c.sustain);
    setParameter (processor, "release", c.releaseSeconds);

    const int offSample = (int) (c.noteOffSeconds * rate);
    // One block past the note-off, so that the release has begun. Even the shortest release, 0.2 s
    // or 9600 samples, is far from over after 256, so the voice must still be active.
    render (processor, offSample + block, block,
            { { 0, juce::MidiMessage::noteOn (1, 60, 1.0f) }, { offSample, juce::MidiMessage::noteOff (1, 60) } });
    ASSERT_EQ (activeVoices (processor.synth), 1);

    int rendered = offSample + block;
    int freedAt = -1;

    // The 20 s limit turns a voice that is never freed into a failure instead of an endless loop.
    while (rendered < (int) (20 * rate) && freedAt < 0)
    {
        render (processor, block, block, {});
        rendered += block;

        if (activeVoices (processor.synth) == 0)
            freedAt = rendered;
    }

    ASSERT_GT (freedAt, 0) << "voice never freed";
    // The end is seen only at block boundaries, so the measured time can be up to a block late.
    // The tolerance of two blocks is 512 / 48000, about 11 ms.
    const double releaseSeconds = (freedAt - offSample) / rate;
    EXPECT_NEAR (releaseSeconds, c.releaseSeconds, 2.0 * block / rate);
}

// With a 1 s attack, the level at note-off is about the note-off time: 0.3 s gives 0.3. Attack and
// decay together take 1.2 s, so a note-off at 2.0 s falls in the sustain.
INSTANTIATE_TEST_SUITE_P (Levels, ReleaseTime,
                          ::testing::Values (ReleaseCase { 0.0f, 0.5f, 0.3 },     // in the attack, sustain 0
                                             ReleaseCase { 0.01f, 0.3f, 0.3 },    // sustain far below the level
                                             ReleaseCase { 0.5f, 1.0f, 0.3 },     // released during the attack
                                             ReleaseCase { 0.8f, 0.2f, 2.0 },     // released from sustain
                                             ReleaseCase { 0.3f, 0.5f, 0.6 }));    // in the attack, above the sustain level

TEST (SynthVoice, VoiceWhoseEnvelopeWasEndedBySettingsIsFreed)
{
    MORAVEAudioProcessor processor;
    processor.prepareToPlay (48000.0, 256);
    setParameter (processor, "sustain", 0.0f);
    setParameter (processor, "release", 2.0f);

    render (processor, 4096, 256, { { 0, juce::MidiMessage::noteOn (1, 60, 1.0f) },
                                    { 2048, juce::MidiMessage::noteOff (1, 60) } });
    // The note-off was 2048 samples ago, about 43 ms into a 2 s release, so the voice is still in
    // its tail when the setting changes.
    ASSERT_EQ (activeVoices (processor.synth), 1);

    // With sustain 0 a new release setting makes the envelope recompute a zero release rate and
    // fall idle at once; the voice must not stay taken.
    setParameter (processor, "release", 1.0f);
    render (processor, 256, 256, {});
    EXPECT_EQ (activeVoices (processor.synth), 0);
}

/*
 * Checks the plug-in processor from outside, by preparing it, setting parameters and comparing
 * what it renders, and then its tone chain and voice stealing in isolation. Notes reach the
 * synthesiser through render or processBlock, and need a prior prepareToPlay to sound, while
 * ToneChainProbe feeds samples straight to the chain. Voices and filter state live in the
 * processor and carry over between calls, so runs that are to be compared start from new
 * processors. Many comparisons demand identical samples rather than close ones, so a change in the
 * order of arithmetic can be enough to fail them.
 */
#include "ExpectedParameters.h"
#include "TestHelpers.h"
#include "simd/InstructionSets.h"
#include <set>

using namespace testhelpers;

// Runs the tone chain on a buffer in place, with no MIDI, voices or prepareToPlay involved. The
// filter state stays in the processor, so successive calls on one processor continue the same
// signal.
struct ToneChainProbe
{
    static void process (MORAVEAudioProcessor& p, juce::AudioBuffer<float>& buffer) { p.processToneChain (buffer); }
};

TEST (Processor, DefaultsAndIdentity)
{
    MORAVEAudioProcessor processor;
    // The loop below pairs parameters with table rows by position, so the count has to be right
    // before the pairs mean anything.
    ASSERT_EQ (processor.getParameters().size(), 17);

    for (size_t i = 0; i < std::size (parametertable::parameters); ++i)
    {
        const auto& expected = parametertable::parameters[i];
        SCOPED_TRACE (expected.id);
        auto* param = dynamic_cast<juce::RangedAudioParameter*> (processor.getParameters()[(int) i]);
        ASSERT_NE (param, nullptr);
        EXPECT_EQ (param->getParameterID(), juce::String (expected.id));   // host order is table order
        EXPECT_EQ (param->getName (64), juce::String (expected.name));
        EXPECT_FLOAT_EQ (param->getNormalisableRange().start, expected.minimum);
        EXPECT_FLOAT_EQ (param->getNormalisableRange().end, expected.maximum);
        // The tolerance is one millionth of the default: 0.0007 for a default of 700, for example.
        // A default of zero gets no tolerance at all and must match exactly.
        EXPECT_NEAR (processor.apvts.getRawParameterValue (expected.id)->load(), expected.defaultValue,
                     std::abs (expected.defaultValue) * 1.0e-6f);
    }

    EXPECT_EQ (processor.getName(), juce::String ("Kivo Synth"));
    EXPECT_TRUE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getProgramName (0), juce::String ("Default"));   // VST3 program lists need a name
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getTotalNumInputChannels(), 0);
    EXPECT_EQ (processor.getTotalNumOutputChannels(), 2);
    EXPECT_EQ (processor.getBus (false, 0)->getName(), juce::String ("Output"));
}

TEST (Processor, AcceptsOnlyAStereoMainOutput)
{
    MORAVEAudioProcessor processor;
    juce::AudioProcessor::BusesLayout layout;
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    EXPECT_TRUE (processor.isBusesLayoutSupported (layout));
    // Changes the one output bus in place, so the layout differs from the accepted one in nothing
    // but its channel set.
    layout.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
    EXPECT_FALSE (processor.isBusesLayoutSupported (layout));
    // A layout with no buses at all must be refused too, not just one of the wrong width.
    EXPECT_FALSE (processor.isBusesLayoutSupported ({}));
}

TEST (Processor, SilentBeforePrepareAndRebuiltOnEveryPrepare)
{
    MORAVEAudioProcessor processor;
    // There are no voices yet to take this note, so the output has to be exactly zero, not merely
    // quiet.
    auto out = render (processor, 1024, 512, { { 0, juce::MidiMessage::noteOn (1, 60, 1.0f) } });
    EXPECT_EQ (out.getMagnitude (0, 1024), 0.0f);
    EXPECT_EQ (processor.synth.getNumVoices(), 0);

    processor.prepareToPlay (44100.0, 512);
    EXPECT_EQ (processor.synth.getNumVoices(), 8);
    EXPECT_EQ (processor.synth.getNumSounds(), 1);

    // No note-off follows, so the note is still held when the next prepareToPlay arrives and there
    // is an active voice for it to discard.
    render (processor, 1024, 512, { { 0, juce::MidiMessage::noteOn (1, 60, 1.0f) } });
    EXPECT_EQ (activeVoices (processor.synth), 1);

    processor.prepareToPlay (48000.0, 256);
    // Still 8 voices and not 16: preparing again replaces the voices and the sound instead of
    // adding to them, and the held note goes with the old voices.
    EXPECT_EQ (processor.synth.getNumVoices(), 8);
    EXPECT_EQ (processor.synth.getNumSounds(), 1);
    EXPECT_EQ (activeVoices (processor.synth), 0);
}

TEST (Processor, AllSoundOffSilencesLongReleasesAtOnceAndAllNotesOffReleases)
{
    struct Case { int controller; bool silentAfter; };

    // Controller 120 must cut the voices at once, whereas 123 acts like releasing the keys and
    // lets the long release run.
    for (const auto c : { Case { 120, true }, Case { 123, false } })
    {
        SCOPED_TRACE (c.controller);
        MORAVEAudioProcessor processor;
        processor.prepareToPlay (48000.0, 512);
        setParameter (processor, "release", 3.0f);
        setParameter (processor, "sustain", 1.0f);

        // The controller comes 0.5 s in. The level before it is measured over samples 19200 to
        // 23999, and the level after it over 28800 to 33599, which is 0.1 to 0.2 s later.
        const int offAt = 24000;
        const auto out = render (processor, 48000, 512,
                                 { { 0, juce::MidiMessage::noteOn (1, 60, 1.0f) },
                                   { 10, juce::MidiMessage::noteOn (1, 64, 0.8f) },
                                   { offAt, juce::MidiMessage::controllerEvent (1, c.controller, 0) } });

        // The tone chain's own decay lasts a little after the voices stop; 0.1 s later only
        // its residue may remain, far below the notes' level.
        const auto before = out.getRMSLevel (0, offAt - 4800, 4800);
        const auto after = out.getRMSLevel (0, offAt + 4800, 4800);
        // The limits below are fractions of this level, so they say something only if the notes
        // were clearly sounding.
        ASSERT_GT (before, 0.05f);

        if (c.silentAfter)
            EXPECT_LT (after, before * 1.0e-3f);
        else
            EXPECT_GT (after, before * 0.5f);   // a 3 s release keeps sounding

        // Rendering ends 0.5 s after the controller, well inside the 3 s release, so after
        // controller 123 both voices must still be active.
        EXPECT_EQ (activeVoices (processor.synth), c.silentAfter ? 0 : 2);
    }
}

TEST (Processor, OnScreenKeyboardNotesPlayInTheNextBlock)
{
    MORAVEAudioProcessor processor;
    processor.prepareToPlay (48000.0, 512);
    // The note goes into the keyboard state between blocks and render is given no events, so
    // anything heard must have come through that state.
    processor.keyboardState.noteOn (1, 72, 1.0f);
    const auto out = render (processor, 512, 512, {});
    EXPECT_GT (out.getMagnitude (0, 0, 512), 0.0f);
    EXPECT_EQ (activeVoices (processor.synth), 1);
}

TEST (Processor, LeavesNoMidiInTheBlockItRendered)
{
    // The framework takes what processBlock leaves in the MIDI buffer as the plug-in's output.
    MORAVEAudioProcessor processor;
    processor.prepareToPlay (48000.0, 256);
    processor.keyboardState.noteOn (1, 72, 1.0f);

    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.8f), 10);
    // A controller event is added beside the note so that the buffer must be emptied of more than
    // note messages.
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 100), 20);
    processor.processBlock (buffer, midi);

    EXPECT_TRUE (midi.isEmpty());
    EXPECT_EQ (activeVoices (processor.synth), 2);   // both notes were played all the same
}

TEST (Processor, ParameterSetBeforeABlockActsFromItsFirstSample)
{
    MORAVEAudioProcessor processor;
    processor.prepareToPlay (48000.0, 512);
    setParameter (processor, "voices", 1.0f);       // one oscillator: both channels equal
    setParameter (processor, "waveform", 3.0f);     // triangle: non-zero from the first sample
    const auto out = render (processor, 512, 512, { { 0, juce::MidiMessage::noteOn (1, 60, 1.0f) } });

    // The note starts at sample 0, so a waveform setting picked up any later than the start of the
    // block could leave this sample at zero. The equal channels below do the same job for the
    // voices setting.
    EXPECT_NE (out.getSample (0, 0), 0.0f);

    for (int i = 0; i < 512; ++i)
        ASSERT_EQ (out.getSample (0, i), out.getSample (1, i)) << i;
}

TEST (Processor, VoicesRebuiltByPrepareTakeTheUnchangedValues)
{
    // The values reach the voices again after prepareToPlay replaced them, though no value
    // changed since the last block: the same samples as a processor prepared once.
    const auto setUp = [] (MORAVEAudioProcessor& p)
    {
        setParameter (p, "waveform", 3.0f);
        setParameter (p, "voices", 1.0f);
        setParameter (p, "cutoff", 700.0f);
    };

    MORAVEAudioProcessor twice, once;
    twice.prepareToPlay (48000.0, 512);
    setUp (twice);
    // Renders without notes so that the current voices take the new values. Nothing changes
    // afterwards, so voices built by the second prepareToPlay would keep their defaults if values
    // were passed on only when they change.
    render (twice, 1024, 512, {});
    twice.prepareToPlay (48000.0, 512);

    once.prepareToPlay (48000.0, 512);
    setUp (once);

    const auto a = render (twice, 2048, 256, { { 0, juce::MidiMessage::noteOn (1, 60, 1.0f) } });
    const auto b = render (once, 2048, 256, { { 0, juce::MidiMessage::noteOn (1, 60, 1.0f) } });
    // Two silent outputs would also be equal, so the comparison needs proof of sound first.
    ASSERT_GT (b.getMagnitude (0, 2048), 0.0f);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 2048; ++i)
            ASSERT_EQ (a.getSample (ch, i), b.getSample (ch, i)) << ch << " " << i;
}

namespace
{
    struct RateBlock { double rate; int block; };
    class RenderAtRate : public ::testing::TestWithParam<RateBlock> {};

    // GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
    // RateBlock. Without it a failing case would be shown as the raw bytes of the struct.
    [[maybe_unused]] void PrintTo (const RateBlock& c, std::ostream* os) { *os << c.rate << " Hz, blocks of " << c.block; }
}

TEST_P (RenderAtRate, EightNotesStayFiniteNormalAndBounded)
{
    const auto [rate, block] = GetParam();
    MORAVEAudioProcessor processor;
    // A fixed seed makes the noise the same on each run, so that a failure can be repeated.
    processor.setNoiseSeed (7);
    processor.prepareToPlay (rate, block);
    setParameter (processor, "resonance", 10.0f);
    setParameter (processor, "voices", 7.0f);
    setParameter (processor, "noiseEnable", 1.0f);
    setParameter (processor, "noiseLevel", 100.0f);
    setParameter (processor, "filterEnvAmount", 100.0f);
    setParameter (processor, "release", 0.05f);

    std::vector<NoteEvent> events;
    // The notes are released from 0.3 s on, which leaves about 0.3 s for a release of 0.05 s to
    // finish before the voices are counted. At 8000 Hz that is 4800 samples, with the note-offs at
    // 2400 to 2407.
    const int length = (int) (0.6 * rate);

    for (int n = 0; n < 8; ++n)
    {
        // Gives notes 24 to 108 in octaves, starting at samples 0 to 259. At 8000 Hz the top note,
        // about 4186 Hz in standard tuning, lies above half the sample rate, so the bounds must
        // hold there as well.
        events.push_back ({ n * 37, juce::MidiMessage::noteOn (1, 24 + n * 12, 1.0f) });
        events.push_back ({ length / 2 + n, juce::MidiMessage::noteOff (1, 24 + n * 12) });
    }

    const auto out = render (processor, length, block, events);
    EXPECT_EQ (firstBadSample (out), -1);
    EXPECT_LT (out.getMagnitude (0, length), 8.0f);
    // Silence would satisfy the checks above, so a lower bound is needed too.
    EXPECT_GT (out.getMagnitude (0, length), 0.01f);
    EXPECT_EQ (activeVoices (processor.synth), 0);   // the releases have passed
}

// Blocks of 1 and 7 samples put the eight note starts, 37 samples apart, into separate blocks.
// Blocks of 333 and more take all of them in the first one.
INSTANTIATE_TEST_SUITE_P (Rates, RenderAtRate,
                          ::testing::Values (RateBlock { 8000, 512 }, RateBlock { 22050, 7 }, RateBlock { 44100, 1 },
                                             RateBlock { 48000, 512 }, RateBlock { 96000, 333 },
                                             RateBlock { 192000, 4096 }, RateBlock { 384000, 8192 }));

TEST (Processor, OutputDoesNotDependOnTheBlockSplit)
{
    std::vector<NoteEvent> events {
        { 0, juce::MidiMessage::noteOn (1, 48, 0.8f) },
        { 3000, juce::MidiMessage::noteOn (2, 55, 0.6f) },
        { 9000, juce::MidiMessage::noteOff (1, 48) },
        { 15000, juce::MidiMessage::noteOff (2, 55) } };

    auto renderWith = [&] (int block)
    {
        MORAVEAudioProcessor processor;
        processor.prepareToPlay (48000.0, block);
        setParameter (processor, "cutoff", 500.0f);
        // A release that ends inside a render call lets the filter ring to the end of that call,
        // which does depend on the split; keep every release going past the end.
        setParameter (processor, "release", 5.0f);
        return render (processor, 24000, block, events);
    };

    const auto whole = renderWith (24000);

    // Blocks of 500 put the events at 3000, 9000 and 15000 exactly on block starts. Blocks of 64
    // put them inside: 3000 is 46 * 64 + 56, so that note starts at offset 56.
    for (int block : { 1, 64, 500, 4096 })
    {
        SCOPED_TRACE (block);
        const auto split = renderWith (block);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 24000; ++i)
                ASSERT_EQ (split.getSample (c, i), whole.getSample (c, i)) << "channel " << c << " sample " << i;
    }
}

//==============================================================================
namespace
{
    /** Magnitude in dB of the chain at a frequency, from a steady sine through it. */
    double chainGainDb (double frequency, double rate)
    {
        MORAVEAudioProcessor processor;
        // The first second lets the filters' start-up transient die away, and only the second one
        // is measured. The rate shapes the sine alone; the processor is never told of it.
        const int settle = (int) rate, measure = (int) rate;
        juce::AudioBuffer<float> buffer (2, settle + measure);

        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const auto x = (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * i / rate);
            buffer.setSample (0, i, x);
            buffer.setSample (1, i, x);
        }

        ToneChainProbe::process (processor, buffer);
        double sumSquares = 0;

        for (int i = settle; i < settle + measure; ++i)
            sumSquares += (double) buffer.getSample (0, i) * buffer.getSample (0, i);

        // The RMS level times the root of two is the amplitude of a sine, and as the input has
        // amplitude 1 this is the gain. An output amplitude of 0.5 has an RMS of about 0.354 and
        // gives about -6 dB. Pure silence gives minus infinity, which fails even the -200 dB
        // minimum.
        return 20.0 * std::log10 (std::sqrt (sumSquares / measure) * std::sqrt (2.0));
    }
}

TEST (ToneChain, ImpulseAndDc)
{
    MORAVEAudioProcessor processor;
    juce::AudioBuffer<float> buffer (2, 48000);
    buffer.clear();
    buffer.setSample (0, 0, 1.0f);
    buffer.setSample (1, 0, 1.0f);
    ToneChainProbe::process (processor, buffer);
    // With zero state, the first output of filters in series is the product of their leading
    // coefficients and the trim, here about 0.913.
    EXPECT_FLOAT_EQ (buffer.getSample (0, 0), 0.99114f * 0.97067f * 1.03159f * 0.92f);
    EXPECT_EQ (buffer.getSample (0, 1000), buffer.getSample (1, 1000));

    // The first processor still holds the tail of the impulse, so the steady level needs a new
    // one.
    MORAVEAudioProcessor dc;
    buffer.clear();
    // Channel 1 stays silent, which lets the last check below show that nothing leaks across from
    // channel 0.
    for (int i = 0; i < 48000; ++i)
        buffer.setSample (0, i, 1.0f);
    ToneChainProbe::process (dc, buffer);

    // The gain of a second-order section at 0 Hz is the sum of its feed-forward coefficients over
    // the sum of its feedback ones. Here that is 0.00005 / 0.00006, about 0.83, so a constant
    // input is not blocked. The three sections and the trim together give about 0.76.
    const double hp = (0.99114 - 1.98223 + 0.99114) / (1 - 1.98223 + 0.98229);
    const double shelf = (0.97067 - 1.93477 + 0.96704) / (1 - 1.93477 + 0.93772);
    const double peak = (1.03159 - 1.74453 + 0.73704) / (1 - 1.74453 + 0.76863);
    EXPECT_NEAR (buffer.getSample (0, 47999), 0.92 * hp * shelf * peak, 1.0e-3);
    EXPECT_EQ (buffer.getSample (1, 47999), 0.0f);   // silence in, zero state: exact zeros out
}

TEST (ToneChain, NotchAndPeakAtTheirFrequencies)
{
    struct Case { double frequency, rate, minDb, maxDb; };
    // The coefficients do not follow the sample rate, so a feature keeps its place relative to the
    // rate: 49.9 Hz at 44100 becomes 49.9 * 48000 / 44100, about 54.3 Hz, at 48000.
    const Case cases[] = {
        { 49.9, 44100, -200, -30 },      // hp notch
        { 54.3, 48000, -200, -30 },      // the notch moves with the rate
        { 387, 44100, -30, -20 },        // shelf dip
        { 1160, 44100, 0.2, 0.9 },       // peak: about +2.1 dB less the trim and small losses
        { 15000, 44100, -1.0, -0.4 },    // high frequencies pass at about the trim gain
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.frequency);
        const auto db = chainGainDb (c.frequency, c.rate);
        EXPECT_GT (db, c.minDb);
        EXPECT_LT (db, c.maxDb);
    }
}

TEST (ToneChain, SplitIntoBlocksGivesTheSameOutput)
{
    juce::Random random (42);
    juce::AudioBuffer<float> whole (2, 4096);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4096; ++i)
            whole.setSample (c, i, random.nextFloat() * 2.0f - 1.0f);

    // The copy has to be taken before the next lines, because the chain overwrites the buffer it
    // is given.
    juce::AudioBuffer<float> split (whole);
    MORAVEAudioProcessor a, b;
    ToneChainProbe::process (a, whole);

    int position = 0;

    // Blocks shorter than, as long as and just longer than the chain's four-sample pipeline.
    for (int size : { 1, 2, 3, 4, 5, 7, 0, 512, 1000, 2562 })
    {
        // This buffer refers to the memory of split from position on and owns no samples, so the
        // results land in split itself.
        juce::AudioBuffer<float> view (split.getArrayOfWritePointers(), 2, position, size);
        ToneChainProbe::process (b, view);
        position += size;
    }

    // If the sizes did not cover the whole buffer, the rest would still be raw input and the
    // comparison would fail for the wrong reason.
    ASSERT_EQ (position, 4096);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4096; ++i)
            ASSERT_EQ (split.getSample (c, i), whole.getSample (c, i)) << c << " " << i;
}

TEST (ToneChain, ExtraChannelsAreLeftAlone)
{
    MORAVEAudioProcessor processor;
    juce::AudioBuffer<float> buffer (4, 64);
    buffer.clear();
    // A single marked sample shows whether channel 3 was filtered, scaled or cleared.
    buffer.setSample (3, 5, 0.5f);
    ToneChainProbe::process (processor, buffer);
    EXPECT_EQ (buffer.getSample (3, 5), 0.5f);
}

// The scalar chain runs for a one-channel buffer on every build, and for both channels on builds
// without SSE2 (run here by limiting the engine to its portable code); each instruction set has
// its own copy of the two-channel pipeline. All must give the samples of the widest set's
// pipeline, block after block.
TEST (ToneChain, EveryPathGivesTheSamplesOfTheTwoChannelPipeline)
{
    juce::Random random (7);
    juce::AudioBuffer<float> input (2, 3000);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < input.getNumSamples(); ++i)
            input.setSample (c, i, random.nextFloat() * 2.0f - 1.0f);

    // Passes a copy of the input through a new processor in blocks that add up to 3000 samples, so
    // that runs differ only in channel count and instruction set.
    const auto runInBlocks = [&input] (int channels, kivo::InstructionSet limit)
    {
        juce::AudioBuffer<float> buffer (input);
        MORAVEAudioProcessor processor;
        kivo::limitInstructionSet (limit);
        int position = 0;

        for (int size : { 1, 2, 3, 4, 5, 7, 512, 2466 })
        {
            juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), channels, position, size);
            ToneChainProbe::process (processor, view);
            position += size;
        }

        // The limit is set through a free function and outlasts this processor, so it is put back
        // to the widest set. Otherwise later runs would stay on the narrower path.
        kivo::limitInstructionSet (kivo::InstructionSet::avx512);
        return buffer;
    };

    const auto twoChannels = runInBlocks (2, kivo::InstructionSet::avx512);
    // A chain that did nothing would make all the paths agree, so this checks that the samples
    // were really changed.
    ASSERT_NE (twoChannels.getSample (0, 100), input.getSample (0, 100));

    struct Case { const char* name; int channels; kivo::InstructionSet limit; };

    for (const auto& c : { Case { "one channel", 1, kivo::InstructionSet::avx512 },
                           Case { "two channels, portable code", 2, kivo::InstructionSet::portable },
                           Case { "two channels, SSE2", 2, kivo::InstructionSet::sse2 },
                           Case { "two channels, AVX2", 2, kivo::InstructionSet::avx2 } })
    {
        SCOPED_TRACE (c.name);

        // A set that is not available here is passed over rather than counted as a failure.
        if (! kivo::isAvailable (c.limit))
            continue;

        const auto scalar = runInBlocks (c.channels, c.limit);

        // With one channel the view covers channel 0 alone and channel 1 of the result is still
        // raw input, so only the processed channels are compared.
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < input.getNumSamples(); ++i)
                ASSERT_EQ (scalar.getSample (ch, i), twoChannels.getSample (ch, i)) << "channel " << ch << " sample " << i;
    }
}

namespace
{
    // Opens up the protected choice of voice, so that both versions can be asked about the same
    // voices in the same state without starting a note.
    struct StealProbe : KivoSynthesiser
    {
        juce::SynthesiserVoice* ours (juce::SynthesiserSound* sound, int note) const { return findVoiceToSteal (sound, 1, note); }
        juce::SynthesiserVoice* framework (juce::SynthesiserSound* sound, int note) const
        {
            // The qualified name switches off virtual dispatch. A plain call, as in ours, would
            // reach the override and compare it with itself.
            return juce::Synthesiser::findVoiceToSteal (sound, 1, note);
        }
    };
}

// The synthesiser's own stealing (which allocates nothing) picks the very voice the framework's
// would, whatever the voices hold: notes started in the same sample, released notes, notes held
// by the sustain pedal or by the sostenuto pedal (which lets a younger note be released while an
// older one is held), repeated pitches.
TEST (Processor, VoiceStealingChoosesAsTheFrameworkDoes)
{
    StealProbe synth;
    synth.setCurrentPlaybackSampleRate (48000.0);
    auto* sound = synth.addSound (new SynthSound());

    for (int i = 0; i < 8; ++i)
    {
        // The synthesiser takes ownership of the voice and returns the same pointer, so the cast
        // back to SynthVoice is valid.
        auto* voice = static_cast<SynthVoice*> (synth.addVoice (new SynthVoice()));
        voice->prepareVoice (48000.0, 64, 2);
        voice->setAmpEnvelope (0.01f, 0.1f, 0.5f, 0.5f);
    }

    juce::Random random (321);
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    int compared = 0;
    std::set<juce::SynthesiserVoice*> chosen;

    for (int block = 0; block < 3000; ++block)
    {
        midi.clear();

        for (int e = random.nextInt (4); --e >= 0;)
        {
            // At least half of the events fall on sample 0, so that several notes often start
            // together and their order has to be settled by something other than their start time.
            const auto time = random.nextInt (2) == 0 ? 0 : random.nextInt (64);
            const auto note = 40 + random.nextInt (24);

            // Out of ten draws, six start a note, two end one and one goes to each pedal. Starts
            // outnumber note-offs three to one, which keeps all eight voices busy much of the
            // time.
            switch (random.nextInt (10))
            {
                case 0: case 1: midi.addEvent (juce::MidiMessage::noteOff (1, note), time); break;
                case 2: midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, random.nextBool() ? 127 : 0), time); break;
                case 3: midi.addEvent (juce::MidiMessage::controllerEvent (1, 66, random.nextBool() ? 127 : 0), time); break;
                default: midi.addEvent (juce::MidiMessage::noteOn (1, note, 0.8f), time); break;
            }
        }

        buffer.clear();
        synth.renderNextBlock (buffer, midi, 0, 64);

        // A voice is stolen only when none is free, so blocks that leave an idle voice are not
        // compared.
        if (activeVoices (synth) < synth.getNumVoices())
            continue;

        // Tries ten pitches, 38 to 65, against played notes of 40 to 63. The framework prefers a
        // voice that already plays the wanted pitch; 38 and 65 can never match one, so they force
        // its other rules to decide.
        for (int note = 38; note < 66; note += 3)
        {
            auto* voice = synth.ours (sound, note);
            ASSERT_EQ (voice, synth.framework (sound, note)) << "block " << block << ", note " << note;
            chosen.insert (voice);
            ++compared;
        }
    }

    // Guards against a run that seldom fills the voices: at ten comparisons a block, at least 101
    // blocks must have had all of them active.
    EXPECT_GT (compared, 1000);
    EXPECT_EQ ((int) chosen.size(), synth.getNumVoices());   // every voice was the one to steal at some point
}

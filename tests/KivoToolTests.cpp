// Runs the built `kivo` program as a user would and checks its files and exit status.

#include "KivoCore.h"
#include "KivoRunner.h"
#include "engine/ExactlyEqual.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <stdexcept>

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace
{
    using kivorunner::Run;
    using kivorunner::runKivo;

    // Gives each test a directory of its own, with helpers to write a MIDI file into it and to
    // read a rendered WAV back. The tests hand paths in this directory to kivo and then judge the
    // exit status, the printed text and the files left there.
    class KivoTool : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // The random 64-bit suffix keeps test programs that run at the same time out of each
            // other's files. That matters because several tests count the files in the directory.
            dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getChildFile ("kivo-tool-tests-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
            // A fatal failure here makes GoogleTest skip the test body, so no test runs without
            // its directory.
            ASSERT_TRUE (dir.createDirectory());
        }

        void TearDown() override { dir.deleteRecursively(); }

        /** Format 1: a tempo track (120 bpm, then 60 bpm from 1 s on) and a note track. */
        juce::File writeMidi (const juce::String& name, const std::vector<std::tuple<int, int, bool>>& noteEvents)
        {
            juce::MidiFile file;
            // With 480 ticks to a quarter note, the first tempo gives 960 ticks a second and the
            // second gives 480. A tick t up to 960 is therefore at t / 960 s, and a later one at 1
            // + (t - 960) / 480 s.
            file.setTicksPerQuarterNote (480);
            juce::MidiMessageSequence tempo, notes;
            tempo.addEvent (juce::MidiMessage::tempoMetaEvent (500000), 0);
            // This change is an event in its own right, so a file whose notes end sooner still has
            // its last event at 1 s. The expected render lengths below count from there.
            tempo.addEvent (juce::MidiMessage::tempoMetaEvent (1000000), 960);

            for (const auto& [tick, note, on] : noteEvents)
                notes.addEvent (on ? juce::MidiMessage::noteOn (1, note, 0.8f) : juce::MidiMessage::noteOff (1, note), tick);

            notes.updateMatchedPairs();
            // The tempo track goes first, as that is where a format 1 file keeps its tempo map.
            file.addTrack (tempo);
            file.addTrack (notes);
            auto f = dir.getChildFile (name);
            // A FileOutputStream opened on an existing file appends to it, so a test must use each
            // MIDI name only once. The stream flushes when it is destroyed on return, before kivo
            // is started on the file.
            juce::FileOutputStream out (f);
            file.writeTo (out, 1);
            return f;
        }

        static std::unique_ptr<juce::AudioFormatReader> readWav (const juce::File& f)
        {
            juce::WavAudioFormat wav;
            // The reader takes over the released stream. The last argument has the stream deleted
            // if the data is no WAV, in which case the result is null.
            return std::unique_ptr<juce::AudioFormatReader> (wav.createReaderFor (f.createInputStream().release(), true));
        }

        // Loads the whole file as floats, with integer formats scaled to the range -1 to 1. The
        // file must already be known to be a readable WAV, as the reader is used without a null
        // check.
        static juce::AudioBuffer<float> readSamples (const juce::File& f)
        {
            auto reader = readWav (f);
            juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
            reader->read (&buffer, 0, (int) reader->lengthInSamples, 0, true, true);
            return buffer;
        }

        juce::File dir;
    };
}

TEST_F (KivoTool, HelpListsEveryOptionWithItsDefault)
{
    const auto top = runKivo ({ "--help" });
    EXPECT_EQ (top.status, 0);
    EXPECT_TRUE (top.output.contains ("render"));
    EXPECT_TRUE (top.output.contains ("params"));

    const auto render = runKivo ({ "render", "--help" });
    EXPECT_EQ (render.status, 0);

    for (auto option : { "--set", "--seed", "--quiet", "--at", "--progress" })
        EXPECT_TRUE (render.output.contains (option)) << option;

    // The option's line names its default: "--rate FLOAT=48000" (CLI11 2.1, Debian 12) or
    // "--rate FLOAT [48000]" (CLI11 2.4, Debian 13).
    const auto lines = juce::StringArray::fromLines (render.output);
    // Only these options have their defaults checked. The ones in the loop above need only be
    // mentioned.
    for (auto [option, defaultValue] : { std::pair { "--rate FLOAT", "48000" }, { "--block INT", "512" }, { "--bits INT", "24" },
                                         { "--tail FLOAT", "2" }, { "--max-length TEXT", "1h" } })
    {
        // Keeps the first help line that names the option. If none does, the line stays empty and
        // the expectation below fails, so a missing option cannot pass unnoticed.
        juce::String line;
        for (const auto& candidate : lines)
            if (line.isEmpty() && candidate.contains (option))
                line = candidate;

        EXPECT_TRUE (line.contains (juce::String (option) + "=" + defaultValue) || line.contains (juce::String (option) + " [" + defaultValue + "]"))
            << option << " " << defaultValue << " in: " << line;
    }
}

TEST_F (KivoTool, ParamsListsTheSeventeenParameters)
{
    const auto run = runKivo ({ "params" });
    EXPECT_EQ (run.status, 0);
    juce::StringArray lines;
    // Trimming first matters: addLines would turn the final newline into an extra empty line and
    // the count would be one too high.
    lines.addLines (run.output.trim());
    EXPECT_EQ (lines.size(), 18);   // header and seventeen rows
    EXPECT_TRUE (run.output.contains ("filterEnvAmount  Filter Env Amount  -100 to 100"));
    EXPECT_TRUE (run.output.contains ("Sine, Saw, Square, Triangle"));
}

// Runs kivo once for each bad command and expects the same from all of them: status 2, one line of
// explanation, and no output file.
TEST_F (KivoTool, BadInputFailsWithStatusTwoAndLeavesNoFile)
{
    const auto out = dir.getChildFile ("out.wav").getFullPathName();
    const auto notMidi = dir.getChildFile ("text.mid");
    notMidi.replaceWithText ("this is not a MIDI file\n");
    // The note ends at 0.5 s, but the tempo change makes 1 s the last event. With the default tail
    // of 2 s the render lasts 3 s, which is why a change at 60 s comes too late and a limit of 1 s
    // is too short.
    const auto midi = writeMidi ("ok.mid", { { 0, 60, true }, { 480, 60, false } }).getFullPathName();

    // In the rows that take the good MIDI file and add one option, that option is the only thing
    // wrong, so the failure must come from it. Several numbers sit right beside a limit, such as a
    // block size of 0 or 8193.
    const std::vector<juce::StringArray> cases {
        { "render", dir.getChildFile ("missing.mid").getFullPathName(), "-o", out },
        { "render", notMidi.getFullPathName(), "-o", out },
        { "render", dir.getFullPathName(), "-o", out },
        { "render", midi, "-o", out, "--set", "nope=1" },
        { "render", midi, "-o", out, "--set", "cutoff=20001" },
        { "render", midi, "-o", out, "--set", "waveform=Noise" },
        { "render", midi, "-o", out, "--set", "attack=fast" },
        { "render", midi, "-o", out, "--set", "voices=2.5" },
        { "render", midi, "-o", out, "--set", "cutoff" },
        { "render", midi, "-o", out, "--rate", "7999" },
        { "render", midi, "-o", out, "--rate", "384001" },
        { "render", midi, "-o", out, "--block", "0" },
        { "render", midi, "-o", out, "--block", "8193" },
        { "render", midi, "-o", out, "--bits", "20" },
        { "render", midi, "-o", out, "--tail", "-1" },
        { "render", midi, "-o", out, "--rate", "fast" },
        { "render", midi, "-o", out, "--at", "0.5cutoff=800" },
        { "render", midi, "-o", out, "--at", "soon:cutoff=800" },
        { "render", midi, "-o", out, "--at", "-1:cutoff=800" },
        { "render", midi, "-o", out, "--at", ":cutoff=800" },
        { "render", midi, "-o", out, "--at", "0.5:=800" },
        { "render", midi, "-o", out, "--at", "0.5:nope=1" },
        { "render", midi, "-o", out, "--at", "0.5:cutoff=20001" },
        { "render", midi, "-o", out, "--at", "0.5:waveform=Noise" },
        { "render", midi, "-o", out, "--at", "60:cutoff=800" },   // after the end of the render
        { "render", midi, "-o", out, "--max-length", "0" },
        { "render", midi, "-o", out, "--max-length", "-5m" },
        { "render", midi, "-o", out, "--max-length", "5x" },
        { "render", midi, "-o", out, "--max-length", "1s" },      // the render lasts 3 s
        { "render", midi, "-o", dir.getChildFile ("no/such/dir/out.wav").getFullPathName() },
        { "render", midi, "-o", dir.getFullPathName() },
        { "render", midi },
        { "frobnicate" },
    };

    for (const auto& args : cases)
    {
        SCOPED_TRACE (args.joinIntoString (" "));
        const auto run = runKivo (args);
        EXPECT_EQ (run.status, 2) << run.output;
        EXPECT_TRUE (run.output.startsWith ("kivo: ")) << run.output;
        // Trimming removes the final newline, so a newline that remains means a second line of
        // output.
        EXPECT_EQ (run.output.trim().indexOfChar ('\n'), -1) << run.output;
        // Looked at after every command rather than once at the end, so that the trace names the
        // command that left the file.
        EXPECT_FALSE (juce::File (out).exists());
    }

    // The two entries are text.mid and ok.mid. Hidden files are left out here because the next
    // line looks for them separately.
    EXPECT_EQ (dir.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles), 2);
    EXPECT_EQ (dir.getNumberOfChildFiles (juce::File::findFiles, ".*"), 0);   // no temporary file left behind
}

TEST_F (KivoTool, RangeErrorsNameTheRange)
{
    // No MIDI file is given, which kivo accepts for a render, so the setting is the only thing
    // wrong. The message has to tell the user which values would have been accepted.
    const auto run = runKivo ({ "render", "-o", dir.getChildFile ("x.wav").getFullPathName(), "--set", "detune=200" });
    EXPECT_EQ (run.status, 2);
    EXPECT_TRUE (run.output.contains ("0 to 100")) << run.output;
}

TEST_F (KivoTool, RendersMidiWithTempoChangesAtTheRightSamples)
{
    // Tick 960 is 1.0 s (120 bpm); from there 60 bpm, so tick 1440 is 2.0 s and tick 1920 is 3.0 s.
    const auto midi = writeMidi ("tempo.mid", { { 1440, 60, true }, { 1920, 60, false } });
    const auto out = dir.getChildFile ("tempo.wav");
    // 32-bit float output keeps the samples from being rounded to integers, so the search below
    // for the first non-zero sample sees exactly what was rendered.
    const auto run = runKivo ({ "render", midi.getFullPathName(), "-o", out.getFullPathName(), "--rate", "44100",
                                "--bits", "32", "--tail", "0.5", "--set", "waveform=Triangle", "--quiet" });
    ASSERT_EQ (run.status, 0) << run.output;

    auto reader = readWav (out);
    // Stops the test here if the file is no WAV, before the reader is used.
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->sampleRate, 44100.0);
    EXPECT_EQ (reader->bitsPerSample, 32u);
    EXPECT_TRUE (reader->usesFloatingPointData);
    EXPECT_EQ (reader->numChannels, 2u);
    // The last event is at 3.0 s and the tail adds 0.5 s, which makes 154350 frames at 44.1 kHz. A
    // tempo change that was ignored would end the note at 2.0 s and give a shorter file.
    EXPECT_EQ (reader->lengthInSamples, (juce::int64) std::llround (3.5 * 44100));

    const auto samples = readSamples (out);
    // Stays at -1 if the left channel is silent throughout, and so fails the comparison below
    // instead of matching by accident.
    int first = -1;
    for (int i = 0; i < samples.getNumSamples() && first < 0; ++i)
        if (! kivo::exactlyEqual (samples.getSample (0, i), 0.0f))
            first = i;

    EXPECT_EQ (first, 2 * 44100);   // the triangle starts at -1, so the onset sample is not silent
}

// Renders one MIDI file with settings that should mean the same and compares the files byte for
// byte.
TEST_F (KivoTool, TextAndNumberSettingsAndBlockSizesGiveTheSameFile)
{
    const auto midi = writeMidi ("two.mid", { { 0, 60, true }, { 100, 64, true }, { 700, 60, false }, { 900, 64, false } });
    auto renderTo = [&] (const juce::String& name, juce::StringArray extra)
    {
        auto f = dir.getChildFile (name);
        // The notes are released at about 0.73 s and 0.94 s, and the render ends at 3 s, so a
        // release of 5 s is still running at the end whatever the block size.
        juce::StringArray args { "render", midi.getFullPathName(), "-o", f.getFullPathName(), "--bits", "32", "--quiet",
                                 "--set", "release=5" };   // no release ends inside a block
        args.addArray (extra);
        const auto run = runKivo (args);
        EXPECT_EQ (run.status, 0) << run.output;
        return f;
    };

    const auto byNumber = renderTo ("number.wav", { "--set", "waveform=2", "--set", "noiseEnable=0" });
    const auto byText = renderTo ("text.wav", { "--set", "waveform=Square", "--set", "noiseEnable=off" });
    // Blocks of 37 do not line up with the default 512, since 13 * 37 = 481 and 14 * 37 = 518.
    // This run also leaves noiseEnable alone, so a match shows that noise is off by default as
    // well.
    const auto smallBlocks = renderTo ("blocks.wav", { "--set", "waveform=2", "--block", "37" });
    EXPECT_TRUE (byNumber.hasIdenticalContentTo (byText));
    EXPECT_TRUE (byNumber.hasIdenticalContentTo (smallBlocks));

    // The counter-check: without the waveform setting the file must differ. Otherwise the matches
    // above would also hold for a kivo that ignored --set.
    const auto saw = renderTo ("saw.wav", {});
    EXPECT_FALSE (byNumber.hasIdenticalContentTo (saw));
}

TEST_F (KivoTool, SeedMakesNoiseReproducible)
{
    auto renderSeed = [&] (const juce::String& name, const juce::String& seed)
    {
        auto f = dir.getChildFile (name);
        // Noise has to be switched on, or the seed would have nothing to change and the two seeds
        // could not be told apart.
        const auto run = runKivo ({ "render", "-o", f.getFullPathName(), "--tail", "0", "--set", "noiseEnable=1",
                                    "--seed", seed, "--quiet" });
        EXPECT_EQ (run.status, 0) << run.output;
        return f;
    };

    // The equal pair shows that a seed repeats its noise. The third file shows that the seed is
    // really used and that the noise reaches the output.
    const auto a = renderSeed ("a.wav", "5"), b = renderSeed ("b.wav", "5"), c = renderSeed ("c.wav", "6");
    EXPECT_TRUE (a.hasIdenticalContentTo (b));
    EXPECT_FALSE (a.hasIdenticalContentTo (c));
}

// Renders without a MIDI file, which makes kivo play its built-in demo, once for each integer bit
// depth.
TEST_F (KivoTool, DemoAndBitDepths)
{
    for (int bits : { 16, 24 })
    {
        SCOPED_TRACE (bits);
        const auto out = dir.getChildFile ("demo" + juce::String (bits) + ".wav");
        // Leaves out --quiet, because the summary's level and speed are checked next.
        const auto run = runKivo ({ "render", "-o", out.getFullPathName(), "--bits", juce::String (bits), "--rate", "22050" });
        ASSERT_EQ (run.status, 0) << run.output;
        EXPECT_TRUE (run.output.contains ("dBFS"));
        EXPECT_TRUE (run.output.contains ("realtime"));

        auto reader = readWav (out);
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ ((int) reader->bitsPerSample, bits);
        EXPECT_FALSE (reader->usesFloatingPointData);
        // The limits are loose on purpose: they hold the demo to roughly ten seconds, tail
        // included, without fixing its exact length.
        const double seconds = (double) reader->lengthInSamples / reader->sampleRate;
        EXPECT_GT (seconds, 8.0);
        EXPECT_LT (seconds, 12.0);

        const auto samples = readSamples (out);
        // The left channel must peak above 0.1, so a silent or nearly silent file fails.
        EXPECT_GT (samples.getMagnitude (0, 0, samples.getNumSamples()), 0.1f);
        EXPECT_LT (samples.getMagnitude (0, 0, samples.getNumSamples()), 1.0f);   // the demo does not clip
    }
}

// Saves a state, loads it into a second run that changes one value, saves again and reads the
// result with the state command. After that come files and paths that must be refused.
TEST_F (KivoTool, StateFilesRoundTripAndBadOnesFail)
{
    const auto saved = dir.getChildFile ("saved.state");
    const auto wav = dir.getChildFile ("a.wav").getFullPathName();
    auto run = runKivo ({ "render", "-q", "-o", wav, "--tail", "0", "--set", "cutoff=700", "--set", "voices=6",
                          "--save-state", saved.getFullPathName() });
    ASSERT_EQ (run.status, 0) << run.output;

    // --state is applied before --set; --save-state writes what the processor holds after them.
    const auto resaved = dir.getChildFile ("resaved.state");
    run = runKivo ({ "render", "-q", "-o", wav, "--tail", "0", "--state", saved.getFullPathName(),
                     "--set", "voices=2", "--save-state", resaved.getFullPathName() });
    ASSERT_EQ (run.status, 0) << run.output;

    run = runKivo ({ "state", resaved.getFullPathName() });
    ASSERT_EQ (run.status, 0) << run.output;
    // The second run never set the cutoff, so 700 can only have come from the loaded file. Voices
    // was 6 in that file, so 2 shows that --set wins over --state.
    EXPECT_TRUE (run.output.contains ("cutoff 700")) << run.output;
    EXPECT_TRUE (run.output.contains ("voices 2")) << run.output;
    juce::StringArray lines;
    lines.addLines (run.output.trim());
    // One line for each parameter and no header, unlike the params command with its 18 lines.
    EXPECT_EQ (lines.size(), 17);

    const auto truncated = dir.getChildFile ("truncated.state");
    juce::MemoryBlock bytes;
    saved.loadFileAsData (bytes);
    // Cutting three bytes off the end leaves a correct beginning, so kivo has to notice that the
    // data stops early and cannot rely on how the file starts.
    truncated.replaceWithData (bytes.getData(), bytes.getSize() - 3);
    const auto textFile = dir.getChildFile ("text.state");
    textFile.replaceWithText ("hello");

    const std::vector<juce::StringArray> bad {
        { "state", truncated.getFullPathName() },
        { "state", textFile.getFullPathName() },
        { "state", dir.getChildFile ("missing.state").getFullPathName() },
        { "state", dir.getFullPathName() },
        { "render", "-o", wav, "--state", truncated.getFullPathName() },
        { "render", "-o", wav, "--save-state", dir.getChildFile ("no/dir/x.state").getFullPathName() },
    };

    // Whether the WAV exists is not checked here, as the successful runs above have already
    // written it.
    for (const auto& args : bad)
    {
        SCOPED_TRACE (args.joinIntoString (" "));
        const auto r = runKivo (args);
        EXPECT_EQ (r.status, 2) << r.output;
        EXPECT_TRUE (r.output.startsWith ("kivo: ")) << r.output;
    }
}

TEST_F (KivoTool, SnapshotWritesTheEditorAtItsRealSize)
{
    const auto png = dir.getChildFile ("editor.png");
    // The two --note options are given so that the snapshot shows sound in the spectrum display,
    // which the pixel search below depends on.
    auto run = runKivo ({ "snapshot", "-o", png.getFullPathName(), "--set", "waveform=Square", "--note", "48", "--note", "60" });
    ASSERT_EQ (run.status, 0) << run.output;

    const auto image = juce::ImageFileFormat::loadFrom (png);
    ASSERT_TRUE (image.isValid());
    EXPECT_EQ (image.getWidth(), 1070);
    EXPECT_EQ (image.getHeight(), 680);

    // The spectrum display shows a frame: some bar above the analyzer's floor is not background.
    bool barFound = false;
    // Walks along one row of pixels from x = 20 to 1049 and stops at the first that is not the
    // background colour. The row's position and the colour belong to the editor's layout, so a
    // change there must be followed here.
    for (int x = 20; x < 1050 && ! barFound; ++x)
        barFound = image.getPixelAt (x, 535) != juce::Colour (0xff1a1a1a);
    EXPECT_TRUE (barFound);

    // The type is spelled out for each entry because auto cannot deduce it from bare braces. Note
    // 128 is one past the highest MIDI note. The image from the first run still exists, so only
    // the status is checked.
    for (const auto& args : { juce::StringArray { "snapshot", "-o", png.getFullPathName(), "--note", "128" },
                              juce::StringArray { "snapshot", "-o", dir.getChildFile ("no/dir/x.png").getFullPathName() },
                              juce::StringArray { "snapshot", "-o", png.getFullPathName(), "--set", "voices=9" } })
    {
        SCOPED_TRACE (args.joinIntoString (" "));
        run = runKivo (args);
        EXPECT_EQ (run.status, 2) << run.output;
    }
}

TEST_F (KivoTool, VersionComesFromTheProject)
{
    const auto run = runKivo ({ "--version" });
    EXPECT_EQ (run.status, 0);
    // KIVO_VERSION is a macro that the build must define, so the test compares the program with
    // the build's own number and needs no edit when that changes.
    EXPECT_EQ (run.output.trim(), juce::String ("kivo ") + KIVO_VERSION);
    EXPECT_TRUE (juce::String (KIVO_VERSION).matchesWildcard ("*.*.*", true)) << KIVO_VERSION;
}

TEST_F (KivoTool, TimedChangesLandOnTheirSample)
{
    // 40 kHz: 0.1 s is sample 4000, inside a block of 512 but on a boundary of blocks of 500.
    const auto midi = writeMidi ("held.mid", { { 0, 57, true }, { 0, 64, true }, { 960, 57, false }, { 960, 64, false } });
    // Writes 32-bit float so that even the smallest difference shows in the file. The long release
    // is still running when the render ends at 1.5 s.
    auto renderTo = [&] (const juce::String& name, juce::StringArray extra)
    {
        auto f = dir.getChildFile (name);
        juce::StringArray args { "render", midi.getFullPathName(), "-o", f.getFullPathName(), "--rate", "40000", "--bits", "32",
                                 "--tail", "0.5", "--quiet", "--set", "release=5" };
        args.addArray (extra);
        const auto run = runKivo (args);
        EXPECT_EQ (run.status, 0) << run.output;
        return f;
    };

    // With blocks of 512, sample 4000 is 416 samples into the eighth block, so the block must be
    // divided there. With blocks of 500 it is exactly where the ninth begins. The cutoff change,
    // at sample 9380, falls inside a block in both runs.
    const auto split = renderTo ("split.wav", { "--block", "512", "--at", "0.1:waveform=Square", "--at", "0.2345:cutoff=900" });
    const auto natural = renderTo ("natural.wav", { "--block", "500", "--at", "0.1:waveform=2", "--at", "0.2345:cutoff=900" });
    // Has the same cutoff change but no waveform change, so a difference from this file comes from
    // the waveform alone.
    const auto unchanged = renderTo ("unchanged.wav", { "--block", "512", "--at", "0.2345:cutoff=900" });
    EXPECT_TRUE (split.hasIdenticalContentTo (natural));

    // Returns the first frame at which either channel differs from the unchanged render, or -1 if
    // there is none.
    const auto firstDifference = [&] (const juce::File& changed)
    {
        const auto a = readSamples (changed), b = readSamples (unchanged);
        // ASSERT_EQ could not be used here, as it returns without a value and this lambda returns
        // a number. The loop therefore stops at the shorter length in case the two differ.
        EXPECT_EQ (a.getNumSamples(), b.getNumSamples());

        for (int i = 0; i < std::min (a.getNumSamples(), b.getNumSamples()); ++i)
            if (! kivo::exactlyEqual (a.getSample (0, i), b.getSample (0, i))
                || ! kivo::exactlyEqual (a.getSample (1, i), b.getSample (1, i)))
                return i;

        return -1;
    };

    // Exact in both directions: a change applied at the start of its block would show from sample
    // 3584, and one put off to the next block not before 4096.
    EXPECT_EQ (firstDifference (split), 4000);

    // Times between two samples go to the nearer one: 4000.6 and 4000.4 samples.
    for (const auto& [time, sample] : { std::pair { "0.100015", 4001 }, std::pair { "0.10001", 4000 } })
    {
        SCOPED_TRACE (time);
        // The second pass replaces the first pass's file, which has been compared by then.
        const auto changed = renderTo ("between.wav", { "--block", "512", "--at", juce::String (time) + ":waveform=Square",
                                                        "--at", "0.2345:cutoff=900" });
        EXPECT_EQ (firstDifference (changed), sample);
    }
}

// The file holds the render's length rounded to the nearest sample: the note ends at 1 s, and
// 1 s plus a tail of 1.0000136 s at 44.1 kHz is 88200.6 samples.
TEST_F (KivoTool, RenderLengthIsRoundedToTheNearestSample)
{
    const auto midi = writeMidi ("one.mid", { { 0, 60, true }, { 480, 60, false } });   // its last event: the tempo change at 1 s

    // The two tails lie on either side of half a sample. The second gives 88200.4 samples and must
    // round down, so neither always cutting nor always rounding up would pass both.
    for (const auto& [tail, frames] : { std::pair { "1.0000136", 88201 }, std::pair { "1.0000091", 88200 } })
    {
        SCOPED_TRACE (tail);
        const auto out = dir.getChildFile ("one.wav");
        const auto run = runKivo ({ "render", midi.getFullPathName(), "-o", out.getFullPathName(), "-q", "--rate", "44100", "--tail", tail });
        ASSERT_EQ (run.status, 0) << run.output;
        EXPECT_EQ (readWav (out)->lengthInSamples, frames);
    }
}

TEST_F (KivoTool, TimedChangesAtEqualTimesApplyInTheOrderGiven)
{
    const auto midi = writeMidi ("short.mid", { { 0, 60, true }, { 480, 60, false } });
    const auto state = dir.getChildFile ("after.state");
    const auto wav = dir.getChildFile ("x.wav").getFullPathName();

    // Tries both orders, so that a rule such as "the larger value wins" would fail one of them.
    for (const auto& [first, last] : { std::pair { "3", "6" }, std::pair { "6", "3" } })
    {
        // The cutoff change is given last but is due first, which shows that --at options need not
        // be in order of time. The saved state holds the values reached by the end of the render.
        auto run = runKivo ({ "render", midi.getFullPathName(), "-o", wav, "-q", "--save-state", state.getFullPathName(),
                              "--at", juce::String ("0.25:voices=") + first, "--at", juce::String ("0.25:voices=") + last,
                              "--at", "0.1:cutoff=500" });
        ASSERT_EQ (run.status, 0) << run.output;
        run = runKivo ({ "state", state.getFullPathName() });
        // The newline belongs to the search: without it, "cutoff 500" would also be found in
        // "cutoff 5000".
        EXPECT_TRUE (run.output.contains (juce::String ("voices ") + last + "\n")) << run.output;
        EXPECT_TRUE (run.output.contains ("cutoff 500\n")) << run.output;
    }
}

TEST_F (KivoTool, RendersLongerThanTheLimitAreRefusedBeforeWriting)
{
    // Tick 960 is 1 s, then 480 ticks a second: the note ends two hours in.
    const auto twoHours = writeMidi ("long.mid", { { 0, 60, true }, { 960 + 7199 * 480, 60, false } });
    const auto out = dir.getChildFile ("long.wav");
    auto run = runKivo ({ "render", twoHours.getFullPathName(), "-o", out.getFullPathName() });
    EXPECT_EQ (run.status, 2);
    // The note ends at 1 + 7199 = 7200 s and the default tail adds 2 s. The message gives the
    // length in rounded form first, with more in the brackets that follow.
    EXPECT_TRUE (run.output.startsWith ("kivo: the render would last 2 h (")) << run.output;
    EXPECT_TRUE (run.output.contains ("limit of 1 h; raise it with --max-length")) << run.output;
    EXPECT_FALSE (out.exists());

    // The tail counts; every form of duration is read.
    const auto short1s = writeMidi ("short.mid", { { 0, 60, true }, { 480, 60, false } });   // 1 s: the tempo change at tick 960 is its last event
    // The render lasts 1 s plus the tail. With a tail of 2 s, a limit of 3 is met exactly and
    // allowed, while 2.9 s is refused. With a tail of 60 s, the 61 s exceed one minute.
    for (const auto& [limit, tail, status] : { std::tuple { "90m", "2", 0 }, std::tuple { "3h", "2", 0 }, std::tuple { "5400s", "2", 0 },
                                               std::tuple { "5400", "2", 0 }, std::tuple { "0.01h", "2", 0 }, std::tuple { "3", "2", 0 },
                                               std::tuple { "2.9s", "2", 2 }, std::tuple { "1m", "60", 2 } })
    {
        SCOPED_TRACE (juce::String (limit) + ", tail " + tail);
        run = runKivo ({ "render", short1s.getFullPathName(), "-o", out.getFullPathName(), "-q", "--max-length", limit, "--tail", tail });
        EXPECT_EQ (run.status, status) << run.output;
        EXPECT_EQ (out.existsAsFile(), status == 0);
        // Removes the file so that the next row's check cannot be answered by an earlier render.
        out.deleteFile();
    }
}

TEST_F (KivoTool, RendersLargerThanTheFreeSpaceAreRefusedBeforeWriting)
{
    // Asks the file system that holds the test directory, since the answer depends on where the
    // temporary directory is. f_bavail counts the blocks an ordinary user may still fill, in units
    // of f_frsize.
    struct statvfs info {};
    ASSERT_EQ (statvfs (dir.getFullPathName().toRawUTF8(), &info), 0);
    const auto freeBytes = (double) info.f_bavail * (double) info.f_frsize;

    // 384 kHz float stereo takes 11 GB an hour: ask for twice the free space.
    const auto hours = std::ceil (2.0 * freeBytes / (384000.0 * 8.0 * 3600.0));

    // Reported as skipped rather than passed, so the output shows that the check did not run. The
    // threshold corresponds to about 11 TB of free space.
    if (hours > 2000.0)
        GTEST_SKIP() << "more free space here than a test can exceed";

    const auto midi = writeMidi ("big.mid", { { 0, 60, true }, { 960 + (int) (hours * 3600.0) * 480, 60, false } });
    const auto out = dir.getChildFile ("big.wav");
    // The length limit is set one hour above the note's end. Otherwise the default limit of one
    // hour could refuse the render first, and the test would never reach the check for space.
    const auto run = runKivo ({ "render", midi.getFullPathName(), "-o", out.getFullPathName(), "--rate", "384000", "--bits", "32",
                                "--max-length", juce::String (hours + 1.0) + "h" });
    EXPECT_EQ (run.status, 2);
    EXPECT_TRUE (run.output.startsWith ("kivo: not enough room for")) << run.output;
    // Looks for the WAV itself and for hidden temporary files.
    EXPECT_EQ (dir.getNumberOfChildFiles (juce::File::findFiles, "*.wav;.*"), 0);
}

TEST_F (KivoTool, ProgressOnATerminalOrWhenAskedFor)
{
    // Two seconds of a chord: rendered in a fraction of a second, too short for progress to show
    // unasked, so the lines below come from --progress alone.
    const auto midi = writeMidi ("chord.mid", { { 0, 48, true }, { 0, 60, true }, { 960, 48, false }, { 960, 60, false } });
    const auto out = dir.getChildFile ("chord.wav").getFullPathName();
    // The chord ends at tick 960, which is 1 s, and the tail adds another. That is the 0:02.0
    // expected in the progress lines below.
    const juce::StringArray args { "render", midi.getFullPathName(), "-o", out, "--tail", "1", "--block", "256" };

    // Not a terminal: the summary line and nothing else.
    auto run = runKivo (args);
    ASSERT_EQ (run.status, 0) << run.output;
    EXPECT_TRUE (run.output.startsWith ("kivo: wrote")) << run.output;
    // Neither a carriage return nor a percent sign may appear, which rules out both forms of
    // progress display.
    EXPECT_FALSE (run.output.containsAnyOf ("\r%")) << run.output;

    // Not a terminal, asked for (a log): whole lines from the first block to the end.
    for (const auto* quiet : { "", "--quiet" })
    {
        SCOPED_TRACE (quiet);
        auto withProgress = args;
        withProgress.add ("--progress");
        // The empty string stands for "no extra option" and must not be passed on, as kivo would
        // receive it as an argument of its own.
        if (*quiet != 0)
            withProgress.add (quiet);

        run = runKivo (withProgress);
        ASSERT_EQ (run.status, 0) << run.output;
        EXPECT_FALSE (run.output.containsChar ('\r')) << run.output;
        EXPECT_TRUE (run.output.startsWith ("kivo:   0%  0:00.0 of 0:02.0  ")) << run.output;
        EXPECT_TRUE (run.output.contains ("\nkivo: 100%  0:02.0 of 0:02.0  ")) << run.output;
        EXPECT_TRUE (run.output.contains ("x realtime\n")) << run.output;
        // --quiet drops the summary but not the progress that was asked for, so the two options
        // have to be independent of each other.
        EXPECT_EQ (run.output.contains ("kivo: wrote"), *quiet == 0) << run.output;
    }

    // A pseudo-terminal through script(1): the line is redrawn in place and wiped before the summary.
    juce::StringArray command { KIVO_EXECUTABLE };
    command.addArray (args);
    // script runs the command on a pseudo-terminal and copies what appears there to its own
    // output, which is read here. The command goes through a shell as one string joined with
    // spaces, so the paths in it must not contain any.
    const auto onTerminal = [&] (const juce::String& extra)
    {
        juce::ChildProcess script;
        EXPECT_TRUE (script.start (juce::StringArray { "script", "-qfec", command.joinIntoString (" ") + extra, "/dev/null" }));
        const auto output = script.readAllProcessOutput();
        script.waitForProcessToFinish (60000);
        return output;
    };

    const auto shown = onTerminal (" --progress");
    EXPECT_TRUE (shown.startsWith ("\rkivo:   0%  0:00.0 of 0:02.0  ")) << shown;
    EXPECT_TRUE (shown.contains ("\rkivo: 100%  0:02.0 of 0:02.0  ")) << shown;
    EXPECT_FALSE (shown.contains ("realtime\n")) << shown;
    // Cuts the output off just before the summary, so that the text left must end with the wiped
    // progress line.
    const auto wiped = shown.upToLastOccurrenceOf ("kivo: wrote", false, false);
    EXPECT_TRUE (wiped.endsWith ("  \r")) << shown;   // spaces over the progress line, back to its start

    // With --quiet and without --progress, not even a terminal gets any output.
    const auto quiet = onTerminal (" --quiet");
    EXPECT_TRUE (quiet.trim().isEmpty()) << quiet;
}

TEST_F (KivoTool, InterruptedRenderLeavesNothingBehind)
{
    // Ten minutes at 384 kHz: far longer than the second after which Ctrl-C arrives.
    const auto midi = writeMidi ("long.mid", { { 0, 60, true }, { 960 + 599 * 480, 60, false } });
    // timeout sends SIGINT after one second, as Ctrl-C would. The render of 600 s at 384 kHz has
    // to be still running by then, so it must stay far longer than the machine can finish in that
    // time.
    const auto run = runKivo ({ "render", midi.getFullPathName(), "-o", dir.getChildFile ("long.wav").getFullPathName(),
                                "--rate", "384000" }, 1.0, "INT");
    EXPECT_EQ (run.status, 124) << run.output;   // timeout's status: it had to send the signal
    // Kivo has to end by itself within the ten seconds that timeout then allows. If it were killed
    // instead, this message would be missing.
    EXPECT_EQ (run.output.trim(), "kivo: interrupted; nothing written");
    EXPECT_EQ (dir.getNumberOfChildFiles (juce::File::findFiles, "*.wav;.*"), 0);
}

// Every file kivo writes, on a disk that fills up: the shell limits each file to 16 KiB and
// ignores SIGXFSZ (kivo inherits both), so writes past that fail as on a full disk.
TEST_F (KivoTool, AFullDiskFailsTheWriteAndKeepsTheOldFile)
{
    const auto wav = dir.getChildFile ("out.wav"), png = dir.getChildFile ("out.png");
    const std::vector<std::tuple<juce::File, juce::StringArray, juce::String>> cases {
        { wav, { "render", "-q", "-o", wav.getFullPathName(), "--tail", "0" }, "writing '" + wav.getFullPathName() + "' failed (disk full?)" },
        { png, { "snapshot", "-o", png.getFullPathName() }, "cannot write '" + png.getFullPathName() + "'" },
    };

    for (const auto& [target, args, message] : cases)
    {
        SCOPED_TRACE (args.joinIntoString (" "));
        // Puts a known file in place first, so that a target that was emptied, shortened or
        // removed can be told from one left alone.
        ASSERT_TRUE (target.replaceWithText ("old content"));

        // The second "bash" becomes $0, so that "$@" starts with timeout. exec puts the command in
        // the shell's place with the limit and the ignored signal still in force. The limit is set
        // in the child process only, so this test program can go on writing its own files.
        juce::StringArray command { "bash", "-c", "trap '' XFSZ; ulimit -f 16; exec \"$@\"", "bash",
                                    "timeout", "-k", "10", "300", KIVO_EXECUTABLE };
        command.addArray (args);
        juce::ChildProcess process;
        ASSERT_TRUE (process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
        const auto output = process.readAllProcessOutput();
        process.waitForProcessToFinish (-1);

        EXPECT_EQ (process.getExitCode(), 2u) << output;
        EXPECT_EQ (output.trim(), "kivo: " + message);
        EXPECT_EQ (target.loadFileAsString(), "old content");
        EXPECT_EQ (dir.getNumberOfChildFiles (juce::File::findFiles, ".*"), 0);   // no temporary file left behind
    }
}

TEST_F (KivoTool, ValuesArePrintedInTheirShortestForm)
{
    const auto saved = dir.getChildFile ("saved.state");
    // 0.3 has no exact float form, so a careless print of the stored value would show a long tail
    // of digits.
    auto run = runKivo ({ "render", "-q", "-o", dir.getChildFile ("a.wav").getFullPathName(), "--tail", "0", "--set", "resonance=0.3",
                          "--save-state", saved.getFullPathName() });
    ASSERT_EQ (run.status, 0) << run.output;

    const auto state = runKivo ({ "state", saved.getFullPathName() });
    const auto params = runKivo ({ "params" });
    ASSERT_EQ (state.status, 0);
    EXPECT_TRUE (params.output.contains ("Attack             0.01 to 5                               s              0.1\n")) << params.output;

    // Every number shown reads back as a float that prints the same way: nothing longer than needed.
    juce::StringArray tokens;
    // Brackets separate tokens as well as spaces do, so a number inside them is checked too.
    tokens.addTokens (state.output + " " + params.output, " \n()", {});
    int numbers = 0;

    for (const auto& token : tokens)
    {
        // Skips names, units and words. A digit is required too, because a lone "-" or "e"
        // consists only of allowed characters.
        if (! token.containsOnly ("-0123456789.e") || ! token.containsAnyOf ("0123456789"))
            continue;

        ++numbers;
        EXPECT_EQ (kivo::formatFloat (std::strtof (token.toRawUTF8(), nullptr)), token);
        // Nine significant digits are enough to tell any two floats apart, so a longer number has
        // digits it does not need.
        EXPECT_LE (token.removeCharacters ("-.").length(), 9) << token;
    }

    // Makes sure the loop found numbers at all: if the output changed so that every token was
    // skipped, the checks above would pass without testing anything.
    EXPECT_GE (numbers, 17 + 17 * 3);   // the state's values; the ranges and defaults
    EXPECT_EQ (kivo::formatFloat (0.1f), "0.1");
    // The float next below 0.1 needs eight digits to stay distinct from it, so the shortest form
    // must not be cut to a fixed, smaller number of digits.
    EXPECT_EQ (kivo::formatFloat (std::nextafter (0.1f, 0.0f)), "0.099999994");
    EXPECT_EQ (kivo::formatFloat (20000.0f), "20000");
}

TEST (KivoCore, DurationsAndRoom)
{
    // Covers a number without a unit, which counts as seconds, and a capital unit with spaces
    // around it.
    for (const auto& [text, seconds] : { std::pair { "90m", 5400.0 }, std::pair { "3h", 10800.0 }, std::pair { "5400s", 5400.0 },
                                         std::pair { "5400", 5400.0 }, std::pair { " 1.5H ", 5400.0 }, std::pair { "0.5", 0.5 } })
        EXPECT_EQ (kivo::parseDuration (text), seconds) << text;

    // "1e999" is too large for a double, zero and negative lengths are refused, and "1h30m" shows
    // that only one number with one unit is read.
    for (auto bad : { "", "h", "0", "-1h", "1d", "1e999", "nan", "1h30m" })
        EXPECT_THROW (kivo::parseDuration (bad), kivo::UsageError) << bad;

    EXPECT_EQ (kivo::describeDuration (3600.0), "1 h");
    EXPECT_EQ (kivo::describeDuration (5400.0), "1 h 30 min");
    // 3,000,000 s is 34 days, 17 hours and 20 minutes. The minutes are not shown, so a long
    // duration is a rounded figure for reading and not one to calculate with.
    EXPECT_EQ (kivo::describeDuration (3.0e6), "34 d 17 h");
    EXPECT_EQ (kivo::describeDuration (2.5), "2.5 s");

    // One hour at 48 kHz, 24-bit stereo: 1 036 800 000 bytes of samples and the header.
    const auto bytes = kivo::wavFileBytes (48000 * 3600, 2, 24);
    // 172,800,000 frames of 2 channels and 3 bytes each make the sample bytes. The header may take
    // from 44 to 1024 bytes, so the test does not depend on which chunks are written.
    EXPECT_GE (bytes, 1036800000 + 44);
    EXPECT_LE (bytes, 1036800000 + 1024);
    const juce::File target ("/tmp/x.wav");
    // One byte too few is refused and an exact fit is allowed.
    EXPECT_THROW (kivo::checkRoom (target, bytes, bytes - 1), kivo::UsageError);
    EXPECT_NO_THROW (kivo::checkRoom (target, bytes, bytes));
    EXPECT_NO_THROW (kivo::checkRoom (target, bytes, std::nullopt));   // unknown: not refused
}

TEST (KivoCore, FramesForRoundsLastEventPlusTail)
{
    // 132300.44 and 132300.60 samples: the nearest, not the whole samples below.
    struct Case { double lastEvent, tail, rate; juce::int64 frames; };

    // The sums are 3.00001 s and 3.0000136 s, on either side of half a sample at 44.1 kHz. The
    // function is called directly, so no file has to be rendered.
    for (const auto& c : { Case { 1.00001, 2.0, 44100, 132300 }, Case { 1.0000136, 2.0, 44100, 132301 } })
    {
        SCOPED_TRACE (c.lastEvent);
        kivo::Phrase phrase;
        phrase.lastEventSeconds = c.lastEvent;
        kivo::RenderOptions options;
        options.sampleRate = c.rate;
        options.tailSeconds = c.tail;
        EXPECT_EQ (kivo::framesFor (phrase, options), c.frames);
    }
}

// Each way a write through a temporary file can fail: the message for that step (or the writer's
// own exception), the target as it was, and no temporary file left anywhere.
TEST (KivoCore, FailedWritesLeaveTheTargetAsItWasAndNoTemporary)
{
    const auto dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getChildFile ("kivo-atomic-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
    ASSERT_TRUE (dir.createDirectory());
    const auto old = dir.getChildFile ("old.bin");
    const auto folder = dir.getChildFile ("folder");
    const auto readOnly = dir.getChildFile ("read-only");
    // create() makes the missing parent folder too. The file inside later shows that a failed
    // replacement did not touch the folder's contents.
    ASSERT_TRUE (folder.getChildFile ("keep").create());
    ASSERT_TRUE (readOnly.createDirectory());
    // Takes away write permission, so that no new file can be created in this folder.
    ASSERT_EQ (chmod (readOnly.getFullPathName().toRawUTF8(), 0555), 0);

    // The texts are short and all different, so the message shows at which step the write failed.
    const kivo::WriteFailureTexts texts { "create", true, "finish", "replace" };

    // Writes `total` bytes in pieces and ignores failed calls, as a careless writer would: the
    // checks after it must notice what went wrong.
    const auto writeBytes = [] (size_t total, size_t piece)
    {
        // Captures by value, because the returned function is called long after writeBytes has
        // finished.
        return [total, piece] (juce::OutputStream& out)
        {
            const std::vector<char> bytes (piece, 'x');

            // The last piece is cut to fit: 65636 bytes in pieces of 100 are 656 full pieces and
            // one of 36.
            for (size_t written = 0; written < total; written += piece)
                out.write (bytes.data(), std::min (piece, total - written));

            return true;
        };
    };

    constexpr size_t sizeLimit = 64 * 1024;

    struct Case
    {
        const char* what;
        juce::File target;
        std::function<bool (juce::OutputStream&)> write;
        juce::String message;          // what the UsageError says, or the writer's own exception
        bool fileSizeLimit = false;    // every file limited to sizeLimit bytes, as a disk that fills up
    };

    // The writer can fail by returning false or by throwing. The other rows fail on their own: two
    // run into the size limit, one cannot replace its target, and three cannot create a file in
    // the target's folder.
    const std::vector<Case> cases {
        { "writer fails", old, [] (juce::OutputStream& out) { out.writeText ("partial", false, false, nullptr); return false; }, "finish" },
        { "writer throws", old, [] (juce::OutputStream& out) -> bool { out.writeText ("partial", false, false, nullptr); throw std::runtime_error ("stopped"); }, "stopped" },
        // Writes past the limit fail outright: the stream's status tells.
        { "disk full midway", old, writeBytes (4 * sizeLimit, 4096), "finish", true },
        // Only the last buffered bytes run past the limit, and the system writes some of them
        // without an error: only the file's length tells.
        { "disk full in the last bytes", old, writeBytes (sizeLimit + 100, 100), "finish", true },
        { "target is a folder", folder, writeBytes (100, 100), "replace" },
        { "folder missing", dir.getChildFile ("missing/new.bin"), writeBytes (100, 100), "create: " },
        { "folder is a file", old.getChildFile ("new.bin"), writeBytes (100, 100), "create: " },
        { "folder read-only", readOnly.getChildFile ("new.bin"), writeBytes (100, 100), "create: " },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        // Permissions do not bind a privileged user: this case then has nothing to show.
        if (c.target.getParentDirectory() == readOnly && access (readOnly.getFullPathName().toRawUTF8(), W_OK) == 0)
            continue;

        // Written anew in every round and before the limit is lowered, so that damage from one
        // case is not blamed on the next.
        ASSERT_TRUE (old.replaceWithText ("old content"));
        rlimit previousLimit {};
        ASSERT_EQ (getrlimit (RLIMIT_FSIZE, &previousLimit), 0);
        // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit return an
        // error, which is what the case needs.
        const auto previousHandler = std::signal (SIGXFSZ, SIG_IGN);

        if (c.fileSizeLimit)
        {
            rlimit limit = previousLimit;
            // Only the soft limit is lowered. The hard limit stays, so the old value can be
            // restored below without special rights.
            limit.rlim_cur = sizeLimit;
            ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &limit), 0);
        }

        // Stays empty if nothing is thrown, and then matches none of the expected messages, so a
        // write that wrongly succeeds fails the test.
        juce::String message;

        try
        {
            kivo::writeAtomically (c.target, texts, c.write);
        }
        catch (const std::exception& e)
        {
            message = e.what();
        }

        // The limit holds for the whole process, so it is lifted before anything else is written.
        // The signal handler comes back after it, so the signal is still ignored for as long as
        // the limit is low.
        setrlimit (RLIMIT_FSIZE, &previousLimit);
        std::signal (SIGXFSZ, previousHandler);

        // The reason's wording depends on the system, so the test asks only that some text follows
        // the prefix.
        if (c.message.endsWith (": "))   // followed by the system's reason
            EXPECT_TRUE (message.startsWith (c.message) && message.length() > c.message.length()) << message;
        else
            EXPECT_EQ (message, c.message);

        EXPECT_EQ (old.loadFileAsString(), "old content");
        EXPECT_TRUE (folder.getChildFile ("keep").existsAsFile());
        // Searches all subfolders, because a temporary file could be left beside any of the
        // targets.
        EXPECT_EQ (dir.findChildFiles (juce::File::findFilesAndDirectories, true, ".*").size(), 0);
    }

    // And one that works: the new content in place, nothing else.
    kivo::writeAtomically (old, texts, [] (juce::OutputStream& out) { return out.writeText ("new content", false, false, nullptr); });
    EXPECT_EQ (old.loadFileAsString(), "new content");
    EXPECT_EQ (dir.findChildFiles (juce::File::findFilesAndDirectories, true, ".*").size(), 0);

    // Gives back the write permission taken away above, so that the clean-up can also remove
    // anything inside the folder.
    chmod (readOnly.getFullPathName().toRawUTF8(), 0755);
    dir.deleteRecursively();
}

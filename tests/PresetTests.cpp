// The factory sounds: the bank's data, its balance on the reference phrase, and kivo's preset
// commands run as a user would.

#include "FactoryPresets.h"
#include "FactorySoundNames.h"
#include "KivoCore.h"
#include "KivoRunner.h"
#include "PresetFiles.h"
#include "TestHelpers.h"
#include "engine/ExactlyEqual.h"

#include <algorithm>
#include <map>
#include <set>

using namespace testhelpers;
namespace presets = kivo::presets;
namespace params = kivo::params;

namespace
{
    // Builds on the source folder's path, so the tests do not depend on the directory they are
    // started from.
    juce::File sourceFile (const char* relativePath)
    {
        return juce::File (KIVO_SOURCE_DIR).getChildFile (relativePath);
    }

    // Gives the value in the parameter's own unit, not the 0 to 1 a host sees. The index must be a
    // real parameter, because an unknown ID yields a null pointer.
    float rawValue (MORAVEAudioProcessor& processor, params::Index index)
    {
        return processor.apvts.getRawParameterValue (params::idOf (index))->load();
    }

    /** One preset's bank entry as JSON text, with one value replaced (or removed when empty). */
    juce::String bankWith (const juce::String& id, const juce::String& valueJson, const juce::String& name = "Test")
    {
        juce::String values;

        for (int i = 0; i < params::count; ++i)
        {
            const auto thisId = params::idOf ((params::Index) i);
            // The waveform is written by name, the other parameters as their default numbers. An
            // empty id matches no parameter and so leaves this complete entry unchanged.
            auto value = thisId == "waveform" ? juce::String ("\"Saw\"") : juce::String (params::table[(size_t) i].defaultValue);

            if (thisId == id)
            {
                // A known ID with no value is left out altogether, which makes the "missing value"
                // case.
                if (valueJson.isEmpty())
                    continue;

                value = valueJson;
            }

            values << (values.isEmpty() ? "" : ", ") << "\"" << thisId << "\": " << value;
        }

        // indexOf returns count for an ID the table does not have, such as "volume". The loop
        // never meets that ID, so it is appended here as an extra key; the first condition keeps
        // an empty id from adding one.
        if (id.isNotEmpty() && params::indexOf (id.toStdString()) == params::count)
            values << ", \"" << id << "\": " << valueJson;

        return "{ \"name\": \"" + name + "\", \"category\": \"Pad\", \"description\": \"d\", \"values\": { " + values + " } }";
    }
}

TEST (FactoryPresets, BankIsCompleteAndCoversEveryKindOfSound)
{
    const auto bank = presets::factoryBank();
    // Stops the test on a mismatch, because the loop below uses the bank's index in the name and
    // category arrays, which a longer bank would overrun.
    ASSERT_EQ (bank.size(), (size_t) factorysounds::count);

    for (size_t i = 0; i < bank.size(); ++i)
    {
        EXPECT_EQ (bank[i].name, factorysounds::names[i]) << "sound " << i;
        EXPECT_EQ (bank[i].category, factorysounds::categories[i]) << bank[i].name;
    }

    std::set<juce::String> categories;

    for (const auto& p : bank)
        categories.insert (p.category);

    // Each of these kinds must occur at least once; the set would also accept further categories.
    for (const char* wanted : { "Pad", "Strings", "Brass", "Lead", "Bass", "Pluck", "Keys", "Effects" })
        EXPECT_EQ (categories.count (wanted), 1u) << wanted;
}

TEST (FactoryPresets, ParserRefusesIncompleteOrInvalidEntries)
{
    struct Case { const char* what; juce::String json; bool valid; };
    // The entries built by bankWith differ from the complete one in a single point, so a refusal
    // can be put down to that point. The two names "A" and "a" must clash, which means names are
    // compared without regard to case.
    const Case cases[] = {
        { "complete", "{ \"presets\": [ " + bankWith ({}, {}) + " ] }", true },
        { "waveform by index", "{ \"presets\": [ " + bankWith ("waveform", "3") + " ] }", true },
        { "missing value", "{ \"presets\": [ " + bankWith ("cutoff", {}) + " ] }", false },
        { "unknown parameter", "{ \"presets\": [ " + bankWith ("volume", "1") + " ] }", false },
        { "above range", "{ \"presets\": [ " + bankWith ("cutoff", "20001") + " ] }", false },
        { "below range", "{ \"presets\": [ " + bankWith ("attack", "0") + " ] }", false },
        { "fractional voice count", "{ \"presets\": [ " + bankWith ("voices", "2.5") + " ] }", false },
        { "unknown waveform", "{ \"presets\": [ " + bankWith ("waveform", "\"Noise\"") + " ] }", false },
        { "text for a number", "{ \"presets\": [ " + bankWith ("decay", "\"long\"") + " ] }", false },
        { "same name twice", "{ \"presets\": [ " + bankWith ({}, {}, "A") + ", " + bankWith ({}, {}, "a") + " ] }", false },
        { "not JSON", "{ presets: [", false },
        { "no array", "{ \"sounds\": [] }", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::String error;
        const auto bank = presets::parseBank (c.json, error);
        EXPECT_EQ (bank.has_value(), c.valid) << error;
        // A refusal must come with a message and an accepted bank must leave the message empty, so
        // callers can rely on either sign.
        EXPECT_EQ (error.isEmpty(), c.valid) << error;
    }
}

TEST (FactoryPresets, NoTwoPresetsAlike)
{
    // Alike: the same waveform, unison count and noise switch, and every other value within 5 %
    // of its range.
    const auto bank = presets::factoryBank();

    for (size_t a = 0; a < bank.size(); ++a)
        for (size_t b = a + 1; b < bank.size(); ++b)
        {
            bool differ = false;

            for (int i = 0; i < params::count; ++i)
            {
                const auto& facts = params::table[(size_t) i];
                const auto distance = std::abs (bank[a].values[(size_t) i] - bank[b].values[(size_t) i]);
                // One parameter far enough apart is enough. On a range of 0 to 1, 0.40 and 0.44
                // count as alike and 0.40 and 0.46 do not; for choices, switches and whole numbers
                // any difference counts.
                differ = differ || (facts.kind == params::Kind::floating ? distance > 0.05f * (facts.maximum - facts.minimum)
                                                                         : distance > 0.0f);
            }

            EXPECT_TRUE (differ) << bank[a].name << " and " << bank[b].name;
        }
}

TEST (FactoryPresets, ValuesReachTheProcessorAndItsSavedState)
{
    for (const auto& preset : presets::factoryBank())
    {
        SCOPED_TRACE (preset.name);
        // The values take two routes into fresh processors, set directly here and loaded from a
        // state blob below, so a fault in one route cannot hide in the other.
        MORAVEAudioProcessor applied;
        presets::applyPreset (applied, preset);

        MORAVEAudioProcessor restored;
        const auto state = presets::stateFor (preset);
        restored.setStateInformation (state.getData(), (int) state.getSize());

        // The tolerance grows with the value: 0.00001 up to a size of 1, but 0.08 for a value of
        // 8000. Between the two routes no difference at all is allowed.
        for (int i = 0; i < params::count; ++i)
        {
            const auto index = (params::Index) i;
            SCOPED_TRACE (params::idOf (index));
            // On the parameter's grid of 0.01, which the bank's values lie on.
            EXPECT_NEAR (rawValue (applied, index), preset.values[(size_t) i], 1.0e-5f * std::max (1.0f, std::abs (preset.values[(size_t) i])));
            EXPECT_EQ (rawValue (restored, index), rawValue (applied, index));
        }
    }
}

// Every sound on the same phrase of chords and melody in the middle register: the bank is
// balanced (RMS within 4 dB of the median) and leaves headroom (peak at most -1 dBFS).
TEST (FactoryPresets, BalancedOnTheReferencePhrase)
{
    const auto bank = presets::factoryBank();
    kivo::RenderOptions options;
    options.sampleRate = 48000.0;
    // The phrase is loaded for the sample rate it is rendered at, so the rate has to be set in the
    // options first.
    const auto phrase = kivo::loadMidiFile (sourceFile ("presets/reference-phrase.mid"), options.sampleRate);

    std::vector<double> rmsDb;
    std::vector<double> peakDb;

    for (const auto& preset : bank)
    {
        // A new processor for each sound keeps the tail of the last one out of the measurement,
        // and the fixed seed makes the noise, and with it the levels, repeat from run to run.
        MORAVEAudioProcessor processor;
        processor.setNoiseSeed (7);
        presets::applyPreset (processor, preset);
        double sumSquares = 0.0;
        double count = 0.0;
        float peak = 0.0f;

        kivo::render (processor, phrase, options, [&] (const juce::AudioBuffer<float>& block)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block.getNumSamples(); ++i)
                {
                    const auto x = block.getSample (c, i);
                    sumSquares += (double) x * x;
                    peak = std::max (peak, std::abs (x));
                }

            // Counts the samples of both channels, to match the two channels summed above.
            count += 2.0 * block.getNumSamples();
        });

        // A factor of 10 applies because this is a mean square: 0.01 gives -20 dB. The peak is an
        // amplitude and takes 20, so 0.5 gives about -6 dBFS.
        rmsDb.push_back (10.0 * std::log10 (sumSquares / count));
        peakDb.push_back (20.0 * std::log10 ((double) peak));
    }

    // Sorts a copy, since rmsDb has to stay in the bank's order for the loop below.
    auto sorted = rmsDb;
    std::sort (sorted.begin(), sorted.end());
    // With an even number of sounds this is the upper of the two middle values.
    const auto median = sorted[sorted.size() / 2];

    for (size_t i = 0; i < bank.size(); ++i)
    {
        SCOPED_TRACE (bank[i].name + ": RMS " + juce::String (rmsDb[i], 2) + " dB (median " + juce::String (median, 2)
                      + "), peak " + juce::String (peakDb[i], 2) + " dBFS");
        // Too quiet fails as well as too loud. A silent sound has a level of minus infinity and so
        // cannot pass either.
        EXPECT_LE (std::abs (rmsDb[i] - median), 4.0);
        // -1 dBFS is an amplitude of about 0.89.
        EXPECT_LE (peakDb[i], -1.0);
    }
}

// The state files the build writes for the Standalone app's "Load a saved state..." (which hands
// a file's bytes to setStateInformation) and for `kivo render --state`: one per sound, in its
// category's folder, and each one sets all seventeen parameters to the sound's values whatever
// the processor played before. Each is also exactly what the plug-in saves for that sound.
TEST (FactoryPresets, StateFilesLoadEverySoundsValues)
{
    const juce::File folder (KIVO_STATE_PRESETS);
    const auto bank = presets::factoryBank();
    ASSERT_EQ (bank.size(), (size_t) factorysounds::count);

    // Comparing whole sets of relative paths finds a missing file, an extra file and a file in the
    // wrong category folder alike.
    std::set<juce::String> expectedFiles, foundFiles;

    for (int i = 0; i < factorysounds::count; ++i)
        expectedFiles.insert (juce::String (factorysounds::categories[i]) + "/" + factorysounds::names[i] + ".kivostate");

    // Searches the subfolders too and takes files of any extension, so a stray file of another
    // type also fails the comparison.
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles))
        foundFiles.insert (entry.getFile().getRelativePathFrom (folder));

    EXPECT_EQ (foundFiles, expectedFiles);

    for (const auto& preset : bank)
    {
        SCOPED_TRACE (preset.name);
        juce::MemoryBlock file;
        ASSERT_TRUE (folder.getChildFile (preset.category + "/" + preset.name + ".kivostate").loadFileAsData (file));

        // Every parameter away from the sound's value first: a value the file failed to carry
        // would stay there.
        MORAVEAudioProcessor processor;

        for (int i = 0; i < params::count; ++i)
        {
            const auto& facts = params::table[(size_t) i];
            // Takes the minimum, or the maximum when the sound's own value is the minimum: on a
            // range of 0 to 1 a sound's 0.3 starts from 0, and its 0 starts from 1. The starting
            // value therefore differs from the wanted one.
            const auto other = kivo::exactlyEqual (preset.values[(size_t) i], facts.minimum) ? facts.maximum : facts.minimum;
            setParameter (processor, params::idOf ((params::Index) i), other);
        }

        processor.setStateInformation (file.getData(), (int) file.getSize());

        // The reference for the exact comparison below: the same sound set directly, without a
        // file.
        MORAVEAudioProcessor applied;
        presets::applyPreset (applied, preset);

        for (int i = 0; i < params::count; ++i)
        {
            const auto index = (params::Index) i;
            SCOPED_TRACE (params::idOf (index));
            const auto wanted = preset.values[(size_t) i];
            // On the parameter's grid of 0.01, which the bank's values lie on; and exactly what a
            // host setting the sound's values makes the processor play.
            EXPECT_NEAR (rawValue (processor, index), wanted, 1.0e-5f * std::max (1.0f, std::abs (wanted)));
            EXPECT_EQ (rawValue (processor, index), rawValue (applied, index));
        }

        juce::MemoryBlock saved;
        // Saved from the processor that had just loaded the file, so the bytes match only if
        // loading and saving lose nothing.
        processor.getStateInformation (saved);
        EXPECT_TRUE (saved == file) << "the file is not what the plug-in saves for the sound";
    }
}

// `kivo render --state FILE` reads each file to the same sound: the state it saves after loading
// one is that file, byte for byte.
TEST (FactoryPresets, KivoRendersFromEveryStateFile)
{
    const juce::File folder (KIVO_STATE_PRESETS);
    // These objects choose unused names and delete the files when the test ends; they do not
    // create them.
    const juce::TemporaryFile wav (".wav"), saved (".kivostate"), midi (".mid");
    {
        // One short note, so that each render takes a moment only.
        juce::MidiMessageSequence notes;
        notes.addEvent (juce::MidiMessage::noteOn (1, 60, 0.8f), 0);
        // 24 ticks of 480 are a twentieth of a quarter note. Without a tempo event MIDI assumes
        // 120 beats a minute, so the note lasts 25 ms.
        notes.addEvent (juce::MidiMessage::noteOff (1, 60), 24);
        juce::MidiFile file;
        file.setTicksPerQuarterNote (480);
        file.addTrack (notes);
        // The stream lives only in this block, so the file is flushed and closed before the first
        // run reads it.
        juce::FileOutputStream out (midi.getFile());
        ASSERT_TRUE (out.openedOk());
        file.writeTo (out, 0);
    }

    for (const auto& preset : presets::factoryBank())
    {
        SCOPED_TRACE (preset.name);
        const auto stateFile = folder.getChildFile (preset.category + "/" + preset.name + ".kivostate");
        // Loads the state and saves it again in one run. The WAV and the saved state go to the
        // same two files on every pass, and only the state is compared.
        const auto run = kivorunner::runKivo ({ "render", midi.getFile().getFullPathName(), "-o", wav.getFile().getFullPathName(),
                                                "--tail", "0", "--quiet", "--state", stateFile.getFullPathName(),
                                                "--save-state", saved.getFile().getFullPathName() });
        ASSERT_EQ (run.status, 0) << run.output;

        juce::MemoryBlock original, roundTrip;
        ASSERT_TRUE (stateFile.loadFileAsData (original));
        ASSERT_TRUE (saved.getFile().loadFileAsData (roundTrip));
        EXPECT_TRUE (roundTrip == original);
    }
}

TEST (FactoryPresets, DocumentationListsEveryPreset)
{
    // The name, category and description must stand together in one table row, with exactly this
    // spacing, so a changed description has to be changed in the document too.
    const auto doc = sourceFile ("docs/presets.md").loadFileAsString();

    for (const auto& p : presets::factoryBank())
        EXPECT_TRUE (doc.contains ("| " + p.name + " | " + p.category + " | " + p.description + " |")) << p.name;
}

//==============================================================================
TEST (KivoPresets, ListsTheBankAndRendersAPresetBeforeTheSettings)
{
    const auto bank = presets::factoryBank();
    const auto list = kivorunner::runKivo ({ "presets" });
    ASSERT_EQ (list.status, 0) << list.output;

    // The expected output is one line per sound in the bank's order, with a tab between name and
    // category.
    juce::StringArray expected;
    for (const auto& p : bank)
        expected.add (p.name + "\t" + p.category);

    // Trimming the end keeps the final newline from adding an empty line to the comparison.
    EXPECT_EQ (juce::StringArray::fromLines (list.output.trimEnd()), expected);

    const juce::TemporaryFile wav (".wav"), state (".state");
    const auto& preset = bank[3];
    // The upper-case name shows that the lookup ignores case. The cutoff setting must be applied
    // after the preset, or the preset's own cutoff would replace 1234.
    const auto run = kivorunner::runKivo ({ "render", "-o", wav.getFile().getFullPathName(), "--tail", "0.1", "--quiet",
                                    "--preset", preset.name.toUpperCase(), "--set", "cutoff=1234",
                                    "--save-state", state.getFile().getFullPathName() });
    ASSERT_EQ (run.status, 0) << run.output;

    // Repeats the command's steps in the same order, preset first and then the cutoff, to get the
    // values the saved state must hold.
    MORAVEAudioProcessor expectedProcessor;
    presets::applyPreset (expectedProcessor, preset);
    setParameter (expectedProcessor, "cutoff", 1234.0f);

    MORAVEAudioProcessor saved;
    juce::MemoryBlock blob;
    ASSERT_TRUE (state.getFile().loadFileAsData (blob));
    saved.setStateInformation (blob.getData(), (int) blob.getSize());

    for (int i = 0; i < params::count; ++i)
        EXPECT_EQ (rawValue (saved, (params::Index) i), rawValue (expectedProcessor, (params::Index) i)) << params::idOf ((params::Index) i);
}

TEST (KivoPresets, UnknownPresetOrPresetWithStateIsRefused)
{
    const juce::TemporaryFile wav (".wav"), state (".state");
    // The state file has to exist, so that a missing file cannot be the reason for the refusal in
    // the second case.
    ASSERT_TRUE (state.getFile().replaceWithText ("x"));

    const juce::StringArray cases[] = {
        { "render", "-o", wav.getFile().getFullPathName(), "--preset", "No Such Sound" },
        { "render", "-o", wav.getFile().getFullPathName(), "--preset", "Warm Pad", "--state", state.getFile().getFullPathName() },
    };

    for (const auto& args : cases)
    {
        SCOPED_TRACE (args.joinIntoString (" "));
        const auto run = kivorunner::runKivo (args);
        // A refusal means exit status 2 and a single line of output.
        EXPECT_EQ (run.status, 2);
        EXPECT_EQ (juce::StringArray::fromLines (run.output.trimEnd()).size(), 1) << run.output;
        // The temporary name had no file behind it at the start, so a file here could only come
        // from the command; a refused render must not leave one.
        EXPECT_FALSE (wav.getFile().exists());
    }
}

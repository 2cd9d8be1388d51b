// Loads the built VST3 and LV2 plug-ins through the framework's own hosting code, which drives
// the real plug-in entry points, and checks them as a host sees them.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "DesktopAtoms.h"
#include "FactoryPresets.h"
#include "JuceTestEnvironment.h"
#include "ExpectedParameters.h"

#include <gtest/gtest.h>

#include <array>

#include <atomic>
#include <map>
#include <optional>
#include <cstdlib>
#include <thread>

namespace
{
    bool hasDisplay = false;   // set in main before any test runs

    constexpr const char* lv2Uri = "https://kivosynth.dev/plugins/kivo-synth";

    struct Format
    {
        const char* name;
        std::function<std::unique_ptr<juce::AudioPluginFormat>()> make;
        std::function<juce::String()> identifier;
        std::function<void (juce::AudioPluginFormat&)> prepareSearch;
    };

    std::vector<Format> formats()
    {
        return {
            { "VST3",
              [] { return std::make_unique<juce::VST3PluginFormat>(); },
              [] { return juce::String (KIVO_VST3_BUNDLE); },
              [] (juce::AudioPluginFormat&) {} },
            { "LV2",
              [] { return std::make_unique<juce::LV2PluginFormat>(); },
              [] { return juce::String (lv2Uri); },
              [] (juce::AudioPluginFormat& f) { f.searchPathsForPlugins (juce::FileSearchPath (KIVO_LV2_FOLDER), true, false); } },
        };
    }

    class HostedPlugin : public ::testing::TestWithParam<Format>
    {
    protected:
        std::unique_ptr<juce::AudioPluginInstance> load (double rate = 48000.0, int block = 512)
        {
            const auto& f = GetParam();
            auto format = f.make();
            f.prepareSearch (*format);
            juce::OwnedArray<juce::PluginDescription> found;
            format->findAllTypesForFile (found, f.identifier());

            if (found.isEmpty())
            {
                ADD_FAILURE() << "no plug-in found at " << f.identifier();
                return {};
            }

            description = *found[0];
            juce::String error;
            auto instance = format->createInstanceFromDescription (description, rate, block, error);
            EXPECT_NE (instance, nullptr) << error;
            formatKeeper = std::move (format);
            return instance;
        }

        juce::PluginDescription description;
        std::unique_ptr<juce::AudioPluginFormat> formatKeeper;
    };

    /** Finds a hosted parameter by the plug-in's parameter ID or, failing that, by its name. */
    juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& plugin, const juce::String& id, const juce::String& name)
    {
        for (auto* p : plugin.getParameters())
        {
            if (auto* withId = dynamic_cast<juce::HostedAudioProcessorParameter*> (p))
                if (withId->getParameterID() == id)
                    return p;

            if (p->getName (64) == name)
                return p;
        }

        return nullptr;
    }

    constexpr double ticksPerSecond = 1920.0;   // 960 ticks a quarter note at 120 bpm

    /** Five overlapping notes, timed in whole MIDI-file ticks so that file and host agree. */
    /** One block of processing: LV2 carries parameter changes in both directions inside run(). */
    void processOneBlock (juce::AudioPluginInstance& plugin)
    {
        plugin.setPlayConfigDetails (0, 2, 48000.0, 512);
        plugin.prepareToPlay (48000.0, 512);
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        plugin.processBlock (buffer, midi);
    }

    juce::MidiMessageSequence phraseInTicks()
    {
        juce::MidiMessageSequence s;
        const int notes[] = { 48, 55, 60, 64, 67 };

        for (int i = 0; i < 5; ++i)
        {
            s.addEvent (juce::MidiMessage::noteOn (1, notes[i], (juce::uint8) (60 + 12 * i)), 192.0 * i + 25.0);
            s.addEvent (juce::MidiMessage::noteOff (1, notes[i]), 1152.0 + 96.0 * i);
        }

        s.updateMatchedPairs();
        return s;
    }
}

TEST_P (HostedPlugin, IdentityBusesAndParameters)
{
    auto plugin = load();
    ASSERT_NE (plugin, nullptr);

    EXPECT_EQ (description.name, juce::String ("Kivo Synth"));
    EXPECT_TRUE (description.isInstrument);
    EXPECT_TRUE (plugin->acceptsMidi());
    EXPECT_FALSE (plugin->producesMidi());
    EXPECT_EQ (plugin->getTotalNumInputChannels(), 0);
    EXPECT_EQ (plugin->getTotalNumOutputChannels(), 2);

    for (const auto& e : parametertable::parameters)
    {
        SCOPED_TRACE (e.id);
        auto* p = findParameter (*plugin, e.id, e.name);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p->getName (64), juce::String (e.name));
        // The host sees normalised values: the default's position in the range.
        EXPECT_NEAR (p->getDefaultValue(), e.normalised (e.defaultValue), 1.0e-4);
        EXPECT_NEAR (p->getValue(), p->getDefaultValue(), 1.0e-4);
    }
}

TEST_P (HostedPlugin, RendersExactlyWhatKivoRenders)
{
    constexpr double rate = 48000.0;
    constexpr int block = 256;
    auto plugin = load (rate, block);
    ASSERT_NE (plugin, nullptr);

    const auto dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                         .getChildFile ("kivo-host-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
    dir.createDirectory();
    const auto midiFile = dir.getChildFile ("phrase.mid");
    const auto wavFile = dir.getChildFile ("phrase.wav");

    {
        juce::MidiFile file;
        file.setTicksPerQuarterNote (960);
        auto ticks = phraseInTicks();
        juce::MidiMessageSequence tempo;
        tempo.addEvent (juce::MidiMessage::tempoMetaEvent (500000), 0);
        file.addTrack (tempo);
        file.addTrack (ticks);
        juce::FileOutputStream out (midiFile);
        file.writeTo (out, 1);
    }

    juce::ChildProcess kivo;
    ASSERT_TRUE (kivo.start (juce::StringArray { KIVO_EXECUTABLE, "render", midiFile.getFullPathName(), "-o",
                                                 wavFile.getFullPathName(), "--rate", "48000", "--block", "256",
                                                 "--bits", "32", "--tail", "0.5", "--quiet" }));
    kivo.readAllProcessOutput();
    ASSERT_EQ (kivo.getExitCode(), 0u);

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (wavFile.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    const auto length = (int) reader->lengthInSamples;
    juce::AudioBuffer<float> expected (2, length);
    reader->read (&expected, 0, length, 0, true, true);

    // The same events, at the same sample positions, through the hosted plug-in.
    auto events = phraseInTicks();
    plugin->setPlayConfigDetails (0, 2, rate, block);
    plugin->prepareToPlay (rate, block);
    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    double worst = 0.0;
    int next = 0;

    for (int position = 0; position < length; position += block)
    {
        const auto n = std::min (block, length - position);
        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, n);
        midi.clear();

        for (; next < events.getNumEvents(); ++next)
        {
            const auto& m = events.getEventPointer (next)->message;
            const auto sample = (int) std::llround (m.getTimeStamp() / ticksPerSecond * rate);
            if (sample >= position + n)
                break;
            midi.addEvent (m, sample - position);
        }

        view.clear();
        plugin->processBlock (view, midi);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                worst = std::max (worst, (double) std::abs (view.getSample (c, i) - expected.getSample (c, position + i)));
    }

    plugin->releaseResources();
    dir.deleteRecursively();
    EXPECT_GT (expected.getMagnitude (0, length), 0.05f);
    EXPECT_LE (worst, 1.0e-6);
}

TEST_P (HostedPlugin, StateRestoresEveryParameterAndSavesTheSameBytes)
{
    auto plugin = load();
    ASSERT_NE (plugin, nullptr);

    // Values on each parameter's own grid, away from the defaults.
    for (const auto& setting : parametertable::parameters)
        if (auto* p = findParameter (*plugin, setting.id, setting.name))
            p->setValueNotifyingHost (setting.normalised (setting.otherValue));

    processOneBlock (*plugin);
    juce::MemoryBlock saved;
    plugin->getStateInformation (saved);

    auto fresh = load();
    ASSERT_NE (fresh, nullptr);
    fresh->setStateInformation (saved.getData(), (int) saved.getSize());
    processOneBlock (*fresh);

    for (const auto& setting : parametertable::parameters)
    {
        SCOPED_TRACE (setting.id);
        auto* p = findParameter (*fresh, setting.id, setting.name);
        ASSERT_NE (p, nullptr);
        EXPECT_NEAR (p->getValue(), setting.normalised (setting.otherValue), 1.0e-4);
    }

    juce::MemoryBlock again;
    fresh->getStateInformation (again);
    EXPECT_EQ (again, saved);
}

namespace
{
    /** The host's normalised value for a raw value of a table parameter. */
    float normalisedFor (kivo::params::Index index, float raw)
    {
        const auto& facts = kivo::params::facts (index);
        return (raw - facts.minimum) / (facts.maximum - facts.minimum);
    }

    /** Applies one factory sound as the format's hosts do: a .vstpreset file for VST3, the
        bundle's LV2 preset (offered by the framework's LV2 host as a program) for LV2. */
    bool applyPresetFile (juce::AudioPluginInstance& plugin, const juce::String& format, const juce::File& vst3File,
                          const juce::String& presetName)
    {
        if (format == "VST3")
        {
            struct PresetLoader : juce::ExtensionsVisitor
            {
                juce::MemoryBlock data;
                bool loaded = false;
                void visitVST3Client (const VST3Client& client) override { loaded = client.setPreset (data); }
            } loader;

            if (! vst3File.loadFileAsData (loader.data))
                return false;

            plugin.getExtensions (loader);
            return loader.loaded;
        }

        for (int i = 0; i < plugin.getNumPrograms(); ++i)
            if (plugin.getProgramName (i) == presetName)
            {
                plugin.setCurrentProgram (i);
                return true;
            }

        return false;
    }

    /** The parameter values the plug-in itself holds, read from the saved state it hands its LV2
        host: the wrapper's base64 state property inside the state's Turtle text. */
    std::map<juce::String, float> valuesInLv2State (juce::AudioPluginInstance& plugin)
    {
        juce::MemoryBlock state;
        plugin.getStateInformation (state);
        const auto text = state.toString();
        const auto property = text.indexOf ("StateString>");
        const auto open = text.indexOfChar (property, '"');
        const auto close = text.indexOfChar (open + 1, '"');

        std::map<juce::String, float> values;
        juce::MemoryBlock blob;

        if (property < 0 || open < 0 || close < 0 || ! blob.fromBase64Encoding (text.substring (open + 1, close)))
            return values;

        const auto tree = juce::ValueTree::readFromData (blob.getData(), blob.getSize());

        for (const auto& child : tree)
            values[child["id"].toString()] = (float) child["value"];

        return values;
    }

    void expectValues (juce::AudioPluginInstance& plugin, const kivo::params::Values& values)
    {
        if (plugin.getPluginDescription().pluginFormatName == "LV2")
        {
            // The framework's LV2 host only learns of values that changed inside the plug-in, so
            // its parameter objects may still show what the test set before; the state is exact.
            const auto held = valuesInLv2State (plugin);
            ASSERT_EQ (held.size(), (size_t) kivo::params::count);

            for (int i = 0; i < kivo::params::count; ++i)
            {
                const auto id = kivo::params::idOf ((kivo::params::Index) i);
                const auto expected = values[(size_t) i];
                EXPECT_NEAR (held.at (id), expected, 1.0e-6f * std::max (1.0f, std::abs (expected))) << id;
            }

            return;
        }

        for (int i = 0; i < kivo::params::count; ++i)
        {
            const auto index = (kivo::params::Index) i;
            const auto& facts = kivo::params::facts (index);
            SCOPED_TRACE (std::string (facts.id));
            auto* p = findParameter (plugin, kivo::params::toJuceString (facts.id), kivo::params::toJuceString (facts.name));
            ASSERT_NE (p, nullptr);
            EXPECT_NEAR (p->getValue(), normalisedFor (index, values[(size_t) i]), 2.0e-6f);
        }
    }

    /** Moves every parameter away from the values a preset is about to set, so that each one
        the preset leaves alone shows up. A switch goes to the other position: set to a value
        that rounds to its current one, the plug-in would not report it back. */
    void moveAwayFrom (juce::AudioPluginInstance& plugin, const kivo::params::Values& values)
    {
        for (int i = 0; i < kivo::params::count; ++i)
        {
            const auto index = (kivo::params::Index) i;
            const auto& facts = kivo::params::facts (index);

            if (auto* p = findParameter (plugin, kivo::params::toJuceString (facts.id), kivo::params::toJuceString (facts.name)))
                p->setValueNotifyingHost (facts.kind == kivo::params::Kind::boolean ? 1.0f - values[(size_t) i] : 0.37f);
        }

        processOneBlock (plugin);
    }
}

TEST_P (HostedPlugin, EveryFactoryPresetRestoresItsValues)
{
    auto plugin = load();
    ASSERT_NE (plugin, nullptr);
    const auto bank = kivo::presets::factoryBank();
    ASSERT_FALSE (bank.empty());

    for (const auto& preset : bank)
    {
        SCOPED_TRACE (preset.name);
        moveAwayFrom (*plugin, preset.values);
        const auto file = juce::File (KIVO_VST3_PRESETS).getChildFile (kivo::presets::fileNameFor (preset) + ".vstpreset");
        ASSERT_TRUE (applyPresetFile (*plugin, GetParam().name, file, preset.name));
        processOneBlock (*plugin);
        expectValues (*plugin, preset.values);
    }
}

// What an earlier build (0.1.0) left behind keeps loading to the same sound: for VST3 a preset
// file, for LV2 the state a host kept in its project (written by the framework's LV2 host from the
// LV2 plug-in of that build, which stored the bundle's "Warm Pad" preset).
TEST_P (HostedPlugin, PresetFileFromAnEarlierBuildStillLoads)
{
    auto plugin = load();
    ASSERT_NE (plugin, nullptr);
    // attack .. filterEnvAmount, noiseEnable, noiseLevel, waveform (Saw), voices, detune, stereo
    const kivo::params::Values warmPad { 0.6f, 1.0f, 0.8f, 1.5f, 900.0f, 1.2f, 1.0f, 2.0f, 0.4f, 1.5f, 30.0f,
                                         0.0f, 30.0f, 1.0f, 5.0f, 40.0f, 80.0f };
    const juce::File fixtures (KIVO_FIXTURES);
    const auto vst3 = juce::String (GetParam().name) == "VST3";

    // Saved by the JUCE 7 build (Debian 12) and by the JUCE 8 build (Debian 13).
    using Names = std::array<const char*, 2>;
    const auto names = vst3 ? Names { "Warm Pad-0.1.0.vstpreset", "Warm Pad-0.1.0-juce8.vstpreset" }
                            : Names { "Warm Pad-0.1.0.lv2state.ttl", "Warm Pad-0.1.0-juce8.lv2state.ttl" };

    for (auto* name : names)
    {
        SCOPED_TRACE (name);
        moveAwayFrom (*plugin, warmPad);

        if (vst3)
        {
            ASSERT_TRUE (applyPresetFile (*plugin, "VST3", fixtures.getChildFile (name), {}));
        }
        else
        {
            juce::MemoryBlock hostState;
            ASSERT_TRUE (fixtures.getChildFile (name).loadFileAsData (hostState));
            plugin->setStateInformation (hostState.getData(), (int) hostState.getSize());
        }

        processOneBlock (*plugin);
        expectValues (*plugin, warmPad);
    }
}

// What a player hears through a host: All Sound Off (controller 120) silences a note with a long
// release at once, and unison voices added during a held saw play its pitch (no offset).
TEST_P (HostedPlugin, AllSoundOffSilencesAndAddedUnisonVoicesPlayTheNote)
{
    constexpr int block = 480;   // 10 ms at 48 kHz
    auto plugin = load (48000.0, block);
    ASSERT_NE (plugin, nullptr);

    auto set = [&plugin] (kivo::params::Index index, float raw)
    {
        const auto& facts = kivo::params::facts (index);
        auto* p = findParameter (*plugin, kivo::params::toJuceString (facts.id), kivo::params::toJuceString (facts.name));
        ASSERT_NE (p, nullptr);
        p->setValueNotifyingHost (normalisedFor (index, raw));
    };

    set (kivo::params::release, 3.0f);
    set (kivo::params::sustain, 1.0f);
    set (kivo::params::voices, 1.0f);
    set (kivo::params::cutoff, 20000.0f);
    set (kivo::params::filterEnvAmount, 0.0f);
    plugin->setPlayConfigDetails (0, 2, 48000.0, block);
    plugin->prepareToPlay (48000.0, block);

    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;

    // Mean and RMS of the left channel over a number of blocks, with an event at the start.
    auto run = [&] (int blocks, const std::optional<juce::MidiMessage>& event)
    {
        double sum = 0.0, squares = 0.0;

        for (int b = 0; b < blocks; ++b)
        {
            midi.clear();
            if (b == 0 && event)
                midi.addEvent (*event, 0);

            plugin->processBlock (buffer, midi);

            for (int i = 0; i < block; ++i)
            {
                sum += buffer.getSample (0, i);
                squares += (double) buffer.getSample (0, i) * buffer.getSample (0, i);
            }
        }

        const auto n = (double) blocks * block;
        return std::pair { sum / n, std::sqrt (squares / n) };
    };

    run (50, juce::MidiMessage::noteOn (1, 45, 0.8f));
    const auto [meanOne, rmsOne] = run (50, std::nullopt);
    ASSERT_GT (rmsOne, 0.02);

    set (kivo::params::voices, 7.0f);
    run (10, std::nullopt);
    const auto [meanSeven, rmsSeven] = run (50, std::nullopt);
    EXPECT_LT (std::abs (meanSeven), 0.1 * rmsSeven) << "an oscillator that joined the note stands still";

    run (10, juce::MidiMessage::allSoundOff (1));
    const auto [meanAfter, rmsAfter] = run (30, std::nullopt);
    EXPECT_LT (rmsAfter, 1.0e-3 * rmsSeven);
    juce::ignoreUnused (meanOne, meanAfter);
    plugin->releaseResources();
}

TEST_P (HostedPlugin, EveryProgramTheHostSeesHasAName)
{
    auto plugin = load();
    ASSERT_NE (plugin, nullptr);

    for (int i = 0; i < plugin->getNumPrograms(); ++i)
        EXPECT_FALSE (plugin->getProgramName (i).isEmpty()) << i;
}

TEST_P (HostedPlugin, EditorOpensAndClosesWhileAudioRuns)
{
    // The framework's LV2 host builds plug-in UIs inside a native X11 window of its own, so the
    // LV2 case needs a display.
    if (juce::String (GetParam().name) == "LV2" && ! hasDisplay)
        GTEST_SKIP() << "hosted LV2 UIs need an X display (run under xvfb-run)";

    auto plugin = load (48000.0, 256);
    ASSERT_NE (plugin, nullptr);
    plugin->setPlayConfigDetails (0, 2, 48000.0, 256);
    plugin->prepareToPlay (48000.0, 256);
    std::atomic<bool> running { true };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;

        for (int block = 0; running.load(); ++block)
        {
            midi.clear();
            if (block % 40 == 0)
                midi.addEvent (juce::MidiMessage::noteOn (1, 48 + (block / 40) % 24, 0.8f), 0);
            if (block % 40 == 30)
                midi.addEvent (juce::MidiMessage::allNotesOff (1), 0);

            const juce::ScopedLock lock (plugin->getCallbackLock());
            plugin->processBlock (buffer, midi);
        }
    });

    for (int i = 0; i < 5; ++i)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        // The plug-in's own editor lives inside the host's component; its timers run meanwhile.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (150);
        EXPECT_GT (editor->getWidth(), 0);
        editor.reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    }

    running = false;
    audio.join();
    plugin->releaseResources();
}

INSTANTIATE_TEST_SUITE_P (Formats, HostedPlugin, ::testing::ValuesIn (formats()),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

namespace
{
    [[maybe_unused]] void PrintTo (const Format& f, std::ostream* os) { *os << f.name; }
}

int main (int argc, char** argv)
{
    hasDisplay = createDesktopAtomsOnDisplay();
    return runAllTestsWithJuce (argc, argv);
}

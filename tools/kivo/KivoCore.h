#pragma once

#include "PluginProcessor.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

/** The pieces of the `kivo` command-line tool, kept apart from its argument parsing so that
    tests can drive them directly. Everything here runs on the tool's main thread. */
namespace kivo
{
    /** Bad input from the user: reported as one line on stderr with exit status 2. */
    struct UsageError : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };

    struct TimedEvent
    {
        juce::int64 samplePosition = 0;
        juce::MidiMessage message;
    };

    /** MIDI events placed at sample positions, in playing order. */
    struct Phrase
    {
        std::vector<TimedEvent> events;
        double lastEventSeconds = 0.0;   // time of the file's last event, meta events included
    };

    /** Reads a Standard MIDI File of format 0 or 1: tempo changes applied, tracks merged, every
        channel kept; each event goes to the sample nearest to its time times sampleRate.
        Time and memory grow in proportion to the file's size (see MidiFileReader.h); throws
        UsageError naming the file and what is wrong with it. */
    Phrase loadMidiFile (const juce::File& file, double sampleRate);

    /** The built-in demonstration phrase, about ten seconds with the default tail. */
    Phrase demoPhrase (double sampleRate);

    /** Settings (ID, value) the demo applies before the user's own --set options. */
    std::vector<std::pair<juce::String, juce::String>> demoSettings();

    /** Applies "ID=VALUE" through the parameter, as host automation would. VALUE is either a
        number in the parameter's own units or a text its own text conversion accepts. */
    void applyParameterSetting (juce::AudioProcessor& processor, const juce::String& assignment);
    void applyParameterSetting (juce::AudioProcessor& processor, const juce::String& id, const juce::String& valueText);

    /** A parameter and the normalised value a setting gives it, checked but not yet applied. */
    struct ResolvedSetting
    {
        juce::RangedAudioParameter* parameter = nullptr;
        float normalisedValue = 0.0f;
    };

    /** Checks "ID" and "VALUE" as applyParameterSetting does, without applying; throws UsageError. */
    ResolvedSetting resolveParameterSetting (juce::AudioProcessor& processor, const juce::String& id, const juce::String& valueText);

    /** A parameter change during the render (--at SECONDS:ID=VALUE). */
    struct TimedSetting
    {
        double seconds = 0.0;
        juce::String id, value;
        juce::String text;   // as given, for messages
    };

    /** Parses "SECONDS:ID=VALUE"; throws UsageError on bad syntax or a time that is negative or not
        a number. The ID and value are checked against the processor when rendering starts. */
    TimedSetting parseTimedSetting (const juce::String& text);

    /** Parses a duration: "90m", "3h", "5400s" or plain seconds "5400" (fractions allowed);
        throws UsageError unless it is a positive, finite length. */
    double parseDuration (const juce::String& text);

    /** A duration for people: "45.5 s", "1 h 30 min", "14 d 3 h". */
    juce::String describeDuration (double seconds);

    /** The shortest text that reads back as the same float ("0.1", "0.099999994", "700"). */
    juce::String formatFloat (float value);

    /** The parameter's range as "min to max". */
    juce::String describeRange (const juce::RangedAudioParameter& parameter);

    /** One line per parameter: ID, name, range and default. */
    juce::String listParameters (juce::AudioProcessor& processor);

    struct RenderOptions
    {
        double sampleRate = 48000.0;
        int blockSize = 512;
        int bitsPerSample = 24;   // 16 and 24 are PCM, 32 is IEEE float
        double tailSeconds = 2.0;
        double maxLengthSeconds = 3600.0;           // longer renders are refused before anything is written
        std::vector<TimedSetting> timedSettings;    // applied between samples as the render passes them
        std::function<void (double)> onProgress;   // fraction 0..1, called between blocks; may throw to stop
    };

    struct RenderResult
    {
        juce::int64 frames = 0;
        float peak = 0.0f;           // largest absolute sample value written
        double wallSeconds = 0.0;    // time spent rendering and writing
    };

    /** Checks the numeric options; throws UsageError naming the bad one. */
    void validate (const RenderOptions& options);

    /** Number of frames a render of the phrase produces: round ((last event + tail) * rate). */
    juce::int64 framesFor (const Phrase& phrase, const RenderOptions& options);

    /** Throws UsageError, naming both, when last event + tail exceed options.maxLengthSeconds. */
    void checkLength (const Phrase& phrase, const RenderOptions& options);

    /** Size of the WAV file a render writes: its header and frames x channels x bytes per sample. */
    juce::int64 wavFileBytes (juce::int64 frames, int numChannels, int bitsPerSample);

    /** Bytes an unprivileged user may still write on the file system holding this folder, or
        nothing when it cannot be told. */
    std::optional<juce::int64> freeBytesOnVolume (const juce::File& folder);

    /** Throws UsageError when bytesNeeded exceed bytesFree (nothing when unknown). */
    void checkRoom (const juce::File& output, juce::int64 bytesNeeded, std::optional<juce::int64> bytesFree);

    /** The timed settings checked against the processor and placed on the nearest sample, in
        time order (equal times in the order given). Throws UsageError on an unknown ID, a bad
        value or a time after the end of the render. */
    struct ParameterChange
    {
        juce::int64 samplePosition = 0;
        ResolvedSetting setting;
    };

    std::vector<ParameterChange> resolveTimedSettings (juce::AudioProcessor& processor, const RenderOptions& options,
                                                       juce::int64 totalFrames);

    /** Prepares the processor and renders the phrase block by block through processBlock, as a
        host does, handing every rendered block to `consume`. A block holding a timed setting is
        split there: processBlock runs up to that sample, the parameter changes, the rest follows.
        Throws UsageError for a phrase longer than options.maxLengthSeconds, before rendering. */
    RenderResult render (MORAVEAudioProcessor& processor, const Phrase& phrase, const RenderOptions& options,
                         const std::function<void (const juce::AudioBuffer<float>&)>& consume);

    /** Renders into a WAV file. The length, the timed settings and the room on the target's file
        system are checked first; the file is written beside the target and renamed only on
        success, so a failed render leaves no output behind. */
    RenderResult renderToWav (MORAVEAudioProcessor& processor, const Phrase& phrase,
                              const RenderOptions& options, const juce::File& output);

    /** Loads a state blob (the bytes getStateInformation writes) through setStateInformation.
        Throws UsageError when the file is missing, unreadable or not a readable state. */
    void loadState (juce::AudioProcessor& processor, const juce::File& file);

    /** Writes the processor's state, beside the target first and renamed on success. */
    void saveState (juce::AudioProcessor& processor, const juce::File& file);

    /** "ID value" lines for every parameter a state blob holds. Throws UsageError. */
    juce::String describeState (const juce::File& file);

    /** Throws UsageError unless a file could be created at this path (its folder exists and
        it is not a folder itself). */
    void checkWritableTarget (const juce::File& file);

    /** Renders the plug-in's editor at its real size into a PNG, with notes held while enough
        audio runs through the processor that the spectrum display has a frame to show.
        The PNG is written beside the target and renamed on success. */
    void snapshotEditor (MORAVEAudioProcessor& processor, const std::vector<int>& notes, const juce::File& output);

    /** Peak level as text in dBFS ("-inf" for silence). */
    juce::String peakDbfs (float peak);
}

#pragma once

#include "Phrases.h"
#include "Settings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>
#include <string>
#include <vector>

/** Every check of a render's inputs, in one place: a request goes in, a plan comes out, and the
    render and the writers work from the plan without checking anything again. Main thread. */
namespace kivo
{
    struct RenderOptions
    {
        double sampleRate = 48000.0;                // Hz, 8000 to 384000
        int blockSize = 512;                        // samples per processBlock call, 1 to 8192
        int bitsPerSample = 24;                     // 16 and 24 are PCM, 32 is IEEE float
        double tailSeconds = 2.0;                   // rendered after the last event, 0 to 3600
        double maxLengthSeconds = 3600.0;           // longer renders are refused before anything is written
        std::vector<TimedSetting> timedSettings;    // applied between samples as the render passes them
    };

    /** Everything `kivo render` is asked to do, as the user gave it. */
    struct RenderRequest
    {
        RenderOptions options;
        std::optional<juce::File> input;          // Standard MIDI File; without it, the built-in demo
        juce::File output;                        // the WAV file
        std::string preset;                       // factory sound to start from, or empty
        std::optional<juce::File> stateInput;     // saved state loaded before the settings
        juce::StringArray settings;               // "ID=VALUE", applied last, in order
        std::optional<juce::File> stateOutput;    // where the state goes after the render
    };

    /** A timed setting checked against the processor and placed on the nearest sample. */
    struct ParameterChange
    {
        juce::int64 samplePosition = 0;
        ResolvedSetting setting;
    };

    /** A render with every input checked. Its parameter changes point into the processor it was
        planned with, which is the one to render with. */
    struct RenderPlan
    {
        Phrase phrase;                           // events on their samples at sampleRate
        double sampleRate = 0.0;                 // Hz
        int blockSize = 0;                       // the most samples handed to processBlock at once
        int numChannels = 0;                     // the processor's outputs
        juce::int64 frames = 0;                  // samples per channel
        std::vector<ParameterChange> changes;    // in time order; equal times in the order given

        /** The WAV file of a render to disk: a file can be created there, and its file system
            has room for it. */
        struct WavTarget
        {
            juce::File file;
            int bitsPerSample = 0;
        };

        std::optional<WavTarget> wav;            // none for a render kept in memory
        std::optional<juce::File> stateOutput;   // a file can be created there
    };

    /** Number of frames a render of the phrase produces: round ((last event + tail) * rate). */
    juce::int64 framesFor (const Phrase& phrase, const RenderOptions& options);

    /** Checks everything `kivo render` was given and sets up the processor's sound on the way
        (a factory preset or the demo's patch, then the saved state, then the --set options),
        since those settings are inputs that can be refused like any other. In order: the
        numeric options, the preset, the phrase and its length, the sound, the state and WAV
        targets, the timed settings, the room on the disk; the first problem is thrown as
        UsageError before a byte is written. */
    RenderPlan planRender (juce::AudioProcessor& processor, const RenderRequest& request);

    /** The plan for rendering a phrase the caller holds, with no file involved: the options,
        the length and the timed settings checked as for a request; throws UsageError. */
    RenderPlan planRender (juce::AudioProcessor& processor, const Phrase& phrase, const RenderOptions& options);
}

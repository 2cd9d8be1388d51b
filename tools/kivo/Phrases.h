#pragma once

#include "UsageError.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <utility>
#include <vector>

/** What a render plays: MIDI events on sample positions, from a Standard MIDI File or the
    built-in demo. */
namespace kivo
{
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

    /** The sample nearest to a time in seconds; negative times give 0. Clamped far beyond any
        render kivo allows, so that absurd times stay exact integers. */
    juce::int64 secondsToSample (double seconds, double sampleRate);

    /** Reads a Standard MIDI File of format 0 or 1: tempo changes applied, tracks merged, every
        channel kept; each event goes to the sample nearest to its time times sampleRate.
        Time and memory grow in proportion to the file's size (see MidiFileReader.h); throws
        UsageError naming the file and what is wrong with it. */
    Phrase loadMidiFile (const juce::File& file, double sampleRate);

    /** The built-in demonstration phrase, about ten seconds with the default tail. */
    Phrase demoPhrase (double sampleRate);

    /** Settings (ID, value) the demo applies before the user's own --set options. */
    std::vector<std::pair<juce::String, juce::String>> demoSettings();
}

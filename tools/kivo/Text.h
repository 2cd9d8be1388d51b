#pragma once

#include "UsageError.h"

#include <juce_core/juce_core.h>

#include <optional>

/** Numbers and durations as kivo reads and prints them. */
namespace kivo
{
    /** The whole text (spaces around it aside) as one finite number, or nothing. */
    std::optional<double> parseNumber (const juce::String& text);

    /** Parses a duration: "90m", "3h", "5400s" or plain seconds "5400" (fractions allowed);
        throws UsageError unless it is a positive, finite length. */
    double parseDuration (const juce::String& text);

    /** A duration for people: "45.5 s", "1 h 30 min", "14 d 3 h". */
    juce::String describeDuration (double seconds);

    /** The shortest text that reads back as the same float ("0.1", "0.099999994", "700"). */
    juce::String formatFloat (float value);

    /** Peak level as text in dBFS ("-inf" for silence). */
    juce::String peakDbfs (float peak);
}

#pragma once

#include "UsageError.h"

#include <juce_audio_processors/juce_audio_processors.h>

/** Parameter settings as the user gives them ("ID=VALUE", "SECONDS:ID=VALUE") and the parameter
    listing of `kivo params`. Everything here runs on the tool's main thread, before or between
    the processor's blocks, never inside processBlock. */
namespace kivo
{
    /** A parameter and the normalised value a setting gives it, checked but not yet applied. */
    struct ResolvedSetting
    {
        juce::RangedAudioParameter* parameter = nullptr;
        float normalisedValue = 0.0f;
    };

    /** Checks "ID" and "VALUE" as applyParameterSetting does, without applying; throws UsageError. */
    ResolvedSetting resolveParameterSetting (juce::AudioProcessor& processor, const juce::String& id, const juce::String& valueText);

    /** Checks a number in the parameter's own units as resolveParameterSetting checks one given
        as text; throws UsageError. */
    ResolvedSetting resolveParameterValue (juce::AudioProcessor& processor, const juce::String& id, double value);

    /** Applies "ID=VALUE" through the parameter, as host automation would. VALUE is either a
        number in the parameter's own units or a text its own text conversion accepts. */
    void applyParameterSetting (juce::AudioProcessor& processor, const juce::String& assignment);
    void applyParameterSetting (juce::AudioProcessor& processor, const juce::String& id, const juce::String& valueText);

    /** A parameter change during the render (--at SECONDS:ID=VALUE). */
    struct TimedSetting
    {
        double seconds = 0.0;
        juce::String id, value;
        juce::String text;   // as given, for messages
    };

    /** Parses "SECONDS:ID=VALUE"; throws UsageError on bad syntax or a time that is negative or not
        a number. The ID and value are checked against the processor when the render is planned. */
    TimedSetting parseTimedSetting (const juce::String& text);

    /** The parameter's range as "min to max". */
    juce::String describeRange (const juce::RangedAudioParameter& parameter);

    /** One line per parameter: ID, name, range, unit and default. */
    juce::String listParameters (juce::AudioProcessor& processor);
}

#pragma once

#include "UsageError.h"

#include <juce_audio_processors/juce_audio_processors.h>

/** State files: the bytes getStateInformation writes, as a host saves them with a project.
    Main thread. */
namespace kivo
{
    /** Loads a state blob through setStateInformation. Throws UsageError when the file is
        missing, unreadable or not a readable state. */
    void loadState (juce::AudioProcessor& processor, const juce::File& file);

    /** Writes the processor's state through writeAtomically; throws UsageError. */
    void saveState (juce::AudioProcessor& processor, const juce::File& file);

    /** "ID value" lines for every parameter a state blob holds. Throws UsageError. */
    juce::String describeState (const juce::File& file);
}

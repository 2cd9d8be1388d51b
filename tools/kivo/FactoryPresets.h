#pragma once

#include "ParameterText.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>
#include <vector>

/** The factory sounds: complete sets of the seventeen parameter values with a name, a category and
    a one-line description. They are defined in presets/factory-presets.json and built into the
    program; hosts get them as preset files next to the plug-ins (LV2 presets in the bundle,
    .vstpreset files), so they never touch the plug-in's own program list or saved state. */
namespace kivo::presets
{
    struct Preset
    {
        juce::String name, category, description;
        params::Values values {};   // raw values, in parameter table order
    };

    /** Parses a preset bank (the JSON format of presets/factory-presets.json). Every preset must
        name all seventeen parameters, no other, with values inside their ranges (the waveform by
        its choice text or index); names must be unique. On failure returns nothing and sets
        error to one line naming the preset and the problem. */
    std::optional<std::vector<Preset>> parseBank (const juce::String& json, juce::String& error);

    /** The factory bank built into the program. Parsed on each call: call it outside audio
        processing. A build whose bank does not parse has an empty bank (the tests refuse it). */
    std::vector<Preset> factoryBank();

    /** The preset whose name matches, ignoring case, or nothing. */
    std::optional<Preset> findFactoryPreset (const juce::String& name);

    /** The text as a file or folder name: characters that file systems or hosts dislike replaced. */
    juce::String legalFileName (const juce::String& text);

    /** A file name (without extension) for the preset: its name made legal as a file name. */
    juce::String fileNameFor (const Preset& preset);

    /** Sets every parameter of the processor to the preset's value, as host automation does. */
    void applyPreset (juce::AudioProcessor& processor, const Preset& preset);
}

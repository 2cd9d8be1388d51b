#pragma once

#include "FactoryPresets.h"
#include "PluginProcessor.h"

/** The factory presets as the files hosts and players read: LV2 presets inside the plug-in's
    bundle, one VST3 preset (.vstpreset) per sound, and one state file per sound for the Standalone
    app's "Load a saved state..." and `kivo render --state`. Each carries the plug-in's own saved
    state for the sound, exactly the bytes getStateInformation writes once the preset's values are
    set. */
namespace kivo::presets
{
    /** The saved state of a fresh processor with the preset's values applied. */
    juce::MemoryBlock stateFor (const Preset& preset);

    /** The preset's URI inside the plug-in's LV2 namespace. */
    juce::String lv2PresetUri (const juce::String& pluginUri, const Preset& preset);

    /** Writes every preset into an LV2 bundle: presets.ttl with their states, and one manifest
        entry each (appended to manifest.ttl, which must exist). Returns an error text, or empty. */
    juce::String writeLv2Presets (const std::vector<Preset>& bank, const juce::File& bundle, const juce::String& pluginUri);

    /** The .vstpreset file for the preset: the component state the VST3 wrapper keeps for this
        state, under the plug-in's component class ID (32 hex digits). */
    juce::MemoryBlock vst3PresetFor (const Preset& preset, const juce::String& componentClassId);

    /** The VST3 component class ID of this plug-in, as hosts and preset files spell it. */
    juce::String vst3ComponentClassId();

    /** The extension of a saved state file (the raw getStateInformation bytes), with its dot. */
    inline constexpr const char* stateFileExtension = ".kivostate";

    /** Where the preset's state file lies inside a folder of them: "<Category>/<Name>.kivostate",
        both parts made safe as file names. */
    juce::String stateFilePath (const Preset& preset);

    /** Writes every preset's state file into folder (emptied first, so that no file of a renamed
        or removed preset stays behind). Returns an error text, or empty. */
    juce::String writeStateFiles (const std::vector<Preset>& bank, const juce::File& folder);
}

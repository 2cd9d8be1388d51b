#pragma once

#include "PluginProcessor.h"

#include <vector>

namespace kivo
{
    /** Renders the plug-in's editor at its real size into a PNG, with notes held while enough
        audio runs through the processor that the spectrum display has a frame to show. The
        target and the notes are checked first (UsageError); the PNG goes through
        writeAtomically. Main thread, which here is also the audio and message thread. */
    void snapshotEditor (MORAVEAudioProcessor& processor, const std::vector<int>& notes, const juce::File& output);
}

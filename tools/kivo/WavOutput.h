#pragma once

#include "Render.h"

#include <optional>

/** Renders to WAV files, and the disk checks that come before: the file's size and the room for
    it. Main thread. */
namespace kivo
{
    /** Size of the WAV file a render writes: its header and frames x channels x bytes per sample. */
    juce::int64 wavFileBytes (juce::int64 frames, int numChannels, int bitsPerSample);

    /** Bytes an unprivileged user may still write on the file system holding this folder, or
        nothing when it cannot be told. */
    std::optional<juce::int64> freeBytesOnVolume (const juce::File& folder);

    /** Throws UsageError when bytesNeeded exceed bytesFree (nothing when unknown). */
    void checkRoom (const juce::File& output, juce::int64 bytesNeeded, std::optional<juce::int64> bytesFree);

    /** Renders the plan into its WAV file (plan.wav, which planRender with a request sets),
        through writeAtomically: a failed or interrupted render leaves no output behind. A block
        the disk does not take stops the render at once (UsageError). */
    RenderResult renderToWav (MORAVEAudioProcessor& processor, const RenderPlan& plan, const ProgressCallback& onProgress = {});
}

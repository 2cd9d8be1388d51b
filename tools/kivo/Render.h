#pragma once

#include "PluginProcessor.h"
#include "RenderPlan.h"

#include <functional>

/** The offline render: the processor driven block by block through processBlock, as a host
    drives it, on the tool's main thread (which here is also the audio thread). */
namespace kivo
{
    using BlockConsumer = std::function<void (const juce::AudioBuffer<float>&)>;

    /** Fraction 0..1 of the render done, called between blocks; may throw to stop the render. */
    using ProgressCallback = std::function<void (double)>;

    struct RenderResult
    {
        juce::int64 frames = 0;
        float peak = 0.0f;           // largest absolute sample value rendered
        double wallSeconds = 0.0;    // time spent rendering and consuming the blocks
    };

    /** Prepares the processor and renders the plan's phrase, handing every rendered block to
        `consume`. A block holding a parameter change is split there: processBlock runs up to
        that sample, the parameter changes, the rest follows. The processor must be the one the
        plan was made with. */
    RenderResult render (MORAVEAudioProcessor& processor, const RenderPlan& plan, const BlockConsumer& consume,
                         const ProgressCallback& onProgress = {});

    /** Plans (throwing UsageError for bad options, a phrase longer than options.maxLengthSeconds
        or a bad timed setting) and renders a phrase the caller holds. */
    RenderResult render (MORAVEAudioProcessor& processor, const Phrase& phrase, const RenderOptions& options,
                         const BlockConsumer& consume);
}

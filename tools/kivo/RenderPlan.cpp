/*
 * Turns a request into a RenderPlan before any audio is rendered, refusing bad input with a
 * UsageError. Both forms of planRender check the options and the length, then let layOut fix the
 * frame count and place the timed settings. The form taking a RenderRequest also loads the phrase,
 * sets the sound on the processor and checks the output targets. The plan therefore belongs with
 * the processor it was made for, which carries the sound and owns the parameters the changes refer
 * to.
 */
#include "RenderPlan.h"
#include "AtomicFile.h"
#include "FactoryPresets.h"
#include "StateFiles.h"
#include "Text.h"
#include "WavOutput.h"

#include <algorithm>
#include <cmath>

namespace kivo
{
namespace
{
    void checkOptions (const RenderOptions& options)
    {
        // Written as a negated range because comparisons with NaN are false: NaN fails here, where
        // a test for "too low or too high" would let it through.
        if (! (options.sampleRate >= 8000.0 && options.sampleRate <= 384000.0))
            throw UsageError ("--rate must lie between 8000 and 384000 Hz");

        if (options.blockSize < 1 || options.blockSize > 8192)
            throw UsageError ("--block must lie between 1 and 8192 samples");

        if (options.bitsPerSample != 16 && options.bitsPerSample != 24 && options.bitsPerSample != 32)
            throw UsageError ("--bits must be 16, 24 or 32");

        // One hour of tail is far beyond any release and keeps the frame count sane.
        if (! (options.tailSeconds >= 0.0 && options.tailSeconds <= 3600.0))
            throw UsageError ("--tail must lie between 0 and 3600 seconds");

        if (! (options.maxLengthSeconds > 0.0 && std::isfinite (options.maxLengthSeconds)))
            throw UsageError ("--max-length must be a positive duration");
    }

    void checkLength (const Phrase& phrase, const RenderOptions& options)
    {
        const auto seconds = phrase.lastEventSeconds + options.tailSeconds;

        // A last event at 8.2 s with a tail of 3 s makes 11.2 s, which a limit of 10 s refuses. A
        // NaN length is refused too.
        if (! (seconds <= options.maxLengthSeconds))
            throw UsageError ("the render would last " + describeDuration (seconds).toStdString() + " (last event at "
                              + describeDuration (phrase.lastEventSeconds).toStdString() + " plus the tail), longer than the limit of "
                              + describeDuration (options.maxLengthSeconds).toStdString() + "; raise it with --max-length");
    }

    /** The timed settings checked against the processor and placed on the nearest sample, in
        time order (equal times in the order given). */
    std::vector<ParameterChange> resolveTimedSettings (juce::AudioProcessor& processor, const RenderOptions& options,
                                                       juce::int64 totalFrames)
    {
        std::vector<ParameterChange> changes;

        for (const auto& timed : options.timedSettings)
        {
            const auto position = secondsToSample (timed.seconds, options.sampleRate);

            // A setting exactly at the end is accepted, and render applies it after the last
            // block. For 10 s at 48000 Hz (480000 frames), one at 10 s passes and one at 10.5 s
            // (sample 504000) is refused.
            if (position > totalFrames)
                throw UsageError ("--at " + timed.text.toStdString() + ": " + describeDuration (timed.seconds).toStdString()
                                  + " lies after the end of the render (" + describeDuration ((double) totalFrames / options.sampleRate).toStdString() + ")");

            try
            {
                // Only looks up the parameter and its value; nothing changes on the processor
                // until render reaches the position.
                changes.push_back ({ position, resolveParameterSetting (processor, timed.id, timed.value) });
            }
            catch (const UsageError& e)
            {
                throw UsageError ("--at " + timed.text.toStdString() + ": " + e.what());
            }
        }

        std::stable_sort (changes.begin(), changes.end(),
                          [] (const ParameterChange& a, const ParameterChange& b) { return a.samplePosition < b.samplePosition; });
        return changes;
    }

    /** The block layout, the length and the parameter changes of a plan whose options and
        phrase length have been checked. */
    void layOut (RenderPlan& plan, juce::AudioProcessor& processor, const RenderOptions& options)
    {
        plan.sampleRate = options.sampleRate;
        plan.blockSize = options.blockSize;
        plan.numChannels = processor.getTotalNumOutputChannels();
        // Needs plan.phrase to be filled in already, and must come before the timed settings,
        // which are checked against this frame count.
        plan.frames = framesFor (plan.phrase, options);
        plan.changes = resolveTimedSettings (processor, options, plan.frames);
    }

    std::optional<presets::Preset> findPreset (const RenderRequest& request)
    {
        if (request.preset.empty())
            return std::nullopt;

        // Tested before the lookup, so the conflict is reported even when the preset's name is
        // unknown.
        if (request.stateInput)
            throw UsageError ("--preset and --state both set the whole sound: give only one");

        auto preset = presets::findFactoryPreset (juce::String (request.preset));

        if (! preset)
            throw UsageError ("no factory preset named '" + request.preset + "' (see 'kivo presets')");

        return preset;
    }
}

juce::int64 framesFor (const Phrase& phrase, const RenderOptions& options)
{
    // Adds in seconds and rounds once: 8.2 s plus a tail of 2 s at 44100 Hz gives 449820 frames.
    return secondsToSample (phrase.lastEventSeconds + options.tailSeconds, options.sampleRate);
}

RenderPlan planRender (juce::AudioProcessor& processor, const RenderRequest& request)
{
    const auto& options = request.options;
    checkOptions (options);
    const auto preset = findPreset (request);

    RenderPlan plan;
    plan.phrase = request.input ? loadMidiFile (*request.input, options.sampleRate) : demoPhrase (options.sampleRate);
    checkLength (plan.phrase, options);   // an absurd file is refused before anything else

    // The sound is built in layers, later ones over earlier: a preset or the demo's settings, then
    // a state file, then the single settings. With an input file and no preset, this first layer
    // is skipped and the processor keeps the values it came with.
    if (preset)
        presets::applyPreset (processor, *preset);
    else if (! request.input)
        for (const auto& [id, value] : demoSettings())
            applyParameterSetting (processor, id, value);

    if (request.stateInput)
        loadState (processor, *request.stateInput);

    // Must follow loadState, or the loaded state would override the user's own settings.
    for (const auto& assignment : request.settings)
        applyParameterSetting (processor, assignment);

    if (request.stateOutput)
        checkWritableTarget (*request.stateOutput);

    checkWritableTarget (request.output);
    layOut (plan, processor, options);
    // Needs the frame and channel counts from layOut. 480000 stereo frames at 24 bits take 2880000
    // bytes for the samples alone. The free space is asked of the parent folder, as the output
    // file itself need not exist yet.
    checkRoom (request.output, wavFileBytes (plan.frames, plan.numChannels, options.bitsPerSample),
               freeBytesOnVolume (request.output.getParentDirectory()));

    plan.wav = RenderPlan::WavTarget { request.output, options.bitsPerSample };
    plan.stateOutput = request.stateOutput;
    return plan;
}

RenderPlan planRender (juce::AudioProcessor& processor, const Phrase& phrase, const RenderOptions& options)
{
    checkOptions (options);
    checkLength (phrase, options);

    RenderPlan plan;
    // The plan takes its own copy, so the caller's phrase need not outlive it. This form leaves
    // the processor's sound as the caller set it and gives the plan no output files.
    plan.phrase = phrase;
    layOut (plan, processor, options);
    return plan;
}
}

/*
 * Runs a processor over a plan's frames block by block, feeding it the phrase's MIDI events and
 * the timed parameter changes, and hands each finished block to the consumer. Events and changes
 * are each walked by one index that only moves forward, so both lists must arrive sorted by sample
 * position. The second overload makes the plan itself and then takes the same path.
 */
#include "Render.h"
#include "MidiFileReader.h"

#include <algorithm>

namespace kivo
{
RenderResult render (MORAVEAudioProcessor& processor, const RenderPlan& plan, const BlockConsumer& consume,
                     const ProgressCallback& onProgress)
{
    const auto& events = plan.phrase.events;
    const auto& changes = plan.changes;
    const auto totalFrames = plan.frames;
    const auto numChannels = plan.numChannels;
    const auto blockSize = plan.blockSize;

    // prepareToPlay does not store these in the AudioProcessor base class, so getSampleRate() and
    // getBlockSize() would not report the plan's values without this call.
    processor.setRateAndBufferSizeDetails (plan.sampleRate, blockSize);
    processor.prepareToPlay (plan.sampleRate, blockSize);

    juce::AudioBuffer<float> storage (numChannels, blockSize);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);

    RenderResult result;
    result.frames = totalFrames;
    const auto started = juce::Time::getMillisecondCounterHiRes();
    size_t nextEvent = 0, nextChange = 0;

    const auto applyChangesUpTo = [&] (juce::int64 position)
    {
        // A change at exactly `position` is applied before that sample is rendered; of several for
        // one parameter there, the last stands.
        for (; nextChange < changes.size() && changes[nextChange].samplePosition <= position; ++nextChange)
        {
            auto* parameter = changes[nextChange].setting.parameter;
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost (changes[nextChange].setting.normalisedValue);
            parameter->endChangeGesture();
        }
    };

    for (juce::int64 position = 0; position < totalFrames; position += blockSize)
    {
        const auto numSamples = (int) std::min<juce::int64> (blockSize, totalFrames - position);
        const auto blockEnd = position + numSamples;
        juce::AudioBuffer<float> block (storage.getArrayOfWritePointers(), numChannels, numSamples);

        // The block runs in pieces split at the parameter changes inside it, as host automation does.
        for (auto start = position; start < blockEnd;)
        {
            // Once this returns, the next change lies after `start`, so every piece holds at least
            // one sample and the loop advances. With blocks of 512 and a change at 700, the second
            // block runs as 512 to 699 (188 samples) and 700 to 1023 (324).
            applyChangesUpTo (start);
            auto end = blockEnd;

            if (nextChange < changes.size() && changes[nextChange].samplePosition < blockEnd)
                end = changes[nextChange].samplePosition;

            juce::AudioBuffer<float> piece (storage.getArrayOfWritePointers(), numChannels, (int) (start - position), (int) (end - start));
            midi.clear();

            // Appended in order: MidiBuffer::addEvent would search the buffer for every event.
            while (nextEvent < events.size() && events[nextEvent].samplePosition < end)
            {
                const auto& event = events[nextEvent++];
                // Positions count from the piece, not the block: in a piece starting at 700, an
                // event at 750 goes to 50.
                appendMidiEvent (midi, event.message, (int) std::max<juce::int64> (0, event.samplePosition - start));
            }

            {
                const juce::ScopedLock lock (processor.getCallbackLock());
                processor.processBlock (piece, midi);
            }

            start = end;
        }

        // Measures only the samples just rendered; a short last block leaves older audio behind it
        // in `storage`.
        for (int c = 0; c < numChannels; ++c)
            result.peak = std::max (result.peak, block.getMagnitude (c, 0, numSamples));

        consume (block);

        if (onProgress)
            onProgress ((double) (position + numSamples) / (double) totalFrames);
    }

    applyChangesUpTo (totalFrames);   // those at the very end change nothing heard, but belong in a state saved afterwards
    processor.releaseResources();
    result.wallSeconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
    return result;
}

RenderResult render (MORAVEAudioProcessor& processor, const Phrase& phrase, const RenderOptions& options,
                     const BlockConsumer& consume)
{
    return render (processor, planRender (processor, phrase, options), consume);
}
}

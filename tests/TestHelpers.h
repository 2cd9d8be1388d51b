/*
 * Shared helpers for tests that drive a processor: setting parameters by ID, rendering timed MIDI
 * events into one buffer, and examining the result. render neither prepares the processor nor sets
 * parameters, so a caller does both beforehand as needed.
 */
#pragma once

#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace testhelpers
{
    inline void setParameter (juce::AudioProcessor& processor, const juce::String& id, float value)
    {
        for (auto* p : processor.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
                if (ranged->getParameterID() == id)
                {
                    /* The host-facing setter takes a normalised value, so the plain one is
                       converted first. */
                    ranged->setValueNotifyingHost (ranged->convertTo0to1 (value));
                    return;
                }

        /* Records a failure without ending the test, so the caller carries on with the parameter
           unset. */
        ADD_FAILURE() << "no parameter " << id;
    }

    struct NoteEvent
    {
        /* Counted from the start of the whole render; render subtracts the block's start. */
        int samplePosition;
        juce::MidiMessage message;
    };

    /** Renders totalSamples through processBlock in blocks of blockSize, returning the output. */
    inline juce::AudioBuffer<float> render (MORAVEAudioProcessor& processor, int totalSamples, int blockSize,
                                            const std::vector<NoteEvent>& events)
    {
        juce::AudioBuffer<float> out (2, totalSamples);
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;

        for (int pos = 0; pos < totalSamples; pos += blockSize)
        {
            const auto n = std::min (blockSize, totalSamples - pos);
            /* Shortens the last block without copying: 1000 samples in blocks of 512 give 512,
               then 488. */
            juce::AudioBuffer<float> view (block.getArrayOfWritePointers(), 2, n);
            midi.clear();

            for (const auto& e : events)
                if (e.samplePosition >= pos && e.samplePosition < pos + n)
                    midi.addEvent (e.message, e.samplePosition - pos);

            processor.processBlock (view, midi);

            for (int c = 0; c < 2; ++c)
                out.copyFrom (c, pos, view, c, 0, n);
        }

        return out;
    }

    /** Index of the first sample that is NaN, infinite or subnormal, or -1. */
    inline int firstBadSample (const juce::AudioBuffer<float>& buffer)
    {
        /* Channel 0 is searched completely first, and the index returned does not tell the
           channel. */
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                const auto v = buffer.getSample (c, i);

                if (! std::isfinite (v) || std::fpclassify (v) == FP_SUBNORMAL)
                    return i;
            }

        return -1;
    }

    inline int activeVoices (juce::Synthesiser& synth)
    {
        int n = 0;

        for (int i = 0; i < synth.getNumVoices(); ++i)
            if (synth.getVoice (i)->isVoiceActive())
                ++n;

        return n;
    }
}

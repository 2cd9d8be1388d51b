/*
 * Draws a voice's white noise singly or over a stereo run, both advancing the same generator.
 */
#include "VintageProcessor.h"

//==============================================================================
float VintageProcessor::addAnalogNoise (bool enabled, float level) noexcept
{
    // Returns before drawing, so disabled calls leave the sequence where it was.
    if (! enabled)
        return 0.0f;

    const auto r = random.nextFloat();
    return (2.0f * r - 1.0f) * 0.0003f * level * 100.0f;
}

void VintageProcessor::addNoiseRun (float* left, float* right, const float* amp, int numSamples, float level) noexcept
{
    auto seed = (juce::uint64) random.getSeed();

    for (int i = 0; i < numSamples; ++i)
    {
        const auto noise = nextNoise (seed, level, amp[i]);
        left[i] += noise;
        right[i] += noise;
    }

    // Without this write-back the next draw would repeat this run's noise.
    random.setSeed ((juce::int64) seed);
}

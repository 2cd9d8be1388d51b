#pragma once

// A voice's noise source: juce::Random's generator, and the noise values the voice adds. Audio
// thread only, like the voice that owns it.

#include <juce_core/juce_core.h>

#include <limits>

#include "ExactlyEqual.h"

//==============================================================================
/** White-noise source of one voice. */
class VintageProcessor
{
public:
    /** Zero when disabled, otherwise uniform noise with a peak of 0.03 * level. */
    float addAnalogNoise (bool enabled, float level) noexcept;

    /** Adds addAnalogNoise (true, level) * amp[i] to left[i] and right[i] for each i, the values
        drawn in the same order from the same generator, with its steps inline. */
    void addNoiseRun (float* left, float* right, const float* amp, int numSamples, float level) noexcept;

    void setSeed (juce::int64 seed) noexcept { random.setSeed (seed); }
    juce::int64 getSeed() const noexcept     { return random.getSeed(); }

    /** One step of juce::Random's generator (48-bit linear congruential) and nextFloat, and the
        noise value addAnalogNoise (true, level) * amp makes of it. */
    static float nextNoise (juce::uint64& seed, float level, float amp) noexcept
    {
        seed = (seed * 0x5deece66dULL + 11) & 0xffffffffffffULL;
        auto r = (float) (juce::uint32) (seed >> 16) / 4294967296.0f;   // 2^32
        r = kivo::exactlyEqual (r, 1.0f) ? 1.0f - std::numeric_limits<float>::epsilon() : r;
        return (2.0f * r - 1.0f) * 0.0003f * level * 100.0f * amp;
    }

private:
    juce::Random random;
};

#pragma once

/** The seventeen parameters as hosts must see them, in host order: ID, name, range, default, and
    one more value on the parameter's own grid away from the default. Written out here on purpose,
    apart from the product's own table, so that a slip in that table shows up as a failure. */
namespace parametertable
{
    struct Parameter
    {
        const char* id;
        const char* name;
        float minimum, maximum, defaultValue, otherValue;

        float normalised (float value) const noexcept { return (value - minimum) / (maximum - minimum); }
    };

    inline constexpr Parameter parameters[] = {
        { "attack", "Attack", 0.01f, 5.0f, 0.1f, 1.25f },
        { "decay", "Decay", 0.01f, 5.0f, 0.1f, 2.5f },
        { "sustain", "Sustain", 0.0f, 1.0f, 0.8f, 0.35f },
        { "release", "Release", 0.01f, 5.0f, 0.1f, 0.75f },
        { "cutoff", "Cutoff", 20.0f, 20000.0f, 20000.0f, 1234.0f },
        { "resonance", "Resonance", 0.1f, 10.0f, 1.0f, 2.5f },
        { "filterAttack", "Filter Attack", 0.01f, 5.0f, 0.3f, 0.5f },
        { "filterDecay", "Filter Decay", 0.01f, 5.0f, 0.8f, 1.5f },
        { "filterSustain", "Filter Sustain", 0.0f, 1.0f, 0.3f, 0.6f },
        { "filterRelease", "Filter Release", 0.01f, 5.0f, 0.5f, 2.0f },
        { "filterEnvAmount", "Filter Env Amount", -100.0f, 100.0f, 80.0f, -40.0f },
        { "noiseEnable", "Noise Enable", 0.0f, 1.0f, 0.0f, 1.0f },
        { "noiseLevel", "Noise Level", 0.0f, 100.0f, 30.0f, 65.0f },
        { "waveform", "Waveform", 0.0f, 3.0f, 1.0f, 2.0f },
        { "voices", "Voices", 1.0f, 7.0f, 3.0f, 6.0f },
        { "detune", "Detune", 0.0f, 100.0f, 50.0f, 12.0f },
        { "stereo", "Stereo", 0.0f, 100.0f, 50.0f, 88.0f },
    };
}

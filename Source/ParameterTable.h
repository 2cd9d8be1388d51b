#pragma once

// The seventeen parameters: the one place that states their IDs, names, kinds, ranges, defaults,
// units and choice texts. The processor's layout, its per-block reads, the editor's bindings,
// kivo, the factory presets and the build step that writes the LV2 description all read it.
// Plain C++ with no framework header, so that small build-time generators can include it.

#include <array>
#include <cstddef>
#include <string_view>

namespace kivo::params
{
    enum class Kind
    {
        floating,   // juce::AudioParameterFloat, step 0.01, linear
        boolean,    // juce::AudioParameterBool, raw 0 or 1
        choice,     // juce::AudioParameterChoice, raw value is the index
        integer     // juce::AudioParameterInt, raw value is a whole number
    };

    struct Facts
    {
        std::string_view id;
        std::string_view name;
        Kind kind;
        float minimum, maximum, defaultValue;
        std::string_view unit;                       // what a raw value counts; empty for plain numbers
        std::array<std::string_view, 4> choices {};  // choice texts by index (choice parameters only)
        int numChoices = 0;
    };

    /** Positions in the table, which is also the order in which hosts list the parameters. */
    enum Index : int
    {
        attack, decay, sustain, release,
        cutoff, resonance,
        filterAttack, filterDecay, filterSustain, filterRelease, filterEnvAmount,
        noiseEnable, noiseLevel,
        waveform, voices, detune, stereo,
        count
    };

    inline constexpr std::array<Facts, count> table {{
        { "attack",          "Attack",            Kind::floating, 0.01f, 5.0f,     0.1f,     "s" },
        { "decay",           "Decay",             Kind::floating, 0.01f, 5.0f,     0.1f,     "s" },
        { "sustain",         "Sustain",           Kind::floating, 0.0f,  1.0f,     0.8f,     "level" },
        { "release",         "Release",           Kind::floating, 0.01f, 5.0f,     0.1f,     "s" },
        { "cutoff",          "Cutoff",            Kind::floating, 20.0f, 20000.0f, 20000.0f, "Hz" },
        { "resonance",       "Resonance",         Kind::floating, 0.1f,  10.0f,    1.0f,     "" },
        { "filterAttack",    "Filter Attack",     Kind::floating, 0.01f, 5.0f,     0.3f,     "s" },
        { "filterDecay",     "Filter Decay",      Kind::floating, 0.01f, 5.0f,     0.8f,     "s" },
        { "filterSustain",   "Filter Sustain",    Kind::floating, 0.0f,  1.0f,     0.3f,     "level" },
        { "filterRelease",   "Filter Release",    Kind::floating, 0.01f, 5.0f,     0.5f,     "s" },
        { "filterEnvAmount", "Filter Env Amount", Kind::floating, -100.0f, 100.0f, 80.0f,    "% of 5000 Hz" },
        { "noiseEnable",     "Noise Enable",      Kind::boolean,  0.0f,  1.0f,     0.0f,     "" },
        { "noiseLevel",      "Noise Level",       Kind::floating, 0.0f,  100.0f,   30.0f,    "%" },
        { "waveform",        "Waveform",          Kind::choice,   0.0f,  3.0f,     1.0f,     "",
          { "Sine", "Saw", "Square", "Triangle" }, 4 },
        { "voices",          "Voices",            Kind::integer,  1.0f,  7.0f,     3.0f,     "" },
        { "detune",          "Detune",            Kind::floating, 0.0f,  100.0f,   50.0f,    "%" },
        { "stereo",          "Stereo",            Kind::floating, 0.0f,  100.0f,   50.0f,    "%" },
    }};

    constexpr const Facts& facts (Index index) noexcept { return table[(size_t) index]; }

    /** The table position of an ID, or count when no parameter has it. */
    constexpr Index indexOf (std::string_view id) noexcept
    {
        for (int i = 0; i < count; ++i)
            if (table[(size_t) i].id == id)
                return (Index) i;

        return count;
    }

    /** One raw value per parameter, in table order: a complete sound. */
    using Values = std::array<float, count>;

    constexpr Values defaults() noexcept
    {
        Values values {};

        for (int i = 0; i < count; ++i)
            values[(size_t) i] = table[(size_t) i].defaultValue;

        return values;
    }
}

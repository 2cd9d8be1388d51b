// libFuzzer target: feeds arbitrary bytes to setStateInformation, as a damaged or crafted
// project would, and checks that every parameter stays finite and inside its range.

#include "PluginProcessor.h"

#include <cmath>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // Created once and deliberately never destroyed: the framework's shutdown and the order of
    // static destructors at process exit do not mix.
    static auto* juceInitialiser = new juce::ScopedJuceInitialiser_GUI();
    static auto* processor = new MORAVEAudioProcessor();
    juce::ignoreUnused (juceInitialiser);

    processor->setStateInformation (data, (int) std::min<std::size_t> (size, 1u << 30));

    for (auto* parameter : processor->getParameters())
    {
        const auto value = parameter->getValue();

        if (! std::isfinite (value) || value < 0.0f || value > 1.0f)
            __builtin_trap();
    }

    return 0;
}

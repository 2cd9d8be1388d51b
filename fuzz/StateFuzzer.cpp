// libFuzzer target: feeds arbitrary bytes to setStateInformation, as a damaged or crafted
// project would, and checks that every parameter stays finite and inside its range.

#include "PluginProcessor.h"

#include <cmath>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    static MORAVEAudioProcessor processor;

    processor.setStateInformation (data, (int) std::min<std::size_t> (size, 1u << 30));

    for (auto* parameter : processor.getParameters())
    {
        const auto value = parameter->getValue();

        if (! std::isfinite (value) || value < 0.0f || value > 1.0f)
            __builtin_trap();
    }

    return 0;
}

#pragma once

#include "ParameterTable.h"

#include <juce_core/juce_core.h>

// The parameter table's texts as the framework takes them.
namespace kivo::params
{
    inline juce::String toJuceString (std::string_view text) { return juce::String (text.data(), text.size()); }

    /** The parameter's ID. */
    inline juce::String idOf (Index index) { return toJuceString (facts (index).id); }
}

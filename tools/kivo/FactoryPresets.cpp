/*
 * Turns the JSON preset bank into Preset values and puts such a preset onto a processor. parseBank
 * hands each entry to parsePreset, which has valueFor check the parameter values one at a time;
 * the first problem rejects the whole bank, so a caller gets either a complete bank or an error
 * line. Values are kept as raw floats in parameter table order, and applyPreset converts them to
 * the 0..1 scale. No parsed bank is cached: findFactoryPreset searches one that factoryBank has
 * just parsed.
 */
#include "FactoryPresets.h"
#include "engine/ExactlyEqual.h"

#include <set>

// Generated at configure time from presets/factory-presets.json.
extern const char* const kivoFactoryPresetsJson;

namespace kivo::presets
{
namespace
{
    juce::String text (std::string_view s) { return params::toJuceString (s); }

    /** The value a JSON entry gives a parameter, or nothing when it is not a valid one. */
    std::optional<float> valueFor (const params::Facts& facts, const juce::var& v)
    {
        float value = 0.0f;

        if (v.isString())
        {
            // Text counts for choice parameters only: a quoted "0.5" for a floating parameter is
            // refused, not read as a number.
            if (facts.kind != params::Kind::choice)
                return std::nullopt;

            const auto wanted = v.toString();
            int found = -1;

            for (int c = 0; c < facts.numChoices; ++c)
                if (wanted.equalsIgnoreCase (text (facts.choices[(size_t) c])))
                    found = c;

            if (found < 0)
                return std::nullopt;

            value = (float) found;
        }
        else if (v.isBool())
        {
            // A boolean may also be given as 0 or 1, through the numeric branch below.
            if (facts.kind != params::Kind::boolean)
                return std::nullopt;

            value = (bool) v ? 1.0f : 0.0f;
        }
        else if (v.isInt() || v.isInt64() || v.isDouble())
        {
            const auto d = (double) v;

            if (! std::isfinite (d))
                return std::nullopt;

            value = (float) d;

            // Choices and booleans need whole numbers: 2 passes, 2.5 does not. The test sees the
            // value after its conversion to float, so 2.00000001 has already become 2.
            if (facts.kind != params::Kind::floating && ! kivo::exactlyEqual (value, std::round (value)))
                return std::nullopt;
        }
        else
        {
            return std::nullopt;
        }

        // Both ends are allowed. This holds for every kind, so a choice index past the last choice
        // is refused here if the table's maximum is the last index.
        if (! (value >= facts.minimum && value <= facts.maximum))
            return std::nullopt;

        return value;
    }

    std::optional<Preset> parsePreset (const juce::var& entry, juce::String& error)
    {
        auto* object = entry.getDynamicObject();

        if (object == nullptr)
        {
            error = "a preset entry is not an object";
            return std::nullopt;
        }

        Preset preset;
        preset.name = entry["name"].toString().trim();
        preset.category = entry["category"].toString().trim();
        preset.description = entry["description"].toString().trim();

        if (preset.name.isEmpty() || preset.category.isEmpty() || preset.description.isEmpty())
        {
            error = "preset '" + preset.name + "': name, category and description must not be empty";
            return std::nullopt;
        }

        auto* values = entry["values"].getDynamicObject();

        if (values == nullptr)
        {
            error = "preset '" + preset.name + "': no values object";
            return std::nullopt;
        }

        // Refuses unknown names, which indexOf reports as params::count. The loop after it refuses
        // missing ones, so together they demand exactly the table's set.
        for (const auto& property : values->getProperties())
        {
            if (params::indexOf (property.name.toString().toStdString()) == params::count)
            {
                error = "preset '" + preset.name + "': unknown parameter '" + property.name.toString() + "'";
                return std::nullopt;
            }
        }

        for (int i = 0; i < params::count; ++i)
        {
            const auto& facts = params::table[(size_t) i];
            const juce::Identifier id (text (facts.id));

            if (! values->hasProperty (id))
            {
                error = "preset '" + preset.name + "': no value for '" + text (facts.id) + "'";
                return std::nullopt;
            }

            const auto value = valueFor (facts, values->getProperty (id));

            if (! value)
            {
                error = "preset '" + preset.name + "': bad value for '" + text (facts.id) + "'";
                return std::nullopt;
            }

            preset.values[(size_t) i] = *value;
        }

        return preset;
    }
}

std::optional<std::vector<Preset>> parseBank (const juce::String& json, juce::String& error)
{
    juce::var root;
    const auto result = juce::JSON::parse (json, root);

    if (result.failed())
    {
        error = "not JSON: " + result.getErrorMessage();
        return std::nullopt;
    }

    const auto* entries = root["presets"].getArray();

    if (entries == nullptr)
    {
        error = "no \"presets\" array";
        return std::nullopt;
    }

    std::vector<Preset> bank;
    std::set<juce::String> names;

    for (const auto& entry : *entries)
    {
        auto preset = parsePreset (entry, error);

        if (! preset)
            return std::nullopt;

        // Compared in lower case because findFactoryPreset ignores case: "Warm Pad" and "warm pad"
        // would be the same preset to it.
        if (! names.insert (preset->name.toLowerCase()).second)
        {
            error = "preset name '" + preset->name + "' appears twice";
            return std::nullopt;
        }

        bank.push_back (std::move (*preset));
    }

    return bank;
}

std::vector<Preset> factoryBank()
{
    juce::String error;
    auto bank = parseBank (juce::String::fromUTF8 (kivoFactoryPresetsJson), error);
    return bank ? std::move (*bank) : std::vector<Preset> {};
}

std::optional<Preset> findFactoryPreset (const juce::String& name)
{
    // The loop keeps the temporary bank alive while it runs, and the return copies the preset out
    // of it.
    for (auto& preset : factoryBank())
        if (preset.name.equalsIgnoreCase (name.trim()))
            return preset;

    return std::nullopt;
}

juce::String legalFileName (const juce::String& text)
{
    // The two character lists are matched position by position, nine against nine, so a character
    // added to one needs a partner in the other.
    return juce::File::createLegalFileName (text).replaceCharacters ("/\\:*?\"<>|", "_________");
}

juce::String fileNameFor (const Preset& preset)
{
    return legalFileName (preset.name);
}

void applyPreset (juce::AudioProcessor& processor, const Preset& preset)
{
    // Parameters without an entry in the table keep their values.
    for (auto* p : processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p);

        if (ranged == nullptr)
            continue;

        const auto index = params::indexOf (ranged->getParameterID().toStdString());

        if (index != params::count)
            ranged->setValueNotifyingHost (ranged->convertTo0to1 (preset.values[(size_t) index]));
    }
}
}

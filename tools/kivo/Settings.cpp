/*
 * Turns a parameter setting, given as text or as a number, into a normalised value the processor
 * can take, and prints the parameter table. The resolve functions find the parameter by its ID,
 * check the value and hand back both without changing the processor; applyParameterSetting
 * resolves in the same way and then sets the value. A number is tried before a word. Input that
 * cannot be used is thrown as UsageError before a parameter is touched.
 */
#include "Settings.h"
#include "ParameterText.h"
#include "Text.h"
#include "engine/ExactlyEqual.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kivo
{
namespace
{
    juce::String formatNumber (double value)
    {
        return formatFloat ((float) value);   // every parameter value and range end is a float
    }

    juce::RangedAudioParameter* findParameter (juce::AudioProcessor& processor, const juce::String& id)
    {
        for (auto* p : processor.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
                if (ranged->getParameterID() == id)
                    return ranged;

        return nullptr;
    }

    /** The default as the shortest number that --set turns into exactly the default: "0.1" where
        the normalised round trip makes the float itself 0.099999994. */
    juce::String formatDefault (const juce::RangedAudioParameter& parameter)
    {
        const auto normalised = parameter.getDefaultValue();
        const auto value = parameter.convertFrom0to1 (normalised);

        // Nine significant digits tell any two floats apart, so the search ends there. Each
        // candidate goes through the same conversion as a --set value, and the first that lands on
        // the default's normalised value wins.
        for (int digits = 1; digits <= 9; ++digits)
        {
            char text[64];
            const auto result = std::to_chars (text, text + sizeof (text) - 1, value, std::chars_format::general, digits);
            *result.ptr = '\0';
            const auto candidate = std::strtof (text, nullptr);

            if (kivo::exactlyEqual (parameter.convertTo0to1 (candidate), normalised))
                return formatFloat (candidate);
        }

        return formatFloat (value);
    }
}

namespace
{
    ResolvedSetting resolveNumber (juce::RangedAudioParameter* parameter, const juce::String& id, double value,
                                   const juce::String& shownValue)
    {
        const auto& range = parameter->getNormalisableRange();
        const auto describe = [&] { return "'" + id.toStdString() + "' (range " + describeRange (*parameter).toStdString() + ")"; };

        // Both ends are allowed. The test is written as a negation so that NaN, which fails these
        // comparisons, is refused too.
        if (! (value >= (double) range.start && value <= (double) range.end))
            throw UsageError ("value " + shownValue.toStdString() + " is outside the range of " + describe());

        const bool wholeNumbersOnly = dynamic_cast<juce::AudioParameterChoice*> (parameter) != nullptr
                                   || dynamic_cast<juce::AudioParameterInt*> (parameter) != nullptr
                                   || dynamic_cast<juce::AudioParameterBool*> (parameter) != nullptr;

        // Checked here because convertTo0to1 snaps to a legal step instead of failing: 2.4 for a
        // choice would quietly become 2.
        if (wholeNumbersOnly && std::abs (value - std::round (value)) > 1.0e-9)
            throw UsageError ("value " + shownValue.toStdString() + " is not a whole number for " + describe());

        return { parameter, parameter->convertTo0to1 ((float) value) };
    }

    juce::RangedAudioParameter* existingParameter (juce::AudioProcessor& processor, const juce::String& id)
    {
        auto* parameter = findParameter (processor, id);

        if (parameter == nullptr)
            throw UsageError ("unknown parameter ID '" + id.toStdString() + "' (see 'kivo params')");

        return parameter;
    }
}

ResolvedSetting resolveParameterValue (juce::AudioProcessor& processor, const juce::String& id, double value)
{
    return resolveNumber (existingParameter (processor, id), id, value, formatNumber (value));
}

ResolvedSetting resolveParameterSetting (juce::AudioProcessor& processor, const juce::String& id, const juce::String& valueText)
{
    auto* parameter = existingParameter (processor, id);

    // Numbers come first, so for a choice a number is its index, counted from 0: "2" picks the
    // third entry.
    if (const auto number = parseNumber (valueText))
        return resolveNumber (parameter, id, *number, valueText.trim());

    const auto text = valueText.trim();
    // The conversion from text has no way to report a failure, so words are checked against a list
    // before it runs. Parameters other than choices and switches accept numbers only.
    bool accepted = false;

    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (parameter))
        accepted = choice->choices.contains (text, true);
    else if (dynamic_cast<juce::AudioParameterBool*> (parameter) != nullptr)
        accepted = juce::StringArray { "on", "off", "true", "false", "yes", "no" }.contains (text, true);

    if (! accepted)
        throw UsageError ("cannot read '" + valueText.toStdString() + "' as a value of '" + id.toStdString()
                          + "' (range " + describeRange (*parameter).toStdString() + ")");

    float normalised = 0.0f;

    // The index is looked up without regard to case, as in the check above, so it is never -1
    // here. With choices A, B and C, "b" gives index 1 and a normalised 0.5.
    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (parameter))
        normalised = choice->convertTo0to1 ((float) choice->choices.indexOf (text, true));
    else
        normalised = parameter->getValueForText (text.toLowerCase());

    return { parameter, normalised };
}

void applyParameterSetting (juce::AudioProcessor& processor, const juce::String& assignment)
{
    const auto equals = assignment.indexOfChar ('=');

    // No '=' gives -1 and an empty ID gives 0; both are refused. Only the first '=' splits, so
    // later ones stay in the value.
    if (equals <= 0)
        throw UsageError ("--set expects ID=VALUE, got '" + assignment.toStdString() + "'");

    applyParameterSetting (processor, assignment.substring (0, equals).trim(), assignment.substring (equals + 1));
}

void applyParameterSetting (juce::AudioProcessor& processor, const juce::String& id, const juce::String& valueText)
{
    // Resolving comes before the gesture: if it throws, no gesture is left open and the parameter
    // keeps its value.
    const auto resolved = resolveParameterSetting (processor, id, valueText);
    resolved.parameter->beginChangeGesture();
    resolved.parameter->setValueNotifyingHost (resolved.normalisedValue);
    resolved.parameter->endChangeGesture();
}

TimedSetting parseTimedSetting (const juce::String& text)
{
    const auto colon = text.indexOfChar (':');
    const auto equals = text.indexOfChar ('=');
    const auto expected = "--at expects SECONDS:ID=VALUE (for example 1.5:cutoff=800), got '" + text.toStdString() + "'";

    // In "1.5:cutoff=800" the colon is at 3 and the '=' at 10, leaving "cutoff" between them.
    // "1.5:=800" has its '=' at 4, right after the colon, and is refused, as is a missing sign or
    // a '=' before the colon.
    if (colon <= 0 || equals <= colon + 1)
        throw UsageError (expected);

    TimedSetting setting;
    setting.text = text;
    setting.id = text.substring (colon + 1, equals).trim();
    setting.value = text.substring (equals + 1);
    const auto seconds = parseNumber (text.substring (0, colon));

    if (! seconds)
        throw UsageError (expected);

    if (*seconds < 0.0)
        throw UsageError ("--at " + text.toStdString() + ": the time lies before the start of the render");

    setting.seconds = *seconds;
    return setting;
}

juce::String describeRange (const juce::RangedAudioParameter& parameter)
{
    const auto& range = parameter.getNormalisableRange();
    return formatNumber (range.start) + " to " + formatNumber (range.end);
}

juce::String listParameters (juce::AudioProcessor& processor)
{
    juce::String out;
    // paddedRight never shortens, so a longer entry pushes the columns after it to the right. The
    // widths here and in the row below must stay the same.
    out << juce::String ("ID").paddedRight (' ', 17) << juce::String ("Name").paddedRight (' ', 19)
        << juce::String ("Range").paddedRight (' ', 40) << juce::String ("Unit").paddedRight (' ', 15) << "Default\n";

    for (auto* p : processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p);

        if (ranged == nullptr)
            continue;

        auto range = describeRange (*ranged);
        const auto defaultValue = ranged->convertFrom0to1 (ranged->getDefaultValue());
        auto defaultText = formatDefault (*ranged);

        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (ranged))
        {
            range << " (" << choice->choices.joinIntoString (", ") << ")";
            defaultText << " (" << choice->choices[(int) defaultValue] << ")";
        }
        else if (dynamic_cast<juce::AudioParameterBool*> (ranged) != nullptr)
        {
            range << " (off, on)";
            defaultText << (defaultValue > 0.5f ? " (on)" : " (off)");
        }

        // An ID the table does not know comes back as params::count and is kept from facts(); its
        // unit, like an empty one, is shown as "-".
        const auto index = params::indexOf (ranged->getParameterID().toStdString());
        const auto unit = index == params::count ? juce::String() : params::toJuceString (params::facts (index).unit);

        out << ranged->getParameterID().paddedRight (' ', 17) << ranged->getName (64).paddedRight (' ', 19)
            << range.paddedRight (' ', 40) << (unit.isEmpty() ? juce::String ("-") : unit).paddedRight (' ', 15)
            << defaultText << "\n";
    }

    return out;
}
}

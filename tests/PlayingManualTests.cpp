// The players' manual (docs/playing.md) against the parameter table: its controls table must
// state every parameter's name, ID, range, unit and default as the table does, in the table's
// order, and its prose must describe every control. The table in the manual is written by
// `cmake --build build --target playing-doc`; this reads it back on its own terms.

#include "ParameterText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace params = kivo::params;

namespace
{
    juce::String manual()
    {
        return juce::File (KIVO_SOURCE_DIR).getChildFile ("docs/playing.md").loadFileAsString();
    }

    /** The manual's lines from the table's opening marker to its closing one (both excluded). */
    juce::StringArray tableLines (const juce::String& text)
    {
        const auto lines = juce::StringArray::fromLines (text);
        juce::StringArray inside;
        bool within = false;

        for (const auto& line : lines)
        {
            if (line.startsWith ("<!-- controls table:"))
                within = true;
            else if (line.startsWith ("<!-- end of the controls table"))
                break;
            else if (within)
                inside.add (line);
        }

        return inside;
    }

    /** The text as a number, or nothing unless all of it is one, written as players read numbers
        (digits, a point, a minus sign; no exponent). */
    std::optional<float> number (const juce::String& text)
    {
        const auto s = text.trim().toStdString();

        if (s.empty() || ! text.trim().containsOnly ("-0123456789."))
            return std::nullopt;

        char* end = nullptr;
        const auto value = std::strtof (s.c_str(), &end);

        if (end != s.c_str() + s.size())
            return std::nullopt;

        return value;
    }
}

TEST (PlayingManual, ControlsTableStatesEveryParameterAsTheTableDoes)
{
    const auto lines = tableLines (manual());
    ASSERT_FALSE (lines.isEmpty()) << "docs/playing.md has no controls table between its marker lines";

    std::vector<juce::StringArray> rows;

    for (const auto& line : lines)
    {
        if (! line.startsWith ("|") || line.startsWith ("|---") || line.startsWith ("| Control |"))
            continue;

        juce::StringArray cells;
        cells.addTokens (line.substring (1, line.trimEnd().length() - 1), "|", {});
        cells.trim();
        rows.push_back (cells);
    }

    ASSERT_EQ (rows.size(), (size_t) params::count) << "one row per parameter";

    for (int i = 0; i < params::count; ++i)
    {
        const auto& facts = params::table[(size_t) i];
        const auto& cells = rows[(size_t) i];
        SCOPED_TRACE (params::toJuceString (facts.id));
        ASSERT_EQ (cells.size(), 5) << cells.joinIntoString (" | ");

        EXPECT_EQ (cells[0], params::toJuceString (facts.name));
        EXPECT_EQ (cells[1], "`" + params::toJuceString (facts.id) + "`");
        EXPECT_EQ (cells[3], facts.unit.empty() ? juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x94")) : params::toJuceString (facts.unit));

        const auto& range = cells[2];
        const auto& defaultText = cells[4];

        switch (facts.kind)
        {
            case params::Kind::floating:
            case params::Kind::integer:
            {
                const auto low = number (range.upToFirstOccurrenceOf (" to ", false, false));
                const auto high = number (range.fromFirstOccurrenceOf (" to ", false, false));
                ASSERT_TRUE (low && high) << "range: " << range;
                EXPECT_EQ (*low, facts.minimum);
                EXPECT_EQ (*high, facts.maximum);
                const auto value = number (defaultText);
                ASSERT_TRUE (value) << "default: " << defaultText;
                EXPECT_EQ (*value, facts.defaultValue);
                break;
            }

            case params::Kind::choice:
            {
                juce::StringArray choices;
                for (int c = 0; c < facts.numChoices; ++c)
                    choices.add (params::toJuceString (facts.choices[(size_t) c]));

                EXPECT_EQ (range, choices.joinIntoString (", "));
                EXPECT_EQ (defaultText, choices[(int) facts.defaultValue]);
                break;
            }

            case params::Kind::boolean:
                EXPECT_EQ (range, "off, on");
                EXPECT_EQ (defaultText, facts.defaultValue > 0.5f ? "on" : "off");
                break;
        }
    }
}

TEST (PlayingManual, ProseDescribesEveryControl)
{
    // The prose names each control in bold where it explains it; the table alone is not enough.
    const auto text = manual();
    const auto table = tableLines (text).joinIntoString ("\n");
    const auto prose = text.replace (table, {});

    for (const auto& facts : params::table)
        EXPECT_TRUE (prose.contains ("**" + params::toJuceString (facts.name) + "**")) << facts.name;
}

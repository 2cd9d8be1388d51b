/*
 * Reads numbers and durations from text and formats them for people. parseDuration strips an
 * optional unit letter and leaves the rest to parseNumber, so both accept the same number forms.
 * parseNumber answers bad text with an empty result, parseDuration with a UsageError.
 */
#include "Text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kivo
{
std::optional<double> parseNumber (const juce::String& text)
{
    const auto trimmed = text.trim();

    if (trimmed.isEmpty())
        return std::nullopt;

    const auto utf8 = trimmed.toStdString();
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so an old ERANGE would refuse a good
    // number.
    errno = 0;
    const auto value = std::strtod (utf8.c_str(), &end);

    // Refuses text without a number, trailing characters as in "12x", a size double cannot hold as
    // in "1e999", and "inf" or "nan".
    if (end == utf8.c_str() || *end != '\0' || errno == ERANGE || ! std::isfinite (value))
        return std::nullopt;

    return value;
}

double parseDuration (const juce::String& text)
{
    auto t = text.trim();
    double unit = 1.0;

    if (t.endsWithIgnoreCase ("h"))       { unit = 3600.0; t = t.dropLastCharacters (1); }
    else if (t.endsWithIgnoreCase ("m"))  { unit = 60.0;   t = t.dropLastCharacters (1); }
    else if (t.endsWithIgnoreCase ("s"))  { t = t.dropLastCharacters (1); }

    const auto number = parseNumber (t);

    if (! number || ! (*number > 0.0) || ! std::isfinite (*number * unit))
        throw UsageError ("cannot read '" + text.toStdString() + "' as a duration (for example 90m, 3h, 5400s or 5400)");

    return *number * unit;
}

juce::String describeDuration (double seconds)
{
    if (! std::isfinite (seconds))
        return "forever";

    // 12 is first formatted as "12.0"; the zeros go, then the point. The point keeps the zero of
    // "10.0" before it in place.
    if (seconds < 60.0)
        return juce::String (seconds, seconds < 10.0 ? 3 : 1).trimCharactersAtEnd ("0").trimCharactersAtEnd (".") + " s";

    // The cap keeps llround within 64 bits; 5400 splits into 0 days, 1 hour and 30 minutes.
    const auto whole = (juce::int64) std::llround (std::min (seconds, 1.0e15));
    const auto days = whole / 86400, hours = whole / 3600 % 24, minutes = whole / 60 % 60, secs = whole % 60;
    juce::String out;
    const auto add = [&out] (juce::int64 n, const char* unit) { out << (out.isEmpty() ? "" : " ") << juce::String (n) << " " << unit; };

    if (days > 0)        { add (days, "d");   if (hours > 0) add (hours, "h"); }
    else if (hours > 0)  { add (hours, "h");  if (minutes > 0) add (minutes, "min"); }
    else                 { add (minutes, "min"); if (secs > 0) add (secs, "s"); }

    return out;
}

juce::String formatFloat (float value)
{
    char text[64];
    const auto result = std::to_chars (text, text + sizeof (text), value);
    return juce::String (text, (size_t) (result.ptr - text));
}

juce::String peakDbfs (float peak)
{
    if (peak <= 0.0f)
        return "-inf dBFS";

    return juce::String (20.0 * std::log10 ((double) peak), 1) + " dBFS";
}
}

/*
 * Holds the working parts of the kivo tool: it reads numbers, durations and MIDI files, sets
 * parameters, renders a phrase to a WAV file, loads, saves and lists states, and takes a picture
 * of the editor. Problems are reported by throwing UsageError with a message for the user. For a
 * WAV file, renderToWav does the checks, opens the output and calls render, which drives the
 * processor block by block and hands each finished block back through a callback. Event and change
 * times are sample positions counted from the start. Output files are first written under a
 * temporary name and then moved into place.
 */
#include "KivoCore.h"
#include "MidiFileReader.h"
#include "PluginEditor.h"
#include "engine/ExactlyEqual.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#if JUCE_LINUX || JUCE_MAC || JUCE_BSD
 #include <sys/statvfs.h>
#endif

namespace kivo
{
namespace
{
    /** Strict number parse: the whole text must be one finite number. */
    std::optional<double> parseNumber (const juce::String& text)
    {
        const auto trimmed = text.trim();

        if (trimmed.isEmpty())
            return std::nullopt;

        const auto utf8 = trimmed.toStdString();
        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so a value left by
        // an earlier call would make a good number look bad.
        errno = 0;
        const auto value = std::strtod (utf8.c_str(), &end);

        // In order: nothing was read, something follows the number ("12abc" stops at the a), the
        // number does not fit a double ("1e999"), or the text spelled out "inf" or "nan", which
        // strtod accepts.
        if (end == utf8.c_str() || *end != '\0' || errno == ERANGE || ! std::isfinite (value))
            return std::nullopt;

        return value;
    }

    juce::String formatNumber (double value)
    {
        return formatFloat ((float) value);   // every parameter value and range end is a float
    }

    juce::RangedAudioParameter* findParameter (juce::AudioProcessor& processor, const juce::String& id)
    {
        // The ID must match exactly, including case. Parameters that are not ranged have no range
        // to convert with and are passed over.
        for (auto* p : processor.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
                if (ranged->getParameterID() == id)
                    return ranged;

        return nullptr;
    }

    juce::int64 secondsToSample (double seconds, double sampleRate)
    {
        // Clamped far beyond any render kivo allows, so that absurd times stay exact integers.
        constexpr double latest = 1.0e18;
        // Rounds to the nearest sample: 1.5 s at 44100 Hz is sample 66150. Negative times become
        // 0, and so does NaN, because std::max keeps its first argument when the comparison fails.
        return (juce::int64) std::llround (std::min (latest, std::max (0.0, seconds * sampleRate)));
    }
}

juce::String formatFloat (float value)
{
    // Without a precision, to_chars writes the shortest text that reads back as the same float, so
    // 0.1f gives "0.1" and not "0.100000001". It adds no terminator, hence the explicit length
    // below.
    char text[64];
    const auto result = std::to_chars (text, text + sizeof (text), value);
    return juce::String (text, (size_t) (result.ptr - text));
}

juce::String describeDuration (double seconds)
{
    // Catches NaN as well as infinity, neither of which could be rounded to whole seconds below.
    if (! std::isfinite (seconds))
        return "forever";

    // Zeros are trimmed before the point, and the point stops them: "30.0" becomes "30." and then
    // "30", never "3". Below ten seconds three decimals are kept, so 5.25 gives "5.25 s".
    if (seconds < 60.0)
        return juce::String (seconds, seconds < 10.0 ? 3 : 1).trimCharactersAtEnd ("0").trimCharactersAtEnd (".") + " s";

    // The cap keeps the rounded value within 64 bits for any finite input.
    const auto whole = (juce::int64) std::llround (std::min (seconds, 1.0e15));
    const auto days = whole / 86400, hours = whole / 3600 % 24, minutes = whole / 60 % 60, secs = whole % 60;
    juce::String out;
    const auto add = [&out] (juce::int64 n, const char* unit) { out << (out.isEmpty() ? "" : " ") << juce::String (n) << " " << unit; };

    // At most two neighbouring units are shown and the rest is cut off, not rounded: 3725 s is "1
    // h 2 min", 90061 s is "1 d 1 h". A second unit of zero is left out, so 7200 s is "2 h".
    if (days > 0)        { add (days, "d");   if (hours > 0) add (hours, "h"); }
    else if (hours > 0)  { add (hours, "h");  if (minutes > 0) add (minutes, "min"); }
    else                 { add (minutes, "min"); if (secs > 0) add (secs, "s"); }

    return out;
}

double parseDuration (const juce::String& text)
{
    auto t = text.trim();
    double unit = 1.0;

    // One unit letter at most is removed. "90ms" therefore leaves "90m", which parseNumber
    // refuses, instead of passing as 90 minutes. "3 h" works, since parseNumber trims the space.
    if (t.endsWithIgnoreCase ("h"))       { unit = 3600.0; t = t.dropLastCharacters (1); }
    else if (t.endsWithIgnoreCase ("m"))  { unit = 60.0;   t = t.dropLastCharacters (1); }
    else if (t.endsWithIgnoreCase ("s"))  { t = t.dropLastCharacters (1); }

    const auto number = parseNumber (t);

    // The product is tested too, because a finite number can overflow once the unit is applied:
    // 1e308h would be infinite.
    if (! number || ! (*number > 0.0) || ! std::isfinite (*number * unit))
        throw UsageError ("cannot read '" + text.toStdString() + "' as a duration (for example 90m, 3h, 5400s or 5400)");

    return *number * unit;
}

TimedSetting parseTimedSetting (const juce::String& text)
{
    // The first ':' and the first '=' are the separators. In "1.5:cutoff=800" they stand at 3 and
    // 10, which gives "1.5", "cutoff" and "800".
    const auto colon = text.indexOfChar (':');
    const auto equals = text.indexOfChar ('=');
    const auto expected = "--at expects SECONDS:ID=VALUE (for example 1.5:cutoff=800), got '" + text.toStdString() + "'";

    // indexOfChar returns -1 for a missing character, so these two tests cover missing separators,
    // wrong order, an empty time and an empty ID.
    if (colon <= 0 || equals <= colon + 1)
        throw UsageError (expected);

    TimedSetting setting;
    // The original text is kept so that resolveTimedSettings can quote it in its errors. The ID
    // and the value are not checked until then, as that takes a processor.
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

//==============================================================================
juce::String describeRange (const juce::RangedAudioParameter& parameter)
{
    // These are raw values in the parameter's own scale, not normalised ones.
    const auto& range = parameter.getNormalisableRange();
    return formatNumber (range.start) + " to " + formatNumber (range.end);
}

void applyParameterSetting (juce::AudioProcessor& processor, const juce::String& assignment)
{
    const auto equals = assignment.indexOfChar ('=');

    // Covers both a missing '=' (-1) and nothing in front of it (0). An empty value gets through
    // here and is refused when it is resolved.
    if (equals <= 0)
        throw UsageError ("--set expects ID=VALUE, got '" + assignment.toStdString() + "'");

    applyParameterSetting (processor, assignment.substring (0, equals).trim(), assignment.substring (equals + 1));
}

void applyParameterSetting (juce::AudioProcessor& processor, const juce::String& id, const juce::String& valueText)
{
    // Resolving comes first and may throw, so a bad setting leaves the parameter untouched and no
    // gesture open. The begin and end calls then mark the change as one complete edit for whoever
    // listens to the parameter.
    const auto resolved = resolveParameterSetting (processor, id, valueText);
    resolved.parameter->beginChangeGesture();
    resolved.parameter->setValueNotifyingHost (resolved.normalisedValue);
    resolved.parameter->endChangeGesture();
}

// Only looks up and converts, and changes nothing, so that resolveTimedSettings can check a whole
// list before rendering starts. The returned pointer belongs to the processor, so the result must
// not outlive it.
ResolvedSetting resolveParameterSetting (juce::AudioProcessor& processor, const juce::String& id, const juce::String& valueText)
{
    auto* parameter = findParameter (processor, id);

    if (parameter == nullptr)
        throw UsageError ("unknown parameter ID '" + id.toStdString() + "' (see 'kivo params')");

    const auto& range = parameter->getNormalisableRange();
    const auto describe = [&] { return "'" + id.toStdString() + "' (range " + describeRange (*parameter).toStdString() + ")"; };
    float normalised = 0.0f;

    // A number is tried first, so for a choice parameter a numeric text is taken as the index of a
    // choice, even if a choice label happens to be that number.
    if (const auto number = parseNumber (valueText))
    {
        const auto value = *number;

        // Checked before the conversion to 0..1, so a value outside is reported to the user
        // instead of being clamped to the nearest end.
        if (value < (double) range.start || value > (double) range.end)
            throw UsageError ("value " + valueText.trim().toStdString() + " is outside the range of " + describe());

        const bool wholeNumbersOnly = dynamic_cast<juce::AudioParameterChoice*> (parameter) != nullptr
                                   || dynamic_cast<juce::AudioParameterInt*> (parameter) != nullptr
                                   || dynamic_cast<juce::AudioParameterBool*> (parameter) != nullptr;

        // The tolerance forgives the tiny error of a computed decimal; 2.5 for a choice is
        // refused, not rounded to a neighbour.
        if (wholeNumbersOnly && std::abs (value - std::round (value)) > 1.0e-9)
            throw UsageError ("value " + valueText.trim().toStdString() + " is not a whole number for " + describe());

        normalised = parameter->convertTo0to1 ((float) value);
    }
    else
    {
        // Words are accepted for choices and booleans alone. For other parameters accepted stays
        // false, and the text ends in the error below.
        const auto text = valueText.trim();
        bool accepted = false;

        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (parameter))
            accepted = choice->choices.contains (text, true);
        else if (dynamic_cast<juce::AudioParameterBool*> (parameter) != nullptr)
            accepted = juce::StringArray { "on", "off", "true", "false", "yes", "no" }.contains (text, true);

        if (! accepted)
            throw UsageError ("cannot read '" + valueText.toStdString() + "' as a value of " + describe());

        // A choice is converted through its index in the list, found with the same case-blind
        // comparison that accepted it, so indexOf cannot come back with -1 here. A boolean leaves
        // the reading to the parameter's own text conversion, which is given lower case.
        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (parameter))
            normalised = choice->convertTo0to1 ((float) choice->choices.indexOf (text, true));
        else
            normalised = parameter->getValueForText (text.toLowerCase());
    }

    return { parameter, normalised };
}

namespace
{
    /** The default as the shortest number that --set turns into exactly the default: "0.1" where
        the normalised round trip makes the float itself 0.099999994. */
    juce::String formatDefault (const juce::RangedAudioParameter& parameter)
    {
        const auto normalised = parameter.getDefaultValue();
        const auto value = parameter.convertFrom0to1 (normalised);

        // Tries one significant digit, then two, and so on; the first candidate that normalises to
        // the very same float wins. Nine digits are enough to tell any two floats apart, so more
        // would bring nothing new.
        for (int digits = 1; digits <= 9; ++digits)
        {
            char text[64];
            // One byte is held back for the terminator, which to_chars does not write and strtof
            // needs.
            const auto result = std::to_chars (text, text + sizeof (text) - 1, value, std::chars_format::general, digits);
            *result.ptr = '\0';
            const auto candidate = std::strtof (text, nullptr);

            // The comparison is made on the normalised value because that is what --set stores.
            // The candidate is then written out afresh, so a one-digit "2e+04" is shown as 20000.
            if (kivo::exactlyEqual (parameter.convertTo0to1 (candidate), normalised))
                return formatFloat (candidate);
        }

        // Reached when no candidate survives the conversion there and back; the raw default is
        // then shown in its shortest form.
        return formatFloat (value);
    }
}

juce::String listParameters (juce::AudioProcessor& processor)
{
    // The widths 17, 19, 40 and 15 are repeated for the rows below and must be changed together.
    // Padding does not cut, so a longer cell pushes the rest of its row to the right.
    juce::String out;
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
            // The raw value of a choice parameter is its index, so it picks the label directly.
            defaultText << " (" << choice->choices[(int) defaultValue] << ")";
        }
        else if (dynamic_cast<juce::AudioParameterBool*> (ranged) != nullptr)
        {
            range << " (off, on)";
            defaultText << (defaultValue > 0.5f ? " (on)" : " (off)");
        }

        // Units come from the parameter table, not from the processor. A parameter the table does
        // not know, or one with an empty unit, gets "-".
        const auto index = params::indexOf (ranged->getParameterID().toStdString());
        const auto unit = index == params::count ? juce::String() : params::toJuceString (params::facts (index).unit);

        out << ranged->getParameterID().paddedRight (' ', 17) << ranged->getName (64).paddedRight (' ', 19)
            << range.paddedRight (' ', 40) << (unit.isEmpty() ? juce::String ("-") : unit).paddedRight (' ', 15)
            << defaultText << "\n";
    }

    return out;
}

//==============================================================================
Phrase loadMidiFile (const juce::File& file, double sampleRate)
{
    const auto path = file.getFullPathName().toStdString();

    if (! file.existsAsFile())
        throw UsageError (file.isDirectory() ? "input '" + path + "' is a directory"
                                             : "input file '" + path + "' does not exist");

    // Tested on the reported size first, so that a huge file is turned away without being read.
    if ((std::uint64_t) file.getSize() > maxMidiFileBytes)
        throw UsageError ("'" + path + "' is " + std::to_string (file.getSize() / (1024 * 1024)) + " MiB, larger than the "
                          + std::to_string (maxMidiFileBytes / (1024 * 1024)) + " MiB a MIDI file may take here");

    juce::FileInputStream stream (file);
    juce::MemoryBlock bytes;

    if (! stream.openedOk())
        throw UsageError ("cannot read input file '" + path + "': " + stream.getStatus().getErrorMessage().toStdString());

    // Asks for one byte more than is allowed. A file that grew since the size test, or whose
    // reported size was too small, then shows itself by exceeding the limit, and memory use stays
    // bounded.
    stream.readIntoMemoryBlock (bytes, (ssize_t) maxMidiFileBytes + 1);

    if (bytes.getSize() > maxMidiFileBytes)
        throw UsageError ("'" + path + "' is larger than the " + std::to_string (maxMidiFileBytes / (1024 * 1024))
                          + " MiB a MIDI file may take here");

    try
    {
        return parseMidiFile (static_cast<const std::uint8_t*> (bytes.getData()), bytes.getSize(), sampleRate);
    }
    catch (const UsageError& e)
    {
        // The parser gets bytes and no file name, so the path is added to its message here.
        throw UsageError ("cannot render '" + path + "': " + e.what());
    }
}

Phrase demoPhrase (double sampleRate)
{
    // Start and length are in seconds, and velocity runs from 0 to 1, the scale of the float form
    // of MidiMessage::noteOn.
    struct Note { double start, length; int note; float velocity; };

    // A minor progression held under a short melody: long chords show unison and the filter
    // sweep, the gaps between them the releases. 120 bpm, one beat = 0.5 s.
    static constexpr Note notes[] = {
        { 0.0, 1.8, 45, 0.55f }, { 0.0, 1.8, 57, 0.45f }, { 0.0, 1.8, 60, 0.45f }, { 0.0, 1.8, 64, 0.45f },
        { 2.0, 1.8, 41, 0.55f }, { 2.0, 1.8, 57, 0.45f }, { 2.0, 1.8, 60, 0.45f }, { 2.0, 1.8, 65, 0.45f },
        { 4.0, 1.8, 48, 0.55f }, { 4.0, 1.8, 55, 0.45f }, { 4.0, 1.8, 60, 0.45f }, { 4.0, 1.8, 64, 0.45f },
        { 6.0, 1.8, 43, 0.55f }, { 6.0, 1.8, 55, 0.45f }, { 6.0, 1.8, 59, 0.45f }, { 6.0, 1.8, 62, 0.45f },
        { 0.5, 0.4, 76, 0.6f }, { 1.0, 0.4, 74, 0.45f }, { 1.5, 0.4, 72, 0.5f },
        { 2.5, 0.4, 72, 0.6f }, { 3.0, 0.4, 69, 0.45f }, { 3.5, 0.4, 72, 0.5f },
        { 4.5, 0.9, 79, 0.65f }, { 5.5, 0.4, 76, 0.45f },
        { 6.5, 0.4, 74, 0.6f }, { 7.0, 0.4, 71, 0.45f }, { 7.5, 0.4, 67, 0.5f },
        { 8.0, 0.2, 45, 0.6f }, { 8.0, 0.2, 57, 0.6f }, { 8.0, 0.2, 64, 0.6f }, { 8.0, 0.2, 69, 0.6f },
    };

    Phrase phrase;

    for (const auto& n : notes)
    {
        phrase.events.push_back ({ secondsToSample (n.start, sampleRate), juce::MidiMessage::noteOn (1, n.note, n.velocity) });
        phrase.events.push_back ({ secondsToSample (n.start + n.length, sampleRate), juce::MidiMessage::noteOff (1, n.note) });
        // Ends up as 8.2 s, the release of the closing chord; the length of the render is counted
        // from there.
        phrase.lastEventSeconds = std::max (phrase.lastEventSeconds, n.start + n.length);
    }

    // The events were added note by note, each on followed by its off, but render walks the list
    // once from front to back and needs it in time order. The stable sort keeps notes that start
    // together in the order of the table.
    std::stable_sort (phrase.events.begin(), phrase.events.end(),
                      [] (const TimedEvent& a, const TimedEvent& b) { return a.samplePosition < b.samplePosition; });
    return phrase;
}

std::vector<std::pair<juce::String, juce::String>> demoSettings()
{
    using namespace params;
    // Pairs of ID and value text, the form in which applyParameterSetting takes them. Parameters
    // that are not listed are left as the processor has them.
    return { { idOf (attack), "0.02" },       { idOf (decay), "0.4" },          { idOf (sustain), "0.7" },
             { idOf (release), "1.2" },       { idOf (cutoff), "300" },         { idOf (resonance), "3.5" },
             { idOf (filterAttack), "0.6" },  { idOf (filterDecay), "1.5" },    { idOf (filterSustain), "0.25" },
             { idOf (filterRelease), "1" },   { idOf (filterEnvAmount), "70" }, { idOf (voices), "5" },
             { idOf (detune), "35" },         { idOf (stereo), "80" } };
}

//==============================================================================
void validate (const RenderOptions& options)
{
    // The range is tested for being inside and then negated, so NaN is refused too; a plain "below
    // or above" test would let it through. The tail and the length limit are tested in the same
    // way.
    if (! (options.sampleRate >= 8000.0 && options.sampleRate <= 384000.0))
        throw UsageError ("--rate must lie between 8000 and 384000 Hz");

    if (options.blockSize < 1 || options.blockSize > 8192)
        throw UsageError ("--block must lie between 1 and 8192 samples");

    if (options.bitsPerSample != 16 && options.bitsPerSample != 24 && options.bitsPerSample != 32)
        throw UsageError ("--bits must be 16, 24 or 32");

    // One hour of tail is far beyond any release and keeps the frame count sane.
    if (! (options.tailSeconds >= 0.0 && options.tailSeconds <= 3600.0))
        throw UsageError ("--tail must lie between 0 and 3600 seconds");

    if (! (options.maxLengthSeconds > 0.0 && std::isfinite (options.maxLengthSeconds)))
        throw UsageError ("--max-length must be a positive duration");
}

juce::int64 framesFor (const Phrase& phrase, const RenderOptions& options)
{
    // The render and the free-space check both take their length from here, so they agree to the
    // frame. With the last event at 8.2 s and a tail of 2 s, 48000 Hz gives 489600 frames.
    return secondsToSample (phrase.lastEventSeconds + options.tailSeconds, options.sampleRate);
}

void checkLength (const Phrase& phrase, const RenderOptions& options)
{
    const auto seconds = phrase.lastEventSeconds + options.tailSeconds;

    // A render of exactly the limit passes. validate has already made sure that the limit is
    // finite, so an endless phrase is stopped here.
    if (! (seconds <= options.maxLengthSeconds))
        throw UsageError ("the render would last " + describeDuration (seconds).toStdString() + " (last event at "
                          + describeDuration (phrase.lastEventSeconds).toStdString() + " plus the tail), longer than the limit of "
                          + describeDuration (options.maxLengthSeconds).toStdString() + "; raise it with --max-length");
}

juce::int64 wavFileBytes (juce::int64 frames, int numChannels, int bitsPerSample)
{
    // The header JUCE writes: RIFF or RF64 with its ds64 chunk, fmt (extensible), fact, data;
    // 512 bytes cover it with room to spare.
    constexpr juce::int64 headerBytes = 512;
    // Ten seconds of stereo at 48000 Hz and 24 bits: 480000 * 2 * 3 + 512 = 2880512 bytes. The
    // division comes first and is exact because validate admits only 16, 24 and 32 bits.
    return headerBytes + frames * numChannels * (bitsPerSample / 8);
}

std::optional<juce::int64> freeBytesOnVolume (const juce::File& folder)
{
   #if JUCE_LINUX || JUCE_MAC || JUCE_BSD
    struct statvfs info {};

    if (statvfs (folder.getFullPathName().toRawUTF8(), &info) != 0)
        return std::nullopt;

    // f_bavail counts the blocks an ordinary user may take, without those reserved for the system.
    // Its unit is f_frsize, with f_bsize used where that is zero. The product is formed in double,
    // where it cannot wrap, and capped so that the conversion back to 64 bits stays in range.
    const auto blocks = (double) info.f_bavail * (double) (info.f_frsize != 0 ? info.f_frsize : info.f_bsize);
    return (juce::int64) std::min (blocks, (double) std::numeric_limits<juce::int64>::max() / 2);
   #else
    // JUCE returns 0 when it cannot tell, so 0 is passed on as "not known" instead of as a full
    // disk.
    const auto bytes = folder.getBytesFreeOnVolume();
    return bytes > 0 ? std::optional<juce::int64> (bytes) : std::nullopt;
   #endif
}

void checkRoom (const juce::File& output, juce::int64 bytesNeeded, std::optional<juce::int64> bytesFree)
{
    // Unknown free space does not stop the render; a shortage then shows up as a failed write. An
    // exact fit is let through.
    if (bytesFree && bytesNeeded > *bytesFree)
        throw UsageError ("not enough room for '" + output.getFullPathName().toStdString() + "': the WAV file takes "
                          + juce::File::descriptionOfSizeInBytes (bytesNeeded).toStdString() + ", its file system has "
                          + juce::File::descriptionOfSizeInBytes (*bytesFree).toStdString() + " free");
}

std::vector<ParameterChange> resolveTimedSettings (juce::AudioProcessor& processor, const RenderOptions& options,
                                                   juce::int64 totalFrames)
{
    std::vector<ParameterChange> changes;

    for (const auto& timed : options.timedSettings)
    {
        const auto position = secondsToSample (timed.seconds, options.sampleRate);

        // A change exactly at the end is accepted, and render applies it after its last block.
        // Both sides are in samples, so rounding cannot put a time at the very end past it.
        if (position > totalFrames)
            throw UsageError ("--at " + timed.text.toStdString() + ": " + describeDuration (timed.seconds).toStdString()
                              + " lies after the end of the render (" + describeDuration ((double) totalFrames / options.sampleRate).toStdString() + ")");

        try
        {
            changes.push_back ({ position, resolveParameterSetting (processor, timed.id, timed.value) });
        }
        catch (const UsageError& e)
        {
            // Puts the whole --at text in front, since the inner message names only the ID or
            // value and several settings may have been given.
            throw UsageError ("--at " + timed.text.toStdString() + ": " + e.what());
        }
    }

    // render applies the changes with an index that only moves forward, so they must be in time
    // order. Being stable, the sort lets the one given last win when two set the same parameter at
    // the same sample.
    std::stable_sort (changes.begin(), changes.end(),
                      [] (const ParameterChange& a, const ParameterChange& b) { return a.samplePosition < b.samplePosition; });
    return changes;
}

RenderResult render (MORAVEAudioProcessor& processor, const Phrase& phrase, const RenderOptions& options,
                     const std::function<void (const juce::AudioBuffer<float>&)>& consume)
{
    // Repeated here although renderToWav has done the same, because render can also be called on
    // its own.
    validate (options);
    checkLength (phrase, options);

    const auto totalFrames = framesFor (phrase, options);
    const auto numChannels = processor.getTotalNumOutputChannels();
    // Resolved before the processor is prepared, so a bad setting throws while nothing has been
    // started.
    const auto changes = resolveTimedSettings (processor, options, totalFrames);

    // prepareToPlay does not record the rate and block size in the AudioProcessor base class, so
    // they are set first for code that asks the processor for them.
    processor.setRateAndBufferSizeDetails (options.sampleRate, options.blockSize);
    processor.prepareToPlay (options.sampleRate, options.blockSize);

    juce::AudioBuffer<float> storage (numChannels, options.blockSize);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);

    RenderResult result;
    result.frames = totalFrames;
    // Timing begins after preparation, and it includes the time spent in consume, which for
    // renderToWav is the writing of the file.
    const auto started = juce::Time::getMillisecondCounterHiRes();
    size_t nextEvent = 0, nextChange = 0;

    // Applies the changes due at or before the position and moves nextChange past them, so each
    // change is made once.
    const auto applyChangesUpTo = [&] (juce::int64 position)
    {
        for (; nextChange < changes.size() && changes[nextChange].samplePosition <= position; ++nextChange)
        {
            auto* parameter = changes[nextChange].setting.parameter;
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost (changes[nextChange].setting.normalisedValue);
            parameter->endChangeGesture();
        }
    };

    for (juce::int64 position = 0; position < totalFrames; position += options.blockSize)
    {
        // The last block may be short: 1000 frames in blocks of 512 run as 512 and 488.
        const auto numSamples = (int) std::min<juce::int64> (options.blockSize, totalFrames - position);
        const auto blockEnd = position + numSamples;
        // Refers to the memory of storage without copying it, so what the pieces below write
        // appears in this block.
        juce::AudioBuffer<float> block (storage.getArrayOfWritePointers(), numChannels, numSamples);

        // The block runs in pieces split at the parameter changes inside it, as host automation does.
        for (auto start = position; start < blockEnd;)
        {
            // Must come before the end of the piece is chosen. Once the changes due at start are
            // made, the next one lies later than start, so no piece is empty and the loop moves
            // on. A change at sample 100 of a 512-sample block gives pieces of 100 and 412
            // samples.
            applyChangesUpTo (start);
            auto end = blockEnd;

            if (nextChange < changes.size() && changes[nextChange].samplePosition < blockEnd)
                end = changes[nextChange].samplePosition;

            juce::AudioBuffer<float> piece (storage.getArrayOfWritePointers(), numChannels, (int) (start - position), (int) (end - start));
            midi.clear();

            // Appended in order: MidiBuffer::addEvent would search the buffer for every event.
            while (nextEvent < phrase.events.size() && phrase.events[nextEvent].samplePosition < end)
            {
                // Offsets count from the start of the piece, not of the block: an event at 130 in
                // a piece that begins at 100 gets 30. Events at or past the last frame are not
                // sent, so with a tail of 0 the final note-off is left out.
                const auto& event = phrase.events[nextEvent++];
                appendMidiEvent (midi, event.message, (int) std::max<juce::int64> (0, event.samplePosition - start));
            }

            {
                // Held around processBlock as plug-in wrappers do, and released between pieces so
                // that other code waiting for this lock gets its turn.
                const juce::ScopedLock lock (processor.getCallbackLock());
                processor.processBlock (piece, midi);
            }

            start = end;
        }

        for (int c = 0; c < numChannels; ++c)
            result.peak = std::max (result.peak, block.getMagnitude (c, 0, numSamples));

        // The samples are overwritten by the next block, so consume has to use or copy them before
        // it returns.
        consume (block);

        // Reaches exactly 1 with the last block. A render of no frames never enters the loop, so
        // there is no division by zero.
        if (options.onProgress)
            options.onProgress ((double) (position + numSamples) / (double) totalFrames);
    }

    applyChangesUpTo (totalFrames);   // those at the very end change nothing heard, but belong in a state saved afterwards
    processor.releaseResources();
    result.wallSeconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
    return result;
}

RenderResult renderToWav (MORAVEAudioProcessor& processor, const Phrase& phrase,
                          const RenderOptions& options, const juce::File& output)
{
    validate (options);
    checkLength (phrase, options);

    const auto path = output.getFullPathName().toStdString();
    // Comes first because the free-space check further down asks about the parent folder, which
    // has to exist for that.
    checkWritableTarget (output);

    // Everything that can be checked is checked before a byte is written.
    resolveTimedSettings (processor, options, framesFor (phrase, options));
    checkRoom (output, wavFileBytes (framesFor (phrase, options), processor.getTotalNumOutputChannels(), options.bitsPerSample),
               freeBytesOnVolume (output.getParentDirectory()));

    // The temporary file lies in the folder of the output, so the final move stays on one file
    // system. Until that move, an existing output keeps its old content.
    juce::TemporaryFile temp (output, juce::TemporaryFile::useHiddenFile);
    std::unique_ptr<juce::AudioFormatWriter> writer;

    {
        auto stream = std::make_unique<juce::FileOutputStream> (temp.getFile());

        if (! stream->openedOk())
            throw UsageError ("cannot write '" + path + "': " + stream->getStatus().getErrorMessage().toStdString());

        juce::WavAudioFormat wav;
        // The writer gets a plain pointer while the unique_ptr still owns the stream. If no writer
        // can be made, the stream is closed and freed here; ownership is given up only after the
        // null test.
        writer.reset (wav.createWriterFor (stream.get(), options.sampleRate,
                                           (unsigned int) processor.getTotalNumOutputChannels(),
                                           options.bitsPerSample, {}, 0));

        if (writer == nullptr)
            throw UsageError ("cannot create a WAV writer for '" + path + "'");

        stream.release();   // the writer owns the stream now
    }

    // A failed write (the disk filled up after all) stops the render at once; the temporary file
    // is removed as the exception leaves.
    const auto result = render (processor, phrase, options, [&] (const juce::AudioBuffer<float>& block)
    {
        if (! writer->writeFromAudioSampleBuffer (block, 0, block.getNumSamples()))
            throw UsageError ("writing '" + path + "' failed (disk full?)");
    });

    writer.reset();   // flushes and finalises the header

    // Taking off the 512 leaves the bytes of the samples alone, and a complete file is larger than
    // that by its real header. The number has to match headerBytes in wavFileBytes. The test needs
    // the writer closed, since until then some bytes may not have reached the file.
    if (temp.getFile().getSize() < wavFileBytes (result.frames, processor.getTotalNumOutputChannels(), options.bitsPerSample) - 512)
        throw UsageError ("writing '" + path + "' failed (disk full?)");

    if (! temp.overwriteTargetFileWithTemporary())
        throw UsageError ("cannot move the rendered file into place at '" + path + "'");

    return result;
}

//==============================================================================
namespace
{
    juce::MemoryBlock readStateFile (const juce::File& file)
    {
        const auto path = file.getFullPathName().toStdString();

        if (file.isDirectory())
            throw UsageError ("state '" + path + "' is a directory");

        if (! file.existsAsFile())
            throw UsageError ("state file '" + path + "' does not exist");

        // A saved state is a few hundred bytes; anything near this size is not one.
        constexpr juce::int64 maxStateBytes = 16 * 1024 * 1024;

        // Tested before loading, so an oversized file costs no memory; the limit also keeps the
        // size within the int that the callers convert it to.
        if (file.getSize() > maxStateBytes)
            throw UsageError ("'" + path + "' is too large to be a Kivo Synth state");

        juce::MemoryBlock block;

        if (! file.loadFileAsData (block))
            throw UsageError ("cannot read state file '" + path + "'");

        return block;
    }

    juce::ValueTree readStateTree (const juce::File& file, const juce::MemoryBlock& block)
    {
        // The file is used for the error message only; the tree comes from the bytes already read.
        auto tree = MORAVEAudioProcessor::readStateTree (block.getData(), (int) block.getSize());

        if (! tree.isValid())
            throw UsageError ("'" + file.getFullPathName().toStdString()
                              + "' is not a readable Kivo Synth state (empty, truncated or damaged)");

        return tree;
    }
}

void loadState (juce::AudioProcessor& processor, const juce::File& file)
{
    const auto block = readStateFile (file);
    // The tree itself is dropped: this call is here to throw on damaged data. setStateInformation
    // returns nothing, so a failure inside it could not be reported to the user.
    readStateTree (file, block);
    processor.setStateInformation (block.getData(), (int) block.getSize());
}

void checkWritableTarget (const juce::File& file)
{
    const auto path = file.getFullPathName().toStdString();

    // An existing file is fine and will be replaced. Nothing is created here, so a folder without
    // write permission is noticed only when the writing starts.
    if (file.isDirectory())
        throw UsageError ("output '" + path + "' is a directory");

    if (! file.getParentDirectory().isDirectory())
        throw UsageError ("cannot write '" + path + "': its folder does not exist");
}

void saveState (juce::AudioProcessor& processor, const juce::File& file)
{
    checkWritableTarget (file);
    juce::MemoryBlock block;
    processor.getStateInformation (block);

    juce::TemporaryFile temp (file, juce::TemporaryFile::useHiddenFile);

    // The order matters: the target is replaced only if all the data was written, so after a
    // failed write the earlier state file is still there.
    if (! temp.getFile().replaceWithData (block.getData(), block.getSize()) || ! temp.overwriteTargetFileWithTemporary())
        throw UsageError ("cannot write state file '" + file.getFullPathName().toStdString() + "'");
}

namespace
{
    /** A stored parameter value: the float it holds in its shortest form. */
    juce::String describeValue (const juce::var& value)
    {
        if (value.isDouble() || value.isInt() || value.isInt64())
        {
            const auto number = (double) value;

            // Numbers beyond the range of a float are not converted, as that conversion would be
            // undefined; they fall through and are printed as stored, like text.
            if (std::isfinite (number) && std::abs (number) <= (double) std::numeric_limits<float>::max())
                return formatFloat ((float) number);
        }

        return value.toString();
    }
}

juce::String describeState (const juce::File& file)
{
    const auto block = readStateFile (file);
    const auto tree = readStateTree (file, block);
    juce::String out;

    // Lists the entries in the order of the file, with nothing added from the processor's own
    // parameters. Children without an id are skipped, and one without a value is still shown.
    for (const auto& child : tree)
        if (child.hasProperty ("id"))
            out << child["id"].toString() << " " << (child.hasProperty ("value") ? describeValue (child["value"]) : "(no value)") << "\n";

    if (out.isEmpty())
        throw UsageError ("'" + file.getFullPathName().toStdString() + "' holds a value tree but no parameters");

    return out;
}

void snapshotEditor (MORAVEAudioProcessor& processor, const std::vector<int>& notes, const juce::File& output)
{
    checkWritableTarget (output);

    for (const auto note : notes)
        if (note < 0 || note > 127)
            throw UsageError ("--note " + std::to_string (note) + " is not a MIDI note number (0 to 127)");

    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);

    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditorIfNeeded());
    auto* kivoEditor = dynamic_cast<MORAVEAudioProcessorEditor*> (editor.get());

    if (kivoEditor == nullptr)
        throw UsageError ("the processor did not create its editor");

    // The notes enter through the keyboard state and not through the MIDI buffer, which stays
    // empty on the way in. They are never released, so they are still held when the picture is
    // taken.
    for (const auto note : notes)
        processor.keyboardState.noteOn (1, note, 1.0f);

    juce::AudioBuffer<float> buffer (processor.getTotalNumOutputChannels(), blockSize);
    juce::MidiBuffer midi;

    // The first call runs 37 blocks: 0.4 s is 19200 samples, and 19200 / 512 is rounded down.
    auto runBlocks = [&] (int count)
    {
        for (int i = 0; i < count; ++i)
        {
            midi.clear();
            const juce::ScopedLock lock (processor.getCallbackLock());
            processor.processBlock (buffer, midi);
        }
    };

    // Let the notes reach their sustain, take (paint away) the frame of the attack, then collect a
    // fresh frame of the sustained sound: 2048 samples are four blocks.
    runBlocks ((int) (0.4 * sampleRate) / blockSize);
    {
        // A throwaway target: only the effect of paint on the analyser matters, not what is drawn.
        juce::Image scratch (juce::Image::ARGB, 8, 8, true);
        juce::Graphics g (scratch);
        kivoEditor->spectrumAnalyzer.paint (g);
    }
    // Five blocks are 2560 samples, one block more than the 2048 of a frame.
    runBlocks (5);

    // Must be taken while the editor still exists and before the processor is told of its
    // deletion. At scale 1 the picture has one pixel for each unit of the editor's bounds.
    const auto image = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
    processor.editorBeingDeleted (editor.get());   // as a plug-in wrapper does before deleting it
    editor.reset();

    juce::TemporaryFile temp (output, juce::TemporaryFile::useHiddenFile);
    {
        // The enclosing braces close the stream before the file is moved, so that everything
        // buffered has been written by then.
        juce::FileOutputStream stream (temp.getFile());
        juce::PNGImageFormat png;

        if (! stream.openedOk() || ! png.writeImageToStream (image, stream))
            throw UsageError ("cannot write '" + output.getFullPathName().toStdString() + "'");
    }

    if (! temp.overwriteTargetFileWithTemporary())
        throw UsageError ("cannot move the picture into place at '" + output.getFullPathName().toStdString() + "'");
}

juce::String peakDbfs (float peak)
{
    // Silence has no finite level, and the logarithm of 0 would be minus infinity, so it gets its
    // own text.
    if (peak <= 0.0f)
        return "-inf dBFS";

    // Full scale is 1.0 and gives "0.0 dBFS"; 0.5 gives "-6.0 dBFS". Peaks above full scale come
    // out positive.
    return juce::String (20.0 * std::log10 ((double) peak), 1) + " dBFS";
}
}

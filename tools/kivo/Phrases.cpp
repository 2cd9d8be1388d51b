/*
 * Builds a Phrase either from a MIDI file on disk or from a table of notes held in the code.
 * loadMidiFile guards the reading, leaves the decoding to parseMidiFile and puts the file's path
 * before any reason that one gives for refusing. demoPhrase places its notes with secondsToSample,
 * which the render plan also uses for its length and timed settings, so these round alike.
 */
#include "Phrases.h"
#include "MidiFileReader.h"
#include "ParameterText.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace kivo
{
juce::int64 secondsToSample (double seconds, double sampleRate)
{
    constexpr double latest = 1.0e18;
    // With 0.0 as its first argument std::max also turns NaN into 0, and the cap keeps infinity
    // within the int64 range, which ends near 9.2e18. At 44100 Hz, 1.8 s gives sample 79380.
    return (juce::int64) std::llround (std::min (latest, std::max (0.0, seconds * sampleRate)));
}

Phrase loadMidiFile (const juce::File& file, double sampleRate)
{
    const auto path = file.getFullPathName().toStdString();

    if (! file.existsAsFile())
        throw UsageError (file.isDirectory() ? "input '" + path + "' is a directory"
                                             : "input file '" + path + "' does not exist");

    if ((std::uint64_t) file.getSize() > maxMidiFileBytes)
        throw UsageError ("'" + path + "' is " + std::to_string (file.getSize() / (1024 * 1024)) + " MiB, larger than the "
                          + std::to_string (maxMidiFileBytes / (1024 * 1024)) + " MiB a MIDI file may take here");

    juce::FileInputStream stream (file);
    juce::MemoryBlock bytes;

    if (! stream.openedOk())
        throw UsageError ("cannot read input file '" + path + "': " + stream.getStatus().getErrorMessage().toStdString());

    // Asks for one byte more than the limit, so that a file that has grown since the size check
    // shows up as too large below instead of being cut off and parsed as if whole.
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
        throw UsageError ("cannot render '" + path + "': " + e.what());
    }
}

Phrase demoPhrase (double sampleRate)
{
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
        // Ends at 8.2 s, the note-offs of the closing chord (8.0 + 0.2); the render's tail is
        // counted from here.
        phrase.lastEventSeconds = std::max (phrase.lastEventSeconds, n.start + n.length);
    }

    // The table lists the long chords before the melody, but render walks the events with a single
    // forward index and needs them in time order. Stability keeps a note-on ahead of its own
    // note-off should both round to the same sample.
    std::stable_sort (phrase.events.begin(), phrase.events.end(),
                      [] (const TimedEvent& a, const TimedEvent& b) { return a.samplePosition < b.samplePosition; });
    return phrase;
}

std::vector<std::pair<juce::String, juce::String>> demoSettings()
{
    using namespace params;
    // planRender applies these only when the request names neither a preset nor an input file; a
    // state file and the user's settings follow them.
    return { { idOf (attack), "0.02" },       { idOf (decay), "0.4" },          { idOf (sustain), "0.7" },
             { idOf (release), "1.2" },       { idOf (cutoff), "300" },         { idOf (resonance), "3.5" },
             { idOf (filterAttack), "0.6" },  { idOf (filterDecay), "1.5" },    { idOf (filterSustain), "0.25" },
             { idOf (filterRelease), "1" },   { idOf (filterEnvAmount), "70" }, { idOf (voices), "5" },
             { idOf (detune), "35" },         { idOf (stereo), "80" } };
}
}

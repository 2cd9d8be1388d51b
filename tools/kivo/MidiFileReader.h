#pragma once

#include "Phrases.h"

#include <cstddef>
#include <cstdint>

/** kivo's own reader of Standard MIDI Files: time and memory in proportion to the file's size,
    whatever it holds (no note-off matching, a tempo map walked once per track), and a one-line
    reason for every file it cannot read. */
namespace kivo
{
    /** Files larger than this are refused before they are read: far beyond any song, and the
        events of a larger file would take gigabytes. */
    constexpr std::size_t maxMidiFileBytes = 64 * 1024 * 1024;

    /** Reads the bytes of a Standard MIDI File of format 0 or 1 into a phrase:
        - every MTrk chunk is read (other chunks are skipped) and all tracks are merged, all
          channels kept; events at equal times keep the file's order, except that within a
          track note-offs come before the other events of the same tick;
        - tempo changes from any track shape the timing (120 bpm until the first); a tempo of 0
          is ignored; with an SMPTE time division (24, 25, 29.97 or 30 frames per second) a tick
          is a fixed fraction of a frame and tempo changes are ignored, as the standard says;
        - meta events, end of track and sysex escapes (F7) count for the time of the last
          event but are not played; sysex (F0) is passed on;
        - notes are not matched: a note-on without its note-off sounds to the end of the render;
        - lengths that run past their chunk or track, truncated or over-long variable-length
          numbers, data bytes without a status and statuses that do not belong in a file are
          refused.
        Throws UsageError with the reason (without the file's name). */
    Phrase parseMidiFile (const std::uint8_t* data, std::size_t size, double sampleRate);

    /** Appends an event to a MidiBuffer in constant time. MidiBuffer::addEvent searches the
        buffer for the insertion point, which makes a block of n events cost n²; this relies on
        every event already in the buffer lying at or before samplePosition. Events longer than
        a MidiBuffer can hold (64 KiB) are left out. */
    void appendMidiEvent (juce::MidiBuffer& buffer, const juce::MidiMessage& message, int samplePosition);
}

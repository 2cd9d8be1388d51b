#include "MidiFileReader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace kivo
{
namespace
{
    [[noreturn]] void refuse (const std::string& reason)
    {
        throw UsageError (reason);
    }

    std::string hex (int byte)
    {
        char text[16];
        std::snprintf (text, sizeof (text), "0x%02X", (unsigned) byte & 0xffu);
        return text;
    }

    std::string at (std::size_t offset)
    {
        return "at byte " + std::to_string (offset);
    }

    std::uint32_t bigEndian32 (const std::uint8_t* p)
    {
        return ((std::uint32_t) p[0] << 24) | ((std::uint32_t) p[1] << 16) | ((std::uint32_t) p[2] << 8) | p[3];
    }

    std::uint32_t bigEndian16 (const std::uint8_t* p)
    {
        return ((std::uint32_t) p[0] << 8) | p[1];
    }

    /** While a file is read its events hold their time in ticks where the sample position goes
        (at most 2^28 ticks per event of at least two bytes in a file of at most 64 MiB: far inside an int64); the times are
        then converted in place, which spares a second list of every event. */
    using TickEvent = TimedEvent;

    std::uint64_t tickOf (const TickEvent& e)  { return (std::uint64_t) e.samplePosition; }

    struct TempoChange
    {
        std::uint64_t tick = 0;
        std::uint32_t microsecondsPerQuarter = 500000;
    };

    struct Track
    {
        std::size_t firstEvent = 0, endEvent = 0;   // its range in the file's event list
        std::uint64_t lastTick = 0;                 // tick of its last event, meta events included
    };

    /** Reads the events of one MTrk chunk. */
    class TrackReader
    {
    public:
        TrackReader (const std::uint8_t* fileData, std::size_t begin, std::size_t end, int number)
            : data (fileData), position (begin), trackEnd (end), trackNumber (number) {}

        void read (std::vector<TickEvent>& events, std::vector<TempoChange>& tempos, Track& track)
        {
            std::uint64_t tick = 0;
            int runningStatus = 0;
            std::vector<std::uint8_t> sysex;

            while (position < trackEnd)
            {
                tick += readVariableLength ("a delta time");

                if (position >= trackEnd)
                    fail ("ends after a delta time, without its event, " + at (position));

                const auto eventStart = position;
                int status = data[position];

                if (status < 0x80)
                {
                    if (runningStatus == 0)
                        fail ("has a data byte (" + hex (status) + ") " + at (eventStart) + " before any status byte");

                    status = runningStatus;
                }
                else
                {
                    ++position;
                }

                if (status < 0xf0)
                {
                    // Running status survives meta and sysex events here, as in most readers:
                    // files that rely on it are common, and nothing else can be meant.
                    runningStatus = status;
                    const auto numData = (status & 0xe0) == 0xc0 ? 1 : 2;   // program change, channel pressure: one

                    if (trackEnd - position < (std::size_t) numData)
                        fail ("ends inside a channel message " + at (eventStart));

                    const int data1 = data[position];
                    const int data2 = numData == 2 ? data[position + 1] : 0;

                    if (data1 >= 0x80 || data2 >= 0x80)
                        fail ("has a channel message " + at (eventStart) + " whose data byte "
                              + hex (data1 >= 0x80 ? data1 : data2) + " is a status byte");

                    position += (std::size_t) numData;
                    events.push_back ({ (juce::int64) tick, numData == 2 ? juce::MidiMessage (status, data1, data2)
                                                           : juce::MidiMessage (status, data1) });
                }
                else if (status == 0xff)
                {
                    if (position >= trackEnd)
                        fail ("ends inside a meta event " + at (eventStart));

                    const int type = data[position++];
                    const auto length = readLength ("meta event", eventStart);

                    if (type == 0x51 && length >= 3)
                    {
                        const auto tempo = ((std::uint32_t) data[position] << 16) | ((std::uint32_t) data[position + 1] << 8)
                                         | data[position + 2];

                        if (tempo > 0)   // a tempo of 0 would stop time: ignored
                            tempos.push_back ({ tick, tempo });
                    }

                    position += length;

                    if (type == 0x2f)   // end of track: anything after it in the chunk is ignored
                        break;
                }
                else if (status == 0xf0 || status == 0xf7)
                {
                    const auto length = readLength (status == 0xf0 ? "sysex event" : "sysex escape", eventStart);

                    // F7 escapes carry arbitrary bytes (packets of a split sysex, real-time
                    // messages): they only take their place in time. MidiBuffer holds at most
                    // 64 KiB per event; a synth has no use for larger dumps.
                    if (status == 0xf0 && length < 65535)
                    {
                        sysex.assign (1, (std::uint8_t) 0xf0);
                        sysex.insert (sysex.end(), data + position, data + position + length);
                        events.push_back ({ (juce::int64) tick, juce::MidiMessage (sysex.data(), (int) sysex.size()) });
                    }

                    position += length;
                }
                else
                {
                    fail ("has the status byte " + hex (status) + " " + at (eventStart)
                          + ", which does not belong in a MIDI file");
                }
            }

            track.lastTick = tick;
        }

    private:
        [[noreturn]] void fail (const std::string& what) const
        {
            refuse ("track " + std::to_string (trackNumber) + " " + what);
        }

        /** A variable-length number: at most four bytes of seven bits. */
        std::uint32_t readVariableLength (const char* what)
        {
            const auto start = position;
            std::uint32_t value = 0;

            for (int i = 0; i < 4; ++i)
            {
                if (position >= trackEnd)
                    fail ("ends inside " + std::string (what) + " " + at (start));

                const auto byte = data[position++];
                value = (value << 7) | (byte & 0x7fu);

                if ((byte & 0x80) == 0)
                    return value;
            }

            fail ("has " + std::string (what) + " " + at (start) + " longer than the four bytes a variable-length number may take");
        }

        std::size_t readLength (const char* what, std::size_t eventStart)
        {
            const auto length = (std::size_t) readVariableLength ((std::string ("the length of a ") + what).c_str());

            if (length > trackEnd - position)
                fail ("has a " + std::string (what) + " " + at (eventStart) + " that claims " + std::to_string (length)
                      + " bytes where the track holds " + std::to_string (trackEnd - position));

            return length;
        }

        const std::uint8_t* data;
        std::size_t position, trackEnd;
        int trackNumber;
    };

    /** Seconds per tick from a tick on: the tempo map, or the one segment of an SMPTE division. */
    struct TempoSegment
    {
        std::uint64_t tick = 0;
        double seconds = 0.0;          // time at that tick
        double secondsPerTick = 0.0;
    };

    std::vector<TempoSegment> buildTempoMap (std::vector<TempoChange>& tempos, int ticksPerQuarter)
    {
        std::stable_sort (tempos.begin(), tempos.end(),
                          [] (const TempoChange& a, const TempoChange& b) { return a.tick < b.tick; });

        std::vector<TempoSegment> segments { { 0, 0.0, 0.5 / ticksPerQuarter } };   // 120 bpm until the first change
        segments.reserve (tempos.size() + 1);

        for (const auto& change : tempos)
        {
            const auto secondsPerTick = change.microsecondsPerQuarter * 1.0e-6 / ticksPerQuarter;
            auto& last = segments.back();

            if (change.tick == last.tick)
                last.secondsPerTick = secondsPerTick;   // changes at one tick: the last one holds
            else
                segments.push_back ({ change.tick, last.seconds + (double) (change.tick - last.tick) * last.secondsPerTick,
                                      secondsPerTick });
        }

        return segments;
    }

    /** Converts the ticks of one track, which never decrease, walking the tempo map forwards:
        one step per segment passed, or a binary search where a long gap skips many. */
    class TickClock
    {
    public:
        explicit TickClock (const std::vector<TempoSegment>& map) : segments (map) {}

        double secondsAt (std::uint64_t tick)
        {
            if (current + 1 < segments.size() && segments[current + 1].tick <= tick)
            {
                if (current + 2 < segments.size() && segments[current + 2].tick <= tick)
                {
                    const auto next = std::upper_bound (segments.begin() + (std::ptrdiff_t) current + 2, segments.end(), tick,
                                                        [] (std::uint64_t t, const TempoSegment& s) { return t < s.tick; });
                    current = (std::size_t) (next - segments.begin()) - 1;
                }
                else
                {
                    ++current;
                }
            }

            const auto& segment = segments[current];
            return segment.seconds + (double) (tick - segment.tick) * segment.secondsPerTick;
        }

    private:
        const std::vector<TempoSegment>& segments;
        std::size_t current = 0;
    };

    juce::int64 nearestSample (double seconds, double sampleRate)
    {
        // Far beyond any length kivo renders, and still exact in an int64.
        constexpr double latest = 1.0e18;
        return (juce::int64) std::llround (std::min (latest, std::max (0.0, seconds * sampleRate)));
    }
}

Phrase parseMidiFile (const std::uint8_t* data, std::size_t size, double sampleRate)
{
    std::size_t position = 0;

    // RIFF-wrapped files (RMID) carry the Standard MIDI File in a chunk of their own.
    if (size >= 12 && std::equal (data, data + 4, "RIFF") && std::equal (data + 8, data + 12, "RMID"))
    {
        for (position = 12; size - position >= 8;)
        {
            const auto chunkLength = ((std::size_t) data[position + 4]) | ((std::size_t) data[position + 5] << 8)
                                   | ((std::size_t) data[position + 6] << 16) | ((std::size_t) data[position + 7] << 24);   // little-endian

            if (std::equal (data + position, data + position + 4, "data"))
            {
                position += 8;
                size = std::min (size, position + chunkLength);
                break;
            }

            position += 8 + chunkLength + (chunkLength & 1);

            if (position > size)
                refuse ("it is a RIFF MIDI file without a data chunk");
        }
    }

    if (size - position < 8 || ! std::equal (data + position, data + position + 4, "MThd"))
        refuse ("it is not a Standard MIDI File (it does not start with an MThd header)");

    const auto headerLength = (std::size_t) bigEndian32 (data + position + 4);
    const auto headerStart = position + 8;

    if (headerLength < 6)
        refuse ("its header chunk is " + std::to_string (headerLength) + " bytes long, less than the 6 it needs");

    if (headerLength > size - headerStart)
        refuse ("its header chunk claims " + std::to_string (headerLength) + " bytes, more than the file holds");

    const auto format = bigEndian16 (data + headerStart);
    const auto division = bigEndian16 (data + headerStart + 4);

    if (format != 0 && format != 1)
        refuse ("it is a MIDI file of format " + std::to_string (format) + "; only formats 0 and 1 can be rendered"
                + (format == 2 ? " (format 2 holds independent patterns, not one song)" : ""));

    std::vector<TempoSegment> tempoMap;
    bool smpte = false;
    int ticksPerQuarter = 0;

    if ((division & 0x8000) != 0)
    {
        // SMPTE: the high byte is minus the frames per second, the low byte the ticks per frame.
        smpte = true;
        const auto framesPerSecond = 256 - (int) (division >> 8);
        const auto ticksPerFrame = (int) (division & 0xff);
        double frameRate = 0.0;

        switch (framesPerSecond)
        {
            case 24: frameRate = 24.0; break;
            case 25: frameRate = 25.0; break;
            case 29: frameRate = 30000.0 / 1001.0; break;   // "30 drop frame" runs at 29.97 frames per second
            case 30: frameRate = 30.0; break;
            default:
                refuse ("its SMPTE time division names " + std::to_string (framesPerSecond)
                        + " frames per second; only 24, 25, 29 (29.97 drop frame) and 30 exist");
        }

        if (ticksPerFrame == 0)
            refuse ("its SMPTE time division has 0 ticks per frame");

        tempoMap.push_back ({ 0, 0.0, 1.0 / (frameRate * ticksPerFrame) });
    }
    else
    {
        ticksPerQuarter = (int) division;

        if (ticksPerQuarter == 0)
            refuse ("its time division is 0 ticks per quarter note");
    }

    std::vector<TickEvent> events;
    std::vector<TempoChange> tempos;
    std::vector<Track> tracks;
    position = headerStart + headerLength;

    // Every chunk up to the end of the file; the header's track count is not needed. A few stray
    // bytes after the last chunk (padding some programs add) are ignored.
    while (size - position >= 8)
    {
        const auto chunkStart = position;
        const auto length = (std::size_t) bigEndian32 (data + position + 4);
        position += 8;

        if (length > size - position)
            refuse ("the chunk " + at (chunkStart) + " claims " + std::to_string (length) + " bytes where the file holds "
                    + std::to_string (size - position));

        if (std::equal (data + chunkStart, data + chunkStart + 4, "MTrk"))
        {
            Track track;
            track.firstEvent = events.size();
            TrackReader (data, position, position + length, (int) tracks.size() + 1).read (events, tempos, track);
            track.endEvent = events.size();
            tracks.push_back (track);
        }

        position += length;
    }

    if (tracks.empty())
        refuse ("it holds no track (MTrk chunk)");

    if (! smpte)
        tempoMap = buildTempoMap (tempos, ticksPerQuarter);

    Phrase phrase;

    for (const auto& track : tracks)
    {
        const auto begin = events.begin() + (std::ptrdiff_t) track.firstEvent;
        const auto end = events.begin() + (std::ptrdiff_t) track.endEvent;

        // Note-offs first among the events of one tick, so that a note ended and struck again at
        // the same tick sounds again instead of being cut at once.
        for (auto run = begin; run != end;)
        {
            auto runEnd = run + 1;

            while (runEnd != end && tickOf (*runEnd) == tickOf (*run))
                ++runEnd;

            if (runEnd - run > 1)
                std::stable_partition (run, runEnd, [] (const TickEvent& e) { return e.message.isNoteOff(); });

            run = runEnd;
        }

        TickClock clock (tempoMap);

        for (auto e = begin; e != end; ++e)
            e->samplePosition = nearestSample (clock.secondsAt (tickOf (*e)), sampleRate);

        phrase.lastEventSeconds = std::max (phrase.lastEventSeconds, TickClock (tempoMap).secondsAt (track.lastTick));
    }

    // Each track is in order already; one track (format 0) needs no merge at all.
    phrase.events = std::move (events);
    const auto earlier = [] (const TimedEvent& a, const TimedEvent& b) { return a.samplePosition < b.samplePosition; };

    if (! std::is_sorted (phrase.events.begin(), phrase.events.end(), earlier))
        std::stable_sort (phrase.events.begin(), phrase.events.end(), earlier);

    return phrase;
}

void appendMidiEvent (juce::MidiBuffer& buffer, const juce::MidiMessage& message, int samplePosition)
{
    const auto size = message.getRawDataSize();

    if (size <= 0 || size > std::numeric_limits<std::uint16_t>::max())
        return;

    // The layout MidiBuffer uses: the sample position, the size, then the bytes.
    const auto* bytes = message.getRawData();
    const auto start = buffer.data.size();
    buffer.data.insertMultiple (start, 0, (int) (sizeof (std::int32_t) + sizeof (std::uint16_t)) + size);
    auto* d = buffer.data.begin() + start;
    juce::writeUnaligned<std::int32_t> (d, samplePosition);
    juce::writeUnaligned<std::uint16_t> (d + sizeof (std::int32_t), (std::uint16_t) size);
    std::memcpy (d + sizeof (std::int32_t) + sizeof (std::uint16_t), bytes, (std::size_t) size);
}
}

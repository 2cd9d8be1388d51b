// kivo's MIDI file reader: timing of what it reads, and the real `kivo` program run on files
// crafted byte by byte (lying lengths, truncated numbers, absurd times, flipped bytes), each of
// which must end quickly with status 0 or 2, one line, and no file left behind on failure.

#include "KivoRunner.h"
#include "MidiFileReader.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace
{
    using Bytes = std::vector<std::uint8_t>;

    /** Builds Standard MIDI File bytes. */
    struct Smf
    {
        // Big-endian, as the file format stores its numbers: the top byte goes first. The counter
        // must be signed, since the loop ends when it drops from 0 to -8.
        static void put32 (Bytes& b, std::uint32_t v) { for (int s = 24; s >= 0; s -= 8) b.push_back ((std::uint8_t) (v >> s)); }
        static void put16 (Bytes& b, std::uint32_t v) { b.push_back ((std::uint8_t) (v >> 8)); b.push_back ((std::uint8_t) v); }

        // Encodes a variable-length quantity: seven bits per byte, most significant group first,
        // with the high bit set on every byte but the last. 480 gives 0x83 0x60, because 480 is 3
        // * 128 + 96. Zero still gives one byte, and 0x0fffffff is the largest value that fits in
        // four.
        static Bytes vlq (std::uint32_t v)
        {
            Bytes out { (std::uint8_t) (v & 0x7f) };

            while ((v >>= 7) != 0)
                out.insert (out.begin(), (std::uint8_t) (0x80 | (v & 0x7f)));

            return out;
        }

        // The length is only what the chunk claims; six bytes of content follow whatever it says.
        // That lets a test lie about the length, or claim 10 and append the 4 extra bytes itself.
        // The division is written as its low 16 bits, so SMPTE values such as 0xe728 pass through
        // unchanged.
        static Bytes header (int format, int numTracks, int division, std::uint32_t length = 6)
        {
            Bytes b { 'M', 'T', 'h', 'd' };
            put32 (b, length);
            put16 (b, (std::uint32_t) format);
            put16 (b, (std::uint32_t) numTracks);
            put16 (b, (std::uint32_t) division);
            return b;
        }

        /** An MTrk chunk around the body; its length as given, or the body's. */
        static Bytes track (const Bytes& body, std::int64_t claimedLength = -1)
        {
            Bytes b { 'M', 'T', 'r', 'k' };
            // The parameter is 64 bits wide so that -1 can mean "not given" without taking away
            // any 32-bit length a test may want to claim. The whole body is appended in either
            // case, so a false claim changes only where the reader believes the track ends.
            put32 (b, (std::uint32_t) (claimedLength >= 0 ? claimedLength : (std::int64_t) body.size()));
            b.insert (b.end(), body.begin(), body.end());
            return b;
        }

        static Bytes cat (std::initializer_list<Bytes> parts)
        {
            Bytes out;

            for (const auto& p : parts)
                out.insert (out.end(), p.begin(), p.end());

            return out;
        }

        // The bytes are not checked or completed. Data bytes without a status byte make a
        // running-status event, and broken events can be built the same way.
        static Bytes event (std::uint32_t delta, Bytes bytes) { return cat ({ vlq (delta), bytes }); }
        // The tempo is microseconds per quarter note in three big-endian bytes: 500000 is
        // 0x07A120, stored as 07 A1 20. Bits above the lowest 24 are dropped.
        static Bytes tempo (std::uint32_t delta, std::uint32_t micros) { return event (delta, { 0xff, 0x51, 0x03, (std::uint8_t) (micros >> 16), (std::uint8_t) (micros >> 8), (std::uint8_t) micros }); }
        // The delta matters even though nothing sounds here: the reader counts the end of track as
        // the last event, so it can lengthen the phrase.
        static Bytes endOfTrack (std::uint32_t delta = 0) { return event (delta, { 0xff, 0x2f, 0x00 }); }

        /** Format 0, 480 ticks per quarter at 120 bpm: a chord of two quarter notes. */
        static Bytes valid()
        {
            // Both notes start at tick 0 and end at tick 480, half a second in at this tempo. The
            // second note-on borrows the 0x90 of the first. The sysex, which would cancel running
            // status, comes after the last event that could need it, and the end of track has its
            // own status.
            return cat ({ header (0, 1, 480),
                          track (cat ({ tempo (0, 500000), event (0, { 0x90, 60, 100 }), event (0, { 64, 90 }),   // running status
                                        event (480, { 0x80, 60, 0 }), event (0, { 0x90, 64, 0 }),                // velocity 0 ends a note
                                        event (0, { 0xc0, 5 }), event (0, { 0xf0, 0x03, 0x7e, 0x01, 0xf7 }),
                                        endOfTrack() })) });
        }
    };

    // At the default rate one second is 48000 samples, so the expected positions in the tests can
    // be read as whole seconds.
    kivo::Phrase parse (const Bytes& bytes, double rate = 48000.0)
    {
        return kivo::parseMidiFile (bytes.data(), bytes.size(), rate);
    }

    /** Runs kivo with a limit of `seconds`: a hang ends as status 124 instead of stalling the suite. */
    kivorunner::Run runKivoWithin (int seconds, const juce::StringArray& args)
    {
        return kivorunner::runKivo (args, seconds);
    }

    // Gives each test a folder of its own for the MIDI files it writes and the WAVs kivo renders,
    // and removes the folder with all its content afterwards, whether the test passed or not.
    class MidiFiles : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // The random suffix keeps test processes that run at the same time out of each other's
            // folders; renderChecked counts files in this folder, so a shared one would upset it.
            dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getChildFile ("kivo-midi-tests-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
            // A fatal failure here makes GoogleTest skip the test body, so no test runs without
            // its folder.
            ASSERT_TRUE (dir.createDirectory());
        }

        void TearDown() override { dir.deleteRecursively(); }

        juce::File write (const juce::String& name, const Bytes& bytes)
        {
            auto f = dir.getChildFile (name);
            // appendData adds to the end of a file, so an earlier file of this name must go first;
            // the loops below reuse one name for every case. Creating the file explicitly puts it
            // on disk even when there are no bytes to write, as in the "empty file" case.
            f.deleteFile();
            f.create();
            f.appendData (bytes.data(), bytes.size());
            return f;
        }

        /** Renders the file and checks the outcome: status 0 with the WAV, or 2 with one line and
            nothing left in the folder but the MIDI files. Returns the run. */
        kivorunner::Run renderChecked (const juce::File& midi, juce::StringArray extra = {})
        {
            const auto out = dir.getChildFile ("out.wav");
            // The low rate and short tail keep each run cheap, as dozens of them follow. The 60 s
            // limit is what the cases with absurd times run into: they expect to be refused with a
            // message about that limit.
            juce::StringArray args { "render", midi.getFullPathName(), "-o", out.getFullPathName(), "--rate", "8000",
                                     "--tail", "0.1", "--max-length", "60s" };
            args.addArray (extra);
            const auto run = runKivoWithin (20, args);

            // These are non-fatal checks, so the clean-up below still runs after a failure and the
            // next call starts without an old out.wav. A run stopped by the time limit returns 124
            // and fails here.
            EXPECT_TRUE (run.status == 0 || run.status == 2) << "status " << run.status << ": " << run.output;
            EXPECT_TRUE (run.output.startsWith ("kivo: ")) << run.output;
            // Trimming removes the newline that ends the message, so one still found inside means
            // a second line was printed.
            EXPECT_EQ (run.output.trim().indexOfChar ('\n'), -1) << run.output;

            if (run.status == 0)
                EXPECT_TRUE (out.existsAsFile());
            else
                EXPECT_FALSE (out.exists());

            // Removed before the next call, where a refused file would otherwise seem to have left
            // this WAV behind. The count that follows uses a pattern matching names that begin
            // with a dot, so the MIDI file itself is not counted.
            out.deleteFile();
            EXPECT_EQ (dir.getNumberOfChildFiles (juce::File::findFiles, ".*"), 0) << "a temporary file was left";
            return run;
        }

        juce::File dir;
    };
}

TEST (MidiFileReader, TimesFollowTheTempoMapAndSmpteDivisions)
{
    using S = Smf;

    // Format 1: the tempo track halves the tempo at tick 960 (1 s); tempo changes in any track
    // count, the last of equal ticks holds, and a tempo of 0 is ignored.
    const auto format1 = S::cat ({ S::header (1, 2, 480),
                                   S::track (S::cat ({ S::tempo (0, 500000), S::tempo (960, 250000), S::tempo (0, 1000000),
                                                       S::tempo (0, 0), S::endOfTrack() })),
                                   S::track (S::cat ({ S::event (1440, { 0x90, 60, 100 }), S::event (480, { 0x80, 60, 0 }),
                                                       S::endOfTrack (480) })) });
    // The first 960 ticks are two quarters at 0.5 s, so 1 s. Of the three tempos at tick 960,
    // 1000000 must win: the note at tick 1440 is one quarter later, at 2 s, where 250000 would put
    // it at 1.25 s. The note-off at tick 1920 follows at 3 s.
    auto phrase = parse (format1);
    ASSERT_EQ (phrase.events.size(), 2u);
    EXPECT_EQ (phrase.events[0].samplePosition, 2 * 48000);   // 1 s + 480 ticks at 1 s per quarter
    EXPECT_EQ (phrase.events[1].samplePosition, 3 * 48000);
    // The end of track is at tick 2400, one more quarter after the note-off. It extends the phrase
    // but is not among the events, of which there are still two.
    EXPECT_DOUBLE_EQ (phrase.lastEventSeconds, 4.0);          // the end of track counts

    // The tempo change in the second track, after the first track's notes in the file: it times
    // them all the same (a reader taking tempo from the first track alone puts them at 1.5 s and 2 s).
    const auto tempoInSecondTrack = S::cat ({ S::header (1, 2, 480),
                                              S::track (S::cat ({ S::event (1440, { 0x90, 60, 100 }), S::event (480, { 0x80, 60, 0 }),
                                                                  S::endOfTrack() })),
                                              S::track (S::cat ({ S::tempo (960, 1000000), S::endOfTrack() })) });
    // No tempo is given at tick 0, so the first 960 ticks run at the format's default of 120 bpm
    // and take 1 s; the second track's tempo then makes each quarter last 1 s.
    phrase = parse (tempoInSecondTrack);
    ASSERT_EQ (phrase.events.size(), 2u);
    EXPECT_EQ (phrase.events[0].samplePosition, 2 * 48000);
    EXPECT_EQ (phrase.events[1].samplePosition, 3 * 48000);

    // SMPTE: 25 frames of 40 ticks (milliseconds); tempo events change nothing.
    const auto smpte25 = S::cat ({ S::header (0, 1, 0xe728),
                                   S::track (S::cat ({ S::tempo (0, 100000), S::event (1000, { 0x90, 60, 100 }), S::endOfTrack (500) })) });
    // The high byte 0xe7 is -25 as a signed byte and the low byte 0x28 is 40, so there are 25 * 40
    // = 1000 ticks per second. The note at tick 1000 falls at 1 s and the end of track at tick
    // 1500 at 1.5 s.
    phrase = parse (smpte25);
    ASSERT_EQ (phrase.events.size(), 1u);
    EXPECT_EQ (phrase.events[0].samplePosition, 48000);
    EXPECT_DOUBLE_EQ (phrase.lastEventSeconds, 1.5);

    // -29 is 30 drop frame: 29.97 frames per second, here of 100 ticks.
    const auto smpte2997 = S::cat ({ S::header (0, 1, ((256 - 29) << 8) | 100),
                                     S::track (S::cat ({ S::event (2997, { 0x90, 60, 100 }), S::endOfTrack() })) });
    // At 29.97 frames of 100 ticks, 2997 ticks make one second. A reader that took 30 frames per
    // second would put the note at sample 47952.
    EXPECT_EQ (parse (smpte2997).events[0].samplePosition, 48000);
}

TEST (MidiFileReader, KeepsFileOrderButNoteOffsFirstWithinATick)
{
    using S = Smf;
    const auto bytes = S::cat ({ S::header (0, 1, 96),
                                 S::track (S::cat ({ S::event (0, { 0x90, 60, 100 }), S::event (96, { 0xb0, 64, 127 }),
                                                     S::event (0, { 0x90, 60, 90 }), S::event (0, { 0x80, 60, 0 }),
                                                     S::event (0, { 0x91, 62, 80 }) })) });   // no end of track: allowed
    // At tick 96 the file has a controller, a note-on for key 60, a note-off for key 60 and a
    // note-on on another channel. The note-off has to move to the front: it belongs to the note
    // from tick 0 and would otherwise cut off the new note on the same key. The other three keep
    // their order.
    const auto phrase = parse (bytes);
    ASSERT_EQ (phrase.events.size(), 5u);
    EXPECT_TRUE (phrase.events[1].message.isNoteOff());
    EXPECT_TRUE (phrase.events[2].message.isController());
    EXPECT_TRUE (phrase.events[3].message.isNoteOn());
    // Velocity 90 identifies the second note on key 60; the first, at tick 0, has 100.
    EXPECT_EQ (phrase.events[3].message.getVelocity(), 90);
    // Status 0x91 carries channel 1 counted from zero, which JUCE reports as 2.
    EXPECT_EQ (phrase.events[4].message.getChannel(), 2);
}

TEST (MidiFileReader, AppendedEventsReadBackAsAddedOnes)
{
    juce::MidiBuffer appended, added;
    // The positions never decrease, so addEvent also places each message at the end and the two
    // buffers can be compared. The list covers two events at one position and messages of
    // different lengths, including a sysex.
    const std::vector<std::pair<int, juce::MidiMessage>> events {
        { 0, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100) }, { 0, juce::MidiMessage::programChange (3, 7) },
        { 17, juce::MidiMessage::createSysExMessage (juce::String ("abc").toRawUTF8(), 3) }, { 511, juce::MidiMessage::noteOff (1, 60) } };

    for (const auto& [position, message] : events)
    {
        kivo::appendMidiEvent (appended, message, position);
        added.addEvent (message, position);
    }

    // Must be fatal: memcmp reads the same number of bytes from both buffers and would run past
    // the end of a shorter one.
    ASSERT_EQ (appended.data.size(), added.data.size());
    EXPECT_EQ (std::memcmp (appended.data.begin(), added.data.begin(), (size_t) added.data.size()), 0);
}

TEST_F (MidiFiles, CraftedFilesEndQuicklyWithAClearOutcome)
{
    using S = Smf;
    const auto notes = S::cat ({ S::event (0, { 0x90, 60, 100 }), S::event (96, { 0x80, 60, 0 }) });
    // These are 12 bytes, three events of 4 bytes each. A track claiming 3 of them therefore stops
    // after the key of the first note-on, and one claiming 1000 reaches far beyond the file.
    const auto body = S::cat ({ notes, S::endOfTrack() });

    // The status is the exact one expected, and the text is a fragment the output must contain, so
    // a file refused for the wrong reason fails too.
    struct Case { const char* name; Bytes bytes; int status; const char* says; };
    // Offsets in messages count from the start of the file: 14 header bytes, 8 bytes of track
    // header and one delta byte put the first event's status at byte 23. In "meta claims too
    // much", 0x8f 0x7f means 15 * 128 + 127 = 2047 bytes. The late end of track lies 268435455 /
    // 96 quarters of 0.5 s away, about 16 days, with no note that late. The RIFF data length is 14
    // + 8 + 12 = 34, so it fits in the single low byte written.
    const std::vector<Case> cases {
        { "valid", S::valid(), 0, "wrote" },
        { "empty file", {}, 2, "not a Standard MIDI File" },
        { "text", { 'h', 'e', 'l', 'l', 'o' }, 2, "not a Standard MIDI File" },
        { "header alone", S::header (0, 1, 96), 2, "no track" },
        { "time division 0", S::cat ({ S::header (0, 1, 0), S::track (body) }), 2, "0 ticks per quarter note" },
        { "SMPTE 25 fps", S::cat ({ S::header (0, 1, 0xe728), S::track (body) }), 0, "wrote" },
        { "SMPTE 23 fps", S::cat ({ S::header (0, 1, ((256 - 23) << 8) | 4), S::track (body) }), 2, "23 frames per second" },
        { "SMPTE 0 ticks per frame", S::cat ({ S::header (0, 1, 0xe700), S::track (body) }), 2, "0 ticks per frame" },
        { "tempo 0", S::cat ({ S::header (0, 1, 96), S::track (S::cat ({ S::tempo (0, 0), body })) }), 0, "wrote" },
        { "tempo of 2 bytes", S::cat ({ S::header (0, 1, 96), S::track (S::cat ({ S::event (0, { 0xff, 0x51, 0x02, 0, 0 }), body })) }), 0, "wrote" },
        { "format 2", S::cat ({ S::header (2, 1, 96), S::track (body) }), 2, "format 2" },
        { "format 9", S::cat ({ S::header (9, 1, 96), S::track (body) }), 2, "format 9" },
        { "header claims 5 bytes", S::cat ({ S::header (0, 1, 96, 5), S::track (body) }), 2, "less than the 6" },
        { "header claims 4 GB", S::cat ({ S::header (0, 1, 96, 0xffffffff), S::track (body) }), 2, "more than the file holds" },
        { "header of 10 bytes", S::cat ({ S::header (0, 1, 96, 10), Bytes (4, 0), S::track (body) }), 0, "wrote" },
        { "track claims too much", S::cat ({ S::header (0, 1, 96), S::track (body, 1000) }), 2, "claims 1000 bytes" },
        { "track cut inside an event", S::cat ({ S::header (0, 1, 96), S::track (body, 3) }), 2, "ends inside a channel message" },
        { "track count lies", S::cat ({ S::header (1, 40, 96), S::track (body) }), 0, "wrote" },
        { "unknown chunk", S::cat ({ S::header (0, 1, 96), Bytes { 'X', 'y', 'z', 'w', 0, 0, 0, 2, 1, 2 }, S::track (body) }), 0, "wrote" },
        { "trailing padding", S::cat ({ S::header (0, 1, 96), S::track (body), Bytes (3, 0) }), 0, "wrote" },
        { "sysex claims too much", S::cat ({ S::header (0, 1, 96), S::track (S::cat ({ S::event (0, { 0xf0, 0x7f, 1 }), body })) }), 2, "sysex event at byte 23 that claims 127" },
        { "meta claims too much", S::cat ({ S::header (0, 1, 96), S::track (S::cat ({ S::event (0, { 0xff, 0x01, 0x8f, 0x7f, 1 }), body })) }), 2, "meta event" },
        { "sysex escape", S::cat ({ S::header (0, 1, 96), S::track (S::cat ({ S::event (0, { 0xf7, 0x02, 0xf8, 0xfa }), body })) }), 0, "wrote" },
        { "bytes after the end of track", S::cat ({ S::header (0, 1, 96), S::track (S::cat ({ body, Bytes { 0x81, 0x82 } })) }), 0, "wrote" },
        { "delta cut short, no end of track", S::cat ({ S::header (0, 1, 96), S::track ({ 0x00, 0x90, 60, 100, 0x81, 0x82 }) }), 2, "ends inside a delta time" },
        { "meta length cut short", S::cat ({ S::header (0, 1, 96), S::track ({ 0x00, 0xff, 0x03, 0x85 }) }), 2, "ends inside the length of a meta event" },
        { "five-byte number", S::cat ({ S::header (0, 1, 96), S::track (S::cat ({ Bytes { 0x81, 0x80, 0x80, 0x80, 0x00, 0x90, 60, 1 }, body })) }), 2, "longer than the four bytes" },
        { "running status before any status", S::cat ({ S::header (0, 1, 96), S::track (S::cat ({ S::event (0, { 60, 100 }), body })) }), 2, "before any status byte" },
        { "status that does not belong", S::cat ({ S::header (0, 1, 96), S::track (S::cat ({ S::event (0, { 0xf4 }), body })) }), 2, "0xF4" },
        { "status where data belongs", S::cat ({ S::header (0, 1, 96), S::track (S::cat ({ S::event (0, { 0x90, 0x90, 100 }), body })) }), 2, "is a status byte" },
        { "days-long deltas", S::cat ({ S::header (0, 1, 1), S::track (S::cat ({ S::tempo (0, 0xffffff), S::event (0x0fffffff, { 0x90, 60, 100 }),
                                                                                  S::event (0x0fffffff, { 0x80, 60, 0 }) })) }), 2, "longer than the limit of 1 min" },
        { "weeks-late end of track", S::cat ({ S::header (0, 1, 96), S::track (S::cat ({ notes, S::endOfTrack (0x0fffffff) })) }), 2, "longer than the limit" },
        { "weeks by SMPTE", S::cat ({ S::header (0, 1, 0xe801), S::track (S::cat ({ S::event (0x0fffffff, { 0x90, 60, 100 }) })) }), 2, "longer than the limit" },
        { "RIFF MIDI", S::cat ({ Bytes { 'R', 'I', 'F', 'F', 0, 0, 0, 0, 'R', 'M', 'I', 'D', 'd', 'a', 't', 'a', (std::uint8_t) (14 + 8 + body.size()), 0, 0, 0 },
                                 S::header (0, 1, 96), S::track (body) }), 0, "wrote" },
        { "RIFF without data", Bytes { 'R', 'I', 'F', 'F', 0, 0, 0, 0, 'R', 'M', 'I', 'D', 'L', 'I', 'S', 'T', 0xff, 0, 0, 0 }, 2, "without a data chunk" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto run = renderChecked (write ("case.mid", c.bytes));
        EXPECT_EQ (run.status, c.status) << run.output;
        EXPECT_TRUE (run.output.contains (c.says)) << run.output;
    }
}

TEST_F (MidiFiles, FlippedBytesOfAValidFileNeverCrashOrHang)
{
    // Two tracks with tempo changes, a sysex and running status: many places to break.
    using S = Smf;
    // The event after the sysex brings its own status byte, because a sysex cancels running
    // status. The undamaged file is well formed, so a refusal comes from the flips.
    const auto original = S::cat ({ S::header (1, 2, 96),
                                    S::track (S::cat ({ S::tempo (0, 400000), S::tempo (96, 600000), S::endOfTrack (96) })),
                                    S::track (S::cat ({ S::event (0, { 0x90, 60, 100 }), S::event (10, { 64, 100 }), S::event (0, { 0xf0, 0x02, 0x01, 0xf7 }),
                                                        S::event (40, { 0x80, 60, 0 }), S::event (5, { 64, 0 }), S::event (0, { 0xe0, 0, 80 }),
                                                        S::endOfTrack (20) })) });
    // The fixed seed yields the same copies on every run, so a failure reported as "copy 17" can
    // be reproduced. Any change to the order or number of random calls below changes every copy
    // after it.
    juce::Random random (20261216);
    int rendered = 0, refused = 0;

    for (int copy = 0; copy < 60; ++copy)
    {
        // Each copy starts from the intact file, so damage does not pile up from one to the next.
        auto bytes = original;
        // One to four changes, as nextInt (4) returns 0 to 3.
        const auto flips = 1 + random.nextInt (4);

        for (int f = 0; f < flips; ++f)
        {
            auto& byte = bytes[(size_t) random.nextInt ((int) bytes.size())];
            // Either one bit is flipped or the whole byte is replaced. A replacement can equal the
            // old value, and two flips can cancel out, so a copy may end up undamaged; that is
            // fine, as either outcome is accepted for a single copy.
            byte = random.nextBool() ? (std::uint8_t) (byte ^ (1 << random.nextInt (8))) : (std::uint8_t) random.nextInt (256);
        }

        SCOPED_TRACE ("copy " + std::to_string (copy));
        const auto run = renderChecked (write ("flipped.mid", bytes));
        (run.status == 0 ? rendered : refused)++;
    }

    // Both outcomes occur, so the copies do reach the reader's checks and its happy path.
    EXPECT_GT (rendered, 0);
    // The split depends on the seed. A new seed or a different original must still give at least
    // one copy of each kind.
    EXPECT_GT (refused, 0);
}

TEST_F (MidiFiles, HundredsOfThousandsOfUnendedNotesAreReadInLinearTime)
{
    // 200 000 note-ons without note-offs: once spread one tick apart, once all at the first tick
    // (one block holds them all). Reading them with note-off matching took minutes; the timeout
    // is generous against a slow machine, far below what quadratic work takes.
    using S = Smf;

    for (const bool together : { false, true })
    {
        SCOPED_TRACE (together ? "all at tick 0" : "one tick apart");
        Bytes body;
        // Each note takes three bytes, a one-byte delta, key and velocity, plus a single status
        // byte for the whole track.
        body.reserve (600000);

        for (int i = 0; i < 200000; ++i)
        {
            // The first note is at tick 0 in both rounds. After that the delta is 0 for all notes,
            // or 1, which puts note i at tick i.
            const auto delta = S::vlq (together || i == 0 ? 0 : 1);
            body.insert (body.end(), delta.begin(), delta.end());

            // Only the first note has a status byte; the other 199999 rely on running status.
            if (i == 0)
                body.push_back (0x90);

            // Keys repeat every 128 notes, so each key is struck over 1500 times without a
            // release, which is the costly case for matching note-offs.
            body.push_back ((std::uint8_t) (i % 128));
            body.push_back (100);
        }

        // At 9600 ticks per quarter and the default 120 bpm there are 19200 ticks per second, so
        // the spread-out notes cover only about 10.4 s of audio. The track has no end-of-track
        // event, which the reader allows.
        const auto midi = write ("many.mid", S::cat ({ S::header (0, 1, 9600), S::track (body) }));
        const auto out = dir.getChildFile ("many.wav");
        const auto run = runKivoWithin (60, { "render", midi.getFullPathName(), "-o", out.getFullPathName(), "--rate", "8000",
                                              "--tail", "0.5", "--quiet" });
        EXPECT_EQ (run.status, 0) << run.output;

        // A note that never ends sounds to the end of the render.
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (out.createInputStream().release(), true));
        // Fatal, because the reader is dereferenced next.
        ASSERT_NE (reader, nullptr);
        // 400 samples are 0.05 s at 8000 Hz, the very end of the 0.5 s tail and so well after the
        // last note-on.
        juce::AudioBuffer<float> tail (2, 400);
        reader->read (&tail, 0, 400, reader->lengthInSamples - 400, true, true);
        EXPECT_GT (tail.getMagnitude (0, 0, 400), 0.01f);
    }
}

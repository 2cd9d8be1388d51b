// libFuzzer target: feeds arbitrary bytes to kivo's MIDI file reader, as a damaged or crafted
// file would, and checks what it makes of them: a phrase whose events are in order and whose
// last time is finite, or a UsageError; never a crash, a hang or quadratic time.

#include "MidiFileReader.h"

#include <cmath>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    try
    {
        const auto phrase = kivo::parseMidiFile (data, size, 48000.0);

        if (! std::isfinite (phrase.lastEventSeconds) || phrase.lastEventSeconds < 0.0)
            __builtin_trap();

        juce::int64 previous = 0;
        juce::MidiBuffer buffer;

        for (const auto& event : phrase.events)
        {
            if (event.samplePosition < previous || event.message.getRawDataSize() <= 0)
                __builtin_trap();

            previous = event.samplePosition;
            kivo::appendMidiEvent (buffer, event.message, 0);
        }

        // What the render hands to processBlock reads back event by event.
        int count = 0;

        for (const auto metadata : buffer)
        {
            if (metadata.numBytes <= 0)
                __builtin_trap();

            ++count;
        }

        if (count > (int) phrase.events.size())
            __builtin_trap();
    }
    catch (const kivo::UsageError&)
    {
    }

    return 0;
}

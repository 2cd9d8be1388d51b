#pragma once

#include "ParameterTable.h"
#include "UsageError.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstddef>

/** Many single-note sounds, each with its own patch, rendered side by side: eight sounds share
    the voice engine's lanes (one voice each) and the output tone chain's lanes (one chain
    each), so a batch costs about what one voice per sound costs, not a whole processor. Each
    sound's samples are exactly those the processor renders for the same note, values and noise
    seed from a fresh start, rendered in blocks of the same size. (The block matters: a voice whose
    envelope ends inside a block lets its filter ring to the end of that block.) Runs on the caller's thread plus worker
    threads it starts and joins; never on an audio thread. */
namespace kivo
{
    struct BatchNote
    {
        int note = 60;                  // MIDI note number, 0..127
        int velocity = 100;             // MIDI velocity, 1..127
        double durationSeconds = 1.0;   // note-on at 0, note-off this much later (none if at or past the end)
        double seconds = 4.0;           // every sound's whole length
        double sampleRate = 44100.0;    // Hz, 8000..384000
        int blockSize = 512;            // the host block the sounds are rendered as, 1..8192
    };

    /** Frames per sound: round (seconds * sampleRate). */
    juce::int64 batchFrames (const BatchNote& note);

    /** The longest sound a batch renders, seconds. */
    constexpr double maxBatchSeconds = 3600.0;

    /** Throws UsageError naming the first value of the note that is out of its range. */
    void checkBatchNote (const BatchNote& note);

    /** Renders `count` sounds: sound i with the raw values patches[i] (as the processor holds
        them, see heldValues) and the noise seed seeds[i] (as MORAVEAudioProcessor::setNoiseSeed
        takes it) into out + i * 2 * frames: its left channel, then its right. `out` must have room
        for count * 2 * batchFrames (note) floats; every one of them is written. Sounds are rendered in groups of eight with equal
        waveform and oscillator count where the batch allows; numThreads threads in all (at least
        one: the calling thread). `checkBatchNote (note)` must have passed.

        stop, when given, is read between groups (any thread may set it): once it is true, the
        groups not yet begun are left out and their sounds' floats are left as they were; returns
        whether every sound was rendered. What a thread throws (std::bad_alloc) stops the others
        between groups and is thrown here once all have stopped. */
    bool renderBatch (const params::Values* patches, const juce::int64* seeds, std::size_t count,
                      const BatchNote& note, float* out, int numThreads,
                      const std::atomic<bool>* stop = nullptr);
}

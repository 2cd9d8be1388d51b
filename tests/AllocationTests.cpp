// Counts heap allocations made on the calling thread while processBlock runs.

#include "TestHelpers.h"
#include "HostileBlobs.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Sanitizer runtimes bring their own operator new; under them nothing is counted and the
// allocation checks are skipped, while the rest of these tests still run.
#if defined (__has_feature)
 #if __has_feature (address_sanitizer) || __has_feature (thread_sanitizer)
  #define KIVO_COUNT_ALLOCATIONS 0
 #endif
#endif
#if ! defined (KIVO_COUNT_ALLOCATIONS) && (defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__))
 #define KIVO_COUNT_ALLOCATIONS 0
#endif
#ifndef KIVO_COUNT_ALLOCATIONS
 #define KIVO_COUNT_ALLOCATIONS 1
#endif

namespace
{
    thread_local bool countingAllocations = false;
    std::atomic<int> allocationCount { 0 };
    std::atomic<std::size_t> largestAllocation { 0 };

    [[maybe_unused]] void* allocate (std::size_t size)
    {
        if (countingAllocations)
        {
            allocationCount.fetch_add (1, std::memory_order_relaxed);

            if (size > largestAllocation.load (std::memory_order_relaxed))
                largestAllocation.store (size, std::memory_order_relaxed);
        }

        if (void* p = std::malloc (size == 0 ? 1 : size))
            return p;

        throw std::bad_alloc();
    }

    struct CountAllocations
    {
        CountAllocations()  { countingAllocations = true; }
        ~CountAllocations() { countingAllocations = false; }
    };
}

#if KIVO_COUNT_ALLOCATIONS
void* operator new (std::size_t size)                               { return allocate (size); }
void* operator new[] (std::size_t size)                             { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void operator delete (void* p) noexcept                             { std::free (p); }
void operator delete[] (void* p) noexcept                           { std::free (p); }
void operator delete (void* p, std::size_t) noexcept                { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept              { std::free (p); }
#endif

#define SKIP_WITHOUT_ALLOCATION_COUNTING() \
    if (! KIVO_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocation counting is off under sanitizers"

using namespace testhelpers;

TEST (Allocation, ProcessBlockAllocatesNothing)
{
    SKIP_WITHOUT_ALLOCATION_COUNTING();
    MORAVEAudioProcessor processor;
    processor.prepareToPlay (48000.0, 512);
    setParameter (processor, "noiseEnable", 1.0f);
    setParameter (processor, "voices", 7.0f);

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer notesOn, empty, notesOff;
    notesOn.ensureSize (1024);
    empty.ensureSize (1024);
    notesOff.ensureSize (1024);

    for (int n = 0; n < 8; ++n)
    {
        notesOn.addEvent (juce::MidiMessage::noteOn (1, 48 + n * 3, 0.9f), n * 40);
        notesOff.addEvent (juce::MidiMessage::noteOff (1, 48 + n * 3), 100 + n * 40);
    }

    processor.processBlock (buffer, empty);   // warm-up outside the counted region

    allocationCount = 0;
    {
        const CountAllocations counting;
        processor.processBlock (buffer, notesOn);

        for (int i = 0; i < 20; ++i)
            processor.processBlock (buffer, empty);
    }
    EXPECT_EQ (activeVoices (processor.synth), 8);

    // A parameter change from another thread between blocks, as host automation does it.
    setParameter (processor, "cutoff", 800.0f);
    setParameter (processor, "voices", 2.0f);
    setParameter (processor, "attack", 2.0f);

    {
        const CountAllocations counting;

        for (int i = 0; i < 20; ++i)
            processor.processBlock (buffer, empty);

        processor.processBlock (buffer, notesOff);

        for (int i = 0; i < 20; ++i)
            processor.processBlock (buffer, empty);
    }

    EXPECT_EQ (allocationCount.load(), 0);
    EXPECT_EQ (firstBadSample (buffer), -1);
}

TEST (Allocation, HostileStateBlobsAllocateNothingLarge)
{
    SKIP_WITHOUT_ALLOCATION_COUNTING();
    MORAVEAudioProcessor processor;

    for (const auto& [name, blob] : hostileblobs::all())
    {
        SCOPED_TRACE (name);
        largestAllocation = 0;
        {
            const CountAllocations counting;
            processor.setStateInformation (blob.getData(), (int) blob.getSize());
        }
        EXPECT_LT (largestAllocation.load(), (size_t) 64 * 1024);
    }
}

//==============================================================================
// What a demanding host can do to processBlock: every rate and block size, sizes changing from
// call to call and beyond what prepareToPlay announced, a second prepareToPlay mid-stream, all
// 128 notes at once, all sixteen channels, velocity-0 note-ons, the sustain pedal, all-notes-off
// and all-sound-off, and every parameter automated to random values every 32 samples.
namespace
{
    struct Sweep
    {
        MORAVEAudioProcessor processor;
        juce::AudioBuffer<float> buffer { 2, 16384 };
        juce::MidiBuffer midi;
        float peak = 0.0f;
        int badSamples = 0;

        Sweep() { midi.ensureSize (8192); }

        void process (int numSamples, const std::function<void (juce::MidiBuffer&)>& addEvents = {})
        {
            midi.clear();
            if (addEvents)
                addEvents (midi);

            juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, numSamples);
            {
                const CountAllocations counting;
                processor.processBlock (view, midi);
            }

            if (firstBadSample (view) >= 0)
                ++badSamples;

            for (int c = 0; c < 2; ++c)
                peak = std::max (peak, view.getMagnitude (c, 0, numSamples));
        }

        void processSeconds (double seconds, double rate, int blockSize)
        {
            for (int done = 0; done < (int) (seconds * rate); done += blockSize)
                process (blockSize);
        }
    };
}

TEST (Robustness, RatesBlockSizesAndEventStorms)
{
    const double rates[] = { 8000, 22050, 32000, 44100, 48000, 88200, 96000, 192000, 384000 };
    const int blockSizes[] = { 1, 7, 32, 512, 8192 };
    juce::Random random (1234);

    for (const auto rate : rates)
        for (const auto blockSize : blockSizes)
        {
            SCOPED_TRACE (juce::String (rate) + " Hz, blocks of " + juce::String (blockSize));
            Sweep sweep;
            sweep.processor.setNoiseSeed (99);
            sweep.processor.prepareToPlay (rate, blockSize);
            setParameter (sweep.processor, "noiseEnable", 1.0f);
            setParameter (sweep.processor, "release", 0.05f);
            setParameter (sweep.processor, "voices", 7.0f);
            allocationCount = 0;

            // All 128 notes at once, then notes on every channel, a velocity-0 note-on (a note-off).
            sweep.process (blockSize, [] (juce::MidiBuffer& m)
            {
                for (int n = 0; n < 128; ++n)
                    m.addEvent (juce::MidiMessage::noteOn (1, n, (juce::uint8) (1 + n % 127)), 0);
            });
            sweep.process (blockSize, [] (juce::MidiBuffer& m)
            {
                for (int ch = 1; ch <= 16; ++ch)
                    m.addEvent (juce::MidiMessage::noteOn (ch, 30 + ch * 3, 1.0f), 0);
                m.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 0), 0);
            });
            sweep.processSeconds (0.05, rate, blockSize);

            // Sustain pedal down, notes released (held by the pedal), pedal up.
            sweep.process (blockSize, [] (juce::MidiBuffer& m)
            {
                for (int ch = 1; ch <= 16; ++ch)
                    m.addEvent (juce::MidiMessage::controllerEvent (ch, 64, 127), 0);
                for (int ch = 1; ch <= 16; ++ch)
                    m.addEvent (juce::MidiMessage::noteOff (ch, 30 + ch * 3), 0);
            });
            sweep.processSeconds (0.02, rate, blockSize);
            sweep.process (blockSize, [] (juce::MidiBuffer& m)
            {
                for (int ch = 1; ch <= 16; ++ch)
                {
                    m.addEvent (juce::MidiMessage::controllerEvent (ch, 64, 0), 0);
                    m.addEvent (juce::MidiMessage::allNotesOff (ch), 0);
                    m.addEvent (juce::MidiMessage::allSoundOff (ch), 0);
                }
            });

            // Whatever is left must have released within a second.
            sweep.processSeconds (1.0, rate, blockSize);

            EXPECT_EQ (sweep.badSamples, 0);
            EXPECT_LT (sweep.peak, 16.0f);
            if (KIVO_COUNT_ALLOCATIONS)
            {
                EXPECT_EQ (allocationCount.load(), 0);
            }
            EXPECT_EQ (activeVoices (sweep.processor.synth), 0);
        }
}

TEST (Robustness, ChangingBlockSizesAutomationAndRepreparation)
{
    Sweep sweep;
    sweep.processor.prepareToPlay (44100.0, 64);
    juce::Random random (20261215);
    auto& params = sweep.processor.getParameters();
    allocationCount = 0;

    for (int step = 0; step < 3000; ++step)
    {
        if (step == 1500)
            sweep.processor.prepareToPlay (96000.0, 256);   // a new rate mid-stream

        // Every 32 samples the host moves some parameter, extremes included.
        for (int k = 0; k < 3; ++k)
        {
            auto* p = params[random.nextInt (params.size())];
            const auto choice = random.nextInt (4);
            p->setValueNotifyingHost (choice == 0 ? 0.0f : choice == 1 ? 1.0f : random.nextFloat());
        }

        // Mostly 32 samples, sometimes far more than prepareToPlay announced, sometimes empty.
        const auto size = step % 97 == 0 ? 8192 : step % 13 == 0 ? 0 : step % 7 == 0 ? 1 + random.nextInt (300) : 32;

        sweep.process (size, [&] (juce::MidiBuffer& m)
        {
            if (step % 20 == 0)
                m.addEvent (juce::MidiMessage::noteOn (1 + random.nextInt (16), random.nextInt (128), (juce::uint8) random.nextInt (128)), 0);
            if (step % 20 == 10)
                m.addEvent (juce::MidiMessage::allNotesOff (1 + random.nextInt (16)), 0);
        });
    }

    EXPECT_EQ (sweep.badSamples, 0);
    EXPECT_LT (sweep.peak, 16.0f);
    if (KIVO_COUNT_ALLOCATIONS)
    {
        EXPECT_EQ (allocationCount.load(), 0);
    }

    // All notes off, releases at their longest (5 s), then silence.
    for (int ch = 1; ch <= 16; ++ch)
        sweep.process (32, [ch] (juce::MidiBuffer& m) { m.addEvent (juce::MidiMessage::allNotesOff (ch), 0); });
    sweep.processSeconds (6.0, 96000.0, 4096);
    EXPECT_EQ (activeVoices (sweep.processor.synth), 0);
}

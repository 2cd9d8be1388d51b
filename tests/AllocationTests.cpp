// Counts heap allocations made on the calling thread while processBlock runs.

#include "TestHelpers.h"
#include "HostileBlobs.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
    thread_local bool countingAllocations = false;
    std::atomic<int> allocationCount { 0 };
    std::atomic<std::size_t> largestAllocation { 0 };

    void* allocate (std::size_t size)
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

using namespace testhelpers;

TEST (Allocation, ProcessBlockAllocatesNothing)
{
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

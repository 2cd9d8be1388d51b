// Counts heap allocations made on the calling thread while processBlock runs.
//
// This program replaces the C library's allocation functions (glibc lets a program do so) as well
// as every form of operator new: the framework's containers (AudioBuffer, MidiBuffer, Array, the
// value-tree reader's reservations) allocate with malloc, calloc and realloc, and aligned new
// goes through aligned_alloc. Each replacement forwards to glibc's own allocator, so memory from
// either side may be freed by the other.

#include "TestHelpers.h"
#include "HostileBlobs.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

// Sanitizer runtimes bring their own allocator (and replace malloc themselves); under them
// nothing is counted and the allocation checks are skipped, while the rest of these tests still run.
#if defined (__has_feature)
 #if __has_feature (address_sanitizer) || __has_feature (thread_sanitizer)
  #define KIVO_COUNT_ALLOCATIONS 0
 #endif
#endif
#if ! defined (KIVO_COUNT_ALLOCATIONS) && (defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__))
 #define KIVO_COUNT_ALLOCATIONS 0
#endif
#if ! defined (KIVO_COUNT_ALLOCATIONS) && ! defined (__GLIBC__)
 #define KIVO_COUNT_ALLOCATIONS 0   // the replacement below forwards to glibc's allocator
#endif
#ifndef KIVO_COUNT_ALLOCATIONS
 #define KIVO_COUNT_ALLOCATIONS 1
#endif

namespace
{
    // Only the thread inside a CountAllocations scope counts; other threads (the framework's
    // message thread, the test runner) allocate as they like. A plain thread_local bool in the
    // executable needs no allocation of its own to be read, so malloc may read it.
    thread_local bool countingAllocations = false;
    std::atomic<int> allocationCount { 0 };
    std::atomic<std::size_t> largestAllocation { 0 };

    [[maybe_unused]] void count (std::size_t size) noexcept
    {
        if (! countingAllocations)
            return;

        allocationCount.fetch_add (1, std::memory_order_relaxed);

        if (size > largestAllocation.load (std::memory_order_relaxed))
            largestAllocation.store (size, std::memory_order_relaxed);
    }

    struct CountAllocations
    {
        CountAllocations()  { countingAllocations = true; }
        ~CountAllocations() { countingAllocations = false; }
    };
}

#if KIVO_COUNT_ALLOCATIONS
// glibc's allocator under its internal names: always exported, and never replaced by the
// definitions below.
extern "C"
{
    void* __libc_malloc (std::size_t) noexcept;
    void* __libc_calloc (std::size_t, std::size_t) noexcept;
    void* __libc_realloc (void*, std::size_t) noexcept;
    void* __libc_memalign (std::size_t, std::size_t) noexcept;
    void* __libc_valloc (std::size_t) noexcept;
    void* __libc_pvalloc (std::size_t) noexcept;
    void  __libc_free (void*) noexcept;
}

extern "C"
{
    void* malloc (std::size_t size) noexcept                     { count (size); return __libc_malloc (size); }
    void* calloc (std::size_t n, std::size_t size) noexcept      { count (n * size); return __libc_calloc (n, size); }
    void* realloc (void* p, std::size_t size) noexcept           { count (size); return __libc_realloc (p, size); }
    void  free (void* p) noexcept                                { __libc_free (p); }
    void* memalign (std::size_t alignment, std::size_t size) noexcept      { count (size); return __libc_memalign (alignment, size); }
    void* aligned_alloc (std::size_t alignment, std::size_t size) noexcept { count (size); return __libc_memalign (alignment, size); }
    void* valloc (std::size_t size) noexcept                     { count (size); return __libc_valloc (size); }
    void* pvalloc (std::size_t size) noexcept                    { count (size); return __libc_pvalloc (size); }

    void* reallocarray (void* p, std::size_t n, std::size_t size) noexcept
    {
        std::size_t bytes = 0;

        if (__builtin_mul_overflow (n, size, &bytes))
        {
            errno = ENOMEM;
            return nullptr;
        }

        return realloc (p, bytes);
    }

    int posix_memalign (void** result, std::size_t alignment, std::size_t size) noexcept
    {
        if (alignment % sizeof (void*) != 0 || (alignment & (alignment - 1)) != 0)
            return EINVAL;

        count (size);

        if (void* p = __libc_memalign (alignment, size))
        {
            *result = p;
            return 0;
        }

        return ENOMEM;
    }
}

// Each form of new goes through the functions above, which count it once.
namespace
{
    void* newOrThrow (std::size_t size)
    {
        if (void* p = std::malloc (size == 0 ? 1 : size))
            return p;

        throw std::bad_alloc();
    }

    void* alignedNewOrThrow (std::size_t size, std::align_val_t alignment)
    {
        const auto a = std::max ((std::size_t) alignment, sizeof (void*));

        if (void* p = aligned_alloc (a, size == 0 ? a : size))
            return p;

        throw std::bad_alloc();
    }
}

void* operator new (std::size_t size)                                           { return newOrThrow (size); }
void* operator new[] (std::size_t size)                                         { return newOrThrow (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept           { return std::malloc (size == 0 ? 1 : size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept         { return std::malloc (size == 0 ? 1 : size); }
void* operator new (std::size_t size, std::align_val_t a)                       { return alignedNewOrThrow (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a)                     { return alignedNewOrThrow (size, a); }
void* operator new (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try { return alignedNewOrThrow (size, a); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try { return alignedNewOrThrow (size, a); } catch (...) { return nullptr; }
}
void operator delete (void* p) noexcept                                         { std::free (p); }
void operator delete[] (void* p) noexcept                                       { std::free (p); }
void operator delete (void* p, std::size_t) noexcept                            { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept                          { std::free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept                  { std::free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept                { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept                       { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept                     { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept          { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept        { std::free (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept   { std::free (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free (p); }
#endif

#define SKIP_WITHOUT_ALLOCATION_COUNTING() \
    if (! KIVO_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocation counting is off under sanitizers"

using namespace testhelpers;

namespace
{
    // Keeps the compiler from proving an allocation unused and removing it with its free.
    template <typename T>
    void keep (T* p) { asm volatile ("" : : "r" (p) : "memory"); }

    struct alignas (64) CacheLine { float values[16]; };
}

// The counter itself: every way the framework, the standard library or our own code can take
// memory from the heap shows up, or a check built on it would pass without looking.
TEST (Allocation, CounterSeesEveryWayToAllocate)
{
    SKIP_WITHOUT_ALLOCATION_COUNTING();

    struct Way { const char* name; std::function<void()> allocate; };
    const Way ways[] = {
        { "malloc", [] { auto* p = std::malloc (100); keep (p); std::free (p); } },
        { "calloc", [] { auto* p = std::calloc (10, 10); keep (p); std::free (p); } },
        { "realloc", []
          {
              // Outside the counted region the first block; only the growth is counted.
              const bool wasCounting = countingAllocations;
              countingAllocations = false;
              auto* p = std::malloc (16);
              keep (p);
              countingAllocations = wasCounting;
              p = std::realloc (p, 1 << 20);
              keep (p);
              std::free (p);
          } },
        { "posix_memalign", [] { void* p = nullptr; EXPECT_EQ (posix_memalign (&p, 64, 100), 0); keep (p); std::free (p); } },
        { "aligned_alloc", [] { auto* p = std::aligned_alloc (64, 128); keep (p); std::free (p); } },
        { "new", [] { auto* p = new int (3); keep (p); delete p; } },
        { "new[]", [] { auto* p = new int[30]; keep (p); delete[] p; } },
        { "aligned new", [] { auto* p = new CacheLine(); keep (p); delete p; } },
        { "aligned new[]", [] { auto* p = new CacheLine[3]; keep (p); delete[] p; } },
        { "std::vector", [] { std::vector<float> v (100); keep (v.data()); } },
        { "juce::AudioBuffer", [] { juce::AudioBuffer<float> b (2, 512); keep (b.getWritePointer (0)); } },
        { "juce::MidiBuffer growing", []
          {
              juce::MidiBuffer m;
              for (int i = 0; i < 100; ++i)
                  m.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), i);
              keep (m.data.begin());
          } },
        { "juce::Array reservation", [] { juce::Array<int> a; a.ensureStorageAllocated (1000); keep (a.begin()); } },
        { "juce::HeapBlock", [] { juce::HeapBlock<char> h (100, true); keep (h.get()); } },
    };

    for (const auto& way : ways)
    {
        SCOPED_TRACE (way.name);
        allocationCount = 0;
        {
            const CountAllocations counting;
            way.allocate();
        }
        EXPECT_GE (allocationCount.load(), 1);
    }

}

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

// The batch renderer against the processor: every sound of a batch must be, byte for byte, what
// a fresh processor renders for the same note, values, noise seed, rate and host block, however
// the batch groups it (waveforms, unison counts, envelopes that end early, noise) and on however
// many threads. Also the tone chains' vector kernel against the processor's own chain.

#include "BatchRender.h"
#include "InstructionSetReport.h"
#include "Phrases.h"
#include "PluginProcessor.h"
#include "Render.h"
#include "RenderPlan.h"
#include "Settings.h"
#include "engine/Kernels.h"
#include "engine/ToneChain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

namespace
{
    namespace params = kivo::params;

    /** The values a processor holds after a host sets the given ones (the rest at defaults). */
    params::Values heldValues (const std::vector<std::pair<const char*, double>>& settings)
    {
        MORAVEAudioProcessor processor;

        for (const auto& [id, value] : settings)
        {
            const auto resolved = kivo::resolveParameterValue (processor, id, value);
            resolved.parameter->setValueNotifyingHost (resolved.normalisedValue);
        }

        params::Values values {};

        for (int i = 0; i < params::count; ++i)
            values[(size_t) i] = processor.apvts.getRawParameterValue (juce::String (std::string (params::table[(size_t) i].id)))->load();

        return values;
    }

    /** What the processor renders for one note: left then right, batchFrames (note) each. */
    std::vector<float> renderWithProcessor (const params::Values& values, juce::int64 seed, const kivo::BatchNote& note)
    {
        MORAVEAudioProcessor processor;

        for (int i = 0; i < params::count; ++i)
        {
            const auto resolved = kivo::resolveParameterValue (processor, juce::String (std::string (params::table[(size_t) i].id)),
                                                               (double) values[(size_t) i]);
            resolved.parameter->setValueNotifyingHost (resolved.normalisedValue);
        }

        processor.setNoiseSeed (seed);
        kivo::Phrase phrase;
        phrase.events.push_back ({ 0, juce::MidiMessage::noteOn (1, note.note, (juce::uint8) note.velocity) });
        phrase.events.push_back ({ kivo::secondsToSample (note.durationSeconds, note.sampleRate), juce::MidiMessage::noteOff (1, note.note) });
        phrase.lastEventSeconds = note.durationSeconds;

        kivo::RenderOptions options;
        options.sampleRate = note.sampleRate;
        options.blockSize = note.blockSize;
        options.tailSeconds = 0.0;
        auto plan = kivo::planRender (processor, phrase, options);
        plan.frames = kivo::batchFrames (note);

        std::vector<float> left, right;
        kivo::render (processor, plan, [&] (const juce::AudioBuffer<float>& block)
        {
            left.insert (left.end(), block.getReadPointer (0), block.getReadPointer (0) + block.getNumSamples());
            right.insert (right.end(), block.getReadPointer (1), block.getReadPointer (1) + block.getNumSamples());
        });

        left.insert (left.end(), right.begin(), right.end());
        return left;
    }

    /** Sounds that make the batch group them every way: all four waveforms, one to seven
        oscillators (padded banks), short envelopes that end mid-render and mid-block, long ones
        still sounding at the end, noise in some, swept and static filters. */
    std::vector<params::Values> mixedPatches (int count, unsigned seed)
    {
        std::mt19937 random (seed);
        const auto uniform = [&random] (double low, double high) { return std::uniform_real_distribution<double> (low, high) (random); };
        std::vector<params::Values> patches;

        for (int i = 0; i < count; ++i)
        {
            const bool shortNote = i % 3 != 2;
            patches.push_back (heldValues ({
                { "attack", uniform (0.01, shortNote ? 0.05 : 1.0) }, { "decay", uniform (0.01, 0.5) },
                { "sustain", uniform (0.0, 1.0) }, { "release", uniform (0.01, shortNote ? 0.1 : 3.0) },
                { "cutoff", uniform (20.0, 20000.0) }, { "resonance", uniform (0.1, 10.0) },
                { "filterAttack", uniform (0.01, 0.3) }, { "filterDecay", uniform (0.01, 0.3) },
                { "filterSustain", uniform (0.0, 1.0) }, { "filterRelease", uniform (0.01, 0.3) },
                { "filterEnvAmount", uniform (-100.0, 100.0) }, { "noiseEnable", (double) (i % 4 == 1) },
                { "noiseLevel", uniform (0.0, 100.0) }, { "waveform", (double) ((i * 7) % 4) },
                { "voices", (double) (1 + (i * 5) % 7) }, { "detune", uniform (0.0, 100.0) }, { "stereo", uniform (0.0, 100.0) } }));
        }

        return patches;
    }

    struct BatchCase
    {
        const char* name;
        kivo::BatchNote note;
        int sounds;
    };

    // note, velocity, duration (s), length (s), rate (Hz), host block
    const BatchCase batchCases[] = {
        { "MixedBankAt44k",           { 60, 100, 0.12, 0.4, 44100.0, 512 }, 21 },
        { "SmallOddBlocks",           { 45, 64, 0.05, 0.25, 22050.0, 61 }, 11 },
        { "NoteOffAtTheFirstSample",  { 72, 127, 0.0, 0.2, 16000.0, 512 }, 9 },
        { "NoteOffAfterTheEnd",       { 30, 1, 2.0, 0.2, 8000.0, 256 }, 9 },
        { "HighRateLargeBlocks",      { 96, 90, 0.03, 0.08, 96000.0, 4096 }, 10 },
    };

    void PrintTo (const BatchCase& c, std::ostream* os) { *os << c.name; }

    class BatchRender : public ::testing::TestWithParam<BatchCase> {};

    TEST_P (BatchRender, EverySoundIsTheProcessorsRenderOfIt)
    {
        const auto& c = GetParam();
        const auto patches = mixedPatches (c.sounds, 11u + (unsigned) c.sounds);
        std::vector<juce::int64> seeds;

        for (int i = 0; i < c.sounds; ++i)
            seeds.push_back (1000 + 37 * i);

        kivo::checkBatchNote (c.note);
        const auto frames = (size_t) kivo::batchFrames (c.note);
        std::vector<float> out ((size_t) c.sounds * 2 * frames, std::numeric_limits<float>::quiet_NaN());
        kivo::renderBatch (patches.data(), seeds.data(), patches.size(), c.note, out.data(), 2);

        for (int i = 0; i < c.sounds; ++i)
        {
            SCOPED_TRACE ("sound " + std::to_string (i) + ", waveform " + std::to_string ((int) patches[(size_t) i][params::waveform])
                          + ", oscillators " + std::to_string ((int) patches[(size_t) i][params::voices]));
            const auto expected = renderWithProcessor (patches[(size_t) i], seeds[(size_t) i], c.note);
            ASSERT_EQ (expected.size(), 2 * frames);
            const auto* actual = out.data() + (size_t) i * 2 * frames;

            for (size_t t = 0; t < 2 * frames; ++t)
                ASSERT_EQ (std::memcmp (&actual[t], &expected[t], sizeof (float)), 0)
                    << (t < frames ? "left" : "right") << " sample " << t % frames << ": " << actual[t] << " against " << expected[t];
        }
    }

    INSTANTIATE_TEST_SUITE_P (Cases, BatchRender, ::testing::ValuesIn (batchCases),
                              [] (const auto& testInfo) { return std::string (testInfo.param.name); });

    TEST (BatchRenderThreads, TheSameBytesOnAnyNumberOfThreadsAndInAnyBatch)
    {
        const kivo::BatchNote note { 57, 110, 0.1, 0.3, 32000.0, 512 };
        const auto patches = mixedPatches (19, 5u);
        std::vector<juce::int64> seeds (patches.size(), 42);
        const auto frames = (size_t) kivo::batchFrames (note);
        std::vector<float> one (patches.size() * 2 * frames), three (one.size());

        kivo::renderBatch (patches.data(), seeds.data(), patches.size(), note, one.data(), 1);
        kivo::renderBatch (patches.data(), seeds.data(), patches.size(), note, three.data(), 3);
        EXPECT_EQ (std::memcmp (one.data(), three.data(), one.size() * sizeof (float)), 0);

        // A sound alone gives what it gave among the others.
        std::vector<float> alone (2 * frames);
        kivo::renderBatch (patches.data() + 7, seeds.data() + 7, 1, note, alone.data(), 1);
        EXPECT_EQ (std::memcmp (alone.data(), one.data() + 7 * 2 * frames, alone.size() * sizeof (float)), 0);
    }

    // A stop set before the call renders nothing; one set from another thread while the batch runs
    // ends it between groups: each sound is then either whole, as the batch renders it, or untouched.
    TEST (BatchRenderThreads, AStopLeavesWholeSoundsOrUntouchedOnes)
    {
        const kivo::BatchNote note { 60, 100, 0.2, 0.5, 44100.0, 512 };
        const auto patches = mixedPatches (64, 11u);
        std::vector<juce::int64> seeds (patches.size(), 3);
        const auto frames = (size_t) kivo::batchFrames (note);
        std::vector<float> expected (patches.size() * 2 * frames);
        EXPECT_TRUE (kivo::renderBatch (patches.data(), seeds.data(), patches.size(), note, expected.data(), 2));

        const auto untouched = std::numeric_limits<float>::quiet_NaN();
        std::atomic<bool> stop { true };
        std::vector<float> actual (expected.size(), untouched);
        EXPECT_FALSE (kivo::renderBatch (patches.data(), seeds.data(), patches.size(), note, actual.data(), 2, &stop));
        EXPECT_TRUE (std::all_of (actual.begin(), actual.end(), [] (float v) { return std::isnan (v); }));

        stop = false;
        std::thread stopper ([&stop] { std::this_thread::sleep_for (std::chrono::milliseconds (5)); stop = true; });
        const auto whole = kivo::renderBatch (patches.data(), seeds.data(), patches.size(), note, actual.data(), 2, &stop);
        stopper.join();
        size_t rendered = 0;

        for (size_t i = 0; i < patches.size(); ++i)
        {
            SCOPED_TRACE ("sound " + std::to_string (i));
            const auto* a = actual.data() + i * 2 * frames;
            const auto* e = expected.data() + i * 2 * frames;
            const auto left = std::all_of (a, a + 2 * frames, [] (float v) { return std::isnan (v); });

            if (! left)
            {
                ++rendered;
                EXPECT_EQ (std::memcmp (a, e, 2 * frames * sizeof (float)), 0);
            }
        }

        EXPECT_EQ (whole, rendered == patches.size());
    }

    // The batch's own kernels (the voices into rows, the rows out to the sounds) and the plain
    // copies of the sets without them give the same bytes; the sounds end at different times, so
    // groups run with fewer voices than lanes.
    TEST (BatchRenderThreads, EveryInstructionSetGivesTheSameBytes)
    {
        const kivo::BatchNote note { 62, 90, 0.05, 0.4, 44100.0, 256 };
        const auto patches = mixedPatches (21, 9u);
        std::vector<juce::int64> seeds (patches.size(), 7);
        const auto size = patches.size() * 2 * (size_t) kivo::batchFrames (note);
        std::vector<float> expected (size);
        kivo::renderBatch (patches.data(), seeds.data(), patches.size(), note, expected.data(), 1);

        for (auto set : instructionsets::runnable())
        {
            SCOPED_TRACE (kivo::nameOf (set));
            std::vector<float> actual (size, 1.0f);
            kivo::limitInstructionSet (set);
            kivo::renderBatch (patches.data(), seeds.data(), patches.size(), note, actual.data(), 2);
            kivo::limitInstructionSet (kivo::InstructionSet::avx512);
            EXPECT_EQ (std::memcmp (actual.data(), expected.data(), size * sizeof (float)), 0);
        }
    }

    TEST (BatchRenderChecks, RefusesNotesOutsideTheirRanges)
    {
        const kivo::BatchNote good;
        const std::vector<std::pair<const char*, kivo::BatchNote>> bad = {
            { "note", { -1, 100, 1.0, 4.0, 44100.0, 512 } },         { "note", { 128, 100, 1.0, 4.0, 44100.0, 512 } },
            { "velocity", { 60, 0, 1.0, 4.0, 44100.0, 512 } },       { "velocity", { 60, 128, 1.0, 4.0, 44100.0, 512 } },
            { "duration", { 60, 100, -1.0, 4.0, 44100.0, 512 } },    { "length", { 60, 100, 1.0, 0.0, 44100.0, 512 } },
            { "length", { 60, 100, 1.0, 1.0e-6, 44100.0, 512 } },    { "length", { 60, 100, 1.0, 4000.0, 44100.0, 512 } },
            { "rate", { 60, 100, 1.0, 4.0, 100.0, 512 } },           { "block", { 60, 100, 1.0, 4.0, 44100.0, 0 } },
            { "length", { 60, 100, 1.0, std::nan (""), 44100.0, 512 } },
        };

        EXPECT_NO_THROW (kivo::checkBatchNote (good));

        for (const auto& [what, note] : bad)
        {
            SCOPED_TRACE (what);
            EXPECT_THROW (kivo::checkBatchNote (note), kivo::UsageError);
        }
    }

    TEST (ToneLanesKernel, EveryLaneIsTheProcessorsToneChain)
    {
        using kivo::tone::toneKernelLanes;
        constexpr int numSamples = 3000;
        std::mt19937 random (3);
        std::uniform_real_distribution<float> sample (-1.0f, 1.0f);
        std::vector<float> input ((size_t) numSamples * toneKernelLanes);

        for (size_t i = 0; i < input.size(); ++i)
            input[i] = i / toneKernelLanes > 2000 ? 0.0f : sample (random) * (float) (i % toneKernelLanes + 1) / 16.0f;

        // The processor's step, lane by lane, with denormals flushed as in processBlock.
        const juce::ScopedNoDenormals noDenormals;
        std::vector<float> expected (input.size());

        for (int l = 0; l < toneKernelLanes; ++l)
        {
            kivo::tone::ToneChannel chain {};

            for (int i = 0; i < numSamples; ++i)
                expected[(size_t) (i * toneKernelLanes + l)] = chain.process (input[(size_t) (i * toneKernelLanes + l)]);
        }

        for (auto set : instructionsets::runnable())
        {
            SCOPED_TRACE (kivo::nameOf (set));
            float state[kivo::tone::toneStateValues * toneKernelLanes] {};
            auto actual = input;

            // In uneven pieces: the state carries from call to call.
            for (int done = 0, piece = 1; done < numSamples; done += piece, piece = piece * 3 % 257 + 1)
                kivo::kernelsFor (set).toneLanes (state, actual.data() + done * toneKernelLanes, std::min (piece, numSamples - done));

            ASSERT_EQ (std::memcmp (actual.data(), expected.data(), actual.size() * sizeof (float)), 0);
        }
    }

    // The rows out to the sounds' arrays: every float in its place whatever an array's offset from
    // a cache line, for lengths around whole chunks of sixteen, with arrays left out, and nothing
    // written outside the samples given.
    TEST (RowsToColumnsKernel, EveryFloatInItsPlaceAtEveryOffset)
    {
        constexpr int lanes = kivo::laneCount, guard = 16;

        for (auto set : instructionsets::runnable())
        {
            const auto kernel = kivo::kernelsFor (set).rowsToColumns;

            if (kernel == nullptr)
                continue;

            for (int numSamples : { 0, 1, 15, 16, 17, 31, 32, 33, 47, 100, 512 })
                for (int shift = 0; shift < 16; ++shift)
                {
                    SCOPED_TRACE (std::string (kivo::nameOf (set)) + ", " + std::to_string (numSamples) + " samples, offset "
                                  + std::to_string (shift));
                    std::vector<float> rows ((size_t) (numSamples * lanes));

                    for (size_t i = 0; i < rows.size(); ++i)
                        rows[i] = (float) i + 0.5f;

                    // Column l starts (shift + 5 l) floats past a 64-byte boundary; columns 3 and 12 are left out.
                    const auto stride = (size_t) numSamples + 2 * guard + 16;
                    std::vector<float> storage ((size_t) lanes * stride + 16, -1.0f);
                    auto* base = storage.data() + (16 - ((std::uintptr_t) storage.data() % 64) / sizeof (float)) % 16;
                    std::array<float*, lanes> columns {};

                    for (int l = 0; l < lanes; ++l)
                        if (l != 3 && l != 12)
                            columns[(size_t) l] = base + (size_t) l * stride + guard + (size_t) ((shift + 5 * l) % 16);

                    kernel (rows.data(), numSamples, columns.data());

                    for (int l = 0; l < lanes; ++l)
                    {
                        const auto* first = base + (size_t) l * stride;
                        const auto* column = columns[(size_t) l];

                        for (const auto* f = first; f < first + stride; ++f)
                        {
                            const auto t = column != nullptr ? f - column : -1;
                            const auto expected = t >= 0 && t < numSamples ? rows[(size_t) (t * lanes + l)] : -1.0f;
                            ASSERT_EQ (*f, expected) << "column " << l << ", float " << (f - first);
                        }
                    }
                }
        }
    }
}

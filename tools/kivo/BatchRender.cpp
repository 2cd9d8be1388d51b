#include "BatchRender.h"
#include "Phrases.h"
#include "PluginProcessor.h"
#include "SynthVoice.h"
#include "engine/Kernels.h"
#include "engine/ToneChain.h"
#include "engine/VoiceEngine.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#if defined (__linux__)
 #include <sys/mman.h>
#endif

namespace kivo
{
namespace
{
    static_assert (tone::toneKernelLanes == laneCount, "the voice engine's rows are the tone chains' rows");

    /** Every sample of the state is +0 or -0: with silent input the chains' output is +0 from here
        on (b0 * +0 - b1 * (+-0) ... is +0). */
    bool isSilent (const float* toneState) noexcept
    {
        return std::all_of (toneState, toneState + tone::toneStateValues * tone::toneKernelLanes,
                            [] (float v) { return v == 0.0f; });
    }

    /** The order sounds are grouped in: by waveform (the voice engine renders the banks of one
        waveform side by side), then by oscillator count (a group costs its largest count), then
        by when the voice ends, its note-off plus its release time (a group runs until its last
        voice has ended). The order decides only which sounds share lanes, never a sample. */
    auto groupingKey (const params::Values& values, const BatchNote& note) noexcept
    {
        const auto count = std::clamp ((int) values[params::voices], 1, maxUnisonOscillators);
        const auto ends = std::min (note.seconds, note.durationSeconds + (double) values[params::release]);
        return std::make_tuple ((int) values[params::waveform], count, ends);
    }

    int waveformOf (const params::Values& values) noexcept { return (int) values[params::waveform]; }

    /** What one thread renders groups with: the engine, and a block's rows of lanes. */
    struct GroupWorkspace
    {
        explicit GroupWorkspace (int blockSize)
            : rows ((size_t) blockSize * laneCount), left ((size_t) blockSize), right ((size_t) blockSize) {}

        VoiceEngine engine;
        std::vector<float> rows;          // a block's samples, laneCount lanes per sample
        std::vector<float> left, right;   // one voice's block where the voices render one by one
    };

    /** Renders one group of up to eight sounds (their indices in members) into out. */
    void renderGroup (GroupWorkspace& workspace, const std::size_t* members, int numMembers,
                      const params::Values* patches, const juce::int64* seeds, const BatchNote& note,
                      float* out, juce::int64 frames)
    {
        const auto rate = note.sampleRate;
        const auto velocity = juce::MidiMessage::noteOn (1, note.note, (juce::uint8) note.velocity).getFloatVelocity();
        const auto noteOff = secondsToSample (note.durationSeconds, rate);

        // Each sound as the processor sets up its first voice: prepared, seeded, given the
        // block's values, then the note. Sound k takes lanes k and k + 8 of the rows.
        std::array<std::unique_ptr<SynthVoice>, laneVoices> voices;
        std::array<float*, laneVoices> left {}, right {};

        for (int k = 0; k < numMembers; ++k)
        {
            const auto i = members[k];
            auto& voice = voices[(size_t) k];
            voice = std::make_unique<SynthVoice>();
            voice->setCurrentPlaybackSampleRate (rate);
            voice->prepareVoice (rate, note.blockSize, 2);
            voice->setNoiseSeed (MORAVEAudioProcessor::voiceNoiseSeed (seeds[i], 0));
            voice->setParameters (patches[i]);
            voice->startNote (note.note, velocity, nullptr, 8192);
            left[(size_t) k] = out + (std::ptrdiff_t) (i * 2) * frames;
            right[(size_t) k] = left[(size_t) k] + frames;
        }

        alignas (64) float toneState[tone::toneStateValues * tone::toneKernelLanes] {};
        const auto& kernels = activeKernels();
        auto* const rows = workspace.rows.data();
        bool released = false;

        for (juce::int64 position = 0; position < frames;)
        {
            if (! released && position >= noteOff)
            {
                for (int k = 0; k < numMembers; ++k)
                    voices[(size_t) k]->stopNote (0.0f, true);

                released = true;
            }

            // Steps end where the processor's render calls end: at the host's block boundaries,
            // and where the note-off splits a block.
            const auto blockEnd = (position / note.blockSize + 1) * note.blockSize;
            auto end = std::min (frames, blockEnd);

            if (! released && noteOff < end)
                end = noteOff;

            const auto n = (int) (end - position);

            // The sounding voices, as the synthesiser's engine path asks them.
            std::array<VoiceState*, laneVoices> states {};
            std::array<SynthVoice*, laneVoices> sounding {};
            std::array<int, laneVoices> laneOf {};
            int numSounding = 0;

            for (int k = 0; k < numMembers; ++k)
            {
                auto& voice = *voices[(size_t) k];

                if (voice.beginRender (n))
                {
                    sounding[(size_t) numSounding] = &voice;
                    states[(size_t) numSounding] = &voice.engineState();
                    laneOf[(size_t) numSounding] = k;
                    ++numSounding;
                }
            }

            // Lanes no voice writes hold +0, as a cleared buffer would (eight voices in their own
            // lanes write every lane).
            const bool engine = numSounding > 0 && VoiceEngine::canRender (numSounding);

            if (! (engine && numSounding == laneVoices && numMembers == laneVoices))
                std::fill (rows, rows + n * laneCount, 0.0f);

            if (engine)
            {
                workspace.engine.renderIntoRows (states.data(), numSounding, laneOf.data(), rows, n);

                for (int s = 0; s < numSounding; ++s)
                    sounding[(size_t) s]->endRender();
            }
            else
            {
                for (int s = 0; s < numSounding; ++s)
                {
                    std::fill (workspace.left.begin(), workspace.left.begin() + n, 0.0f);
                    std::fill (workspace.right.begin(), workspace.right.begin() + n, 0.0f);
                    float* channels[] = { workspace.left.data(), workspace.right.data() };
                    juce::AudioBuffer<float> view (channels, 2, n);
                    sounding[(size_t) s]->renderNextBlock (view, 0, n);

                    for (int t = 0; t < n; ++t)
                    {
                        rows[t * laneCount + laneOf[(size_t) s]] = workspace.left[(size_t) t];
                        rows[t * laneCount + laneOf[(size_t) s] + laneVoices] = workspace.right[(size_t) t];
                    }
                }
            }

            // Each sound's own tone chain, all eight side by side, then out to the sounds.
            kernels.toneLanes (toneState, rows, n);

            if (kernels.rowsToColumns != nullptr)
            {
                std::array<float*, laneCount> columns {};

                for (int k = 0; k < numMembers; ++k)
                {
                    columns[(size_t) k] = left[(size_t) k] + position;
                    columns[(size_t) (k + laneVoices)] = right[(size_t) k] + position;
                }

                kernels.rowsToColumns (rows, n, columns.data());
            }
            else
            {
                for (int k = 0; k < numMembers; ++k)
                {
                    auto* l = left[(size_t) k] + position;
                    auto* r = right[(size_t) k] + position;

                    for (int t = 0; t < n; ++t)
                    {
                        l[t] = rows[t * laneCount + k];
                        r[t] = rows[t * laneCount + k + laneVoices];
                    }
                }
            }

            position = end;

            // Once every voice has ended after its note-off, none sounds again; once the chains
            // have also come to rest, every later sample is +0.
            if (released && numSounding == 0 && isSilent (toneState))
            {
                for (int k = 0; k < numMembers; ++k)
                {
                    std::fill (left[(size_t) k] + position, left[(size_t) k] + frames, 0.0f);
                    std::fill (right[(size_t) k] + position, right[(size_t) k] + frames, 0.0f);
                }

                break;
            }
        }
    }
}

juce::int64 batchFrames (const BatchNote& note)
{
    return secondsToSample (note.seconds, note.sampleRate);
}

void checkBatchNote (const BatchNote& note)
{
    if (note.note < 0 || note.note > 127)
        throw UsageError ("note " + std::to_string (note.note) + " is outside 0 to 127");

    if (note.velocity < 1 || note.velocity > 127)
        throw UsageError ("velocity " + std::to_string (note.velocity) + " is outside 1 to 127");

    if (! (note.sampleRate >= 8000.0 && note.sampleRate <= 384000.0))
        throw UsageError ("sample rate " + juce::String (note.sampleRate).toStdString() + " Hz is outside 8000 to 384000");

    if (! (note.seconds > 0.0 && note.seconds <= maxBatchSeconds))
        throw UsageError ("length " + juce::String (note.seconds).toStdString() + " s is outside (0, 3600] seconds");

    if (! (note.durationSeconds >= 0.0 && note.durationSeconds <= maxBatchSeconds))
        throw UsageError ("duration " + juce::String (note.durationSeconds).toStdString() + " s is outside 0 to 3600 seconds");

    if (note.blockSize < 1 || note.blockSize > 8192)
        throw UsageError ("block size " + std::to_string (note.blockSize) + " is outside 1 to 8192");

    if (batchFrames (note) < 1)
        throw UsageError ("length " + juce::String (note.seconds).toStdString() + " s is shorter than one sample");
}

bool renderBatch (const params::Values* patches, const juce::int64* seeds, std::size_t count, const BatchNote& note,
                  float* out, int numThreads, const std::atomic<bool>* stop)
{
    if (count == 0)
        return true;

    const auto frames = batchFrames (note);

   #if defined (__linux__)
    // Large pages for the output: a batch's output is hundreds of megabytes written once, and
    // faulting it in 4 KiB pages costs more than the rendering on some virtual machines. Advice only.
    {
        const auto pageSize = (std::uintptr_t) 2 * 1024 * 1024;
        const auto begin = ((std::uintptr_t) out + pageSize - 1) / pageSize * pageSize;
        const auto end = ((std::uintptr_t) (out + (std::ptrdiff_t) count * 2 * frames)) / pageSize * pageSize;

        if (end > begin)
            ::madvise ((void*) begin, end - begin, MADV_HUGEPAGE);
    }
   #endif

    // Groups of up to eight sounds with the same waveform, whose banks render side by side: each
    // waveform's sounds in order of oscillator count and then of their end, eight at a time, the
    // last group of each waveform short (a mixed group would render its sines one oscillator at
    // a time).
    std::vector<std::size_t> order (count);
    std::iota (order.begin(), order.end(), std::size_t { 0 });
    std::stable_sort (order.begin(), order.end(), [patches, &note] (std::size_t a, std::size_t b)
    {
        return groupingKey (patches[a], note) < groupingKey (patches[b], note);
    });

    struct Group
    {
        std::size_t first;   // position in order
        int size;
        double cost;         // about what the group takes to render, in oscillator-seconds
    };

    std::vector<Group> groups;

    for (std::size_t first = 0; first < count;)
    {
        auto last = first;

        while (last < count && waveformOf (patches[order[last]]) == waveformOf (patches[order[first]]))
            ++last;

        for (auto g = first; g < last; g += laneVoices)
        {
            const auto size = (int) std::min<std::size_t> (laneVoices, last - g);
            // In the order of count and then end: the last member has the group's largest count
            // and, of those, the latest end (a cost estimate only).
            const auto key = groupingKey (patches[order[g + (std::size_t) size - 1]], note);
            groups.push_back ({ g, size, (double) (std::get<1> (key) + 2) * std::get<2> (key) });
        }

        first = last;
    }

    // The longest groups first, so that the threads run out of work at about the same time
    // (the groups are handed out in this order; which thread renders a group changes no sample).
    std::stable_sort (groups.begin(), groups.end(), [] (const Group& a, const Group& b) { return a.cost > b.cost; });

    const auto numGroups = groups.size();
    std::atomic<std::size_t> nextGroup { 0 };
    std::atomic<bool> stopped { false };

    // The first failure of any thread (memory for a workspace or a voice), handed to the caller
    // once every thread has stopped taking groups.
    std::mutex failureLock;
    std::exception_ptr failure;

    const auto work = [&]
    {
        try
        {
            // Denormals flushed as processBlock flushes them: the same samples, at full speed.
            const juce::ScopedNoDenormals noDenormals;
            auto workspace = std::make_unique<GroupWorkspace> (note.blockSize);

            for (auto g = nextGroup++; g < numGroups; g = nextGroup++)
            {
                if (stopped || (stop != nullptr && stop->load (std::memory_order_relaxed)))
                {
                    stopped = true;
                    break;
                }

                renderGroup (*workspace, order.data() + groups[g].first, groups[g].size, patches, seeds, note, out, frames);
            }
        }
        catch (...)
        {
            const std::lock_guard<std::mutex> hold (failureLock);

            if (failure == nullptr)
                failure = std::current_exception();

            stopped = true;
        }
    };

    const auto numWorkers = (std::size_t) std::clamp<std::size_t> ((std::size_t) std::max (1, numThreads), 1, numGroups);
    std::vector<std::thread> helpers;

    for (std::size_t t = 1; t < numWorkers; ++t)
    {
        try
        {
            helpers.emplace_back (work);
        }
        catch (const std::system_error&)
        {
            break;   // no more threads to be had: those started and this one take every group
        }
    }

    work();

    for (auto& helper : helpers)
        helper.join();

    if (failure != nullptr)
        std::rethrow_exception (failure);

    return ! stopped;
}
}

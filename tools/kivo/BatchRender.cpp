#include "BatchRender.h"
#include "Phrases.h"
#include "PluginProcessor.h"
#include "SynthVoice.h"
#include "engine/ToneChain.h"
#include "engine/VoiceEngine.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace kivo
{
namespace
{
    using GroupTone = tone::ToneLanes<2 * laneVoices>;   // lanes 2k and 2k + 1: sound k's left and right

    /** The oscillator bank a patch gives a voice: waveform and count, as SynthVoice::setUnison
        and setWaveform read them. Sounds with the same bank render their banks side by side. */
    int bankKey (const params::Values& values) noexcept
    {
        const auto count = std::clamp ((int) values[params::voices], 1, maxUnisonOscillators);
        return (int) values[params::waveform] * 16 + count;
    }

    /** Renders one group of up to eight sounds (their indices in members) into out. */
    void renderGroup (VoiceEngine& engine, const std::size_t* members, int numMembers,
                      const params::Values* patches, const juce::int64* seeds, const BatchNote& note,
                      float* out, juce::int64 frames)
    {
        const auto rate = note.sampleRate;
        const auto velocity = juce::MidiMessage::noteOn (1, note.note, (juce::uint8) note.velocity).getFloatVelocity();
        const auto noteOff = secondsToSample (note.durationSeconds, rate);

        // Each sound as the processor sets up its first voice: prepared, seeded, given the
        // block's values, then the note.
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

        GroupTone toneChain;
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
            std::array<float*, laneVoices> soundingLeft {}, soundingRight {};
            int numSounding = 0;

            for (int k = 0; k < numMembers; ++k)
            {
                auto& voice = *voices[(size_t) k];

                if (voice.beginRender (n))
                {
                    sounding[(size_t) numSounding] = &voice;
                    states[(size_t) numSounding] = &voice.engineState();
                    soundingLeft[(size_t) numSounding] = left[(size_t) k] + position;
                    soundingRight[(size_t) numSounding] = right[(size_t) k] + position;
                    ++numSounding;
                }
            }

            if (numSounding > 0)
            {
                if (VoiceEngine::canRender (numSounding))
                {
                    engine.renderEach (states.data(), numSounding, soundingLeft.data(), soundingRight.data(), 0, n);

                    for (int s = 0; s < numSounding; ++s)
                        sounding[(size_t) s]->endRender();
                }
                else
                {
                    for (int s = 0; s < numSounding; ++s)
                    {
                        float* channels[] = { soundingLeft[(size_t) s], soundingRight[(size_t) s] };
                        juce::AudioBuffer<float> view (channels, 2, n);
                        sounding[(size_t) s]->renderNextBlock (view, 0, n);
                    }
                }
            }

            // Each sound's own tone chain, all eight side by side.
            GroupTone::Lanes x {};

            for (auto t = position; t < end; ++t)
            {
                for (int k = 0; k < numMembers; ++k)
                {
                    x[(size_t) (2 * k)] = left[(size_t) k][t];
                    x[(size_t) (2 * k + 1)] = right[(size_t) k][t];
                }

                toneChain.process (x);

                for (int k = 0; k < numMembers; ++k)
                {
                    left[(size_t) k][t] = x[(size_t) (2 * k)];
                    right[(size_t) k][t] = x[(size_t) (2 * k + 1)];
                }
            }

            position = end;

            // Once every voice has ended after its note-off, none sounds again; once the chain has
            // also come to rest, every later sample is +0, which out already holds.
            if (released && numSounding == 0 && toneChain.isSilent())
                break;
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

void renderBatch (const params::Values* patches, const juce::int64* seeds, std::size_t count, const BatchNote& note,
                  float* out, int numThreads)
{
    if (count == 0)
        return;

    const auto frames = batchFrames (note);

    // Sounds with the same oscillator bank side by side; groups of eight from that order.
    std::vector<std::size_t> order (count);
    std::iota (order.begin(), order.end(), std::size_t { 0 });
    std::stable_sort (order.begin(), order.end(), [patches] (std::size_t a, std::size_t b)
    {
        return bankKey (patches[a]) < bankKey (patches[b]);
    });

    const auto numGroups = (count + laneVoices - 1) / laneVoices;
    std::atomic<std::size_t> nextGroup { 0 };

    const auto work = [&]
    {
        // Denormals flushed as processBlock flushes them: the same samples, at full speed.
        const juce::ScopedNoDenormals noDenormals;
        auto engine = std::make_unique<VoiceEngine>();

        for (auto g = nextGroup++; g < numGroups; g = nextGroup++)
        {
            const auto first = g * laneVoices;
            const auto members = (int) std::min<std::size_t> (laneVoices, count - first);
            renderGroup (*engine, order.data() + first, members, patches, seeds, note, out, frames);
        }
    };

    const auto numWorkers = (std::size_t) std::clamp<std::size_t> ((std::size_t) std::max (1, numThreads), 1, numGroups);
    std::vector<std::thread> helpers;

    for (std::size_t t = 1; t < numWorkers; ++t)
        helpers.emplace_back (work);

    work();

    for (auto& helper : helpers)
        helper.join();
}
}

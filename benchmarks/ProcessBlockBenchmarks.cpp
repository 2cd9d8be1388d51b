// Rendering cost at 48 kHz in 512-sample blocks: the whole processBlock, and the voices alone
// (optimised SynthVoice against the plain reference voice) driven by a juce::Synthesiser; and
// the whole processBlock for every factory preset at host block sizes of 32 to 512 samples
// (processBlockBank/<preset>/<phrase>/block:<N>), and each preset's first processBlock after
// prepareToPlay (firstBlockBank/<preset>/<phrase>/block:64); --benchmark_filter=Bank runs only those.
//
// Counters: rtf = seconds of audio per CPU second (realtime factor, one core);
//           voice_sample = CPU time per sounding voice and sample (shown with SI prefix, n = ns).

#include "engine/Kernels.h"
#include "engine/Saturation.h"
#include "simd/InstructionSets.h"
#include "BatchRender.h"
#include "FactoryPresets.h"
#include "PluginProcessor.h"
#include "ReferenceVoice.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <vector>

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;

    enum class Patch { defaults, heavy };
    enum class Scene { chord8, busy8, none };

    // The patches as raw values in parameter table order. Neither of the two moves the filter:
    //   defaults  three saws; the cutoff sits at its 20 kHz ceiling, so the envelope's upward
    //             sweep is clamped there and the filter coefficients are never recomputed;
    //   heavy     the most oscillator work a voice can do: seven unison oscillators, full detune
    //             and width, noise, full envelope depth, but still the 20 kHz cutoff, so again
    //             no sweep.
    // The factory bank (processBlockBank) is what users play: low cutoffs swept by the filter
    // envelope, resonance, sines and triangles, long attacks and releases (more voices sounding).
    kivo::params::Values valuesFor (Patch patch)
    {
        using namespace kivo::params;
        auto v = defaults();

        if (patch == Patch::heavy)
        {
            v[voices] = 7.0f;
            v[detune] = 100.0f;
            v[stereo] = 100.0f;
            v[noiseEnable] = 1.0f;
            v[filterEnvAmount] = 100.0f;
        }

        return v;
    }

    // The same events as kivo_lv2host's phrases chord8 and busy8, in samples at 48 kHz; one cycle of
    // the busy stream is 10 s, after which it repeats.
    std::vector<juce::MidiBuffer> makeSchedule (Scene scene, int samplesPerBlock)
    {
        std::vector<juce::MidiBuffer> blocks;

        if (scene == Scene::chord8)
        {
            blocks.resize (1);
            for (auto note : { 36, 43, 48, 52, 55, 59, 62, 71 })
                blocks[0].addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);
        }
        else if (scene == Scene::busy8)
        {
            constexpr int step = 3000;               // 62.5 ms
            constexpr int steps = 160;               // 10 s
            constexpr int length = 8 * step - 600;   // off 12.5 ms before its slot restarts
            const int total = steps * step;
            blocks.resize ((size_t) ((total + samplesPerBlock - 1) / samplesPerBlock));

            auto add = [&blocks, samplesPerBlock] (int time, const juce::MidiMessage& m)
            {
                if (time < (int) blocks.size() * samplesPerBlock)
                    blocks[(size_t) (time / samplesPerBlock)].addEvent (m, time % samplesPerBlock);
            };

            juce::uint32 state = 12345;
            std::array<int, 8> held;
            held.fill (-1);

            for (int s = 0; s < steps; ++s)
            {
                state = (1103515245u * state + 12345u) & 0x7FFFFFFFu;
                auto note = 36 + (int) ((state >> 8) % 49);
                state = (1103515245u * state + 12345u) & 0x7FFFFFFFu;
                const auto velocity = 60 + (int) ((state >> 8) % 65);

                while (std::find (held.begin(), held.end(), note) != held.end())
                    note = 36 + (note - 36 + 7) % 49;

                held[(size_t) (s % 8)] = note;
                add (s * step, juce::MidiMessage::noteOn (1, note, (juce::uint8) velocity));
                add (s * step + length, juce::MidiMessage::noteOff (1, note, (juce::uint8) 64));
            }
        }

        return blocks;
    }

    void setCounters (benchmark::State& state, double voiceSamples, int samplesPerBlock)
    {
        const auto samples = (double) state.iterations() * samplesPerBlock;
        state.counters["rtf"] = benchmark::Counter (samples / sampleRate, benchmark::Counter::kIsRate);

        if (voiceSamples > 0.0)
            state.counters["voice_sample"] = benchmark::Counter (voiceSamples,
                                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }

    int soundingVoices (juce::Synthesiser& synth)
    {
        int n = 0;

        for (int i = 0; i < synth.getNumVoices(); ++i)
            if (synth.getVoice (i)->isVoiceActive())
                ++n;

        return n;
    }

    // The plug-in's synthesiser: counted inside the timed loop, so straight from its voice list
    // (the framework's getVoice takes the synthesiser's lock, which would be timed too).
    int soundingVoices (KivoSynthesiser& synth)
    {
        int numVoices = 0, n = 0;
        auto* const* voices = synth.synthVoices (numVoices);

        for (int i = 0; i < numVoices; ++i)
            if (voices[i]->isVoiceActive())
                ++n;

        return n;
    }

    //==============================================================================
    void setParameter (juce::AudioProcessor& processor, const juce::String& id, float value)
    {
        for (auto* p : processor.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
                if (ranged->getParameterID() == id)
                    ranged->setValueNotifyingHost (ranged->convertTo0to1 (value));
    }

    /** The whole processBlock at the given host block size, the parameters set as a host does.
        automateCutoff: before every block the host moves the cutoff, as an automation lane does
        (a triangle between half and twice the patch's cutoff over 4 s), so that every block
        hands new values to the voices. */
    void runProcessBlock (benchmark::State& state, const kivo::params::Values& v, Scene scene, int samplesPerBlock,
                          bool withVoices, bool voicesTogether, bool automateCutoff = false)
    {
        MORAVEAudioProcessor processor;
        processor.setNoiseSeed (1);
        processor.synth.renderVoicesTogether (voicesTogether);

        // Without prepareToPlay the synthesiser has no voices: what remains of processBlock is
        // the tone chain and the block's bookkeeping, the floor for the idle cost.
        if (withVoices)
            processor.prepareToPlay (sampleRate, samplesPerBlock);

        for (int i = 0; i < kivo::params::count; ++i)
            setParameter (processor, kivo::params::idOf ((kivo::params::Index) i), v[(size_t) i]);

        const auto schedule = makeSchedule (scene, samplesPerBlock);
        juce::AudioBuffer<float> buffer (2, samplesPerBlock);
        juce::MidiBuffer midi;
        midi.ensureSize (4096);
        size_t block = 0;
        double voiceSamples = 0.0;
        juce::RangedAudioParameter* cutoff = nullptr;

        for (auto* p : processor.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
                if (ranged->getParameterID() == kivo::params::idOf (kivo::params::cutoff))
                    cutoff = ranged;

        const auto cutoffHz = v[(size_t) kivo::params::cutoff];
        const auto blocksPerSweep = juce::jmax (2.0, 4.0 * sampleRate / samplesPerBlock);
        std::uint64_t blocksDone = 0;

        for (auto _ : state)
        {
            if (automateCutoff && cutoff != nullptr)
            {
                const auto t = std::fmod ((double) blocksDone++, blocksPerSweep) / blocksPerSweep;   // 0..1
                const auto triangle = 1.0 - std::abs (2.0 * t - 1.0);
                const auto hz = (float) juce::jlimit (20.0, 20000.0, cutoffHz * std::exp2 (2.0 * triangle - 1.0));
                cutoff->setValueNotifyingHost (cutoff->convertTo0to1 (hz));
            }

            midi.clear();

            if (block < schedule.size())
                midi.addEvents (schedule[block], 0, -1, 0);

            processor.processBlock (buffer, midi);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
            // The count takes the synthesiser's lock per voice; a scene without notes skips it.
            if (scene != Scene::none)
                voiceSamples += (double) soundingVoices (processor.synth) * samplesPerBlock;

            // The held chord stays; the busy stream starts over after its 10 s.
            if (++block >= schedule.size() && scene == Scene::busy8)
                block = 0;
        }

        setCounters (state, voiceSamples, samplesPerBlock);
    }

    void processBlockBench (benchmark::State& state, Patch patch, Scene scene, bool withVoices = true,
                            bool voicesTogether = true)
    {
        runProcessBlock (state, valuesFor (patch), scene, blockSize, withVoices, voicesTogether);
    }

    /** The first processBlock of a freshly prepared processor (the preset set, the phrase's first
        events), timed alone: a host's first block after activation is its longest if this is. */
    void runFirstBlock (benchmark::State& state, const kivo::params::Values& v, Scene scene, int samplesPerBlock)
    {
        const auto schedule = makeSchedule (scene, samplesPerBlock);
        juce::AudioBuffer<float> buffer (2, samplesPerBlock);
        juce::MidiBuffer midi;
        midi.ensureSize (4096);

        for (auto _ : state)
        {
            state.PauseTiming();
            auto processor = std::make_unique<MORAVEAudioProcessor>();
            processor->setNoiseSeed (1);

            for (int i = 0; i < kivo::params::count; ++i)
                setParameter (*processor, kivo::params::idOf ((kivo::params::Index) i), v[(size_t) i]);

            processor->prepareToPlay (sampleRate, samplesPerBlock);
            midi.clear();
            midi.addEvents (schedule[0], 0, -1, 0);
            state.ResumeTiming();

            processor->processBlock (buffer, midi);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));

            state.PauseTiming();
            processor.reset();
            state.ResumeTiming();
        }
    }

    /** Registers processBlockBank/<preset>/<phrase>/block:<N> for every factory preset. */
    void registerBankBenchmarks()
    {
        const auto bank = kivo::presets::factoryBank();

        if (bank.empty())
        {
            benchmark::RegisterBenchmark ("processBlockBank/factory_bank_does_not_parse", [] (benchmark::State& state)
            {
                state.SkipWithError ("the factory preset bank is empty or does not parse");
            });
            return;
        }

        for (const auto& preset : bank)
        {
            // Names without spaces, so that a filter such as Bank/Warm_Pad/ needs no quoting.
            const auto name = preset.name.replaceCharacter (' ', '_').toStdString();

            for (const auto& [scene, phrase] : { std::pair { Scene::busy8, "busy8" }, std::pair { Scene::chord8, "chord8" } })
                for (const auto hostBlock : { 32, 64, 128, 512 })
                    benchmark::RegisterBenchmark (("processBlockBank/" + name + "/" + phrase + "/block:" + std::to_string (hostBlock)).c_str(),
                                                  [values = preset.values, scene = scene, hostBlock] (benchmark::State& state)
                                                  {
                                                      runProcessBlock (state, values, scene, hostBlock, true, true);
                                                  });

            for (const auto hostBlock : { 64, 512 })
                benchmark::RegisterBenchmark (("automatedBank/" + name + "/busy8/block:" + std::to_string (hostBlock)).c_str(),
                                              [values = preset.values, hostBlock] (benchmark::State& state)
                                              {
                                                  runProcessBlock (state, values, Scene::busy8, hostBlock, true, true, true);
                                              });

            for (const auto& [scene, phrase] : { std::pair { Scene::busy8, "busy8" }, std::pair { Scene::chord8, "chord8" } })
                benchmark::RegisterBenchmark (("firstBlockBank/" + name + "/" + phrase + "/block:64").c_str(),
                                              [values = preset.values, scene = scene] (benchmark::State& state)
                                              {
                                                  runFirstBlock (state, values, scene, 64);
                                              })->Unit (benchmark::kMicrosecond);
        }
    }

    //==============================================================================
    template <typename VoiceType>
    void voicesBench (benchmark::State& state, Patch patch, Scene scene)
    {
        juce::Synthesiser synth;
        synth.setCurrentPlaybackSampleRate (sampleRate);

        for (int i = 0; i < 8; ++i)
            synth.addVoice (new VoiceType());

        synth.addSound (new SynthSound());

        for (int i = 0; i < synth.getNumVoices(); ++i)
        {
            auto* voice = static_cast<VoiceType*> (synth.getVoice (i));
            voice->prepareVoice (sampleRate, blockSize, 2);
            voice->setNoiseSeed (i + 1);
        }

        using namespace kivo::params;
        const auto v = valuesFor (patch);
        const auto schedule = makeSchedule (scene, blockSize);
        juce::AudioBuffer<float> buffer (2, blockSize);
        size_t block = 0;
        double voiceSamples = 0.0;
        const juce::MidiBuffer empty;

        for (auto _ : state)
        {
            juce::ScopedNoDenormals noDenormals;
            buffer.clear();

            for (int i = 0; i < synth.getNumVoices(); ++i)
            {
                auto* voice = static_cast<VoiceType*> (synth.getVoice (i));
                voice->setAmpEnvelope (v[attack], v[decay], v[sustain], v[release]);
                voice->setFilterEnvelope (v[filterAttack], v[filterDecay], v[filterSustain], v[filterRelease]);
                voice->setFilterParameters (v[cutoff], v[resonance], v[filterEnvAmount]);
                voice->setWaveform (v[waveform]);
                voice->setUnison (v[voices], v[detune], v[stereo]);
                voice->setNoise (v[noiseEnable], v[noiseLevel]);
            }

            synth.renderNextBlock (buffer, block < schedule.size() ? schedule[block] : empty, 0, blockSize);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
            if (scene != Scene::none)
                voiceSamples += (double) soundingVoices (synth) * blockSize;

            if (++block >= schedule.size() && scene == Scene::busy8)
                block = 0;
        }

        setCounters (state, voiceSamples, blockSize);
    }

    void optimisedVoices (benchmark::State& state, Patch patch, Scene scene) { voicesBench<SynthVoice> (state, patch, scene); }
    void plainVoices (benchmark::State& state, Patch patch, Scene scene)     { voicesBench<plainvoice::Voice> (state, patch, scene); }
}

BENCHMARK_CAPTURE (processBlockBench, chord8_default, Patch::defaults, Scene::chord8);
BENCHMARK_CAPTURE (processBlockBench, chord8_heavy, Patch::heavy, Scene::chord8);
BENCHMARK_CAPTURE (processBlockBench, busy8_default, Patch::defaults, Scene::busy8);
BENCHMARK_CAPTURE (processBlockBench, busy8_heavy, Patch::heavy, Scene::busy8);
BENCHMARK_CAPTURE (processBlockBench, no_notes, Patch::defaults, Scene::none);

// The same scenes on a narrower build than the processor allows (SSE2: every x86-64 processor).
static void processBlockLimited (benchmark::State& state, Patch patch, Scene scene, kivo::InstructionSet set)
{
    if (! kivo::isAvailable (set))
    {
        state.SkipWithError ("instruction set not available on this processor");
        return;
    }

    kivo::limitInstructionSet (set);
    processBlockBench (state, patch, scene);
    kivo::limitInstructionSet (kivo::InstructionSet::avx512);
}

BENCHMARK_CAPTURE (processBlockLimited, chord8_default_sse2, Patch::defaults, Scene::chord8, kivo::InstructionSet::sse2);
BENCHMARK_CAPTURE (processBlockLimited, chord8_heavy_sse2, Patch::heavy, Scene::chord8, kivo::InstructionSet::sse2);
BENCHMARK_CAPTURE (processBlockLimited, chord8_default_avx2, Patch::defaults, Scene::chord8, kivo::InstructionSet::avx2);
BENCHMARK_CAPTURE (processBlockLimited, chord8_heavy_avx2, Patch::heavy, Scene::chord8, kivo::InstructionSet::avx2);
BENCHMARK_CAPTURE (processBlockBench, no_voices_tone_chain_only, Patch::defaults, Scene::none, false);

// The same scenes with the voices rendering one after another (the voice engine switched off).
BENCHMARK_CAPTURE (processBlockBench, chord8_default_voice_by_voice, Patch::defaults, Scene::chord8, true, false);
BENCHMARK_CAPTURE (processBlockBench, chord8_heavy_voice_by_voice, Patch::heavy, Scene::chord8, true, false);
BENCHMARK_CAPTURE (processBlockBench, busy8_default_voice_by_voice, Patch::defaults, Scene::busy8, true, false);
BENCHMARK_CAPTURE (processBlockBench, busy8_heavy_voice_by_voice, Patch::heavy, Scene::busy8, true, false);

BENCHMARK_CAPTURE (optimisedVoices, chord8_default, Patch::defaults, Scene::chord8);
BENCHMARK_CAPTURE (plainVoices, chord8_default, Patch::defaults, Scene::chord8);
BENCHMARK_CAPTURE (optimisedVoices, chord8_heavy, Patch::heavy, Scene::chord8);
BENCHMARK_CAPTURE (plainVoices, chord8_heavy, Patch::heavy, Scene::chord8);
BENCHMARK_CAPTURE (optimisedVoices, busy8_default, Patch::defaults, Scene::busy8);
BENCHMARK_CAPTURE (plainVoices, busy8_default, Patch::defaults, Scene::busy8);
BENCHMARK_CAPTURE (optimisedVoices, no_notes, Patch::defaults, Scene::none);

int main (int argc, char** argv)
{
    // The processor's parameters and the synthesiser expect the framework to be initialised.
    juce::ScopedJuceInitialiser_GUI juce;

    registerBankBenchmarks();
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The output stage alone over a 64-sample run of a typical signal: the library's tanh sample by
// sample against the vector kernels, which give the same floats.
// values: 64 (one voice's run), or 1024 (a run of all sixteen lanes, as the engine saturates it);
// level: the signal's peak (0.9 drives the saturation hard; the voices' usual output, about 0.3,
// keeps tanh's argument below 0.52, where the shorter form serves).
static void saturation (benchmark::State& state, int kernel, int values, float level)
{
    if (kernel >= 0 && ! kivo::isAvailable ((kivo::InstructionSet) kernel))
    {
        state.SkipWithError ("kernel not available on this processor");
        return;
    }

    const int runLength = values;
    std::vector<float> input ((size_t) runLength), work ((size_t) runLength);

    for (int i = 0; i < runLength; ++i)
        input[(size_t) i] = level * (0.67f * std::sin (0.37f * (float) i) + 0.33f * std::sin (1.9f * (float) i));

    for (auto _ : state)
    {
        std::copy (input.begin(), input.end(), work.begin());

        if (kernel < 0)
            for (auto& v : work)
                v = std::tanh (1.5f * v) * 0.8f;
        else
            kivo::saturateInPlace (work.data(), runLength, (kivo::InstructionSet) kernel);

        benchmark::DoNotOptimize (work.data());
        benchmark::ClobberMemory();
    }

    state.counters["ns_per_sample"] = benchmark::Counter ((double) runLength * (double) state.iterations(),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE (saturation, library_tanh, -1, 64, 0.9f);
BENCHMARK_CAPTURE (saturation, sse2, (int) kivo::InstructionSet::sse2, 64, 0.9f);
BENCHMARK_CAPTURE (saturation, avx2, (int) kivo::InstructionSet::avx2, 64, 0.9f);
BENCHMARK_CAPTURE (saturation, avx512, (int) kivo::InstructionSet::avx512, 64, 0.9f);
BENCHMARK_CAPTURE (saturation, avx2_lanes_run, (int) kivo::InstructionSet::avx2, 1024, 0.9f);
BENCHMARK_CAPTURE (saturation, avx512_lanes_run, (int) kivo::InstructionSet::avx512, 1024, 0.9f);
BENCHMARK_CAPTURE (saturation, avx2_lanes_run_quiet, (int) kivo::InstructionSet::avx2, 1024, 0.3f);
BENCHMARK_CAPTURE (saturation, avx512_lanes_run_quiet, (int) kivo::InstructionSet::avx512, 1024, 0.3f);

// The engine's sine (oscillator phases 2 pi p) and filter tangent (cutoffs 20 Hz .. 20 kHz at
// 48 kHz) per value, in each instruction set's vector forms (portable: the scalar functions).
static void vectorMath (benchmark::State& state, int function, kivo::InstructionSet set)
{
    if (! kivo::isAvailable (set))
    {
        state.SkipWithError ("instruction set not available on this processor");
        return;
    }

    constexpr int count = 4096;
    std::vector<double> phases (count), out (count);
    std::vector<float> cutoffs (count), g (count);

    for (int i = 0; i < count; ++i)
    {
        phases[(size_t) i] = 6.283185307179586 * std::fmod (0.6180339887498949 * i, 1.0);
        cutoffs[(size_t) i] = 20.0f + 19980.0f * (float) std::fmod (0.7548776662466927 * i, 1.0);
    }

    const auto& kernels = kivo::kernelsFor (set);

    for (auto _ : state)
    {
        if (function == 0)      kernels.sine (phases.data(), out.data(), count);
        else if (function == 1) kernels.sineForFloat (phases.data(), out.data(), count);
        else                    kernels.filterTangents (cutoffs.data(), count, 48000.0, g.data());

        benchmark::DoNotOptimize (out.data());
        benchmark::DoNotOptimize (g.data());
    }

    state.counters["ns_per_value"] = benchmark::Counter ((double) count * (double) state.iterations(),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE (vectorMath, sine_portable, 0, kivo::InstructionSet::portable);
BENCHMARK_CAPTURE (vectorMath, sine_avx512, 0, kivo::InstructionSet::avx512);
BENCHMARK_CAPTURE (vectorMath, sine_for_float_sse2, 1, kivo::InstructionSet::sse2);
BENCHMARK_CAPTURE (vectorMath, sine_for_float_avx2, 1, kivo::InstructionSet::avx2);
BENCHMARK_CAPTURE (vectorMath, sine_for_float_avx512, 1, kivo::InstructionSet::avx512);
BENCHMARK_CAPTURE (vectorMath, filter_tangent_portable, 2, kivo::InstructionSet::portable);
BENCHMARK_CAPTURE (vectorMath, filter_tangent_avx512, 2, kivo::InstructionSet::avx512);

// Single notes of random patches (uniform over every parameter's range, a fixed seed), 4 s at
// 44.1 kHz, note held 1 s: the batch renderer (eight sounds side by side, output array reused)
// against one processor per patch (how a single-sound render runs). rtf counts seconds of
// sound per second of wall time, all threads together.
namespace
{
    std::vector<kivo::params::Values> randomPatches (int count)
    {
        std::mt19937 random (2026);
        std::vector<kivo::params::Values> patches ((size_t) count);

        for (auto& values : patches)
            for (int i = 0; i < kivo::params::count; ++i)
            {
                const auto& facts = kivo::params::table[(size_t) i];

                if (facts.kind == kivo::params::Kind::floating)
                    values[(size_t) i] = std::round (std::uniform_real_distribution<float> (facts.minimum, facts.maximum) (random) * 100.0f) / 100.0f;
                else
                    values[(size_t) i] = (float) std::uniform_int_distribution<int> ((int) facts.minimum, (int) facts.maximum) (random);
            }

        return patches;
    }

    const kivo::BatchNote randomNote { 60, 100, 1.0, 4.0, 44100.0, 512 };
}

static void batchRender (benchmark::State& state)
{
    const auto numThreads = (int) state.range (0);
    const auto patches = randomPatches (256);
    const std::vector<juce::int64> seeds (patches.size(), 1);
    std::vector<float> out (patches.size() * 2 * (size_t) kivo::batchFrames (randomNote));

    for (auto _ : state)
    {
        kivo::renderBatch (patches.data(), seeds.data(), patches.size(), randomNote, out.data(), numThreads);
        benchmark::DoNotOptimize (out.data());
    }

    state.counters["rtf"] = benchmark::Counter ((double) patches.size() * randomNote.seconds * (double) state.iterations(),
                                                benchmark::Counter::kIsRate);
}

BENCHMARK (batchRender)->Arg (1)->Arg (2)->UseRealTime()->Unit (benchmark::kMillisecond);

static void singlePatchRender (benchmark::State& state)
{
    const auto patches = randomPatches (16);
    const auto frames = (int) kivo::batchFrames (randomNote);
    juce::AudioBuffer<float> buffer (2, 512);
    size_t next = 0;

    for (auto _ : state)
    {
        MORAVEAudioProcessor processor;
        const auto& values = patches[next++ % patches.size()];

        for (int i = 0; i < kivo::params::count; ++i)
            processor.getParameters()[i]->setValueNotifyingHost (
                dynamic_cast<juce::RangedAudioParameter*> (processor.getParameters()[i])->convertTo0to1 (values[(size_t) i]));

        processor.setNoiseSeed (1);
        processor.prepareToPlay (randomNote.sampleRate, 512);
        juce::MidiBuffer midi;

        for (int position = 0; position < frames; position += 512)
        {
            const auto n = std::min (512, frames - position);
            juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), 2, n);
            midi.clear();

            if (position == 0)
                midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);

            if (position == 44032)
                midi.addEvent (juce::MidiMessage::noteOff (1, 60), 44100 - 44032);

            processor.processBlock (block, midi);
        }

        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }

    state.counters["rtf"] = benchmark::Counter (randomNote.seconds * (double) state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK (singlePatchRender)->UseRealTime()->Unit (benchmark::kMillisecond);

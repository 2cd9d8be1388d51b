#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <array>
#include <atomic>
#include <optional>

#include "ParameterText.h"
#include "SynthVoice.h"
#include "engine/ToneChain.h"
#include "engine/VoiceEngine.h"

//==============================================================================
/** The framework's synthesiser, but with MIDI All Sound Off (controller 120) silencing the
    channel's voices at once, as the MIDI standard and a host's panic button expect (the framework
    itself treats it like All Notes Off (123) and lets every release ring on), and with the voices
    of each sub-block rendered together by the voice engine instead of one after another (the
    same samples; the framework keeps note allocation, stealing and the splitting at MIDI events).
    Audio thread only, apart from set-up. */
class KivoSynthesiser : public juce::Synthesiser
{
public:
    /** Lets tests and benchmarks compare the voice engine with voice-by-voice rendering. */
    void renderVoicesTogether (bool together) noexcept { voicesTogether.store (together, std::memory_order_relaxed); }

    /** The voices as SynthVoices, in voice order (count in numSynthVoices), without the
        framework's lock and a cast per voice per call (getVoice locks the synthesiser's mutex).
        Audio thread, or a thread the audio thread cannot run beside (prepareToPlay). None if any
        voice is not a SynthVoice. */
    SynthVoice* const* synthVoices (int& numSynthVoices) noexcept
    {
        refreshVoiceList();
        numSynthVoices = allSynthVoices ? (int) listedCount : 0;
        return voiceList.data();
    }

    /** Plays a short note of each waveform and unison count on a scratch voice into a scratch
        buffer, then starts the engine afresh: the host's first block after preparing then finds
        the render path's code and the engine's memory in the caches and page tables, where it
        would otherwise pay for all of them at once (several steady blocks' time). Leaves the
        synthesiser's voices and output as they were. Not the audio thread: prepareToPlay. */
    void warmUp (double rate, int samplesPerBlock, const kivo::params::Values& values);

protected:
    void renderVoices (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) override
    {
        int n = 0;
        auto* list = synthVoices (n);

        if (! (voicesTogether.load (std::memory_order_relaxed) && n == voices.size() && kivo::VoiceEngine::canRender (n)))
        {
            juce::Synthesiser::renderVoices (buffer, startSample, numSamples);
            return;
        }

        // Each voice's own checks first, in voice order; the sounding ones render together.
        std::array<SynthVoice*, kivo::laneVoices> sounding {};
        std::array<kivo::VoiceState*, kivo::laneVoices> states {};
        int numSounding = 0;

        for (int k = 0; k < n; ++k)
            if (list[k]->beginRender (numSamples))
            {
                sounding[(size_t) numSounding] = list[k];
                states[(size_t) numSounding++] = &list[k]->engineState();
            }

        if (numSounding == 0)
            return;

        engine.render (states.data(), numSounding, buffer, startSample, numSamples);

        for (int k = 0; k < numSounding; ++k)
            sounding[(size_t) k]->endRender();
    }

    using juce::Synthesiser::renderVoices;

    /** The framework's stealing policy, choice for choice, without its allocation: its own version
        empties its list of candidates with Array::clear, which frees the storage reserved for it,
        so every steal allocated on the audio thread. */
    juce::SynthesiserVoice* findVoiceToSteal (juce::SynthesiserSound* soundToPlay, int midiChannel, int midiNoteNumber) const override;

    void handleMidiEvent (const juce::MidiMessage& message) override
    {
        if (message.isAllSoundOff())
            allNotesOff (message.getChannel(), false);
        else
            juce::Synthesiser::handleMidiEvent (message);
    }

private:
    // Re-examines the voices (a cast each) only when the list differs from the one last seen,
    // pointer for pointer: voices change in prepareToPlay, never while a block renders.
    void refreshVoiceList() noexcept
    {
        const auto n = (size_t) voices.size();

        if (listed && n == listedCount)
        {
            bool same = true;

            for (size_t i = 0; i < n && same; ++i)
                same = listedVoices[i] == voices.getUnchecked ((int) i);

            if (same)
                return;
        }

        listed = true;
        listedCount = n;
        allSynthVoices = n <= listedVoices.size();

        for (size_t i = 0; i < n && allSynthVoices; ++i)
        {
            listedVoices[i] = voices.getUnchecked ((int) i);
            voiceList[i] = dynamic_cast<SynthVoice*> (listedVoices[i]);
            allSynthVoices = voiceList[i] != nullptr;
        }
    }

    // The voice list as last seen, and as SynthVoices (audio thread, and prepareToPlay).
    std::array<juce::SynthesiserVoice*, 64> listedVoices {};
    std::array<SynthVoice*, 64> voiceList {};
    size_t listedCount = 0;
    bool listed = false, allSynthVoices = false;

    kivo::VoiceEngine engine;   // audio thread only

    // Written by tests and benchmarks (any thread), read by the audio thread.
    std::atomic<bool> voicesTogether { true };

    // The voices that may be stolen, oldest first, while one steal is decided: used only inside
    // noteOn, under the synthesiser's lock, on the audio thread.
    // More voices than this fall back to the framework's own (allocating) version.
    static constexpr size_t maxStealCandidates = 64;
    mutable std::array<juce::SynthesiserVoice*, maxStealCandidates> stealCandidates {};
};

//==============================================================================
/** The plug-in as the host sees it: identity, the seventeen parameters, eight voices,
    the per-block rendering and the output tone chain.

    Threads: the host's audio thread runs processBlock; the message thread (or whichever
    thread the host uses for it) runs construction, prepareToPlay, the editor and the state
    calls. Parameter values cross threads only as the atomic floats inside apvts.
*/
class MORAVEAudioProcessor : public juce::AudioProcessor
{
public:
    MORAVEAudioProcessor();
    ~MORAVEAudioProcessor() override;

    const juce::String getName() const override { return "Kivo Synth"; }

    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override {}

    using juce::AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override            { return true; }
    bool producesMidi() const override           { return false; }
    bool isMidiEffect() const override           { return false; }

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    int getNumPrograms() override                              { return 1; }
    int getCurrentProgram() override                           { return 0; }
    void setCurrentProgram (int) override                      {}
    // VST3 hosts publish the single program in a list, where a program must have a name.
    const juce::String getProgramName (int) override           { return "Default"; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    /** The tree a saved-state blob holds, or an invalid tree when the blob is not one complete,
        well-formed value-tree stream (checked before the framework's reader sees it). */
    static juce::ValueTree readStateTree (const void* data, int sizeInBytes);

    /** Makes every voice's noise reproducible: voice i is seeded from seed and i. Without a
        seed (the default) the generators keep their random seeds. Call while no audio is
        processed; it applies to the current voices and to those of later prepareToPlay calls. */
    void setNoiseSeed (std::optional<juce::int64> seed);

    /** The seed that voice voiceIndex's generator receives for a given noise seed. */
    static juce::int64 voiceNoiseSeed (juce::int64 seed, int voiceIndex) noexcept;

    KivoSynthesiser synth;
    juce::MidiKeyboardState keyboardState;
    juce::AudioProcessorValueTreeState apvts;

private:
    friend struct ToneChainProbe;   // lets the tests drive the chain on its own

    void processToneChain (juce::AudioBuffer<float>& buffer) noexcept;
    void applyNoiseSeed();

    /** Every parameter's value as it stands, in table order: one load of each atomic. */
    kivo::params::Values currentValues() const noexcept;

    /** Hands values to every voice, unless they are the ones last handed to the same voices.
        Audio thread, or prepareToPlay. */
    void handValues (const kivo::params::Values& values) noexcept;

    // Output tone chain state: ToneChannel's twelve history values, each for channels 0 and 1
    // (value m of channel c at 2 m + c); written only by processToneChain on the audio thread.
    // Never reset: every block continues from where the previous one ended.
    std::array<float, kivo::tone::toneStereoValues> toneHistory {};

    // Parameter values in table order, looked up by ID once at construction; the atomics live in
    // apvts and are written by the host, the editor and the state calls, read by processBlock.
    std::array<std::atomic<float>*, kivo::params::count> raw {};

    // The values last handed to the voices, and those voices: a block with the same values for
    // the same voices skips the hand-over (every setter leaves a voice as it is when given what it
    // holds). Audio thread, and prepareToPlay, which replaces the voices and hands them the values.
    kivo::params::Values handedValues {};
    std::array<SynthVoice*, kivo::maxVoices> handedVoices {};
    int handedCount = -1;   // -1: nothing handed over yet

    // Written by setNoiseSeed and read by prepareToPlay, both outside audio processing.
    std::optional<juce::int64> noiseSeed;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MORAVEAudioProcessor)
};

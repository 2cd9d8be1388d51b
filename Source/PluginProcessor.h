#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <array>
#include <atomic>
#include <optional>

#include "SynthVoice.h"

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

    juce::Synthesiser synth;
    juce::MidiKeyboardState keyboardState;
    juce::AudioProcessorValueTreeState apvts;

private:
    friend struct ToneChainProbe;   // lets the tests drive the chain on its own

    void processToneChain (juce::AudioBuffer<float>& buffer) noexcept;
    void applyNoiseSeed();

    // Output tone chain state, per channel (0 and 1); written only by processToneChain on the
    // audio thread. Never reset: every block continues from where the previous one ended.
    using ChannelPair = std::array<float, 2>;
    ChannelPair hp_x1 {}, hp_x2 {}, hp_y1 {}, hp_y2 {};
    ChannelPair shelf_x1 {}, shelf_x2 {}, shelf_y1 {}, shelf_y2 {};
    ChannelPair peak_x1 {}, peak_x2 {}, peak_y1 {}, peak_y2 {};

    // Parameter values, looked up by ID once at construction; the atomics live in apvts and are
    // written by the host, the editor and the state calls, read by processBlock.
    struct RawParameters
    {
        std::atomic<float>* attack = nullptr;
        std::atomic<float>* decay = nullptr;
        std::atomic<float>* sustain = nullptr;
        std::atomic<float>* release = nullptr;
        std::atomic<float>* cutoff = nullptr;
        std::atomic<float>* resonance = nullptr;
        std::atomic<float>* filterEnvAmount = nullptr;
        std::atomic<float>* waveform = nullptr;
        std::atomic<float>* voices = nullptr;
        std::atomic<float>* detune = nullptr;
        std::atomic<float>* stereo = nullptr;
        std::atomic<float>* noiseEnable = nullptr;
        std::atomic<float>* noiseLevel = nullptr;
        std::atomic<float>* filterAttack = nullptr;
        std::atomic<float>* filterDecay = nullptr;
        std::atomic<float>* filterSustain = nullptr;
        std::atomic<float>* filterRelease = nullptr;
    };
    RawParameters raw;

    // Written by setNoiseSeed and read by prepareToPlay, both outside audio processing.
    std::optional<juce::int64> noiseSeed;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MORAVEAudioProcessor)
};

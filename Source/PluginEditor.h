#pragma once

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <memory>

#include "PluginProcessor.h"

/** A bold font of the given height in the default sans-serif typeface. */
juce::Font makeBoldFont (float height);

//==============================================================================
/** The editor's palette: custom rotary knobs, selector box and slider value boxes on top of
    the framework's dark scheme. Immutable after construction. */
class ModernLookAndFeel : public juce::LookAndFeel_V4
{
public:
    ModernLookAndFeel();
    ~ModernLookAndFeel() override = default;

    void drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown,
                       int buttonX, int buttonY, int buttonW, int buttonH, juce::ComboBox& box) override;

    void drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
                           float sliderPosProportional, float rotaryStartAngle, float rotaryEndAngle,
                           juce::Slider& slider) override;

    juce::Label* createSliderTextBox (juce::Slider& slider) override;

    const juce::Colour creamColour { 0xfff4e6d8 };
    const juce::Colour orangeColour { 0xffff8c42 };
    const juce::Colour darkBrownColour { 0xff3d2817 };
    const juce::Colour goldColour { 0xffd4af37 };
};

//==============================================================================
/** A 512-bar magnitude spectrum of the samples pushed from the audio thread.

    Threads: pushSample runs on the audio thread only; the constructor, timerCallback, paint and
    the destructor on the message thread. displayLevels is the only buffer both touch, handed
    over through frameReady: the audio thread writes it only after reading frameReady false and
    publishes it by storing true; paint reads it only after reading true and hands it back by
    storing false. */
class SpectrumAnalyzer : public juce::Component,
                         private juce::Timer
{
public:
    static constexpr int transformOrder = 11;
    static constexpr int transformSize = 1 << transformOrder;   // 2048 samples per frame
    static constexpr int displaySize = 512;                     // bars

    SpectrumAnalyzer();
    ~SpectrumAnalyzer() override = default;

    /** Audio thread only: appends one sample; every 2048th computes a frame, or drops the
        collection while the previous frame waits to be painted. Never blocks or allocates. */
    void pushSample (float sample) noexcept;

    void paint (juce::Graphics& g) override;

    // Read-only views for tests (message thread).
    bool isFrameReady() const noexcept                { return frameReady.load (std::memory_order_acquire); }
    float getDisplayLevel (int index) const noexcept  { return displayLevels[(size_t) index]; }
    int getFifoWritePosition() const noexcept         { return fifoWritePosition.load (std::memory_order_acquire); }

    /** The FFT bin that display point i reads. */
    static int binForDisplayPoint (int i) noexcept;

private:
    void timerCallback() override;
    void computeFrame() noexcept;

    juce::dsp::FFT fft { transformOrder };
    juce::dsp::WindowingFunction<float> window { (size_t) transformSize, juce::dsp::WindowingFunction<float>::hann };
    std::array<float, transformSize> sampleFifo {};        // audio thread only
    std::array<float, 2 * transformSize> fftBuffer {};     // audio thread only
    std::array<float, displaySize> displayLevels {};      // handed over through frameReady
    std::atomic<int> fifoWritePosition { 0 };             // written and read by the audio thread
    std::atomic<bool> frameReady { false };               // set by the audio thread, cleared by paint

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SpectrumAnalyzer)
};

//==============================================================================
/** The plug-in's window: envelope sliders, knobs, the waveform selector, the noise switch, the
    spectrum display and the on-screen keyboard, all bound to the parameters by ID. Lives on the
    message thread. */
class MORAVEAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    explicit MORAVEAudioProcessorEditor (MORAVEAudioProcessor& p);
    ~MORAVEAudioProcessorEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    using SliderAttachment = juce::AudioProcessorValueTreeState::SliderAttachment;

    MORAVEAudioProcessor& processorRef;

public:
    // Public so that tests can reach the controls; nothing else touches them.
    juce::MidiKeyboardComponent keyboard;

    juce::Slider attackSlider, decaySlider, sustainSlider, releaseSlider;
    juce::Slider cutoffSlider, resonanceSlider, filterEnvAmountSlider;
    juce::Slider filterAttackSlider, filterDecaySlider, filterSustainSlider, filterReleaseSlider;
    juce::Slider voicesSlider, detuneSlider, stereoSlider;
    juce::ComboBox waveformSelector { juce::String() };
    juce::ToggleButton noiseButton;
    juce::Slider noiseLevelSlider;

    juce::Label attackLabel, decayLabel, sustainLabel, releaseLabel;
    juce::Label cutoffLabel, resonanceLabel;
    juce::Label waveformLabel;
    juce::Label voicesLabel, detuneLabel, stereoLabel;
    juce::Label filterAttackLabel, filterDecayLabel, filterSustainLabel, filterReleaseLabel;
    juce::Label filterEnvAmountLabel;
    juce::Label ampEnvelopeTitle, filterEnvelopeTitle, filterTitle, oscillatorTitle, unisonTitle, noiseTitle;
    juce::Label noiseLevelLabel;

    /** Fed from the processor's processBlock (audio thread) while this editor is active. */
    SpectrumAnalyzer spectrumAnalyzer;

private:
    std::unique_ptr<SliderAttachment> attackAttachment, decayAttachment, sustainAttachment, releaseAttachment;
    std::unique_ptr<SliderAttachment> cutoffAttachment, resonanceAttachment, filterEnvAmountAttachment;
    std::unique_ptr<SliderAttachment> filterAttackAttachment, filterDecayAttachment, filterSustainAttachment, filterReleaseAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment> waveformAttachment;
    std::unique_ptr<SliderAttachment> voicesAttachment, detuneAttachment, stereoAttachment;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> noiseEnableAttachment;
    std::unique_ptr<SliderAttachment> noiseLevelAttachment;

    ModernLookAndFeel lookAndFeel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MORAVEAudioProcessorEditor)
};

/*
 * Draws the synthesizer's window, ties each control to its parameter and shows a live spectrum of
 * the sound. The editor's constructor builds and captions the controls, has the sliders remake
 * their value boxes in the custom look, attaches the parameters and sets the size last, which runs
 * the layout. The look and feel then paints knobs and the selector box whenever the framework
 * asks. Samples take a separate path: the audio thread collects 2048 of them and turns them into
 * bar levels, and a flag passes those levels to the message thread for painting. The layout and
 * the background use the same fixed pixel grid, so panels and controls have to be moved together.
 */
#include "PluginEditor.h"

#include <cmath>

// Chooses the constructor at compile time: from JUCE 8 on, fonts are described through
// FontOptions, while older versions take height and style flags directly. Labels, value boxes and
// painted text get their fonts here, so the version check stays in one place.
juce::Font makeBoldFont (float height)
{
   #if JUCE_MAJOR_VERSION >= 8
    return juce::Font (juce::FontOptions (height, juce::Font::bold));
   #else
    return juce::Font (height, juce::Font::bold);
   #endif
}

//==============================================================================
ModernLookAndFeel::ModernLookAndFeel()
{
    // The colour members have default initialisers, so they are already set when this body runs.
    // The framework's own drawing code looks these IDs up; the custom drawing below uses the
    // members directly.
    setColour (juce::Slider::thumbColourId, juce::Colour (0xffff8c42));
    setColour (juce::Slider::rotarySliderFillColourId, orangeColour);
    setColour (juce::Slider::rotarySliderOutlineColourId, darkBrownColour);
    setColour (juce::Slider::textBoxTextColourId, creamColour);
    setColour (juce::Slider::textBoxOutlineColourId, juce::Colour (0x00000000));
    setColour (juce::ComboBox::backgroundColourId, darkBrownColour);
    setColour (juce::ComboBox::textColourId, orangeColour);
    setColour (juce::ComboBox::outlineColourId, orangeColour);
    setColour (juce::ComboBox::arrowColourId, orangeColour);
}

// Builds the knob from concentric layers inside a 5-pixel margin: grey track, orange value arc,
// gradient body, pointer, rim. A 90 by 70 area gives radius min(80, 60) / 2 = 30, arc radius 22
// and body radius 14. The later layers cover the earlier ones, so the order matters.
void ModernLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
                                          float sliderPosProportional, float rotaryStartAngle,
                                          float rotaryEndAngle, juce::Slider&)
{
    if (width < 1 || height < 1)
        return;

    // Clamped at 0 so that an area narrower than the margins gives a zero size rather than a
    // negative one.
    const auto w = (float) juce::jmax (width - 10, 0);
    const auto h = (float) juce::jmax (height - 10, 0);
    const auto radius = juce::jmin (w, h) * 0.5f;

    // Below radius 10, meaning either side under 30 pixels, nothing is drawn at all. Past this
    // point the lower limits still matter: the arc's 5 applies below radius 13 and the body's 3
    // below radius 19.
    if (radius < 10.0f)
        return;

    const auto cx = (float) x + 5.0f + w * 0.5f;
    const auto cy = (float) y + 5.0f + h * 0.5f;
    const auto arcRadius = juce::jmax (radius - 8.0f, 5.0f);
    // Linear interpolation between the end angles: position 0 gives the start angle, 0.5 the
    // middle, 1 the end. Both the value arc and the pointer use it, so they agree.
    const auto valueAngle = rotaryStartAngle + sliderPosProportional * (rotaryEndAngle - rotaryStartAngle);
    const juce::PathStrokeType stroke (6.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    juce::Path track;
    // The final true starts a new sub-path at the arc's first point; otherwise the arc would be
    // joined to whatever the path held before.
    track.addCentredArc (cx, cy, arcRadius, arcRadius, 0.0f, rotaryStartAngle, rotaryEndAngle, true);
    g.setColour (juce::Colour (0xff3a3a3a));
    g.strokePath (track, stroke);

    juce::Path value;
    value.addCentredArc (cx, cy, arcRadius, arcRadius, 0.0f, rotaryStartAngle, valueAngle, true);
    g.setColour (orangeColour);
    g.strokePath (value, stroke);

    const auto knobRadius = juce::jmax (radius - 16.0f, 3.0f);
    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff2a2a2a), cx, cy - knobRadius,
                                             juce::Colour (0xff1a1a1a), cx, cy + knobRadius, false));
    g.fillEllipse (cx - knobRadius, cy - knobRadius, knobRadius * 2.0f, knobRadius * 2.0f);

    g.setColour (orangeColour.brighter (0.3f));
    // The framework measures rotary angles clockwise from twelve o'clock, hence sine for x and
    // minus cosine for y. At angle 0 the pointer goes straight up, from 0.3 to 0.9 of the body
    // radius, and so stays inside the rim.
    g.drawLine (cx + 0.3f * knobRadius * std::sin (valueAngle), cy - 0.3f * knobRadius * std::cos (valueAngle),
                cx + 0.9f * knobRadius * std::sin (valueAngle), cy - 0.9f * knobRadius * std::cos (valueAngle), 2.5f);

    g.setColour (juce::Colour (0xff404040));
    g.drawEllipse (cx - knobRadius, cy - knobRadius, knobRadius * 2.0f, knobRadius * 2.0f, 1.5f);
}

// Paints the box background, two nested borders and the arrow; the item text is not drawn here.
// The unnamed argument is the pressed state, so a held button looks the same as a released one.
void ModernLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool,
                                      int buttonX, int buttonY, int buttonW, int buttonH, juce::ComboBox& box)
{
    const auto bounds = juce::Rectangle<float> (0.0f, 0.0f, (float) width, (float) height);

    g.setGradientFill (juce::ColourGradient (darkBrownColour.brighter (0.15f), 0.0f, 0.0f,
                                             darkBrownColour.darker (0.1f), 0.0f, (float) height, false));
    g.fillRoundedRectangle (bounds, 3.0f);

    // Insets the box by the given amount on each side. Sizes stop at 0, so a very small box cannot
    // produce a negative rectangle: a width of 4 shrunk by 3 gives 0, not -2.
    auto shrunk = [&] (float amount)
    {
        return juce::Rectangle<float> (amount, amount, juce::jmax (0.0f, (float) width - 2.0f * amount),
                                       juce::jmax (0.0f, (float) height - 2.0f * amount));
    };

    g.setColour (orangeColour);
    g.drawRoundedRectangle (shrunk (1.0f), 3.0f, 2.5f);

    // The cast picks the overload that takes alpha as a byte, where 0x4c is about 30 percent. The
    // float overload expects a proportion from 0 to 1 instead.
    g.setColour (goldColour.withAlpha ((juce::uint8) 0x4c));
    g.drawRoundedRectangle (shrunk (3.0f), 2.0f, 1.0f);

    const auto arrowY = (float) buttonY + (float) buttonH * 0.5f;
    juce::Path arrow;
    // A downward triangle 7 pixels high, inset 4 pixels from both sides of the button area, with
    // its tip at the horizontal centre. It fades to 40 percent alpha when the box is disabled.
    arrow.addTriangle ((float) buttonX + 4.0f, arrowY - 3.0f,
                       (float) (buttonX + buttonW) - 4.0f, arrowY - 3.0f,
                       (float) buttonX + (float) buttonW * 0.5f, arrowY + 4.0f);
    g.setColour (orangeColour.withAlpha ((juce::uint8) (box.isEnabled() ? 0xff : 0x66)));
    g.fillPath (arrow);
}

// Lets the base class build the label, then overrides its font and colours, so the value text is
// white whatever the slider's text box colour says. The slider takes ownership of the returned
// label and asks for a new one whenever its look and feel changes.
juce::Label* ModernLookAndFeel::createSliderTextBox (juce::Slider& slider)
{
    auto* label = juce::LookAndFeel_V4::createSliderTextBox (slider);
    label->setJustificationType (juce::Justification::centred);
    label->setFont (makeBoldFont (14.0f));
    label->setColour (juce::Label::textColourId, juce::Colour (0xffffffff));
    label->setColour (juce::Label::backgroundColourId, juce::Colour (0x00000000));
    label->setColour (juce::Label::outlineColourId, juce::Colour (0x00000000));
    return label;
}

//==============================================================================
SpectrumAnalyzer::SpectrumAnalyzer()
{
    startTimer (33);   // about 30 repaints a second
}

// Maps a bar to a bin by 1 - (1 - i / 512)^0.2, scaled by 1024. Bars 0 to 2 all read bin 0, bar
// 256 reads bin 132 and the last bar, 511, reads bin 729, so higher bins are not displayed.
// Expects i from 0 to displaySize - 1.
int SpectrumAnalyzer::binForDisplayPoint (int i) noexcept
{
    // Skewed so that the low bins fill most of the display.
    const auto proportion = 1.0f - std::exp (std::log (1.0f - (float) i / (float) displaySize) * 0.2f);
    return juce::jlimit (0, transformSize / 2, (int) (proportion * (float) transformSize * 0.5f));
}

// Fills the collection one sample per call and returns early until it is full. The call that
// stores sample 2048 also runs the transform, so that one call costs far more than the others, and
// it then starts again at position 0.
void SpectrumAnalyzer::pushSample (float sample) noexcept
{
    const auto position = fifoWritePosition.load (std::memory_order_acquire);

    if (position < transformSize)
    {
        sampleFifo[(size_t) position] = sample;
        fifoWritePosition.store (position + 1, std::memory_order_release);

        if (position + 1 < transformSize)
            return;
    }

    // While the flag is true the levels belong to paint, so they must not be written. The release
    // store comes after computeFrame so that a reader who sees true also sees all 512 finished
    // levels.
    if (! frameReady.load (std::memory_order_acquire))
    {
        computeFrame();
        frameReady.store (true, std::memory_order_release);
    }
    // Otherwise the previous frame is still waiting to be painted: this collection is dropped.

    fifoWritePosition.store (0, std::memory_order_release);
}

// Works in place on fftBuffer, leaving sampleFifo untouched. Called only while frameReady is
// false, since it overwrites displayLevels.
void SpectrumAnalyzer::computeFrame() noexcept
{
    // The transform needs a buffer of twice its size and leaves its results there, so the upper
    // half is cleared of the previous frame while the lower half receives the new samples.
    std::fill (fftBuffer.begin() + transformSize, fftBuffer.end(), 0.0f);
    std::copy (sampleFifo.begin(), sampleFifo.end(), fftBuffer.begin());

    // The window has to be applied to the samples before the transform: it fades the ends of the
    // block, which reduces the smearing of a tone into neighbouring bins.
    window.multiplyWithWindowingTable (fftBuffer.data(), (size_t) transformSize);
    fft.performFrequencyOnlyForwardTransform (fftBuffer.data(), false);

    // A magnitude of 0.25 gives level 0.5, and anything from 0.5 upwards gives a full bar. The
    // clamp keeps levels within 0 to 1, which the alpha and bar height in paint rely on.
    for (int i = 0; i < displaySize; ++i)
        displayLevels[(size_t) i] = juce::jlimit (0.0f, 1.0f, fftBuffer[(size_t) binForDisplayPoint (i)] * 2.0f);
}

void SpectrumAnalyzer::timerCallback()
{
    // Only asks for a repaint, whether or not a new frame is ready; the framework calls paint
    // later on this same thread.
    repaint();
}

// Draws the bars and grid only when a frame is ready, and uses that frame up. Without one, just
// the background and the border are painted.
void SpectrumAnalyzer::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();

    g.fillAll (juce::Colour (0xff1a1a1a));

    if (frameReady.load (std::memory_order_acquire))
    {
        // At the editor's width of 1070 the display is 1040 wide, so each bar gets about 2.03
        // pixels, one of which is left as a gap.
        const auto barWidth = (float) w / (float) displaySize;

        for (int i = 0; i < displaySize; ++i)
        {
            const auto level = displayLevels[(size_t) i];
            // Levels above 0.7 turn solid gold. The rest are orange, growing more opaque with
            // level: 0.5 gives alpha 0.65, and a silent bin would have 0.3.
            const auto colour = level > 0.7f ? juce::Colour (0xffd4af37)
                                             : juce::Colour (0xffff8c42).withAlpha (0.3f + 0.7f * level);
            const auto barHeight = level * (float) h * 0.9f;
            g.setColour (colour);
            g.fillRect ((float) i * barWidth, (float) h - barHeight, barWidth - 1.0f, barHeight);
        }

        g.setColour (juce::Colour (0x26ff8c42));

        for (const auto y : { h / 4, h / 2, (3 * h) / 4 })
            g.drawLine (0.0f, (float) y, (float) w, (float) y, 1.0f);

        for (int k = 1; k <= 7; ++k)
            g.drawLine ((float) ((w * k) / 8), 0.0f, (float) ((w * k) / 8), (float) h, 1.0f);

        // Gives the levels back to the audio thread, which may overwrite them from here on. Every
        // read of displayLevels therefore has to come before this store.
        frameReady.store (false, std::memory_order_release);
    }

    g.setColour (juce::Colour (0x99d4af37));
    g.drawRect (juce::Rectangle<float> (0.0f, 0.0f, (float) w, (float) h), 2.0f);
}

//==============================================================================
MORAVEAudioProcessorEditor::MORAVEAudioProcessorEditor (MORAVEAudioProcessor& p)
    : juce::AudioProcessorEditor (p),
      processorRef (p),
      keyboard (p.keyboardState, juce::MidiKeyboardComponent::horizontalKeyboard)
{
    // Set on the editor alone; child components without a look and feel of their own inherit it
    // from their parent.
    setLookAndFeel (&lookAndFeel);

    addAndMakeVisible (keyboard);
    addAndMakeVisible (spectrumAnalyzer);

    auto setUpEnvelopeSlider = [this] (juce::Slider& slider)
    {
        slider.setSliderStyle (juce::Slider::LinearVertical);
        slider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 50, 20);
        // In velocity mode the value follows the speed of the drag rather than the mouse position.
        // The parameters are sensitivity, the threshold in pixels, an offset, and false so that no
        // modifier key switches the mode.
        slider.setVelocityBasedMode (true);
        slider.setVelocityModeParameters (0.3, 1, 0.09, false);
        addAndMakeVisible (slider);
    };

    auto setUpKnob = [this] (juce::Slider& slider)
    {
        slider.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
        slider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 80, 20);
        addAndMakeVisible (slider);
    };

    // The lists hold pointers because sliders cannot be copied.
    for (auto* s : { &attackSlider, &decaySlider, &sustainSlider, &releaseSlider })
        setUpEnvelopeSlider (*s);
    for (auto* s : { &cutoffSlider, &resonanceSlider, &filterEnvAmountSlider })
        setUpKnob (*s);
    for (auto* s : { &filterAttackSlider, &filterDecaySlider, &filterSustainSlider, &filterReleaseSlider })
        setUpEnvelopeSlider (*s);
    for (auto* s : { &voicesSlider, &detuneSlider, &stereoSlider })
        setUpKnob (*s);

    // Item IDs start at 1 (0 means "nothing selected"); item i + 1 is choice index i.
    const auto& waveformFacts = kivo::params::facts (kivo::params::waveform);
    for (int i = 0; i < waveformFacts.numChoices; ++i)
        waveformSelector.addItem (kivo::params::toJuceString (waveformFacts.choices[(size_t) i]), i + 1);
    // A starting selection only. The attachment made further down replaces it with the parameter's
    // value; the table's default, index 1, selects Saw, which has item ID 2.
    waveformSelector.setSelectedId (1);
    addAndMakeVisible (waveformSelector);

    noiseButton.setButtonText ("NOISE");
    // A click flips the button's state, and its attachment writes that state to the noise
    // parameter.
    noiseButton.setClickingTogglesState (true);
    addAndMakeVisible (noiseButton);

    setUpKnob (noiseLevelSlider);

    auto setUpLabel = [this] (juce::Label& label, const char* text, juce::Colour colour, float fontHeight)
    {
        label.setText (text, juce::dontSendNotification);
        label.setJustificationType (juce::Justification::centred);
        label.setColour (juce::Label::textColourId, colour);
        label.setFont (makeBoldFont (fontHeight));
        addAndMakeVisible (label);
    };

    const juce::Colour cream (0xfff4e6d8);
    const std::pair<juce::Label*, const char*> parameterLabels[] = {
        { &attackLabel, "ATTACK" }, { &decayLabel, "DECAY" }, { &sustainLabel, "SUSTAIN" }, { &releaseLabel, "RELEASE" },
        { &cutoffLabel, "CUTOFF" }, { &resonanceLabel, "RESONANCE" }, { &filterEnvAmountLabel, "ENV AMT" },
        { &waveformLabel, "WAVEFORM" }, { &voicesLabel, "VOICES" }, { &detuneLabel, "DETUNE" }, { &stereoLabel, "STEREO" },
        { &filterAttackLabel, "ATTACK" }, { &filterDecayLabel, "DECAY" }, { &filterSustainLabel, "SUSTAIN" },
        { &filterReleaseLabel, "RELEASE" }, { &noiseLevelLabel, "LEVEL" } };

    for (const auto& [label, text] : parameterLabels)
        setUpLabel (*label, text, cream, 13.0f);

    // The envelope captions sit in 40-pixel labels: inside the label's default 5-pixel side
    // borders, "ATTACK", "SUSTAIN" and "RELEASE" in bold 13 px end in an ellipsis even at the
    // framework's horizontal squash (0.7). Without side borders they show whole.
    for (auto* label : { &attackLabel, &decayLabel, &sustainLabel, &releaseLabel,
                         &filterAttackLabel, &filterDecayLabel, &filterSustainLabel, &filterReleaseLabel })
        label->setBorderSize (juce::BorderSize<int> (1, 0, 1, 0));

    // These title colours repeat the panel frame colours in paint; a change to one needs the same
    // change in the other.
    const std::tuple<juce::Label*, const char*, juce::uint32> titles[] = {
        { &ampEnvelopeTitle, "AMP ENVELOPE", 0xffff8c42 },   // orange
        { &filterEnvelopeTitle, "FILTER ENVELOPE", 0xffff8c42 },
        { &filterTitle, "FILTER", 0xff00ff88 },              // green
        { &oscillatorTitle, "OSCILLATOR", 0xffd4af37 },      // gold
        { &unisonTitle, "UNISON", 0xff00d4ff },              // cyan
        { &noiseTitle, "NOISE", 0xffff6b9d } };              // pink

    for (const auto& [label, text, colour] : titles)
        setUpLabel (*label, text, juce::Colour (colour), 17.0f);

    // The sliders built their value boxes while they had no parent, with the default look and
    // feel; now that every child inherits ours, let them rebuild (value boxes bold, white, centred).
    sendLookAndFeelChange();

    auto& state = p.apvts;
    using P = kivo::params::Index;
    const auto id = [] (P index) { return kivo::params::idOf (index); };
    // An attachment gives its slider the parameter's range and current value, then keeps the two
    // in step. The attachments are declared after the controls in the class, so they are destroyed
    // first and never refer to a control that is gone.
    attackAttachment          = std::make_unique<SliderAttachment> (state, id (P::attack), attackSlider);
    decayAttachment           = std::make_unique<SliderAttachment> (state, id (P::decay), decaySlider);
    sustainAttachment         = std::make_unique<SliderAttachment> (state, id (P::sustain), sustainSlider);
    releaseAttachment         = std::make_unique<SliderAttachment> (state, id (P::release), releaseSlider);
    cutoffAttachment          = std::make_unique<SliderAttachment> (state, id (P::cutoff), cutoffSlider);
    resonanceAttachment       = std::make_unique<SliderAttachment> (state, id (P::resonance), resonanceSlider);
    filterEnvAmountAttachment = std::make_unique<SliderAttachment> (state, id (P::filterEnvAmount), filterEnvAmountSlider);
    filterAttackAttachment    = std::make_unique<SliderAttachment> (state, id (P::filterAttack), filterAttackSlider);
    filterDecayAttachment     = std::make_unique<SliderAttachment> (state, id (P::filterDecay), filterDecaySlider);
    filterSustainAttachment   = std::make_unique<SliderAttachment> (state, id (P::filterSustain), filterSustainSlider);
    filterReleaseAttachment   = std::make_unique<SliderAttachment> (state, id (P::filterRelease), filterReleaseSlider);
    // Needs the selector's items to be in place already, because the attachment turns the
    // parameter value into an item position using the number of items.
    waveformAttachment        = std::make_unique<juce::AudioProcessorValueTreeState::ComboBoxAttachment> (state, id (P::waveform), waveformSelector);
    voicesAttachment          = std::make_unique<SliderAttachment> (state, id (P::voices), voicesSlider);
    detuneAttachment          = std::make_unique<SliderAttachment> (state, id (P::detune), detuneSlider);
    stereoAttachment          = std::make_unique<SliderAttachment> (state, id (P::stereo), stereoSlider);
    noiseEnableAttachment     = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment> (state, id (P::noiseEnable), noiseButton);
    noiseLevelAttachment      = std::make_unique<SliderAttachment> (state, id (P::noiseLevel), noiseLevelSlider);

    // Calls resized at once, so it comes last, when every child has been set up.
    setSize (1070, 680);
}

// Runs before any member is destroyed, so the analyzer still exists while a block in progress
// finishes with it.
MORAVEAudioProcessorEditor::~MORAVEAudioProcessorEditor()
{
    // A block that fetched this editor before the wrapper cleared it finishes its hand-off to the
    // analyzer while holding the callback lock; once we have held it, no push can reach us.
    {
        // Nothing is done under the lock; waiting for it is the whole purpose. The inner scope
        // releases it straight away, so the rest of the teardown does not hold up audio.
        const juce::ScopedLock barrier (processorRef.getCallbackLock());
    }

    // lookAndFeel is declared last and so is destroyed first, while the child components still
    // exist. Detaching it here keeps them from referring to a destroyed object.
    setLookAndFeel (nullptr);
}

// Places the controls at fixed positions meant for the 1070 by 680 window. Only the analyzer and
// the keyboard follow the width. The coordinates match the panels in paint: the amp title at x 25,
// for example, lies inside the panel that starts at 15.
void MORAVEAudioProcessorEditor::resized()
{
    const auto w = getWidth();

    spectrumAnalyzer.setBounds (15, 440, w - 30, 100);
    keyboard.setBounds (15, 570, w - 30, 90);

    ampEnvelopeTitle.setBounds (25, 25, 220, 30);
    filterEnvelopeTitle.setBounds (275, 25, 220, 30);
    unisonTitle.setBounds (525, 25, 215, 30);
    oscillatorTitle.setBounds (770, 25, 275, 30);
    filterTitle.setBounds (275, 220, 470, 30);
    noiseTitle.setBounds (770, 220, 275, 30);

    // Envelope columns 50 pixels apart; each caption overlaps the top of its slider.
    const std::pair<juce::Label*, juce::Slider*> ampColumns[] = {
        { &attackLabel, &attackSlider }, { &decayLabel, &decaySlider },
        { &sustainLabel, &sustainSlider }, { &releaseLabel, &releaseSlider } };
    const std::pair<juce::Label*, juce::Slider*> filterColumns[] = {
        { &filterAttackLabel, &filterAttackSlider }, { &filterDecayLabel, &filterDecaySlider },
        { &filterSustainLabel, &filterSustainSlider }, { &filterReleaseLabel, &filterReleaseSlider } };

    // Both envelopes have four columns, so one loop places them: the last amp column starts at 25
    // + 150 = 175 and the last filter column at 285 + 150 = 435.
    for (int i = 0; i < 4; ++i)
    {
        ampColumns[i].first->setBounds (25 + 50 * i, 55, 40, 18);
        ampColumns[i].second->setBounds (25 + 50 * i, 65, 40, 100);
        filterColumns[i].first->setBounds (285 + 50 * i, 55, 40, 18);
        filterColumns[i].second->setBounds (285 + 50 * i, 65, 40, 100);
    }

    // Unison knobs are 90 wide but 70 apart: neighbours overlap by 20 pixels.
    const std::pair<juce::Label*, juce::Slider*> unisonColumns[] = {
        { &voicesLabel, &voicesSlider }, { &detuneLabel, &detuneSlider }, { &stereoLabel, &stereoSlider } };
    const std::pair<juce::Label*, juce::Slider*> filterKnobs[] = {
        { &cutoffLabel, &cutoffSlider }, { &resonanceLabel, &resonanceSlider }, { &filterEnvAmountLabel, &filterEnvAmountSlider } };

    // The filter knobs are as wide as their spacing, 90 pixels, so unlike the unison knobs they
    // touch without overlapping: they start at 330, 420 and 510.
    for (int i = 0; i < 3; ++i)
    {
        unisonColumns[i].first->setBounds (523 + 70 * i, 55, 90, 18);
        unisonColumns[i].second->setBounds (523 + 70 * i, 80, 90, 90);
        filterKnobs[i].first->setBounds (330 + 90 * i, 250, 90, 18);
        filterKnobs[i].second->setBounds (330 + 90 * i, 280, 90, 90);
    }

    waveformLabel.setBounds (770, 55, 275, 18);
    waveformSelector.setBounds (770, 85, 275, 40);

    noiseButton.setBounds (780, 255, 100, 30);
    noiseLevelLabel.setBounds (900, 253, 90, 18);
    noiseLevelSlider.setBounds (900, 275, 90, 90);
}

// Paints everything that lies behind the child components, from back to front: gradient, stripes,
// panels, then text. A panel drawn later would cover text already painted in its area.
void MORAVEAudioProcessorEditor::paint (juce::Graphics& g)
{
    const auto width = getWidth();
    const auto height = getHeight();

    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff4a3728), 0.0f, 0.0f,
                                             juce::Colour (0xff2d1f17), 0.0f, (float) height, false));
    g.fillAll();

    // Scan-line stripes, 2 pixels every 8.
    g.setColour (juce::Colour (0x4c3a2818));
    for (int y = 0; y < height; y += 8)
        g.fillRect (0, y, width, 2);

    // Draws one panel: gradient body, grey edge, coloured frame 3 pixels in, and a screw in each
    // corner. The sizes are limited to 0 so that the insets cannot make them negative.
    auto drawPanel = [&g] (int x, int y, int panelWidth, int panelHeight, juce::Colour frameColour)
    {
        const auto fx = (float) x, fy = (float) y, fw = (float) panelWidth, fh = (float) panelHeight;

        g.setGradientFill (juce::ColourGradient (juce::Colour (0xff2a2a2a), fx, fy,
                                                 juce::Colour (0xff1a1a1a), fx, fy + fh, false));
        g.fillRoundedRectangle (fx, fy, fw, fh, 6.0f);

        g.setColour (juce::Colour (0xff3a3a3a));
        g.drawRoundedRectangle (fx + 1.0f, fy + 1.0f, juce::jmax (fw - 2.0f, 0.0f), juce::jmax (fh - 2.0f, 0.0f), 6.0f, 2.0f);

        g.setColour (frameColour);
        g.drawRoundedRectangle (fx + 3.0f, fy + 3.0f, juce::jmax (fw - 6.0f, 0.0f), juce::jmax (fh - 6.0f, 0.0f), 5.0f, 2.5f);

        // Screw centres lie 10 pixels in from each edge. The amp envelope panel at (15, 20), 240
        // by 185, has them at x 25 and 245 and y 30 and 195.
        const juce::Point<float> screws[] = { { fx + 10.0f, fy + 10.0f }, { fx + fw - 10.0f, fy + 10.0f },
                                              { fx + 10.0f, fy + fh - 10.0f }, { fx + fw - 10.0f, fy + fh - 10.0f } };

        for (const auto& c : screws)
        {
            g.setColour (juce::Colour (0xff6a6a6a));
            g.fillEllipse (c.x - 4.0f, c.y - 4.0f, 8.0f, 8.0f);
            g.setColour (juce::Colour (0xff4a4a4a));
            g.drawLine (c.x - 3.0f, c.y, c.x + 3.0f, c.y, 1.5f);
        }
    };

    // Shared by both rows: the upper panels span y 20 to 205 and the lower ones 215 to 400,
    // leaving a 10-pixel gap.
    constexpr int panelHeight = 185;
    drawPanel (15, 20, 240, panelHeight, juce::Colour (0xffff8c42));    // amp envelope
    drawPanel (265, 20, 240, panelHeight, juce::Colour (0xffff8c42));   // filter envelope
    drawPanel (515, 20, 235, panelHeight, juce::Colour (0xff00d4ff));   // unison
    drawPanel (760, 20, 295, panelHeight, juce::Colour (0xffd4af37));   // oscillator
    drawPanel (265, 215, 490, panelHeight, juce::Colour (0xff00ff88));  // filter
    drawPanel (760, 215, 295, panelHeight, juce::Colour (0xffff6b9d));  // noise

    // Centres a line of text in the given rectangle; the final true shortens text that does not
    // fit with an ellipsis.
    auto text = [&g] (const char* s, float x, float y, float w, float h, float fontHeight, juce::uint32 colour)
    {
        g.setFont (makeBoldFont (fontHeight));
        g.setColour (juce::Colour (colour));
        g.drawText (s, juce::Rectangle<float> (x, y, w, h), juce::Justification::centred, true);
    };

    // Sits in the strip between the lower panels, which end at y 400, and the analyzer, which
    // starts at 440.
    text ("SPECTRUM ANALYZER", 165, 406, 745, 30, 20, 0xfff4e6d8);

    drawPanel (15, 215, 240, panelHeight, juce::Colour (0xffff8c42));   // logo

    // Each shadow is painted before its light text, so the letters cover it and only the offset
    // edge shows.
    text ("KIVO", 15, 255, 240, 40, 40, 0x66000000);    // shadow, two pixels lower
    text ("KIVO", 15, 253, 240, 40, 40, 0xfff4e6d8);
    text ("SYNTH", 15, 300, 240, 40, 40, 0x66000000);
    text ("SYNTH", 15, 298, 240, 40, 40, 0xfff4e6d8);
    text ("ANALOG SYNTHESIZER", 15, 350, 240, 20, 14, 0xffff8c42);
}

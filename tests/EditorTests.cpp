// Editor, look and feel and spectrum analyzer, rendered without a screen.

#include "PluginEditor.h"
#include "TestHelpers.h"

#include <thread>

using namespace testhelpers;

namespace
{
    struct EditorFixture : public ::testing::Test
    {
        MORAVEAudioProcessor processor;
        std::unique_ptr<MORAVEAudioProcessorEditor> editor;

        void SetUp() override
        {
            processor.prepareToPlay (48000.0, 512);
            editor.reset (dynamic_cast<MORAVEAudioProcessorEditor*> (processor.createEditorIfNeeded()));
            ASSERT_NE (editor, nullptr);
        }

        // As a plug-in wrapper does: the processor forgets the editor before it is deleted.
        void closeEditor()
        {
            if (editor != nullptr)
                processor.editorBeingDeleted (editor.get());
            editor.reset();
        }

        void TearDown() override { closeEditor(); }

        float raw (const char* id) { return processor.apvts.getRawParameterValue (id)->load(); }

        juce::Image snapshot() { return editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f); }
    };

    /** Colours match to within a few steps per channel (gradients are interpolated). */
    ::testing::AssertionResult near (juce::Colour actual, juce::Colour expected, int tolerance = 3)
    {
        const auto d = [] (juce::uint8 a, juce::uint8 b) { return std::abs ((int) a - (int) b); };

        if (d (actual.getRed(), expected.getRed()) <= tolerance && d (actual.getGreen(), expected.getGreen()) <= tolerance
            && d (actual.getBlue(), expected.getBlue()) <= tolerance && d (actual.getAlpha(), expected.getAlpha()) <= tolerance)
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << "got " << actual.toDisplayString (true) << ", expected "
                                             << expected.toDisplayString (true);
    }

    juce::Colour lerp (juce::uint32 from, juce::uint32 to, float t) { return juce::Colour (from).interpolatedWith (juce::Colour (to), t); }

    /** Straight-alpha colour a over opaque b. */
    juce::Colour over (juce::Colour a, juce::Colour b) { return b.overlaidWith (a); }
}

TEST_F (EditorFixture, LayoutFollowsTheTable)
{
    EXPECT_EQ (editor->getWidth(), 1070);
    EXPECT_EQ (editor->getHeight(), 680);
    EXPECT_FALSE (editor->isResizable());

    auto& e = *editor;
    const std::pair<juce::Component*, juce::Rectangle<int>> table[] = {
        { &e.spectrumAnalyzer, { 15, 440, 1040, 100 } }, { &e.keyboard, { 15, 570, 1040, 90 } },
        { &e.ampEnvelopeTitle, { 25, 25, 220, 30 } }, { &e.filterEnvelopeTitle, { 275, 25, 220, 30 } },
        { &e.unisonTitle, { 525, 25, 215, 30 } }, { &e.oscillatorTitle, { 770, 25, 275, 30 } },
        { &e.filterTitle, { 275, 220, 470, 30 } }, { &e.noiseTitle, { 770, 220, 275, 30 } },
        { &e.attackLabel, { 25, 55, 40, 18 } }, { &e.releaseLabel, { 175, 55, 40, 18 } },
        { &e.attackSlider, { 25, 65, 40, 100 } }, { &e.decaySlider, { 75, 65, 40, 100 } },
        { &e.sustainSlider, { 125, 65, 40, 100 } }, { &e.releaseSlider, { 175, 65, 40, 100 } },
        { &e.filterAttackLabel, { 285, 55, 40, 18 } }, { &e.filterReleaseSlider, { 435, 65, 40, 100 } },
        { &e.filterDecaySlider, { 335, 65, 40, 100 } }, { &e.filterSustainSlider, { 385, 65, 40, 100 } },
        { &e.voicesLabel, { 523, 55, 90, 18 } }, { &e.stereoLabel, { 663, 55, 90, 18 } },
        { &e.voicesSlider, { 523, 80, 90, 90 } }, { &e.detuneSlider, { 593, 80, 90, 90 } }, { &e.stereoSlider, { 663, 80, 90, 90 } },
        { &e.waveformLabel, { 770, 55, 275, 18 } }, { &e.waveformSelector, { 770, 85, 275, 40 } },
        { &e.cutoffLabel, { 330, 250, 90, 18 } }, { &e.filterEnvAmountLabel, { 510, 250, 90, 18 } },
        { &e.cutoffSlider, { 330, 280, 90, 90 } }, { &e.resonanceSlider, { 420, 280, 90, 90 } },
        { &e.filterEnvAmountSlider, { 510, 280, 90, 90 } },
        { &e.noiseButton, { 780, 255, 100, 30 } }, { &e.noiseLevelLabel, { 900, 253, 90, 18 } },
        { &e.noiseLevelSlider, { 900, 275, 90, 90 } } };

    for (const auto& [component, bounds] : table)
    {
        SCOPED_TRACE (component->getName() + " " + bounds.toString());
        EXPECT_EQ (component->getBounds(), bounds);
    }

    // At another width only the analyzer and the keyboard follow.
    editor->setSize (1200, 680);

    for (const auto& [component, bounds] : table)
    {
        const bool follows = component == &e.spectrumAnalyzer || component == &e.keyboard;
        EXPECT_EQ (component->getBounds(), follows ? bounds.withWidth (1170) : bounds);
    }
}

TEST_F (EditorFixture, TextsOrderAndStacking)
{
    auto& e = *editor;
    EXPECT_EQ (e.ampEnvelopeTitle.getText(), juce::String ("AMP ENVELOPE"));
    EXPECT_EQ (e.filterEnvAmountLabel.getText(), juce::String ("ENV AMT"));
    EXPECT_EQ (e.noiseLevelLabel.getText(), juce::String ("LEVEL"));
    EXPECT_EQ (e.noiseButton.getButtonText(), juce::String ("NOISE"));
    EXPECT_EQ (e.filterTitle.findColour (juce::Label::textColourId), juce::Colour (0xff00ff88));
    EXPECT_EQ (e.unisonTitle.findColour (juce::Label::textColourId), juce::Colour (0xff00d4ff));
    EXPECT_EQ (e.cutoffLabel.findColour (juce::Label::textColourId), juce::Colour (0xfff4e6d8));

    // A click on the top 8 pixels of an envelope slider lands on its caption; in the unison
    // overlaps the later knob takes the click.
    e.setVisible (true);
    EXPECT_EQ (e.getComponentAt (45, 70), &e.attackLabel);
    EXPECT_EQ (e.getComponentAt (45, 100), &e.attackSlider);
    EXPECT_EQ (e.getComponentAt (603, 120), &e.detuneSlider);
    EXPECT_EQ (e.getComponentAt (673, 120), &e.stereoSlider);
}

// Every caption and title shows its whole text: laid out as the label draws it (its border, font
// and minimum horizontal scale, one line), the glyphs are the text's own, with no ellipsis.
TEST_F (EditorFixture, EveryCaptionShowsItsWholeText)
{
    int labels = 0;

    for (auto* child : editor->getChildren())
    {
        auto* label = dynamic_cast<juce::Label*> (child);
        if (label == nullptr)
            continue;

        ++labels;
        const auto text = label->getText();
        SCOPED_TRACE (text.toStdString());
        const auto area = label->getLookAndFeel().getLabelBorderSize (*label).subtractedFrom (label->getLocalBounds());
        const auto font = label->getLookAndFeel().getLabelFont (*label);

        juce::GlyphArrangement glyphs;
        glyphs.addFittedText (font, text, (float) area.getX(), (float) area.getY(), (float) area.getWidth(),
                              (float) area.getHeight(), label->getJustificationType(),
                              juce::jmax (1, (int) ((float) area.getHeight() / font.getHeight())),
                              label->getMinimumHorizontalScale());

        juce::String shown;
        for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
            shown << juce::String::charToString (glyphs.getGlyph (i).getCharacter());

        EXPECT_EQ (shown.removeCharacters (" ").toStdString(), text.removeCharacters (" ").toStdString());
    }

    EXPECT_EQ (labels, 22);
}

TEST_F (EditorFixture, ControlsAndParametersFollowEachOther)
{
    auto& e = *editor;
    const std::tuple<juce::Slider*, const char*, double> sliders[] = {
        { &e.attackSlider, "attack", 2.5 }, { &e.sustainSlider, "sustain", 0.25 }, { &e.cutoffSlider, "cutoff", 640 },
        { &e.filterEnvAmountSlider, "filterEnvAmount", -30 }, { &e.voicesSlider, "voices", 6 },
        { &e.filterReleaseSlider, "filterRelease", 1.2 }, { &e.noiseLevelSlider, "noiseLevel", 75 } };

    for (const auto& [slider, id, value] : sliders)
    {
        SCOPED_TRACE (id);
        slider->setValue (value, juce::sendNotificationSync);
        EXPECT_NEAR (raw (id), value, 1.0e-4 * std::max (1.0, std::abs (value)));

        setParameter (processor, id, (float) value / 2.0f + 0.5f);   // a host change
        EXPECT_NEAR (slider->getValue(), raw (id), 1.0e-4);
    }

    // The selector maps item positions to choice indices.
    EXPECT_EQ (e.waveformSelector.getSelectedId(), 2);   // "Saw", the default
    e.waveformSelector.setSelectedId (3, juce::sendNotificationSync);
    EXPECT_EQ (raw ("waveform"), 2.0f);
    setParameter (processor, "waveform", 3.0f);
    EXPECT_EQ (e.waveformSelector.getText(), juce::String ("Triangle"));

    e.noiseButton.setToggleState (true, juce::sendNotificationSync);
    EXPECT_EQ (raw ("noiseEnable"), 1.0f);
    setParameter (processor, "noiseEnable", 0.0f);
    EXPECT_FALSE (e.noiseButton.getToggleState());

    // Value boxes: editable, centred, white on transparent, bold.
    for (auto* slider : { &e.attackSlider, &e.cutoffSlider })
    {
        auto* box = dynamic_cast<juce::Label*> (slider->getChildComponent (0));
        ASSERT_NE (box, nullptr);
        EXPECT_EQ (box->getJustificationType(), juce::Justification (juce::Justification::centred));
        EXPECT_EQ (box->findColour (juce::Label::textColourId), juce::Colour (0xffffffff));
        EXPECT_EQ (box->findColour (juce::Label::outlineColourId), juce::Colour (0x00000000));
        EXPECT_TRUE (box->getFont().isBold());
        EXPECT_FLOAT_EQ (box->getFont().getHeight(), 14.0f);
    }
}

TEST_F (EditorFixture, KeyboardMapsTheSeventeenKeysFromNote72)
{
    EXPECT_EQ (editor->keyboard.getOrientation(), juce::MidiKeyboardComponent::horizontalKeyboard);
    EXPECT_EQ (editor->keyboard.getMidiChannel(), 1);

    for (auto key : juce::String ("awsedftgyhujkolp;"))
        EXPECT_TRUE (editor->keyboard.keyPressed (juce::KeyPress ((int) key))) << (char) key;

    EXPECT_FALSE (editor->keyboard.keyPressed (juce::KeyPress ('z')));
}

TEST_F (EditorFixture, PaintedBackgroundPanelsAndScrewsHaveTheirColours)
{
    const auto image = snapshot();
    const auto stripe = juce::Colour (0x4c3a2818);

    // Background gradient, and a stripe row (y = 8) over it, left of every panel.
    EXPECT_TRUE (near (image.getPixelAt (5, 4), lerp (0xff4a3728, 0xff2d1f17, 4.5f / 680.0f)));
    EXPECT_TRUE (near (image.getPixelAt (5, 8), over (stripe, lerp (0xff4a3728, 0xff2d1f17, 8.5f / 680.0f))));
    EXPECT_TRUE (near (image.getPixelAt (5, 676), lerp (0xff4a3728, 0xff2d1f17, 676.5f / 680.0f)));

    // Panel 1 body, its coloured frame, a screw head and its slot.
    EXPECT_TRUE (near (image.getPixelAt (100, 185), lerp (0xff2a2a2a, 0xff1a1a1a, 165.5f / 185.0f)));
    EXPECT_TRUE (near (image.getPixelAt (18, 100), juce::Colour (0xffff8c42), 12));
    EXPECT_TRUE (near (image.getPixelAt (25, 32), juce::Colour (0xff6a6a6a), 6));
    EXPECT_TRUE (near (image.getPixelAt (25, 30), juce::Colour (0xff4a4a4a), 24));

    // The frames of the other panels carry their own colours.
    EXPECT_TRUE (near (image.getPixelAt (518, 100), juce::Colour (0xff00d4ff), 12));
    EXPECT_TRUE (near (image.getPixelAt (268, 300), juce::Colour (0xff00ff88), 12));
    EXPECT_TRUE (near (image.getPixelAt (763, 300), juce::Colour (0xffff6b9d), 12));
    EXPECT_TRUE (near (image.getPixelAt (1051, 100), juce::Colour (0xffd4af37), 12));
}

//==============================================================================
TEST (SpectrumAnalyzer, FrameOfASineHandOverAndDropRule)
{
    SpectrumAnalyzer analyzer;
    analyzer.setSize (1040, 100);

    EXPECT_EQ (SpectrumAnalyzer::binForDisplayPoint (0), 0);
    EXPECT_EQ (SpectrumAnalyzer::binForDisplayPoint (64), 26);
    EXPECT_EQ (SpectrumAnalyzer::binForDisplayPoint (128), 57);
    EXPECT_EQ (SpectrumAnalyzer::binForDisplayPoint (256), 132);
    EXPECT_EQ (SpectrumAnalyzer::binForDisplayPoint (511), 729);

    // A sine centred on bin 57 (display point 128); a Hann-windowed sine of amplitude A puts
    // about A * 1024 into its bin, so A = 0.0002 gives a level near 0.41.
    auto pushSine = [&] (double amplitude, int bin, int count)
    {
        for (int i = 0; i < count; ++i)
            analyzer.pushSample ((float) (amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * bin * i / 2048.0)));
    };

    pushSine (0.0002, 57, 2047);
    EXPECT_FALSE (analyzer.isFrameReady());
    EXPECT_EQ (analyzer.getFifoWritePosition(), 2047);
    pushSine (0.0002, 57, 1);
    ASSERT_TRUE (analyzer.isFrameReady());
    EXPECT_EQ (analyzer.getFifoWritePosition(), 0);

    int peak = 0;
    for (int i = 0; i < SpectrumAnalyzer::displaySize; ++i)
        if (analyzer.getDisplayLevel (i) > analyzer.getDisplayLevel (peak))
            peak = i;

    EXPECT_EQ (SpectrumAnalyzer::binForDisplayPoint (peak), 57);
    EXPECT_NEAR (analyzer.getDisplayLevel (peak), 2.0 * 0.0002 * 1024.0, 0.02);
    EXPECT_LT (analyzer.getDisplayLevel (300), 0.01f);

    // While the frame waits, a completed collection is dropped.
    pushSine (0.01, 300, 2048);
    EXPECT_EQ (analyzer.getFifoWritePosition(), 0);
    EXPECT_NEAR (analyzer.getDisplayLevel (peak), 2.0 * 0.0002 * 1024.0, 0.02);

    // Painting takes the frame and frees the slot.
    juce::Image first (juce::Image::ARGB, 1040, 100, true);
    {
        juce::Graphics g (first);
        analyzer.paint (g);
    }
    EXPECT_FALSE (analyzer.isFrameReady());
    const auto background = juce::Colour (0xff1a1a1a);
    EXPECT_TRUE (near (first.getPixelAt (500, 0), background.overlaidWith (juce::Colour (0x99d4af37))));

    // Display point 96 starts exactly on pixel 195 (1040 / 512 pixels a bar) and lies on no grid
    // line: a quiet bin there gives a translucent orange bar, a loud one an opaque gold bar.
    const int point = 96, barX = 195, bin = SpectrumAnalyzer::binForDisplayPoint (point);
    pushSine (0.0002, bin, 2048);
    ASSERT_TRUE (analyzer.isFrameReady());
    const auto quietLevel = analyzer.getDisplayLevel (point);
    ASSERT_GT (quietLevel, 0.1f);
    ASSERT_LT (quietLevel, 0.7f);

    juce::Image quiet (juce::Image::ARGB, 1040, 100, true);
    {
        juce::Graphics g (quiet);
        analyzer.paint (g);
    }
    EXPECT_TRUE (near (quiet.getPixelAt (barX, 97), background.overlaidWith (juce::Colour (0xffff8c42).withAlpha (0.3f + 0.7f * quietLevel))));
    EXPECT_EQ (quiet.getPixelAt (barX, 10), background);   // above the bar

    pushSine (0.01, bin, 2048);
    ASSERT_TRUE (analyzer.isFrameReady());
    EXPECT_FLOAT_EQ (analyzer.getDisplayLevel (point), 1.0f);

    juce::Image loud (juce::Image::ARGB, 1040, 100, true);
    {
        juce::Graphics g (loud);
        analyzer.paint (g);
    }
    EXPECT_EQ (loud.getPixelAt (barX, 60), juce::Colour (0xffd4af37));   // level 1: opaque gold
    EXPECT_EQ (loud.getPixelAt (barX, 8), background);                   // bars reach 90 % of the height

    // A paint without a frame shows the background and the border only.
    juce::Image idle (juce::Image::ARGB, 1040, 100, true);
    {
        juce::Graphics g (idle);
        analyzer.paint (g);
    }
    EXPECT_EQ (idle.getPixelAt (barX, 60), background);
    EXPECT_EQ (idle.getPixelAt (520, 50), juce::Colour (0xff1a1a1a));   // no grid line without a frame
}

TEST_F (EditorFixture, ProcessorFeedsTheActiveEditorsAnalyzer)
{
    processor.keyboardState.noteOn (1, 60, 1.0f);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;

    for (int block = 0; block < 3; ++block)
        processor.processBlock (buffer, midi);

    EXPECT_FALSE (editor->spectrumAnalyzer.isFrameReady());
    EXPECT_EQ (editor->spectrumAnalyzer.getFifoWritePosition(), 1536);
    processor.processBlock (buffer, midi);
    EXPECT_TRUE (editor->spectrumAnalyzer.isFrameReady());   // the 2048th sample completes a frame

    // With the editor closed nothing is pushed anywhere.
    closeEditor();
    EXPECT_EQ (processor.getActiveEditor(), nullptr);
    processor.processBlock (buffer, midi);
}

//==============================================================================
TEST (LookAndFeel, KnobAndSelectorDrawingAtTheirLimits)
{
    ModernLookAndFeel lf;
    juce::Slider slider;
    juce::ComboBox box;

    auto drawsSomething = [] (const juce::Image& image)
    {
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt (x, y).getAlpha() != 0)
                    return true;
        return false;
    };

    struct Case { int width, height; bool draws; };
    for (const auto& c : { Case { 29, 60, false }, Case { 60, 29, false }, Case { 0, 60, false }, Case { 30, 30, true }, Case { 90, 90, true } })
    {
        SCOPED_TRACE (juce::String (c.width) + "x" + juce::String (c.height));
        juce::Image image (juce::Image::ARGB, 100, 100, true);
        juce::Graphics g (image);
        lf.drawRotarySlider (g, 0, 0, c.width, c.height, 0.5f, -2.4f, 2.4f, slider);
        EXPECT_EQ (drawsSomething (image), c.draws);
    }

    // Knob at 0: the value arc has no length, so the track's grey shows at the far end; at 1
    // the orange arc covers it.
    auto pixelAtArcEnd = [&] (float position)
    {
        juce::Image image (juce::Image::ARGB, 90, 90, true);
        juce::Graphics g (image);
        lf.drawRotarySlider (g, 0, 0, 90, 90, position, 0.0f, juce::MathConstants<float>::halfPi, slider);
        return image.getPixelAt (45 + 32, 45);   // radius 40 - 8 = 32, angle pi/2 points right
    };
    EXPECT_TRUE (near (pixelAtArcEnd (0.0f), juce::Colour (0xff3a3a3a), 24));
    EXPECT_TRUE (near (pixelAtArcEnd (1.0f), juce::Colour (0xffff8c42), 24));

    // Selector: narrower than six pixels still draws without a negative ring; a disabled box
    // dims only its arrow.
    for (int width : { 3, 6, 275 })
    {
        juce::Image image (juce::Image::ARGB, 300, 40, true);
        juce::Graphics g (image);
        lf.drawComboBox (g, width, 40, false, std::max (0, width - 30), 0, std::min (30, width), 40, box);
        EXPECT_TRUE (drawsSomething (image)) << width;
    }

    auto arrowPixel = [&] (bool enabled)
    {
        box.setEnabled (enabled);
        juce::Image image (juce::Image::ARGB, 275, 40, true);
        juce::Graphics g (image);
        lf.drawComboBox (g, 275, 40, false, 245, 0, 30, 40, box);
        return image.getPixelAt (260, 19);
    };
    const auto enabledArrow = arrowPixel (true), disabledArrow = arrowPixel (false);
    EXPECT_TRUE (near (enabledArrow, juce::Colour (0xffff8c42), 4));
    EXPECT_NE (enabledArrow, disabledArrow);
}

//==============================================================================
// Audio keeps running on one thread while the message thread opens, paints and closes editors.
TEST (EditorLifecycle, OpenPaintCloseWhileAudioRuns)
{
    MORAVEAudioProcessor processor;
    processor.prepareToPlay (48000.0, 256);
    std::atomic<bool> running { true };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        int block = 0;

        while (running.load())
        {
            midi.clear();
            if (block % 50 == 0)
                midi.addEvent (juce::MidiMessage::noteOn (1, 40 + (block / 50) % 40, 0.8f), 0);
            if (block % 50 == 40)
                midi.addEvent (juce::MidiMessage::allNotesOff (1), 0);

            const juce::ScopedLock lock (processor.getCallbackLock());
            processor.processBlock (buffer, midi);
            ++block;
        }
    });

    for (int i = 0; i < 25; ++i)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        editor->createComponentSnapshot (editor->getLocalBounds(), true, 0.25f);
        processor.editorBeingDeleted (editor.get());   // as the plug-in wrapper does first
        editor.reset();
    }

    running = false;
    audio.join();
    EXPECT_EQ (processor.getActiveEditor(), nullptr);
}

#if JUCE_LINUX
//==============================================================================
// What a demanding host does at once: automation written from several threads, the state saved
// from another, audio on its own thread, and the editor open on the message thread following all
// of it. Run under ThreadSanitizer (scripts/run-sanitizers.sh thread) this is also a race check.
TEST (EditorLifecycle, ParametersSetFromSeveralThreadsWhileAudioRunsAndEditorIsOpen)
{
    MORAVEAudioProcessor processor;
    processor.prepareToPlay (44100.0, 128);
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);

    std::atomic<bool> running { true };
    std::atomic<bool> nonFinite { false };
    std::vector<std::thread> threads;

    threads.emplace_back ([&]
    {
        juce::AudioBuffer<float> buffer (2, 128);
        juce::MidiBuffer midi;

        for (int block = 0; running.load(); ++block)
        {
            midi.clear();
            if (block % 20 == 0)
                midi.addEvent (juce::MidiMessage::noteOn (1, 36 + (block / 20) % 48, 0.9f), 0);
            if (block % 20 == 15)
                midi.addEvent (juce::MidiMessage::noteOff (1, 36 + (block / 20) % 48), 3);

            const juce::ScopedLock lock (processor.getCallbackLock());
            processor.processBlock (buffer, midi);

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    if (! std::isfinite (buffer.getSample (ch, i)))
                        nonFinite = true;
        }
    });

    auto& parameters = processor.getParameters();

    for (unsigned seed = 1; seed <= 3; ++seed)
    {
        threads.emplace_back ([&, seed]
        {
            juce::Random random ((juce::int64) seed);

            while (running.load())
            {
                auto* p = parameters[random.nextInt (parameters.size())];
                const auto value = random.nextInt (4) == 0 ? (float) random.nextInt (2) : random.nextFloat();
                p->beginChangeGesture();
                p->setValueNotifyingHost (value);
                p->endChangeGesture();
            }
        });
    }

    threads.emplace_back ([&]
    {
        while (running.load())
        {
            juce::MemoryBlock state;
            processor.getStateInformation (state);
            EXPECT_GT (state.getSize(), 0u);
        }
    });

    // The message thread keeps the editor's timers and attachments busy meanwhile: its dispatch
    // loop runs for 1.5 s, with a snapshot of the editor every 20 ms from a timer of its own.
    struct SnapshotTimer final : juce::Timer
    {
        explicit SnapshotTimer (juce::Component& c) : component (c) {}

        void timerCallback() override
        {
            component.createComponentSnapshot (component.getLocalBounds(), true, 0.25f);

            if (juce::Time::getMillisecondCounter() >= end)
            {
                stopTimer();
                juce::MessageManager::getInstance()->stopDispatchLoop();
            }
        }

        juce::Component& component;
        const juce::uint32 end = juce::Time::getMillisecondCounter() + 1500;
    };

    SnapshotTimer snapshots (*editor);
    snapshots.startTimer (20);
    juce::MessageManager::getInstance()->runDispatchLoop();

    running = false;

    for (auto& t : threads)
        t.join();

    processor.editorBeingDeleted (editor.get());
    editor.reset();
    EXPECT_FALSE (nonFinite.load());
}
#endif

/*
 * Draws the plug-in's editor into a PNG off screen, after running audio so that its spectrum has
 * something to show. The order matters: the target and notes are checked, the processor is
 * prepared, the editor is created, notes are pressed, blocks are run, and only then is the picture
 * taken. The editor is released before the file is written.
 */
#include "Snapshot.h"
#include "AtomicFile.h"
#include "PluginEditor.h"

#include <memory>
#include <string>

namespace kivo
{
void snapshotEditor (MORAVEAudioProcessor& processor, const std::vector<int>& notes, const juce::File& output)
{
    checkWritableTarget (output);

    for (const auto note : notes)
        if (note < 0 || note > 127)
            throw UsageError ("--note " + std::to_string (note) + " is not a MIDI note number (0 to 127)");

    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);

    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditorIfNeeded());
    auto* kivoEditor = dynamic_cast<MORAVEAudioProcessorEditor*> (editor.get());

    if (kivoEditor == nullptr)
        throw UsageError ("the processor did not create its editor");

    // The MIDI buffer below is emptied before each block, so the notes enter through
    // keyboardState; no note-off follows, which keeps them held.
    for (const auto note : notes)
        processor.keyboardState.noteOn (1, note, 1.0f);

    juce::AudioBuffer<float> buffer (processor.getTotalNumOutputChannels(), blockSize);
    juce::MidiBuffer midi;

    // The first call asks for 19200 / 512 blocks, which integer division cuts to 37.
    auto runBlocks = [&] (int count)
    {
        for (int i = 0; i < count; ++i)
        {
            midi.clear();
            const juce::ScopedLock lock (processor.getCallbackLock());
            processor.processBlock (buffer, midi);
        }
    };

    // Let the notes reach their sustain, take (paint away) the frame of the attack, then collect a
    // fresh frame of the sustained sound: 2048 samples are four blocks.
    runBlocks ((int) (0.4 * sampleRate) / blockSize);
    {
        juce::Image scratch (juce::Image::ARGB, 8, 8, true);
        juce::Graphics g (scratch);
        kivoEditor->spectrumAnalyzer.paint (g);
    }
    // Five blocks are 2560 samples, one block more than a 2048-sample frame takes.
    runBlocks (5);

    const auto image = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
    processor.editorBeingDeleted (editor.get());   // as a plug-in wrapper does before deleting it
    editor.reset();

    const auto path = output.getFullPathName().toStdString();
    const auto failed = "cannot write '" + path + "'";
    writeAtomically (output, { failed, false, failed, "cannot move the picture into place at '" + path + "'" },
                     [&image] (juce::OutputStream& stream)
    {
        juce::PNGImageFormat png;
        return png.writeImageToStream (image, stream);
    });
}
}

#include "KivoCore.h"
#include "PluginEditor.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kivo
{
namespace
{
    /** Strict number parse: the whole text must be one finite number. */
    std::optional<double> parseNumber (const juce::String& text)
    {
        const auto trimmed = text.trim();

        if (trimmed.isEmpty())
            return std::nullopt;

        const auto utf8 = trimmed.toStdString();
        char* end = nullptr;
        errno = 0;
        const auto value = std::strtod (utf8.c_str(), &end);

        if (end == utf8.c_str() || *end != '\0' || errno == ERANGE || ! std::isfinite (value))
            return std::nullopt;

        return value;
    }

    juce::String formatNumber (double value)
    {
        if (std::abs (value - std::round (value)) < 1.0e-9)
            return juce::String ((juce::int64) std::llround (value));

        return juce::String (value, 4).trimCharactersAtEnd ("0");
    }

    juce::RangedAudioParameter* findParameter (juce::AudioProcessor& processor, const juce::String& id)
    {
        for (auto* p : processor.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
                if (ranged->getParameterID() == id)
                    return ranged;

        return nullptr;
    }

    juce::int64 secondsToSample (double seconds, double sampleRate)
    {
        return (juce::int64) std::llround (seconds * sampleRate);
    }
}

//==============================================================================
juce::String describeRange (const juce::RangedAudioParameter& parameter)
{
    const auto& range = parameter.getNormalisableRange();
    return formatNumber (range.start) + " to " + formatNumber (range.end);
}

void applyParameterSetting (juce::AudioProcessor& processor, const juce::String& assignment)
{
    const auto equals = assignment.indexOfChar ('=');

    if (equals <= 0)
        throw UsageError ("--set expects ID=VALUE, got '" + assignment.toStdString() + "'");

    applyParameterSetting (processor, assignment.substring (0, equals).trim(), assignment.substring (equals + 1));
}

void applyParameterSetting (juce::AudioProcessor& processor, const juce::String& id, const juce::String& valueText)
{
    auto* parameter = findParameter (processor, id);

    if (parameter == nullptr)
        throw UsageError ("unknown parameter ID '" + id.toStdString() + "' (see 'kivo params')");

    const auto& range = parameter->getNormalisableRange();
    const auto describe = [&] { return "'" + id.toStdString() + "' (range " + describeRange (*parameter).toStdString() + ")"; };
    float normalised = 0.0f;

    if (const auto number = parseNumber (valueText))
    {
        const auto value = *number;

        if (value < (double) range.start || value > (double) range.end)
            throw UsageError ("value " + valueText.trim().toStdString() + " is outside the range of " + describe());

        const bool wholeNumbersOnly = dynamic_cast<juce::AudioParameterChoice*> (parameter) != nullptr
                                   || dynamic_cast<juce::AudioParameterInt*> (parameter) != nullptr
                                   || dynamic_cast<juce::AudioParameterBool*> (parameter) != nullptr;

        if (wholeNumbersOnly && std::abs (value - std::round (value)) > 1.0e-9)
            throw UsageError ("value " + valueText.trim().toStdString() + " is not a whole number for " + describe());

        normalised = parameter->convertTo0to1 ((float) value);
    }
    else
    {
        const auto text = valueText.trim();
        bool accepted = false;

        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (parameter))
            accepted = choice->choices.contains (text, true);
        else if (dynamic_cast<juce::AudioParameterBool*> (parameter) != nullptr)
            accepted = juce::StringArray { "on", "off", "true", "false", "yes", "no" }.contains (text, true);

        if (! accepted)
            throw UsageError ("cannot read '" + valueText.toStdString() + "' as a value of " + describe());

        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (parameter))
            normalised = choice->convertTo0to1 ((float) choice->choices.indexOf (text, true));
        else
            normalised = parameter->getValueForText (text.toLowerCase());
    }

    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost (normalised);
    parameter->endChangeGesture();
}

juce::String listParameters (juce::AudioProcessor& processor)
{
    juce::String out;
    out << juce::String ("ID").paddedRight (' ', 17) << juce::String ("Name").paddedRight (' ', 19)
        << juce::String ("Range").paddedRight (' ', 40) << "Default\n";

    for (auto* p : processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p);

        if (ranged == nullptr)
            continue;

        auto range = describeRange (*ranged);
        const auto defaultValue = ranged->convertFrom0to1 (ranged->getDefaultValue());
        auto defaultText = formatNumber (defaultValue);

        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (ranged))
        {
            range << " (" << choice->choices.joinIntoString (", ") << ")";
            defaultText << " (" << choice->choices[(int) defaultValue] << ")";
        }
        else if (dynamic_cast<juce::AudioParameterBool*> (ranged) != nullptr)
        {
            range << " (off, on)";
            defaultText << (defaultValue > 0.5f ? " (on)" : " (off)");
        }

        out << ranged->getParameterID().paddedRight (' ', 17) << ranged->getName (64).paddedRight (' ', 19)
            << range.paddedRight (' ', 40) << defaultText << "\n";
    }

    return out;
}

//==============================================================================
Phrase loadMidiFile (const juce::File& file, double sampleRate)
{
    const auto path = file.getFullPathName().toStdString();

    if (! file.existsAsFile())
        throw UsageError (file.isDirectory() ? "input '" + path + "' is a directory"
                                             : "input file '" + path + "' does not exist");

    juce::FileInputStream stream (file);

    if (! stream.openedOk())
        throw UsageError ("cannot read input file '" + path + "': " + stream.getStatus().getErrorMessage().toStdString());

    juce::MidiFile midi;
    int format = -1;

    if (! midi.readFrom (stream, true, &format))
        throw UsageError ("'" + path + "' is not a Standard MIDI File");

    if (format != 0 && format != 1)
        throw UsageError ("'" + path + "' is a MIDI file of format " + std::to_string (format)
                          + "; only formats 0 and 1 can be rendered");

    midi.convertTimestampTicksToSeconds();

    Phrase phrase;

    for (int t = 0; t < midi.getNumTracks(); ++t)
    {
        const auto* track = midi.getTrack (t);

        for (const auto* holder : *track)
        {
            const auto& message = holder->message;
            const auto seconds = message.getTimeStamp();

            if (! std::isfinite (seconds) || seconds < 0.0)
                throw UsageError ("'" + path + "' holds an event with an invalid time");

            phrase.lastEventSeconds = std::max (phrase.lastEventSeconds, seconds);

            if (message.isMetaEvent())
                continue;   // tempo and text events shape the timing only; hosts never send them

            phrase.events.push_back ({ secondsToSample (seconds, sampleRate), message });
        }
    }

    std::stable_sort (phrase.events.begin(), phrase.events.end(),
                      [] (const TimedEvent& a, const TimedEvent& b) { return a.samplePosition < b.samplePosition; });
    return phrase;
}

Phrase demoPhrase (double sampleRate)
{
    struct Note { double start, length; int note; float velocity; };

    // A minor progression held under a short melody: long chords show unison and the filter
    // sweep, the gaps between them the releases. 120 bpm, one beat = 0.5 s.
    static constexpr Note notes[] = {
        { 0.0, 1.8, 45, 0.55f }, { 0.0, 1.8, 57, 0.45f }, { 0.0, 1.8, 60, 0.45f }, { 0.0, 1.8, 64, 0.45f },
        { 2.0, 1.8, 41, 0.55f }, { 2.0, 1.8, 57, 0.45f }, { 2.0, 1.8, 60, 0.45f }, { 2.0, 1.8, 65, 0.45f },
        { 4.0, 1.8, 48, 0.55f }, { 4.0, 1.8, 55, 0.45f }, { 4.0, 1.8, 60, 0.45f }, { 4.0, 1.8, 64, 0.45f },
        { 6.0, 1.8, 43, 0.55f }, { 6.0, 1.8, 55, 0.45f }, { 6.0, 1.8, 59, 0.45f }, { 6.0, 1.8, 62, 0.45f },
        { 0.5, 0.4, 76, 0.6f }, { 1.0, 0.4, 74, 0.45f }, { 1.5, 0.4, 72, 0.5f },
        { 2.5, 0.4, 72, 0.6f }, { 3.0, 0.4, 69, 0.45f }, { 3.5, 0.4, 72, 0.5f },
        { 4.5, 0.9, 79, 0.65f }, { 5.5, 0.4, 76, 0.45f },
        { 6.5, 0.4, 74, 0.6f }, { 7.0, 0.4, 71, 0.45f }, { 7.5, 0.4, 67, 0.5f },
        { 8.0, 0.2, 45, 0.6f }, { 8.0, 0.2, 57, 0.6f }, { 8.0, 0.2, 64, 0.6f }, { 8.0, 0.2, 69, 0.6f },
    };

    Phrase phrase;

    for (const auto& n : notes)
    {
        phrase.events.push_back ({ secondsToSample (n.start, sampleRate), juce::MidiMessage::noteOn (1, n.note, n.velocity) });
        phrase.events.push_back ({ secondsToSample (n.start + n.length, sampleRate), juce::MidiMessage::noteOff (1, n.note) });
        phrase.lastEventSeconds = std::max (phrase.lastEventSeconds, n.start + n.length);
    }

    std::stable_sort (phrase.events.begin(), phrase.events.end(),
                      [] (const TimedEvent& a, const TimedEvent& b) { return a.samplePosition < b.samplePosition; });
    return phrase;
}

std::vector<std::pair<juce::String, juce::String>> demoSettings()
{
    using namespace params;
    return { { idOf (attack), "0.02" },       { idOf (decay), "0.4" },          { idOf (sustain), "0.7" },
             { idOf (release), "1.2" },       { idOf (cutoff), "300" },         { idOf (resonance), "3.5" },
             { idOf (filterAttack), "0.6" },  { idOf (filterDecay), "1.5" },    { idOf (filterSustain), "0.25" },
             { idOf (filterRelease), "1" },   { idOf (filterEnvAmount), "70" }, { idOf (voices), "5" },
             { idOf (detune), "35" },         { idOf (stereo), "80" } };
}

//==============================================================================
void validate (const RenderOptions& options)
{
    if (! (options.sampleRate >= 8000.0 && options.sampleRate <= 384000.0))
        throw UsageError ("--rate must lie between 8000 and 384000 Hz");

    if (options.blockSize < 1 || options.blockSize > 8192)
        throw UsageError ("--block must lie between 1 and 8192 samples");

    if (options.bitsPerSample != 16 && options.bitsPerSample != 24 && options.bitsPerSample != 32)
        throw UsageError ("--bits must be 16, 24 or 32");

    // One hour of tail is far beyond any release and keeps the frame count sane.
    if (! (options.tailSeconds >= 0.0 && options.tailSeconds <= 3600.0))
        throw UsageError ("--tail must lie between 0 and 3600 seconds");
}

juce::int64 framesFor (const Phrase& phrase, const RenderOptions& options)
{
    return secondsToSample (phrase.lastEventSeconds + options.tailSeconds, options.sampleRate);
}

RenderResult render (MORAVEAudioProcessor& processor, const Phrase& phrase, const RenderOptions& options,
                     const std::function<void (const juce::AudioBuffer<float>&)>& consume)
{
    validate (options);

    const auto totalFrames = framesFor (phrase, options);
    const auto numChannels = processor.getTotalNumOutputChannels();

    processor.setRateAndBufferSizeDetails (options.sampleRate, options.blockSize);
    processor.prepareToPlay (options.sampleRate, options.blockSize);

    juce::AudioBuffer<float> storage (numChannels, options.blockSize);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);

    RenderResult result;
    result.frames = totalFrames;
    const auto started = juce::Time::getMillisecondCounterHiRes();
    size_t nextEvent = 0;

    for (juce::int64 position = 0; position < totalFrames; position += options.blockSize)
    {
        const auto numSamples = (int) std::min<juce::int64> (options.blockSize, totalFrames - position);
        juce::AudioBuffer<float> block (storage.getArrayOfWritePointers(), numChannels, numSamples);

        midi.clear();

        while (nextEvent < phrase.events.size() && phrase.events[nextEvent].samplePosition < position + numSamples)
        {
            const auto& event = phrase.events[nextEvent++];
            midi.addEvent (event.message, (int) std::max<juce::int64> (0, event.samplePosition - position));
        }

        {
            const juce::ScopedLock lock (processor.getCallbackLock());
            processor.processBlock (block, midi);
        }

        for (int c = 0; c < numChannels; ++c)
            result.peak = std::max (result.peak, block.getMagnitude (c, 0, numSamples));

        consume (block);

        if (options.onProgress)
            options.onProgress ((double) (position + numSamples) / (double) totalFrames);
    }

    processor.releaseResources();
    result.wallSeconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
    return result;
}

RenderResult renderToWav (MORAVEAudioProcessor& processor, const Phrase& phrase,
                          const RenderOptions& options, const juce::File& output)
{
    validate (options);

    const auto path = output.getFullPathName().toStdString();
    checkWritableTarget (output);

    juce::TemporaryFile temp (output, juce::TemporaryFile::useHiddenFile);
    std::unique_ptr<juce::AudioFormatWriter> writer;

    {
        auto stream = std::make_unique<juce::FileOutputStream> (temp.getFile());

        if (! stream->openedOk())
            throw UsageError ("cannot write '" + path + "': " + stream->getStatus().getErrorMessage().toStdString());

        juce::WavAudioFormat wav;
        writer.reset (wav.createWriterFor (stream.get(), options.sampleRate,
                                           (unsigned int) processor.getTotalNumOutputChannels(),
                                           options.bitsPerSample, {}, 0));

        if (writer == nullptr)
            throw UsageError ("cannot create a WAV writer for '" + path + "'");

        stream.release();   // the writer owns the stream now
    }

    bool writeFailed = false;

    const auto result = render (processor, phrase, options, [&] (const juce::AudioBuffer<float>& block)
    {
        if (! writeFailed && ! writer->writeFromAudioSampleBuffer (block, 0, block.getNumSamples()))
            writeFailed = true;
    });

    writer.reset();   // flushes and finalises the header

    if (writeFailed)
        throw UsageError ("writing '" + path + "' failed (disk full?)");

    if (! temp.overwriteTargetFileWithTemporary())
        throw UsageError ("cannot move the rendered file into place at '" + path + "'");

    return result;
}

//==============================================================================
namespace
{
    juce::MemoryBlock readStateFile (const juce::File& file)
    {
        const auto path = file.getFullPathName().toStdString();

        if (file.isDirectory())
            throw UsageError ("state '" + path + "' is a directory");

        if (! file.existsAsFile())
            throw UsageError ("state file '" + path + "' does not exist");

        // A saved state is a few hundred bytes; anything near this size is not one.
        constexpr juce::int64 maxStateBytes = 16 * 1024 * 1024;

        if (file.getSize() > maxStateBytes)
            throw UsageError ("'" + path + "' is too large to be a Kivo Synth state");

        juce::MemoryBlock block;

        if (! file.loadFileAsData (block))
            throw UsageError ("cannot read state file '" + path + "'");

        return block;
    }

    juce::ValueTree readStateTree (const juce::File& file, const juce::MemoryBlock& block)
    {
        auto tree = MORAVEAudioProcessor::readStateTree (block.getData(), (int) block.getSize());

        if (! tree.isValid())
            throw UsageError ("'" + file.getFullPathName().toStdString()
                              + "' is not a readable Kivo Synth state (empty, truncated or damaged)");

        return tree;
    }
}

void loadState (juce::AudioProcessor& processor, const juce::File& file)
{
    const auto block = readStateFile (file);
    readStateTree (file, block);
    processor.setStateInformation (block.getData(), (int) block.getSize());
}

void checkWritableTarget (const juce::File& file)
{
    const auto path = file.getFullPathName().toStdString();

    if (file.isDirectory())
        throw UsageError ("output '" + path + "' is a directory");

    if (! file.getParentDirectory().isDirectory())
        throw UsageError ("cannot write '" + path + "': its folder does not exist");
}

void saveState (juce::AudioProcessor& processor, const juce::File& file)
{
    checkWritableTarget (file);
    juce::MemoryBlock block;
    processor.getStateInformation (block);

    juce::TemporaryFile temp (file, juce::TemporaryFile::useHiddenFile);

    if (! temp.getFile().replaceWithData (block.getData(), block.getSize()) || ! temp.overwriteTargetFileWithTemporary())
        throw UsageError ("cannot write state file '" + file.getFullPathName().toStdString() + "'");
}

juce::String describeState (const juce::File& file)
{
    const auto block = readStateFile (file);
    const auto tree = readStateTree (file, block);
    juce::String out;

    for (const auto& child : tree)
        if (child.hasProperty ("id"))
            out << child["id"].toString() << " " << (child.hasProperty ("value") ? child["value"].toString() : "(no value)") << "\n";

    if (out.isEmpty())
        throw UsageError ("'" + file.getFullPathName().toStdString() + "' holds a value tree but no parameters");

    return out;
}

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

    for (const auto note : notes)
        processor.keyboardState.noteOn (1, note, 1.0f);

    juce::AudioBuffer<float> buffer (processor.getTotalNumOutputChannels(), blockSize);
    juce::MidiBuffer midi;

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
    runBlocks (5);

    const auto image = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
    processor.editorBeingDeleted (editor.get());   // as a plug-in wrapper does before deleting it
    editor.reset();

    juce::TemporaryFile temp (output, juce::TemporaryFile::useHiddenFile);
    {
        juce::FileOutputStream stream (temp.getFile());
        juce::PNGImageFormat png;

        if (! stream.openedOk() || ! png.writeImageToStream (image, stream))
            throw UsageError ("cannot write '" + output.getFullPathName().toStdString() + "'");
    }

    if (! temp.overwriteTargetFileWithTemporary())
        throw UsageError ("cannot move the picture into place at '" + output.getFullPathName().toStdString() + "'");
}

juce::String peakDbfs (float peak)
{
    if (peak <= 0.0f)
        return "-inf dBFS";

    return juce::String (20.0 * std::log10 ((double) peak), 1) + " dBFS";
}
}

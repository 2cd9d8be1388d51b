/*
 * Loads, saves and prints the processor's state as a binary file. Loading and printing share the
 * same two steps: the file is read into memory, then decoded into a value tree that has to be
 * valid. Loading then hands the original bytes to the processor, while printing walks the tree and
 * needs no processor. Saving takes the bytes from the processor and writes them unchanged.
 */
#include "StateFiles.h"
#include "AtomicFile.h"
#include "PluginProcessor.h"
#include "Text.h"

#include <cmath>
#include <limits>

namespace kivo
{
namespace
{
    juce::MemoryBlock readStateFile (const juce::File& file)
    {
        const auto path = file.getFullPathName().toStdString();

        // Tested first because existsAsFile is false for a directory, which would then be reported
        // as missing.
        if (file.isDirectory())
            throw UsageError ("state '" + path + "' is a directory");

        if (! file.existsAsFile())
            throw UsageError ("state file '" + path + "' does not exist");

        // A saved state is a few hundred bytes; anything near this size is not one.
        constexpr juce::int64 maxStateBytes = 16 * 1024 * 1024;

        // The limit also keeps the size, at most 16777216 bytes, within the int that the calls
        // below convert it to.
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

    /** A stored parameter value: the float it holds in its shortest form. */
    juce::String describeValue (const juce::var& value)
    {
        if (value.isDouble() || value.isInt() || value.isInt64())
        {
            const auto number = (double) value;

            // Numbers are shown as floats, so a stored 0.10000000149011612 prints as "0.1". One
            // beyond the float range keeps its own text, since that cast would be undefined.
            if (std::isfinite (number) && std::abs (number) <= (double) std::numeric_limits<float>::max())
                return formatFloat ((float) number);
        }

        return value.toString();
    }
}

void loadState (juce::AudioProcessor& processor, const juce::File& file)
{
    const auto block = readStateFile (file);
    // Called only for its exception: setStateInformation returns nothing, so a damaged file has to
    // be refused before the processor sees it.
    readStateTree (file, block);
    processor.setStateInformation (block.getData(), (int) block.getSize());
}

void saveState (juce::AudioProcessor& processor, const juce::File& file)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);

    const auto failed = "cannot write state file '" + file.getFullPathName().toStdString() + "'";
    writeAtomically (file, { failed, false, failed, failed }, [&block] (juce::OutputStream& stream)
    {
        return stream.write (block.getData(), block.getSize());
    });
}

juce::String describeState (const juce::File& file)
{
    const auto block = readStateFile (file);
    const auto tree = readStateTree (file, block);
    juce::String out;

    for (const auto& child : tree)
        if (child.hasProperty ("id"))
            out << child["id"].toString() << " " << (child.hasProperty ("value") ? describeValue (child["value"]) : "(no value)") << "\n";

    if (out.isEmpty())
        throw UsageError ("'" + file.getFullPathName().toStdString() + "' holds a value tree but no parameters");

    return out;
}
}

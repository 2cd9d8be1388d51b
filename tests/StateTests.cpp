/*
 * Drives a processor's save and restore calls and compares its parameter values before and after.
 * Blobs come from the processor itself, from small trees built by param and blobOf, from damaged
 * or random bytes, and from saved fixture files. Snapshots from allValues show whether a restore
 * took effect or left the processor alone, while raw checks single values in the parameter's own
 * units. Several tests also ask isWellFormedValueTreeStream for its verdict on the same bytes.
 */
#include "state/StateStreamCheck.h"
#include "TestHelpers.h"
#include "HostileBlobs.h"
#include "ExpectedParameters.h"

using namespace testhelpers;

namespace
{
    // Gives the value in the parameter's own units, such as 500 for a cutoff, where allValues
    // gives normalised ones. The ID must exist, as the lookup returns null for an unknown one and
    // is dereferenced here.
    float raw (MORAVEAudioProcessor& p, const char* id) { return p.apvts.getRawParameterValue (id)->load(); }

    // Normalised values in the processor's parameter order, so two snapshots can be compared
    // position by position, with exact equality.
    std::vector<float> allValues (MORAVEAudioProcessor& p)
    {
        std::vector<float> values;
        for (auto* param : p.getParameters())
            values.push_back (param->getValue());
        return values;
    }

    juce::MemoryBlock blobOf (const juce::ValueTree& tree)
    {
        juce::MemoryBlock block;
        juce::MemoryOutputStream out (block, false);
        tree.writeToStream (out);
        // The stream may have grown the block beyond what was written. Flushing trims it to the
        // written size before the block is returned.
        out.flush();
        return block;
    }

    juce::ValueTree param (const char* id, const juce::var& value)
    {
        juce::ValueTree child ("PARAM");
        child.setProperty ("id", id, nullptr);
        // A void value leaves the property out altogether, which gives the tests a child that
        // names a parameter but holds no value.
        if (! value.isVoid())
            child.setProperty ("value", value, nullptr);
        return child;
    }

    void restore (MORAVEAudioProcessor& p, const juce::MemoryBlock& blob)
    {
        p.setStateInformation (blob.getData(), (int) blob.getSize());
    }

    /** A processor with several parameters away from their defaults. */
    void changeSome (MORAVEAudioProcessor& p)
    {
        setParameter (p, "attack", 1.5f);
        setParameter (p, "cutoff", 1234.0f);
        setParameter (p, "waveform", 3.0f);
        setParameter (p, "noiseEnable", 1.0f);
        setParameter (p, "voices", 6.0f);
        setParameter (p, "filterEnvAmount", -42.0f);
    }
}

TEST (State, FreshProcessorSavesTheDefaultTree)
{
    MORAVEAudioProcessor processor;
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    const auto tree = juce::ValueTree::readFromData (block.getData(), block.getSize());

    EXPECT_EQ (tree.getType().toString(), juce::String ("MORAVEParams"));
    EXPECT_EQ (tree.getNumChildren(), 17);
    EXPECT_EQ (tree.getChildWithProperty ("id", "waveform")["value"], juce::var (1.0));
    // The parameter is a float, and 0.8f widened to double is about 0.800000012, so an exact
    // comparison with 0.8 would fail.
    EXPECT_NEAR ((double) tree.getChildWithProperty ("id", "sustain")["value"], 0.8, 1.0e-6);
    EXPECT_TRUE (isWellFormedValueTreeStream (block.getData(), block.getSize()));
}

TEST (State, SaveChangeRestoreGivesEveryValueBack)
{
    MORAVEAudioProcessor processor;
    changeSome (processor);
    const auto saved = allValues (processor);
    juce::MemoryBlock block;
    processor.getStateInformation (block);

    setParameter (processor, "attack", 4.0f);
    setParameter (processor, "cutoff", 80.0f);
    setParameter (processor, "waveform", 0.0f);
    // changeSome leaves this parameter at its default, so the restore must also bring back a value
    // that was never changed before saving.
    setParameter (processor, "stereo", 3.0f);
    restore (processor, block);
    EXPECT_EQ (allValues (processor), saved);

    MORAVEAudioProcessor fresh;
    restore (fresh, block);
    EXPECT_EQ (allValues (fresh), saved);
    juce::MemoryBlock again;
    fresh.getStateInformation (again);
    EXPECT_EQ (again, block);   // saved again, the same bytes
}

TEST (State, PartialTreesAndForeignTypes)
{
    MORAVEAudioProcessor processor;
    changeSome (processor);

    // A parameter missing from the tree keeps its current value: attack stays at 1.5 and voices at
    // 6 from changeSome.
    juce::ValueTree onlyCutoff ("MORAVEParams");
    onlyCutoff.appendChild (param ("cutoff", 500.0), nullptr);
    restore (processor, blobOf (onlyCutoff));
    EXPECT_FLOAT_EQ (raw (processor, "cutoff"), 500.0f);
    EXPECT_FLOAT_EQ (raw (processor, "attack"), 1.5f);
    EXPECT_FLOAT_EQ (raw (processor, "voices"), 6.0f);

    // A child without a value differs from a missing child: it puts the parameter back to its
    // default, so attack goes from 1.5 to 0.1.
    juce::ValueTree noValue ("MORAVEParams");
    noValue.appendChild (param ("attack", {}), nullptr);
    restore (processor, blobOf (noValue));
    EXPECT_NEAR (raw (processor, "attack"), 0.1f, 1.0e-6f);

    // The root's type name does not stop a restore. Cutoff is not listed here and still holds the
    // 500 from the first tree.
    juce::ValueTree foreign ("SomethingElse");
    foreign.appendChild (param ("detune", 200.0), nullptr);           // out of range: limited
    foreign.appendChild (param ("resonance", 2.5), nullptr);
    foreign.appendChild (param ("notAParameter", 7.0), nullptr);     // unknown IDs are harmless
    auto extra = param ("stereo", 12.0);
    extra.setProperty ("colour", "blue", nullptr);                   // so are extra properties
    extra.appendChild (juce::ValueTree ("Nested"), nullptr);
    foreign.appendChild (extra, nullptr);
    restore (processor, blobOf (foreign));
    EXPECT_FLOAT_EQ (raw (processor, "detune"), 100.0f);
    EXPECT_FLOAT_EQ (raw (processor, "resonance"), 2.5f);
    EXPECT_FLOAT_EQ (raw (processor, "stereo"), 12.0f);
    EXPECT_FLOAT_EQ (raw (processor, "cutoff"), 500.0f);
}

TEST (State, SavingAppendsToExistingBytes)
{
    MORAVEAudioProcessor processor;
    juce::MemoryBlock block ("abc", 3);
    processor.getStateInformation (block);
    // Stops the test before memcmp could read past a block shorter than the three-byte prefix.
    ASSERT_GT (block.getSize(), 3u);
    EXPECT_EQ (std::memcmp (block.getData(), "abc", 3), 0);

    juce::MemoryBlock plain;
    processor.getStateInformation (plain);
    EXPECT_EQ (block.getSize(), plain.getSize() + 3);
}

TEST (State, EveryTruncationIsRejectedAndChangesNothing)
{
    MORAVEAudioProcessor source;
    changeSome (source);
    juce::MemoryBlock block;
    source.getStateInformation (block);

    // The target stays at its defaults while the source does not, so even a partly applied prefix
    // would show up in the comparison.
    MORAVEAudioProcessor target;
    const auto before = allValues (target);

    // Runs from the empty blob to one byte short of the complete one.
    for (size_t length = 0; length < block.getSize(); ++length)
    {
        SCOPED_TRACE (length);
        EXPECT_FALSE (isWellFormedValueTreeStream (block.getData(), length));
        target.setStateInformation (block.getData(), (int) length);
        ASSERT_EQ (allValues (target), before);
    }

    // Bytes after a complete tree are ignored, as the framework's reader ignores them.
    juce::MemoryBlock padded (block);
    // The length is given because the text contains a zero byte: two 0xff bytes, the zero and
    // seven letters make 10.
    padded.append ("\xff\xff\x00garbage", 10);
    EXPECT_TRUE (isWellFormedValueTreeStream (padded.getData(), padded.getSize()));
}

TEST (State, HostileBlobsAreIgnored)
{
    MORAVEAudioProcessor processor;
    changeSome (processor);
    const auto before = allValues (processor);

    for (const auto& [name, blob] : hostileblobs::all())
    {
        SCOPED_TRACE (name);
        EXPECT_FALSE (isWellFormedValueTreeStream (blob.getData(), blob.getSize()));
        processor.setStateInformation (blob.getData(), (int) blob.getSize());
        ASSERT_EQ (allValues (processor), before);
    }

    // A null pointer with a positive size, then a valid pointer with a negative size: both must
    // leave the values unchanged.
    processor.setStateInformation (nullptr, 100);
    processor.setStateInformation (before.data(), -5);
    EXPECT_EQ (allValues (processor), before);
}

TEST (State, RandomBytesNeverCrash)
{
    MORAVEAudioProcessor processor;
    const auto before = allValues (processor);
    juce::Random random (20261215);   // fixed seed: the same blobs every run
    juce::MemoryBlock valid;
    processor.getStateInformation (valid);

    for (int i = 0; i < 3000; ++i)
    {
        // Half of the blobs are valid ones with a few bytes flipped, half pure noise.
        juce::MemoryBlock blob;

        if (i % 2 == 0)
        {
            blob = valid;
            // Overwrites one to four bytes: nextInt (4) gives 0 to 3, so a draw of 2 makes three
            // passes. A position may be drawn twice, or a byte replaced by itself, so a blob can
            // stay valid.
            for (int flips = 1 + random.nextInt (4); --flips >= 0;)
                static_cast<juce::uint8*> (blob.getData())[random.nextInt ((int) blob.getSize())] = (juce::uint8) random.nextInt (256);
        }
        else
        {
            // One to 200 bytes, so the blob is never empty.
            blob.setSize ((size_t) random.nextInt (200) + 1);
            random.fillBitsRandomly (blob.getData(), blob.getSize());
        }

        processor.setStateInformation (blob.getData(), (int) blob.getSize());

        // An altered blob may still load and change values, and the processor is not reset between
        // rounds, so only finiteness is required here.
        for (auto* p : processor.getParameters())
            ASSERT_TRUE (std::isfinite (p->getValue()));
    }

    // After all those blobs the processor must still accept a good state and return to its
    // starting values.
    processor.setStateInformation (valid.getData(), (int) valid.getSize());
    EXPECT_EQ (allValues (processor), before);
}

// A state saved by an earlier build (0.1.0, every parameter away from its default) keeps loading to
// the same seventeen values: saved by the JUCE 7 build (Debian 12) and by the JUCE 8 build (Debian
// 13), each loaded by whichever build runs this.
TEST (State, StateSavedByAnEarlierBuildLoadsToTheSameValues)
{
    for (auto* name : { "state-0.1.0.kivostate", "state-0.1.0-juce8.kivostate" })
    {
        SCOPED_TRACE (name);
        juce::MemoryBlock blob;
        ASSERT_TRUE (juce::File (KIVO_SOURCE_DIR).getChildFile ("tests/fixtures").getChildFile (name).loadFileAsData (blob));

        // A new processor for each file, so values loaded from the first cannot hide a failure to
        // load the second.
        MORAVEAudioProcessor processor;
        restore (processor, blob);

        for (const auto& expected : parametertable::parameters)
            EXPECT_FLOAT_EQ (raw (processor, expected.id), expected.otherValue) << expected.id;
    }
}

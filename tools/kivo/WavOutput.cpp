#include "WavOutput.h"
#include "AtomicFile.h"

#include <algorithm>
#include <limits>
#include <memory>

#if JUCE_LINUX || JUCE_MAC || JUCE_BSD
 #include <sys/statvfs.h>
#endif

namespace kivo
{
namespace
{
    /** Writes through to a stream it does not own. juce::AudioFormatWriter deletes the stream it
        is given, and the one writeAtomically hands out must outlive the writer. */
    class BorrowedStream final : public juce::OutputStream
    {
    public:
        explicit BorrowedStream (juce::OutputStream& streamToUse) : stream (streamToUse) {}

        bool write (const void* data, size_t numBytes) override   { return stream.write (data, numBytes); }
        bool setPosition (juce::int64 position) override           { return stream.setPosition (position); }
        juce::int64 getPosition() override                          { return stream.getPosition(); }
        void flush() override                                       { stream.flush(); }

    private:
        juce::OutputStream& stream;
    };
}

juce::int64 wavFileBytes (juce::int64 frames, int numChannels, int bitsPerSample)
{
    // The header JUCE writes: RIFF or RF64 with its ds64 chunk, fmt (extensible), fact, data;
    // 512 bytes cover it with room to spare.
    constexpr juce::int64 headerBytes = 512;
    return headerBytes + frames * numChannels * (bitsPerSample / 8);
}

std::optional<juce::int64> freeBytesOnVolume (const juce::File& folder)
{
   #if JUCE_LINUX || JUCE_MAC || JUCE_BSD
    struct statvfs info {};

    if (statvfs (folder.getFullPathName().toRawUTF8(), &info) != 0)
        return std::nullopt;

    const auto blocks = (double) info.f_bavail * (double) (info.f_frsize != 0 ? info.f_frsize : info.f_bsize);
    return (juce::int64) std::min (blocks, (double) std::numeric_limits<juce::int64>::max() / 2);
   #else
    const auto bytes = folder.getBytesFreeOnVolume();
    return bytes > 0 ? std::optional<juce::int64> (bytes) : std::nullopt;
   #endif
}

void checkRoom (const juce::File& output, juce::int64 bytesNeeded, std::optional<juce::int64> bytesFree)
{
    if (bytesFree && bytesNeeded > *bytesFree)
        throw UsageError ("not enough room for '" + output.getFullPathName().toStdString() + "': the WAV file takes "
                          + juce::File::descriptionOfSizeInBytes (bytesNeeded).toStdString() + ", its file system has "
                          + juce::File::descriptionOfSizeInBytes (*bytesFree).toStdString() + " free");
}

RenderResult renderToWav (MORAVEAudioProcessor& processor, const RenderPlan& plan, const ProgressCallback& onProgress)
{
    const auto& target = plan.wav.value();
    const auto path = target.file.getFullPathName().toStdString();
    const auto diskFull = "writing '" + path + "' failed (disk full?)";
    RenderResult result;

    writeAtomically (target.file, { "cannot write '" + path + "'", true, diskFull, "cannot move the rendered file into place at '" + path + "'" },
                     [&] (juce::OutputStream& stream)
    {
        auto borrowed = std::make_unique<BorrowedStream> (stream);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (borrowed.get(), plan.sampleRate,
                                                                              (unsigned int) plan.numChannels,
                                                                              target.bitsPerSample, {}, 0));

        if (writer == nullptr)
            throw UsageError ("cannot create a WAV writer for '" + path + "'");

        borrowed.release();   // the writer owns it now

        // A block the disk does not take (it filled up after all) stops the render at once.
        result = render (processor, plan, [&] (const juce::AudioBuffer<float>& block)
        {
            if (! writer->writeFromAudioSampleBuffer (block, 0, block.getNumSamples()))
                throw UsageError (diskFull);
        }, onProgress);

        writer.reset();   // writes the header, whose sizes are known only now
        return true;
    });

    return result;
}
}

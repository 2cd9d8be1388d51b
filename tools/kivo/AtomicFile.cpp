#include "AtomicFile.h"

#include <algorithm>
#include <cstdio>

namespace kivo
{
namespace
{
    /** Passes writes on to the temporary file and keeps the end of the furthest one. A writer
        may seek back (the WAV header goes in last, at the start), so the length of a complete
        file is that end, not the final position. */
    class ReachRecordingStream final : public juce::OutputStream
    {
    public:
        explicit ReachRecordingStream (juce::FileOutputStream& fileToWrite) : file (fileToWrite) {}

        bool write (const void* data, size_t numBytes) override
        {
            reach = std::max (reach, file.getPosition() + (juce::int64) numBytes);
            return file.write (data, numBytes);
        }

        bool setPosition (juce::int64 position) override   { return file.setPosition (position); }
        juce::int64 getPosition() override                  { return file.getPosition(); }
        void flush() override                               { file.flush(); }

        juce::int64 getReach() const noexcept               { return reach; }

    private:
        juce::FileOutputStream& file;
        juce::int64 reach = 0;   // bytes
    };
}

void writeAtomically (const juce::File& target, const WriteFailureTexts& texts,
                      const std::function<bool (juce::OutputStream&)>& write)
{
    // In the target's folder, so that the rename stays on one file system. Declared before the
    // stream: the stream closes the file before this removes it, on every way out.
    const juce::TemporaryFile temporary (target, juce::TemporaryFile::useHiddenFile);
    juce::int64 expectedBytes = 0;

    {
        juce::FileOutputStream file (temporary.getFile());

        if (! file.openedOk())
            throw UsageError (texts.cannotCreate
                              + (texts.createWithReason ? ": " + file.getStatus().getErrorMessage().toStdString() : std::string()));

        ReachRecordingStream stream (file);

        if (! write (stream))
            throw UsageError (texts.cannotFinish);

        // Buffered bytes out and the file synced, so that the rename cannot reach the disk
        // before the content does.
        file.flush();

        if (file.getStatus().failed())
            throw UsageError (texts.cannotFinish);

        expectedBytes = stream.getReach();
    }

    // FileOutputStream reports a write that failed outright but not one the system cut short.
    if (temporary.getFile().getSize() != expectedBytes)
        throw UsageError (texts.cannotFinish);

    if (std::rename (temporary.getFile().getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
        throw UsageError (texts.cannotReplace);
}

void checkWritableTarget (const juce::File& file)
{
    const auto path = file.getFullPathName().toStdString();

    if (file.isDirectory())
        throw UsageError ("output '" + path + "' is a directory");

    if (! file.getParentDirectory().isDirectory())
        throw UsageError ("cannot write '" + path + "': its folder does not exist");
}
}

#pragma once

#include "UsageError.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <string>

/** Writing files so that a failure never leaves a partial file at the target: the content goes
    into a hidden temporary file in the target's folder, is flushed to the disk and then renamed
    over the target, which on one file system replaces it in a single step. Every file kivo
    writes goes through here. Main thread only. */
namespace kivo
{
    /** The messages of a failed write, each complete and naming the target. */
    struct WriteFailureTexts
    {
        std::string cannotCreate;        // the temporary file cannot be created beside the target
        bool createWithReason = false;   // cannotCreate is followed by ": " and the system's reason
        std::string cannotFinish;        // the content, its flush or the file's length came out wrong (a full disk)
        std::string cannotReplace;       // the temporary file cannot be renamed over the target
    };

    /** Writes `target` through a temporary file beside it. `write` puts the content into the
        stream it is handed and returns false when it could not (it may throw instead). The
        temporary is then flushed to the disk, its length checked against the furthest byte
        written (a write the file system cut short leaves it shorter) and renamed over the target.
        Throws UsageError with the text for the step that failed; what `write` throws passes
        through unchanged. Either way the temporary file is removed and the target keeps what it
        held. */
    void writeAtomically (const juce::File& target, const WriteFailureTexts& texts,
                          const std::function<bool (juce::OutputStream&)>& write);

    /** Throws UsageError unless a file could be created at this path (its folder exists and
        it is not a folder itself). */
    void checkWritableTarget (const juce::File& file);
}

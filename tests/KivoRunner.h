#pragma once

#include <juce_core/juce_core.h>

// Runs the built `kivo` program as a user would, for the tests that drive it from outside.
namespace kivorunner
{
    struct Run { int status; juce::String output; };   // exit status; stdout and stderr together

    /** Runs kivo under coreutils' timeout, so that a hang fails the test (status 124) instead of
        stalling the suite; `signal` is what timeout sends when the time is up. */
    inline Run runKivo (const juce::StringArray& args, double timeoutSeconds = 300.0, const char* signal = "TERM")
    {
        juce::StringArray command { "timeout", "-k", "10", "-s", signal, juce::String (timeoutSeconds), KIVO_EXECUTABLE };
        command.addArray (args);
        juce::ChildProcess process;

        if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return { -1, "could not start kivo" };

        const auto output = process.readAllProcessOutput();
        process.waitForProcessToFinish (-1);
        return { (int) process.getExitCode(), output };
    }
}

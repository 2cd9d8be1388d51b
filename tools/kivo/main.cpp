// kivo: renders MIDI files through the Kivo Synth processor, exactly as a host drives it.

#include "FactoryPresets.h"
#include "KivoCore.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <unistd.h>

#ifndef KIVO_VERSION
 #define KIVO_VERSION "unknown"
#endif

namespace
{
    constexpr int usageErrorStatus = 2;

    // Prints one line on stderr and hands back the exit status, so callers can return its result
    // directly.
    int fail (const std::string& message)
    {
        std::cerr << "kivo: " << message << std::endl;
        return usageErrorStatus;
    }

    constexpr int interruptedStatus = 130;   // as a shell reports a program ended by Ctrl-C

    // Set by the signal handler and polled by the render's progress callback; 0 means no signal
    // has arrived.
    std::atomic<int> interruptSignal { 0 };

    // Only records the signal. Throwing, printing or deleting files is not permitted inside a
    // handler, so the render does that work at its next progress call.
    void onInterrupt (int signal)
    {
        interruptSignal.store (signal);
    }

    // Thrown out of the progress callback to unwind the render. It is separate from UsageError so
    // that main can answer it with its own message and status 130.
    struct Interrupted
    {
    };

    /** Progress on stderr: percent, audio time rendered and speed, redrawn a few times a second
        (by the clock, not per percent). On a terminal it is drawn once the render looks like
        taking more than about a second, redrawn in place and erased when the render ends or
        fails. Forced (--progress), it is drawn from the first block on and at the end as well;
        where stderr is not a terminal (a log, a pipe) each update is then a line of its own. */
    class ProgressLine
    {
    public:
        ProgressLine (double totalSeconds, bool forced, bool inPlace) : total (totalSeconds), always (forced), redrawInPlace (inPlace) {}
        // Runs during unwinding as well, so an error message starts on an empty line.
        ~ProgressLine() { clear(); }

        void update (double fraction)
        {
            const auto now = juce::Time::getMillisecondCounterHiRes() / 1000.0;
            const auto elapsed = now - started;
            const auto last = fraction >= 1.0;

            // At most one drawing per 0.25 s. A forced line skips this limit for the final update,
            // so 100% is shown; an unforced one also waits until 0.25 s have passed since the
            // start.
            if (! (always && last) && (now - lastDrawn < interval || (! always && elapsed < firstLook)))
                return;

            // Unforced, shown only where the whole render is likely to last more than about a second.
            if (! always && width == 0 && (fraction <= 0.0 || elapsed / fraction < 1.0))
                return;

            lastDrawn = now;
            const auto rendered = fraction * total;
            char line[160];
            const auto n = std::snprintf (line, sizeof (line), "kivo: %3d%%  %s of %s  %.1fx realtime",
                                          juce::jlimit (0, 100, (int) (fraction * 100.0)), clock (rendered).toRawUTF8(),
                                          clock (total).toRawUTF8(), elapsed > 0.0 ? rendered / elapsed : 0.0);
            // snprintf returns the length the text would have had, or a negative number on error;
            // the clamp turns that into what is really in the buffer, 0 to 159 characters.
            const auto length = juce::jlimit (0, (int) sizeof (line) - 1, n);

            if (redrawInPlace)
            {
                // The carriage return goes back to the line's start, and spaces cover what a
                // longer earlier text left: after 40 characters, a text of 38 is followed by two.
                // The width kept is the largest so far, so clear() wipes the whole line.
                std::fprintf (stderr, "\r%s%s", line, std::string ((size_t) std::max (0, width - length), ' ').c_str());
                width = std::max (width, length);
            }
            else
            {
                std::fprintf (stderr, "%s\n", line);
            }

            std::fflush (stderr);
        }

        // Does nothing when no line is showing, so the destructor can call it again, and printing
        // one line per update never sets a width to erase.
        void clear()
        {
            if (width == 0)
                return;

            std::fprintf (stderr, "\r%s\r", std::string ((size_t) width, ' ').c_str());
            std::fflush (stderr);
            width = 0;
        }

    private:
        static juce::String clock (double seconds)
        {
            // Rounds to tenths before splitting, so a carry reaches the minutes: 59.96 becomes 600
            // tenths and prints as "1:00.0", not "0:60.0". 3661.5 gives 61 minutes and 1.5
            // seconds, printed as "1:01:01.5".
            const auto tenths = (juce::int64) (seconds * 10.0 + 0.5);
            const auto minutes = tenths / 600;
            const auto rest = juce::String ((double) (tenths % 600) / 10.0, 1).paddedLeft ('0', 4);
            return minutes >= 60 ? juce::String (minutes / 60) + ":" + juce::String (minutes % 60).paddedLeft ('0', 2) + ":" + rest
                                 : juce::String (minutes) + ":" + rest;
        }

        // The first look gives the estimate of the whole length something to go on: 10% done after
        // 0.25 s predicts 2.5 s, which is shown, while 50% predicts 0.5 s, which is not.
        static constexpr double firstLook = 0.25, interval = 0.25;
        const double total;
        const bool always, redrawInPlace;
        // The clock starts when the object is made, so it belongs right before the render; speed
        // and estimate both count from here.
        const double started = juce::Time::getMillisecondCounterHiRes() / 1000.0;
        double lastDrawn = 0.0;
        int width = 0;   // characters on the terminal's line now; 0 while nothing is shown there
    };

    // The render command's options as the parser fills them in, with their values not yet checked.
    // Initial values registered with capture_default_str are also the defaults that --help prints.
    // An empty string stands for an option that was not given.
    struct RenderArgs
    {
        std::string input;
        std::string output;
        double rate = 48000.0;
        int block = 512;
        int bits = 24;
        std::vector<std::string> settings;
        std::vector<std::string> timedSettings;
        std::string maxLength = "1h";
        double tail = 2.0;
        std::optional<juce::int64> seed;
        std::string stateIn, stateOut;
        std::string preset;
        bool quiet = false;
        bool progress = false;
    };

    // juce::File wants an absolute path. getChildFile resolves a relative one against the working
    // directory and takes an absolute one as it is.
    juce::File fileFromArgument (const std::string& path)
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (path));
    }

    // Turns the arguments into a request, plans it, renders it, then saves the state and prints
    // the summary. Errors are not handled here: UsageError and Interrupted pass through to main.
    int runRender (const RenderArgs& args)
    {
        kivo::RenderRequest request;
        auto& options = request.options;
        options.sampleRate = args.rate;
        options.blockSize = args.block;
        options.bitsPerSample = args.bits;
        options.tailSeconds = args.tail;
        options.maxLengthSeconds = kivo::parseDuration (juce::String (args.maxLength));

        for (const auto& timed : args.timedSettings)
            options.timedSettings.push_back (kivo::parseTimedSetting (juce::String (timed)));

        if (! args.input.empty())
            request.input = fileFromArgument (args.input);

        request.output = fileFromArgument (args.output);
        request.preset = args.preset;

        if (! args.stateIn.empty())
            request.stateInput = fileFromArgument (args.stateIn);

        for (const auto& assignment : args.settings)
            request.settings.add (juce::String (assignment));

        if (! args.stateOut.empty())
            request.stateOutput = fileFromArgument (args.stateOut);

        MORAVEAudioProcessor processor;
        processor.setNoiseSeed (args.seed);
        const auto plan = kivo::planRender (processor, request);

        const bool onTerminal = isatty (STDERR_FILENO) != 0;
        const bool showProgress = args.progress || (! args.quiet && onTerminal);
        ProgressLine progress ((double) plan.frames / plan.sampleRate, args.progress, onTerminal);

        // Passed to the render even when nothing is to be shown, because this is also where an
        // interrupt is noticed. Throwing from here stops the render.
        const auto onProgress = [&progress, showProgress] (double fraction)
        {
            if (interruptSignal.load() != 0)
                throw Interrupted();

            if (showProgress)
                progress.update (fraction);
        };

        // Ctrl-C or a kill during the render ends it between two blocks, so that its temporary
        // file is removed on the way out.
        const auto previousInt = std::signal (SIGINT, onInterrupt);
        const auto previousTerm = std::signal (SIGTERM, onInterrupt);
        const auto result = kivo::renderToWav (processor, plan, onProgress);
        progress.clear();
        // Nothing polls interruptSignal after the render, so the earlier handlers come back; with
        // onInterrupt still in place, Ctrl-C would have no effect from here on.
        std::signal (SIGINT, previousInt);
        std::signal (SIGTERM, previousTerm);

        // Reached only once the WAV file is complete: a failed or interrupted render throws past
        // this, so no state file is written for it.
        if (plan.stateOutput)
            kivo::saveState (processor, *plan.stateOutput);

        if (! args.quiet)
        {
            const auto seconds = (double) result.frames / plan.sampleRate;
            const auto realtime = result.wallSeconds > 0.0 ? seconds / result.wallSeconds : 0.0;
            std::cout << "kivo: wrote " << plan.wav->file.getFullPathName() << ": "
                      << juce::String (seconds, 3) << " s, peak " << kivo::peakDbfs (result.peak)
                      << ", " << juce::String (realtime, 1) << "x realtime" << std::endl;
        }

        return 0;
    }
}

int main (int argc, char** argv)
{
    // Must be the first object in main and so the last destroyed: processors and the editor need
    // JUCE's message manager for as long as they live.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;

    CLI::App app { "kivo: renders MIDI files to WAV through the Kivo Synth processor", "kivo" };
    app.require_subcommand (1);
    app.footer ("Run 'kivo <command> --help' for the options of a command.");
    app.set_version_flag ("--version", std::string ("kivo ") + KIVO_VERSION);

    // The add_option calls bind to these variables by reference and parse fills them, so they have
    // to stay alive until then.
    RenderArgs renderArgs;
    auto* render = app.add_subcommand ("render", "Render a MIDI file (or the built-in demo) to a WAV file");
    render->add_option ("input", renderArgs.input,
                        "Standard MIDI File (format 0 or 1) to render; without it the built-in demo phrase of about ten seconds");
    render->add_option ("-o,--output", renderArgs.output, "WAV file to write")->required();
    render->add_option ("--rate", renderArgs.rate, "Sample rate in Hz, 8000 to 384000")->capture_default_str();
    render->add_option ("--block", renderArgs.block, "Block size in samples handed to processBlock, 1 to 8192")->capture_default_str();
    render->add_option ("--bits", renderArgs.bits, "16 or 24 for PCM, 32 for IEEE float")->capture_default_str();
    // A vector option would otherwise take the values that follow as well: in "--set cutoff=800
    // song.mid" the file name would be read as a second setting.
    render->add_option ("--set", renderArgs.settings,
                        "ID=VALUE: set a parameter before rendering, in its own units (cutoff=800, waveform=2, "
                        "noiseEnable=1) or as its text (waveform=Square); repeatable; see 'kivo params'")
        ->allow_extra_args (false);
    render->add_option ("--at", renderArgs.timedSettings,
                        "SECONDS:ID=VALUE: change a parameter during the render, on the sample nearest to that time, "
                        "as host automation does (0.5:voices=7, 1.25:waveform=Square); repeatable; equal times apply in the order given")
        ->allow_extra_args (false);
    render->add_option ("--tail", renderArgs.tail, "Seconds rendered after the last MIDI event, 0 to 3600")->capture_default_str();
    render->add_option ("--max-length", renderArgs.maxLength,
                        "Longest render allowed, last event plus tail: 90m, 3h, 5400s or 5400 (seconds); longer ones are refused")
        ->capture_default_str();
    render->add_option ("--seed", renderArgs.seed, "Seed for the noise generators (default: random, as in the plug-in)");
    render->add_option ("--state", renderArgs.stateIn,
                        "Load a saved state (the bytes the plug-in saves with a project) before the --set options");
    render->add_option ("--save-state", renderArgs.stateOut, "Write the processor's state, after the --set options, to this file");
    render->add_option ("--preset", renderArgs.preset,
                        "Start from a factory sound (see 'kivo presets'; the name, any case) instead of the "
                        "demo's patch; the --set options apply after it; not together with --state");
    render->add_flag ("-q,--quiet", renderArgs.quiet,
                      "No progress line and no summary line (progress shows only on a terminal, for renders longer than about a second)");
    render->add_flag ("--progress", renderArgs.progress,
                      "Show the progress line whatever the render's length, even when stderr is not a terminal "
                      "(then one line per update, for logs), and despite --quiet");

    auto* params = app.add_subcommand ("params", "List the parameters: ID, name, range, unit and default");

    std::string snapshotOutput;
    std::vector<std::string> snapshotSettings;
    std::vector<int> snapshotNotes;
    auto* snapshot = app.add_subcommand ("snapshot", "Render the plug-in's editor (1070 x 680) into a PNG, no screen needed");
    snapshot->add_option ("-o,--output", snapshotOutput, "PNG file to write")->required();
    snapshot->add_option ("--set", snapshotSettings, "ID=VALUE: set a parameter first, as for 'kivo render'; repeatable")
        ->allow_extra_args (false);
    snapshot->add_option ("--note", snapshotNotes, "MIDI note (0-127) held while audio runs, so the spectrum shows it; repeatable")
        ->allow_extra_args (false);

    auto* presets = app.add_subcommand ("presets", "List the factory sounds: name, a tab, category, one per line");

    std::string stateFile;
    auto* state = app.add_subcommand ("state", "Print the parameters (ID and value) a saved state holds");
    state->add_option ("file", stateFile, "Saved state file")->required();

    // Help and version requests arrive as exceptions derived from ParseError, so they need to be
    // caught before it. app.exit prints their text and returns 0, whereas a real parse error goes
    // through fail and returns 2.
    try
    {
        app.parse (argc, argv);
    }
    catch (const CLI::CallForHelp& e)
    {
        return app.exit (e);
    }
    catch (const CLI::CallForAllHelp& e)
    {
        return app.exit (e);
    }
    catch (const CLI::CallForVersion& e)
    {
        return app.exit (e);
    }
    catch (const CLI::ParseError& e)
    {
        return fail (e.what());
    }

    try
    {
        if (render->parsed())
            return runRender (renderArgs);

        if (snapshot->parsed())
        {
            MORAVEAudioProcessor processor;

            // Applied in the order given, so the last of two settings for one parameter holds. A
            // bad one throws before the output path is looked at.
            for (const auto& assignment : snapshotSettings)
                kivo::applyParameterSetting (processor, juce::String (assignment));

            const auto output = fileFromArgument (snapshotOutput);
            kivo::snapshotEditor (processor, snapshotNotes, output);
            std::cout << "kivo: wrote " << output.getFullPathName() << std::endl;
            return 0;
        }

        if (state->parsed())
        {
            std::cout << kivo::describeState (fileFromArgument (stateFile));
            return 0;
        }

        if (presets->parsed())
        {
            const auto bank = kivo::presets::factoryBank();

            // An empty bank is reported as an error rather than as an empty list, so a script sees
            // status 2 and not success.
            if (bank.empty())
                return fail ("the factory preset bank of this build is empty or damaged");

            for (const auto& p : bank)
                std::cout << p.name << '\t' << p.category << '\n';

            return 0;
        }

        if (params->parsed())
        {
            MORAVEAudioProcessor processor;
            std::cout << kivo::listParameters (processor);
            return 0;
        }
    }
    catch (const kivo::UsageError& e)
    {
        return fail (e.what());
    }
    catch (const Interrupted&)
    {
        std::cerr << "kivo: interrupted; nothing written" << std::endl;
        return interruptedStatus;
    }

    return fail ("no command given");
}
